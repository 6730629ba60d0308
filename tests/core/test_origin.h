#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wirelark::testing {

// A small HTTP/1.1 origin on 127.0.0.1 for end-to-end tests, one thread per connection, keeping
// connections alive. Paths:
//   GET  /text         "hello from <port>"
//   GET  /bytes/<n>    n bytes of patternByte(i)
//   GET  /echo/...     its own target
//   GET  /cached       "cacheable" with validators and caching headers
//   POST or PUT ...    reads the body (Content-Length) and answers "got <n>"
// With `readPause` it sleeps that long after every read of a request body: a slow reader.
class TestOrigin {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::string head;
    std::uint64_t bodyBytes = 0;
  };

  explicit TestOrigin(std::chrono::milliseconds readPause = std::chrono::milliseconds(0));
  ~TestOrigin();
  TestOrigin(const TestOrigin&) = delete;
  TestOrigin& operator=(const TestOrigin&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<Request> requests() const;

  static char patternByte(std::uint64_t index) {
    return static_cast<char>('a' + (index * 7 + index / 251) % 26);
  }

 private:
  void acceptLoop();
  void serve(int fd);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::chrono::milliseconds readPause_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex lock_;
  std::vector<Request> requests_;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace wirelark::testing
