/*
 * Runs a small HTTPS origin for tests. makeContext builds one server SSL_CTX from the leaf, with
 * its CA as the chain, an optional version cap and an ALPN callback that accepts only http/1.1.
 * The OriginServer calls serve on its own thread for each accepted socket. serve completes the TLS
 * accept and counts handshakes and resumptions. It then reads request heads and Content-Length
 * bodies from one carry-over buffer, records each request under lock_, and answers with writeAll,
 * which adds to bytesSent_. setPage and requests share pages_ and requests_ with the serving
 * threads through lock_.
 */
#include "core/tls_test_origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace wirelark::testing {

namespace {

// context_ is kept as void* in the header, so every use casts it back here.
SSL_CTX* contextOf(void* context) { return static_cast<SSL_CTX*>(context); }

// Writes in slices of at most 16384 bytes, the largest TLS record payload. Each slice's written
// count goes into counter at once, so bytesSent includes partial progress when a later slice
// fails. Returns false on the first SSL_write_ex failure.
bool writeAll(SSL* ssl, const std::string& bytes, std::atomic<std::uint64_t>& counter) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t chunk = std::min<std::size_t>(bytes.size() - at, 16384);
    std::size_t written = 0;
    if (SSL_write_ex(ssl, bytes.data() + at, chunk, &written) != 1) return false;
    at += written;
    counter += written;
  }
  return true;
}

