#include "core/relays/relay_loop_pool.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <exception>

#include "shared/base/log.h"

namespace wirelark {

std::size_t RelayLoopPool::threadCountFor(unsigned processors) {
  return std::clamp<std::size_t>(processors, 2, 4);
}

std::unique_ptr<RelayLoopPool::Loop> RelayLoopPool::startLoop(const std::string& name) {
  auto loop = std::make_unique<Loop>();
  loop->context = std::make_unique<asio::io_context>(1);
  loop->work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
      loop->context->get_executor());
  loop->thread = std::thread([context = loop->context.get(), name] { runLoop(*context, name); });
  return loop;
}

void RelayLoopPool::stop(std::vector<std::unique_ptr<Loop>>& loops) {
  for (auto& loop : loops) {
    loop->work.reset();
    loop->context->stop();
  }
  for (auto& loop : loops) {
    if (loop->thread.joinable()) loop->thread.join();
  }
}

RelayLoopPool::RelayLoopPool(std::size_t threads, std::string namePrefix) {
  if (threads == 0) threads = threadCountFor(std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < threads; ++i) {
    loops_.push_back(startLoop(namePrefix + "-" + std::to_string(i)));
    workers_.push_back(startLoop(namePrefix + "-work-" + std::to_string(i)));
  }
}

RelayLoopPool::~RelayLoopPool() {
  // Workers first: what they finish is posted to a loop.
  stop(workers_);
  stop(loops_);
  // Handlers still queued are destroyed with their contexts, which closes their sockets.
}

asio::io_context& RelayLoopPool::next() {
  std::size_t index = nextIndex_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return *loops_[index]->context;
}

asio::io_context& RelayLoopPool::worker() {
  std::size_t index = nextWorker_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
  return *workers_[index]->context;
}

bool RelayLoopPool::runsOnLoopThread() const {
  return std::any_of(loops_.begin(), loops_.end(), [](const std::unique_ptr<Loop>& loop) {
    return loop->thread.get_id() == std::this_thread::get_id();
  });
}

void runLoop(asio::io_context& context, const std::string& name) {
  // Thread names are at most 15 bytes.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
  // splice() into a client that went away raises SIGPIPE in the calling thread (it has no
  // MSG_NOSIGNAL); blocked here, it comes back as EPIPE and the relay ends only that flow.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  static const Log log(Log::engineSubsystem, "RelayLoopPool");
  while (!context.stopped()) {
    try {
      context.run();
    } catch (const std::exception& error) {
      log.error(name + ": handler threw: " + error.what());
    } catch (...) {
      log.error(name + ": handler threw");
    }
  }
}

}  // namespace wirelark
