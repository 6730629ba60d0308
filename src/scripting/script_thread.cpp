#include "scripting/script_thread.h"

#include <pthread.h>

#include <utility>

#include "scripting/script_context.h"

namespace wirelark {

ScriptThread::Session::Session(double timeout, LogSink logSink)
    : timeout_(timeout), logSink_(std::move(logSink)) {}

ScriptThread::Session::~Session() { reset(); }

ScriptContext* ScriptThread::Session::context() {
  if (context_ && context_->terminated()) reset();
  if (!context_) {
    context_ = ScriptContext::create();
    loaded_.clear();
  }
  return context_.get();
}

void ScriptThread::Session::reset() {
  // Protected values are released while their context still exists.
  loaded_.clear();
  context_.reset();
}

bool ScriptThread::Session::takeSpoiled() {
  std::lock_guard guard(lock_);
  return std::exchange(spoiled_, false);
}

void ScriptThread::Session::log(const std::string& line) {
  if (!logSink_) return;
  // Held while the sink runs, so that once abandon() has returned no line is on its way.
  std::lock_guard guard(logLock_);
  if (!silenced_) logSink_(line);
}

ScriptThread::ScriptThread(std::string name, double timeout, LogSink logSink)
    : session_(std::make_shared<Session>(timeout, std::move(logSink))),
      thread_(&ScriptThread::loop, session_, std::move(name)) {}

ScriptThread::~ScriptThread() {
  if (!thread_.joinable()) return;
  bool ended;
  {
    std::lock_guard guard(session_->lock_);
    ended = session_->ended_;
  }
  if (ended) {
    thread_.join();
    return;
  }
  // Waiting could take for ever. The thread owns a share of its session and frees it when it ends.
  abandon();
  thread_.detach();
}

void ScriptThread::async(Task task) {
  {
    std::lock_guard guard(session_->lock_);
    session_->tasks_.push_back(std::move(task));
  }
  session_->changed_.notify_all();
}

void ScriptThread::spoil() {
  std::lock_guard guard(session_->lock_);
  session_->spoiled_ = true;
}

std::optional<ScriptThread::Clock::duration> ScriptThread::busyFor() {
  std::lock_guard guard(session_->lock_);
  if (!session_->busySince_) return std::nullopt;
  return Clock::now() - *session_->busySince_;
}

void ScriptThread::finish() {
  {
    std::lock_guard guard(session_->lock_);
    session_->finishing_ = true;
  }
  session_->changed_.notify_all();
}

bool ScriptThread::waitUntilEnded(Clock::time_point until) {
  {
    std::unique_lock guard(session_->lock_);
    if (!session_->changed_.wait_until(guard, until, [&] { return session_->ended_; })) {
      return false;
    }
  }
  if (thread_.joinable()) thread_.join();
  return true;
}

std::vector<ScriptThread::Task> ScriptThread::abandon() {
  {
    std::lock_guard guard(session_->logLock_);
    session_->silenced_ = true;
  }
  std::vector<Task> pending;
  {
    std::lock_guard guard(session_->lock_);
    session_->abandoned_ = true;
    for (auto& task : session_->tasks_) pending.push_back(std::move(task));
    session_->tasks_.clear();
  }
  session_->changed_.notify_all();
  return pending;
}

void ScriptThread::loop(std::shared_ptr<Session> session, std::string name) {
  if (name.size() > 15) name.resize(15);
  pthread_setname_np(pthread_self(), name.c_str());
  std::unique_lock guard(session->lock_);
  while (true) {
    session->changed_.wait(guard, [&] {
      return !session->tasks_.empty() || session->finishing_ || session->abandoned_;
    });
    if (session->abandoned_ || session->tasks_.empty()) break;
    Task task = std::move(session->tasks_.front());
    session->tasks_.pop_front();
    session->busySince_ = Clock::now();
    guard.unlock();
    task(*session);
    // The task's captures go before the lock is taken again: releasing them may queue more work.
    task = nullptr;
    guard.lock();
    session->busySince_.reset();
  }
  guard.unlock();
  // The context belongs to this thread and goes here, abandoned or not.
  session->reset();
  guard.lock();
  session->ended_ = true;
  guard.unlock();
  session->changed_.notify_all();
}

}  // namespace wirelark