// As an HTTP/1.1-only server does: "http/1.1" when the client offers it, no protocol otherwise.
int chooseHTTP1(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                unsigned int inLength, void*) noexcept {
  // ALPN wire form: one length byte, then the protocol name.
  static constexpr unsigned char http1[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  // If the client's list has no http/1.1, the answer is NOACK rather than a fatal alert, so the
  // handshake continues without ALPN.
  if (SSL_select_next_proto(&chosen, outLength, http1, sizeof http1, in, inLength) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

SSL_CTX* makeContext(const LeafIssuer::Leaf& leaf, int maxVersion) {
  // OpenSSL writes to the socket with write(2): a client that hangs up mid-response must end
  // that connection's thread, not the test process.
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  // Any failed step frees what was made and throws, so constructing the origin fails.
  if (!context || SSL_CTX_use_certificate(context, leaf.certificate()) != 1 ||
      SSL_CTX_add1_chain_cert(context, leaf.caCertificate()) != 1 ||
      SSL_CTX_use_PrivateKey(context, leaf.privateKey()) != 1) {
    SSL_CTX_free(context);
    throw std::runtime_error("test origin TLS context");
  }
  // With 0, OpenSSL's default upper bound stays.
  if (maxVersion != 0) SSL_CTX_set_max_proto_version(context, maxVersion);
  SSL_CTX_set_alpn_select_cb(context, &chooseHTTP1, nullptr);
  return context;
}

}  // namespace

// server_ is declared last, so it starts only after context_ exists; its connection threads call
// serve, which uses context_.
TLSTestOrigin::TLSTestOrigin(const LeafIssuer::Leaf& leaf, int maxVersion)
    : context_(makeContext(leaf, maxVersion)), server_([this](int fd) { serve(fd); }) {}

TLSTestOrigin::~TLSTestOrigin() {
  // Stopping first ends the connection threads before the context they share is freed.
  server_.stop();
  SSL_CTX_free(contextOf(context_));
}

std::vector<TLSTestOrigin::Request> TLSTestOrigin::requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

void TLSTestOrigin::setPage(const std::string& target, std::string contentType, std::string body) {
  std::lock_guard guard(lock_);
  pages_[target] = {std::move(contentType), std::move(body)};
}

void TLSTestOrigin::serve(int fd) {
  SSL* ssl = SSL_new(contextOf(context_));
  SSL_set_fd(ssl, fd);
  // A failed handshake counts nothing and goes straight to cleanup.
  if (SSL_accept(ssl) == 1) {
    ++handshakes_;
    if (SSL_session_reused(ssl) == 1) ++resumed_;
    std::string buffer;
    char chunk[16384];
    bool open = true;
    // buffer carries bytes past one request into the next, so pipelined requests are parsed in
    // order.
    while (open && !server_.stopping()) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        std::size_t got = 0;
        if (SSL_read_ex(ssl, chunk, sizeof chunk, &got) != 1) {
          open = false;
          break;
        }
        buffer.append(chunk, got);
      }
      if (!open) break;
      std::string head = buffer.substr(0, end);
      // end + 4 also drops the blank line, so a 30-byte head erases 34 bytes and leaves the body's
      // start.
      buffer.erase(0, end + 4);
      Request request;
      RequestLine line = parseRequestHead(head);
      request.method = line.method;
      request.target = line.target;
      std::size_t contentLength = line.contentLength;
      // Some body bytes may already be buffered; only the rest is read.
      while (buffer.size() < contentLength) {
        std::size_t got = 0;
        if (SSL_read_ex(ssl, chunk, sizeof chunk, &got) != 1) {
          open = false;
          break;
        }
        buffer.append(chunk, got);
      }
      if (!open) break;
      request.body = buffer.substr(0, contentLength);
      buffer.erase(0, contentLength);
      {
        std::lock_guard guard(lock_);
        requests_.push_back(request);
      }
      if (request.target == "/close" || request.target == "/close-notify") {
        // Read and never answered: the connection ends, with or without TLS's own goodbye.
        if (request.target == "/close-notify") SSL_shutdown(ssl);
        break;
      }
      if (request.target == "/revalidate" && asksToRevalidate(head)) {
        // The length is the representation's, and no body follows.
        if (!writeAll(ssl,
                      "HTTP/1.1 304 Not Modified\r\nETag: " + std::string(revalidatedTag) +
                          "\r\nContent-Length: " + std::to_string(revalidatedSize) + "\r\n\r\n",
                      bytesSent_)) {
          break;
        }
        // The connection stays open for the next request.
        continue;
      }
      std::string body;
      std::string contentType = "text/plain";
      std::uint64_t size = 0;
      bool counted = request.target.rfind("/bytes/", 0) == 0;
      if (request.method == "POST" || request.method == "PUT") {
        body = "got " + std::to_string(request.body.size());
      } else if (counted) {
        // Skips the 7-character "/bytes/" prefix, so /bytes/1000 gives 1000; the body is streamed,
        // not built.
        size = std::stoull(request.target.substr(7));
      } else if (request.target == "/revalidate") {
        body = std::string(revalidatedSize, 'r');
      } else {
        body = "hello over tls";
      }
      {
        std::lock_guard guard(lock_);
        // A registered page replaces only GET answers; a POST to the same target still gets the
        // count.
        if (auto page = pages_.find(request.target);
            page != pages_.end() && request.method == "GET") {
          contentType = page->second.first;
          body = page->second.second;
        }
      }
      std::uint64_t length = counted ? size : body.size();
      std::string responseHead = "HTTP/1.1 200 OK\r\nContent-Type: " + contentType +
                                 "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
      if (!writeAll(ssl, responseHead, bytesSent_)) break;
      if (counted) {
        // One 65536-byte cycle of 'a'..'z' is reused, so a size of 70000 goes out as 65536 then
        // 4464 bytes.
        std::string block(65536, 'a');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
        // Stops early if a write fails or the server is stopping.
        for (std::uint64_t sent = 0; sent < size && open && !server_.stopping();) {
          std::size_t take =
              static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - sent));
          open = writeAll(ssl, block.substr(0, take), bytesSent_);
          sent += take;
        }
      } else {
        open = writeAll(ssl, body, bytesSent_);
      }
    }
  }
  SSL_free(ssl);
  // Drops whatever this connection left on the thread's OpenSSL error queue.
  ERR_clear_error();
}

}  // namespace wirelark::testing
