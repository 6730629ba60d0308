#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "ca/root_ca.h"
#include "shared/base/limits.h"
#include "shared/base/unique_fd.h"

namespace wirelark {

// A stand-alone loopback HTTP server for the certificate portal: one request per connection, every
// request answered 200 with the portal's response for its path. Nothing in the product starts it.
class CertServer {
 public:
  struct Options {
    // A client that never ends its head cannot grow the buffer without end: the request is
    // answered with what arrived.
    std::size_t maxHeadBytes = limits::requestHeadBytes;
    // A client that connects and then stays silent cannot hold a thread for ever.
    std::chrono::milliseconds receiveTimeout{10'000};
  };

  explicit CertServer(RootCA ca) : CertServer(std::move(ca), Options{}) {}
  CertServer(RootCA ca, Options options);
  ~CertServer();
  CertServer(const CertServer&) = delete;
  CertServer& operator=(const CertServer&) = delete;

  // Listens on a free port of 127.0.0.1 (a running listener is stopped first); absent on failure.
  std::optional<std::uint16_t> start();
  void stop();

  std::uint16_t port() const { return port_.load(); }
  std::optional<std::string> baseURL() const;
  std::optional<std::string> profileURL() const;

  // The request path of a request head, taken from its first 1024 bytes only; "/" when the
  // request line has fewer than two words.
  static std::string requestPath(std::string_view head);

 private:
  void acceptLoop(int listener, int wake);

  RootCA ca_;
  const Options options_;
  std::atomic<std::uint16_t> port_{0};
  UniqueFd listener_;
  UniqueFd wake_;
  std::thread acceptor_;
};

}  // namespace wirelark
