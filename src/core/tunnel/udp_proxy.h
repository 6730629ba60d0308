#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "core/tunnel/ipv4_packet.h"

namespace wirelark {

// Relays the tunnel's UDP (other than DNS and port 443) through the host's own networking: one
// session per 4-tuple, each with a UDP socket connected to the destination, answers framed as
// packets from the destination the application addressed. A destination in the fake DNS pool
// whose name is known is resolved by name through the system resolver. No rules, no capture.
//
// The table and every session run on one thread of the relay's own ("proxy.udp").
class UDPProxy {
 public:
  struct Key {
    std::uint32_t sa = 0;
    std::uint16_t sp = 0;
    std::uint32_t da = 0;
    std::uint16_t dp = 0;
    bool operator==(const Key&) const = default;
  };

  struct Options {
    // A session with no datagram either way for this long is dropped by the next sweep.
    std::chrono::milliseconds idleTimeout{30000};
    // Sessions at once, each with a socket: a peer spraying datagrams from or to endless ports
    // would otherwise use up the process's file descriptors before the idle sweep frees any.
    // Beyond it the least recently used session goes.
    std::size_t maxSessions = 512;
    // Datagrams held per session while its name resolves: a peer flooding an unresolvable name
    // would otherwise queue without bound.
    std::size_t maxPendingDatagrams = 32;
  };

  using Emit = std::function<void(std::string packet)>;
  // The fake DNS's name for an address of its pool, if any.
  using Resolve = std::function<std::optional<std::string>(std::uint32_t address)>;

  UDPProxy(Emit emit, Resolve resolve);
  UDPProxy(Emit emit, Resolve resolve, Options options);
  // Cancels every session and ends the thread.
  ~UDPProxy();
  UDPProxy(const UDPProxy&) = delete;
  UDPProxy& operator=(const UDPProxy&) = delete;

  // One UDP packet from the tunnel; ignored without readable ports. Returns at once.
  void handle(const IPv4Packet& packet);
  // Drops sessions idle past the time-out (asynchronous).
  void sweep();
  // Cancels and forgets every session (asynchronous).
  void stop();
  // Sessions in the table (waits for the relay's thread).
  std::size_t count();

  struct Session;

 private:
  struct KeyHash {
    std::size_t operator()(const Key& key) const;
  };

  void handleOnLoop(const Key& key, std::string payload);
  void forget(const Key& key, const Session* session);
  void dropLeastRecentlyUsed();

  Emit emit_;
  Resolve resolve_;
  Options options_;
  asio::io_context loop_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unordered_map<Key, std::shared_ptr<Session>, KeyHash> sessions_;
  std::thread thread_;
};

}  // namespace wirelark
