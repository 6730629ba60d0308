#include "system/network_change_watcher.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/post.hpp>
#include <cerrno>

#include "shared/base/unique_fd.h"

namespace wirelark {

namespace {

// Link and address changes of both families: what makes a network appear, vanish or move.
UniqueFd openRouteSocket() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!fd) return fd;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

// Empties the socket; the messages only say that something changed. An overflow (ENOBUFS) lost
// messages, which is a change too.
void drain(int fd) {
  std::array<char, 16384> buffer;
  while (true) {
    auto n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && (errno == EINTR || errno == ENOBUFS)) continue;
    return;
  }
}

}  // namespace

NetworkChangeWatcher::NetworkChangeWatcher(std::chrono::milliseconds debounce)
    : work_(asio::make_work_guard(context_)), debounce_(debounce), pending_(context_) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "pathmonitor");
    context_.run();
  });
}

NetworkChangeWatcher::~NetworkChangeWatcher() {
  stop();
  work_.reset();
  context_.stop();
  if (thread_.joinable()) thread_.join();
}

void NetworkChangeWatcher::start(std::function<void()> onChange) {
  std::lock_guard lock(lock_);
  if (started_) return;
  started_ = true;
  uint64_t session = ++session_;
  onChange_ = std::move(onChange);
  // A fresh socket per watch: a closed one cannot be reopened.
  if (UniqueFd fd = openRouteSocket()) {
    monitor_ = std::make_unique<asio::posix::stream_descriptor>(context_, fd.get());
    fd.release();  // the descriptor object owns it now
    watchSocket(session);
  }
  // The first update arrives at once, as from any path monitor, whether or not anything changed.
  asio::post(context_, [this, session] {
    std::lock_guard lock(lock_);
    pathUpdated(session);
  });
}

void NetworkChangeWatcher::stop() {
  std::lock_guard lock(lock_);
  ++generation_;
  pending_.cancel();
  if (!started_) return;
  started_ = false;
  ++session_;
  onChange_ = nullptr;
  if (monitor_) {
    std::error_code ignored;
    monitor_->close(ignored);
    monitor_.reset();
  }
}

// Called with lock_ held.
void NetworkChangeWatcher::watchSocket(uint64_t session) {
  monitor_->async_wait(asio::posix::stream_descriptor::wait_read,
                       [this, session](const std::error_code& error) {
                         if (error) return;
                         std::lock_guard lock(lock_);
                         if (session != session_ || !monitor_) return;
                         drain(monitor_->native_handle());
                         watchSocket(session);
                         pathUpdated(session);
                       });
}

// Called with lock_ held, on the watcher's thread.
void NetworkChangeWatcher::pathUpdated(uint64_t session) {
  if (session != session_ || !started_) return;
  uint64_t generation = ++generation_;
  pending_.expires_after(debounce_);
  pending_.async_wait([this, session, generation](const std::error_code& error) {
    if (error) return;
    std::function<void()> callback;
    {
      std::lock_guard lock(lock_);
      if (session != session_ || generation != generation_ || !started_) return;
      callback = onChange_;
    }
    if (callback) callback();
  });
}

}  // namespace wirelark
