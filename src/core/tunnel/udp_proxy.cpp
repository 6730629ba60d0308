/*
 * Relays tunnel UDP through host sockets on a private io_context run by one thread that the
 * constructor starts and the destructor joins. handle() reads ports and payload on the caller's
 * thread and posts the rest to that thread, as sweep(), stop() and count() do, so only that thread
 * touches the session table. A Session resolves or takes its destination, connects a socket,
 * flushes the datagrams held meanwhile and then receives in a loop, emitting each answer back into
 * the tunnel. A closing session calls back into the proxy, which forgets it only if the table
 * still holds that exact session.
 */
#include "core/tunnel/udp_proxy.h"

#include <pthread.h>

#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <deque>
#include <future>

#include "shared/base/log.h"

namespace wirelark {

namespace {

const Log& udpLog() {
  static const Log log(Log::engineSubsystem, "UDPProxy");
  return log;
}

using Clock = std::chrono::steady_clock;

}  // namespace

// The table holds each session by shared_ptr; the resolver and receive handlers hold only weak
// pointers, so a session dropped and cancelled is not kept alive by handlers still pending, which
// return on a failed lock or on closed.
struct UDPProxy::Session : std::enable_shared_from_this<UDPProxy::Session> {
  Session(asio::io_context& loop, Key key, Emit emit,
          std::function<void(const Key&, const Session*)> onClose, std::size_t maxPending)
      : key(key),
        lastActive(Clock::now()),
        socket(loop),
        resolver(loop),
        emit(std::move(emit)),
        onClose(std::move(onClose)),
        maxPending(maxPending) {}

  // With a name the destination resolves asynchronously while datagrams wait in pending; without
  // one the key's own address and port are connected at once, so a failure can cancel the session
  // before start returns.
  void start(const std::optional<std::string>& name) {
    if (key.dp == 0) {
      // Nothing can be sent to port 0: the session fails at once.
      cancel();
      return;
    }
    if (name) {
      resolver.async_resolve(
          asio::ip::udp::v4(), *name, std::to_string(key.dp),
          [weak = weak_from_this()](const std::error_code& error,
                                    asio::ip::udp::resolver::results_type results) {
            auto self = weak.lock();
            if (!self || self->closed) return;
            if (error || results.empty()) {
              self->cancel();
              return;
            }
            self->connect(results.begin()->endpoint());
          });
    } else {
      connect(asio::ip::udp::endpoint(asio::ip::address_v4(key.da), key.dp));
    }
  }

  // Any open or connect failure cancels the session. Held datagrams go out in arrival order, their
  // send errors dropped, and only then does the receive loop begin.
  void connect(const asio::ip::udp::endpoint& endpoint) {
    std::error_code error;
    socket.open(endpoint.protocol(), error);
    if (!error) socket.connect(endpoint, error);
    if (error) {
      cancel();
      return;
    }
    connected = true;
    for (auto& datagram : pending) socket.send(asio::buffer(datagram), 0, error);
    pending.clear();
    receive();
  }

  // lastActive is refreshed even for a closed session. While unconnected, datagrams past
  // maxPending are dropped: with the default 32, the 33rd arriving during a slow resolution is
  // lost.
  void send(std::string payload) {
    lastActive = Clock::now();
    if (closed) return;
    if (!connected) {
      if (pending.size() < maxPending) pending.push_back(std::move(payload));
      return;
    }
    std::error_code ignored;  // a send that fails is not reported, as with any lost datagram
    socket.send(asio::buffer(payload), 0, ignored);
  }

  // One read at a time into the 64 KiB buffer; each completion re-arms the next read and any error
  // cancels the session. An empty datagram is not emitted but keeps the loop going.
  void receive() {
    socket.async_receive(asio::buffer(buffer), [weak = weak_from_this()](
                                                   const std::error_code& error, std::size_t n) {
      auto self = weak.lock();
      if (!self || self->closed) return;
      if (error) {
        self->cancel();
        return;
      }
      if (n > 0) {
        self->lastActive = Clock::now();
        // Framed from where the application sent it, so its socket takes it.
        if (auto packet = UDPDatagram::build(self->key.da, self->key.sa, self->key.dp, self->key.sp,
                                             std::string_view(self->buffer.data(), n))) {
          // Addresses and ports are swapped: a datagram sent from port 5000 to port 9999 is
          // answered from 9999 to 5000. A build that returns nothing drops the answer.
          self->emit(std::move(*packet));
        }
      }
      self->receive();
    });
  }

  // Idempotent through closed. onClose runs last, after the socket and resolver are shut, and may
  // erase the table's shared_ptr to this session.
  void cancel() {
    if (closed) return;
    closed = true;
    std::error_code ignored;
    resolver.cancel();
    socket.close(ignored);
    pending.clear();
    if (onClose) onClose(key, this);
  }

