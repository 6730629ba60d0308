#include "core/relays/socket_flow.h"

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wirelark {
namespace {

using namespace std::chrono_literals;

// A SocketFlow over a real loopback connection, its loop on its own thread, and the client end as
// a plain blocking socket. Flow events are collected for the test to wait on.
class FlowHarness {
 public:
  explicit FlowHarness(std::string preread) : work_(asio::make_work_guard(loop_)) {
    asio::ip::tcp::acceptor acceptor(loop_, {asio::ip::make_address("127.0.0.1"), 0});
    client_.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket accepted(loop_);
    acceptor.accept(accepted);
    flow = std::make_shared<SocketFlow>(std::move(accepted), std::move(preread));
    thread_ = std::thread([this] { loop_.run(); });
  }
  ~FlowHarness() {
    onLoop([this] { flow.reset(); });
    work_.reset();
    thread_.join();
  }

  template <typename F>
  void onLoop(F work) {
    std::promise<void> done;
    asio::post(loop_, [&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }

  void record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  // Waits (generously) until `count` events were recorded, and returns them.
  std::vector<std::string> events(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return events_.size() >= count; });
    return events_;
  }
  std::vector<std::string> eventsNow() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  void install() {
    onLoop([this] {
      flow->setCallbacks({[this](std::string b) { record("in " + b); }, [this] { record("eof"); },
                          [this] { record("writable"); }, [this] { record("closed"); }});
    });
  }

  asio::ip::tcp::socket& client() { return client_; }
  std::shared_ptr<SocketFlow> flow;

 private:
  asio::io_context loop_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::ip::tcp::socket client_{loop_};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

TEST(SocketFlow, ReadsOnlyWhenEverythingDeliveredIsAcknowledged) {
  FlowHarness h(std::string(300, 'p'));
  h.install();
  h.flow->resume();
  EXPECT_EQ(h.events(1), (std::vector<std::string>{"in " + std::string(300, 'p')}));
  asio::write(h.client(), asio::buffer(std::string("abc")));
  h.flow->ackInbound(0);
  h.flow->ackInbound(-5);
  h.flow->ackInbound(200);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(h.eventsNow().size(), 1u) << "read issued with 100 bytes unacknowledged";
  h.flow->ackInbound(1000);
  EXPECT_EQ(h.events(2).back(), "in abc");
}

TEST(SocketFlow, EndOfClientInputLeavesSendingOpen) {
  FlowHarness h("");
  h.install();
  h.flow->resume();
  asio::write(h.client(), asio::buffer(std::string("0123456789")));
  h.client().shutdown(asio::socket_base::shutdown_send);
  EXPECT_EQ(h.events(1).front(), "in 0123456789");
  h.flow->ackInbound(10);
  EXPECT_EQ(h.events(2).back(), "eof");

  std::promise<std::int64_t> sent;
  h.flow->send("reply", [&](std::int64_t n) { sent.set_value(n); });
  EXPECT_EQ(sent.get_future().get(), 5);
  h.flow->closeWrite();
  std::string received;
  std::error_code error;
  asio::read(h.client(), asio::dynamic_buffer(received), error);
  EXPECT_EQ(received, "reply");
  EXPECT_EQ(error, asio::error::eof);
  EXPECT_EQ(h.eventsNow().size(), 2u);
}

TEST(SocketFlow, FinishForgetsCallbacksAndLaterSendsComplete0) {
  FlowHarness h("");
  h.install();
  h.flow->resume();
  h.flow->finish();
  h.flow->abort();
  std::promise<std::int64_t> sent;
  h.flow->send("late", [&](std::int64_t n) { sent.set_value(n); });
  EXPECT_EQ(sent.get_future().get(), 0);
  std::string received;
  std::error_code error;
  asio::read(h.client(), asio::dynamic_buffer(received), error);
  EXPECT_TRUE(received.empty());
  EXPECT_TRUE(h.eventsNow().empty());
}

TEST(SocketFlow, AbortFromInsidePrereadDeliveryStopsBeforeAnyRead) {
  FlowHarness h("first");
  h.onLoop([&] {
    h.flow->setCallbacks({[&](std::string b) {
                            h.record("in " + b);
                            h.flow->abort();
                          },
                          nullptr, nullptr, [&] { h.record("closed"); }});
  });
  h.flow->resume();
  EXPECT_EQ(h.events(1), (std::vector<std::string>{"in first"}));
  std::string received;
  std::error_code error;
  asio::read(h.client(), asio::dynamic_buffer(received), error);
  EXPECT_TRUE(error) << "connection still open";
  EXPECT_EQ(h.eventsNow().size(), 1u);
}

TEST(SocketFlow, ClientResetReportsClosedOnce) {
  FlowHarness h("");
  h.install();
  h.flow->resume();
  h.client().set_option(asio::socket_base::linger(true, 0));
  h.client().close();
  EXPECT_EQ(h.events(1).front(), "closed");
  h.flow->abort();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(h.eventsNow().size(), 1u);
}

}  // namespace
}  // namespace wirelark
