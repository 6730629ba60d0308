#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace wirelark::testing {

// What the test origins share: a listener on 127.0.0.1 and one thread per accepted connection,
// each served by the owner's function; stopping shuts every connection down and joins the
// threads. The owner calls stop() first thing in its destructor, before the members its function
// uses go away.
class OriginServer {
 public:
  // `serve` reads and writes the descriptor it gets; once it returns the connection is shut
  // down, and stop() closes it. `accepted` may adjust a socket before it is served.
  explicit OriginServer(std::function<void(int fd)> serve,
                        std::function<void(int fd)> accepted = nullptr);
  ~OriginServer();
  OriginServer(const OriginServer&) = delete;
  OriginServer& operator=(const OriginServer&) = delete;

  std::uint16_t port() const { return port_; }
  bool stopping() const { return stopping_.load(); }
  // Idempotent.
  void stop();

 private:
  void acceptLoop();

  std::function<void(int fd)> serve_;
  std::function<void(int fd)> accepted_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// The parts of a request head the origins answer by.
struct RequestLine {
  std::string method;
  std::string target;
  std::uint64_t contentLength = 0;
};
// `head` without its closing blank line, or with it.
RequestLine parseRequestHead(std::string_view head);

// The origins' "/revalidate" representation: its validator and its length, which a 304 names.
inline constexpr std::string_view revalidatedTag = "\"r1\"";
inline constexpr std::size_t revalidatedSize = 960;
// Whether a request head asks to revalidate that representation (If-None-Match with its tag).
bool asksToRevalidate(std::string_view head);

}  // namespace wirelark::testing