  const Key key;
  Clock::time_point lastActive;
  asio::ip::udp::socket socket;
  asio::ip::udp::resolver resolver;
  Emit emit;
  std::function<void(const Key&, const Session*)> onClose;
  const std::size_t maxPending;
  std::deque<std::string> pending;
  std::array<char, 65536> buffer{};
  bool connected = false;
  bool closed = false;
};

// Packs each endpoint into 64 bits as address shifted left 16 XOR port, multiplies the source half
// by a fixed constant, XORs in the destination half and hashes that; equal keys always give equal
// hashes.
std::size_t UDPProxy::KeyHash::operator()(const Key& key) const {
  std::uint64_t a = (static_cast<std::uint64_t>(key.sa) << 16) ^ key.sp;
  std::uint64_t b = (static_cast<std::uint64_t>(key.da) << 16) ^ key.dp;
  return std::hash<std::uint64_t>()(a * 0x9E3779B97F4A7C15ull ^ b);
}

UDPProxy::UDPProxy(Emit emit, Resolve resolve)
    : UDPProxy(std::move(emit), std::move(resolve), {}) {}

UDPProxy::UDPProxy(Emit emit, Resolve resolve, Options options)
    : emit_(std::move(emit)),
      resolve_(std::move(resolve)),
      options_(options),
      loop_(1),
      work_(loop_.get_executor()) {
  // run() is entered again after a handler throws, so one bad handler does not end the thread; it
  // leaves only once loop_ is stopped, and work_ keeps run() from returning while idle.
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "proxy.udp");
    while (!loop_.stopped()) {
      try {
        loop_.run();
      } catch (const std::exception& error) {
        udpLog().error(std::string("handler threw: ") + error.what());
      }
    }
  });
}

// Sessions are cancelled on their own thread and the destructor waits for it. onClose is cleared
// first because forget would erase from sessions_ while this loop walks it. Only then are the
// guard dropped and the loop stopped, so the thread can be joined.
UDPProxy::~UDPProxy() {
  std::promise<void> done;
  asio::post(loop_, [this, &done] {
    for (auto& [key, session] : sessions_) {
      session->onClose = nullptr;
      session->cancel();
    }
    sessions_.clear();
    done.set_value();
  });
  done.get_future().wait();
  work_.reset();
  loop_.stop();
  if (thread_.joinable()) thread_.join();
}

void UDPProxy::handle(const IPv4Packet& packet) {
  const auto ports = packet.udpPorts();
  const auto payload = packet.udpPayload();
  if (!ports || !payload) return;
  Key key{packet.sourceAddress(), ports->source, packet.destinationAddress(), ports->destination};
  asio::post(loop_, [this, key, payload = std::string(*payload)]() mutable {
    handleOnLoop(key, std::move(payload));
  });
}

void UDPProxy::handleOnLoop(const Key& key, std::string payload) {
  // Nothing can be sent to port 0; such a datagram must not push out a working session.
  if (key.dp == 0) return;
  auto found = sessions_.find(key);
  if (found == sessions_.end()) {
    // Eviction precedes insertion: with the default 512 and 512 live sessions, a new 4-tuple first
    // drops the least recently active one.
    if (sessions_.size() >= options_.maxSessions) dropLeastRecentlyUsed();
    auto session = std::make_shared<Session>(
        loop_, key, emit_,
        [this](const Key& closing, const Session* which) { forget(closing, which); },
        options_.maxPendingDatagrams);
    found = sessions_.emplace(key, session).first;
    session->start(resolve_ ? resolve_(key.da) : std::nullopt);
    // start() may have failed the session at once (and removed it).
    found = sessions_.find(key);
    if (found == sessions_.end() || found->second != session) return;
  }
  found->second->send(std::move(payload));
}

void UDPProxy::forget(const Key& key, const Session* session) {
  // Only the closing session itself: a newer session of the same 4-tuple stays.
  auto found = sessions_.find(key);
  if (found != sessions_.end() && found->second.get() == session) sessions_.erase(found);
}

// Erased before cancel, so the session's onClose finds nothing to erase. An empty table does
// nothing.
void UDPProxy::dropLeastRecentlyUsed() {
  auto oldest = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (oldest == sessions_.end() || it->second->lastActive < oldest->second->lastActive) {
      oldest = it;
    }
  }
  if (oldest == sessions_.end()) return;
  auto session = oldest->second;
  sessions_.erase(oldest);
  session->cancel();
}

// Erased before cancel, so forget cannot erase the entry the iterator stands on. Dropped only when
// idle time strictly exceeds idleTimeout.
void UDPProxy::sweep() {
  asio::post(loop_, [this] {
    const auto now = Clock::now();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (now - it->second->lastActive > options_.idleTimeout) {
        auto session = it->second;
        it = sessions_.erase(it);
        session->cancel();
      } else {
        ++it;
      }
    }
  });
}

// Moved out first, so every onClose meets an empty table and the loop walks a map nothing else
// changes.
void UDPProxy::stop() {
  asio::post(loop_, [this] {
    auto sessions = std::move(sessions_);
    sessions_.clear();
    for (auto& [key, session] : sessions) session->cancel();
  });
}

std::size_t UDPProxy::count() {
  std::promise<std::size_t> result;
  asio::post(loop_, [this, &result] { result.set_value(sessions_.size()); });
  return result.get_future().get();
}

}  // namespace wirelark
