#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/origin_server.h"

namespace wirelark::testing {

// A small HTTP/1.1 origin on 127.0.0.1 for end-to-end tests, one thread per connection, keeping
// connections alive. Paths:
//   GET  /text         "hello from <port>"
//   GET  /bytes/<n>    n bytes of patternByte(i)
//   GET  /echo/...     its own target
//   GET  /cached       "cacheable" with validators and caching headers
//   GET  /revalidate   revalidatedSize bytes with ETag revalidatedTag; a request that names that
//                      tag in If-None-Match gets 304 with the ETag and that Content-Length, and
//                      no body
//   POST or PUT ...    reads the body (Content-Length) and answers "got <n>"; a request that
//                      expects it gets "100 Continue" before its body is read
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

  std::uint16_t port() const { return server_.port(); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }
  std::vector<Request> requests() const;

  static char patternByte(std::uint64_t index) {
    return static_cast<char>('a' + (index * 7 + index / 251) % 26);
  }

 private:
  void serve(int fd);

  std::chrono::milliseconds readPause_;
  mutable std::mutex lock_;
  std::vector<Request> requests_;
  // Last: stopped first, while the members its connections use still exist.
  OriginServer server_;
};

}  // namespace wirelark::testing
