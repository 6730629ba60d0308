#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ca/leaf_issuer.h"
#include "core/origin_server.h"

namespace wirelark::testing {

// A small HTTPS/1.1 origin on 127.0.0.1 for end-to-end tests, presenting a given leaf (issued by a
// test CA of the test's own), one thread per connection, keeping connections alive. It chooses
// "http/1.1" when the client offers it (ALPN), as an HTTP/1.1-only server does. Paths:
//   GET  /bytes/<n>    n bytes of 'a'..'z' repeated
//   GET  /revalidate   revalidatedSize bytes; a request that names revalidatedTag in
//                      If-None-Match gets 304 with that length and no body (origin_server.h)
//   GET  /close        read, then the connection is closed without an answer or close_notify
//   GET  /close-notify the same, after a close_notify
//   POST or PUT ...    reads the body (Content-Length) and answers "got <n>"
//   anything else      "hello over tls"
class TLSTestOrigin {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::string body;
  };

  // `maxVersion` (TLS1_2_VERSION, ...) caps the protocol the origin speaks; 0 leaves it open.
  explicit TLSTestOrigin(const LeafIssuer::Leaf& leaf, int maxVersion = 0);
  ~TLSTestOrigin();
  TLSTestOrigin(const TLSTestOrigin&) = delete;
  TLSTestOrigin& operator=(const TLSTestOrigin&) = delete;

  std::uint16_t port() const { return server_.port(); }
  // Serves `body` as `contentType` for GETs of exactly `target` (others get the fixed text).
  void setPage(const std::string& target, std::string contentType, std::string body);
  std::vector<Request> requests() const;
  // Response bytes written to all connections so far.
  std::uint64_t bytesSent() const { return bytesSent_.load(); }
  // Connections that completed the TLS handshake, and those of them that resumed a session.
  int handshakes() const { return handshakes_.load(); }
  int resumed() const { return resumed_.load(); }

 private:
  void serve(int fd);

  void* context_ = nullptr;  // SSL_CTX
  std::atomic<std::uint64_t> bytesSent_{0};
  std::atomic<int> handshakes_{0};
  std::atomic<int> resumed_{0};
  mutable std::mutex lock_;
  std::vector<Request> requests_;
  std::map<std::string, std::pair<std::string, std::string>> pages_;
  // Last: stopped first, while the members its connections use still exist.
  OriginServer server_;
};

}  // namespace wirelark::testing
