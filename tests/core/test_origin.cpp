/*
 * Runs each accepted connection of the test origin. serve reads request heads up to the blank
 * line, consumes each body by its Content-Length, and records the request under lock_ for
 * requests(). It then writes a fixed answer chosen by the target, and loops for kept-alive
 * requests until server_ is stopping or the peer closes. The constructor hands serve and a socket
 * setup callback to server_. The destructor stops server_ before the other members are destroyed.
 */
#include "core/test_origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace wirelark::testing {

namespace {

// send may write only part of the data, so this loops until all is written. MSG_NOSIGNAL makes a
// closed peer return an error instead of raising SIGPIPE. Any zero or negative result returns
// false.
bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

TestOrigin::TestOrigin(std::chrono::milliseconds readPause)
    : readPause_(readPause),
      server_([this](int fd) { serve(fd); },
              [readPause](int fd) {
                // Only a slow reader shrinks the receive buffer. Without a pause, the system
                // default is kept.
                if (readPause.count() > 0) {
                  // A small receive buffer makes the slow reader felt at once.
                  int size = 64 * 1024;
                  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
                }
              }) {}

TestOrigin::~TestOrigin() { server_.stop(); }

std::vector<TestOrigin::Request> TestOrigin::requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

void TestOrigin::serve(int fd) {
  std::string buffer;
  std::vector<char> chunk(256 * 1024);
  while (!server_.stopping()) {
    std::size_t end;
    // Bytes left over from the previous request stay in buffer, so a pipelined head that has
    // already arrived is found without another recv.
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
      if (n <= 0) return;
      buffer.append(chunk.data(), static_cast<std::size_t>(n));
    }
    Request request;
    // end + 4 keeps the head through its blank line: a blank line found at 30 gives a 34-byte
    // head.
    request.head = buffer.substr(0, end + 4);
    buffer.erase(0, end + 4);
    RequestLine line = parseRequestHead(request.head);
    request.method = line.method;
    request.target = line.target;
    std::uint64_t contentLength = line.contentLength;
    // As real servers do: a client that expects it gets "go on" before it sends its body.
    std::string lowerHead = request.head;
    std::transform(lowerHead.begin(), lowerHead.end(), lowerHead.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Lowercasing lets the header match in any case, and the leading CRLF limits the match to a
    // header name at the start of a line. A request without a body never gets a 100.
    if (contentLength > 0 && lowerHead.find("\r\nexpect: 100-continue") != std::string::npos) {
      constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!sendAll(fd, goOn.data(), goOn.size())) return;
    }
    // Body bytes already in buffer count first and are dropped. With 10 leftover bytes and a
    // length of 4, 4 are counted and 6 stay for the next head.
    std::uint64_t received = std::min<std::uint64_t>(buffer.size(), contentLength);
    buffer.erase(0, received);
    while (received < contentLength) {
      // The sleep comes before every recv, so a paused origin leaves the client's data queued in
      // the small receive buffer.
      if (readPause_.count() > 0) std::this_thread::sleep_for(readPause_);
      // want never goes past the remaining length, so bytes of the next request stay unread for
      // the head loop.
      std::size_t want = std::min<std::uint64_t>(chunk.size(), contentLength - received);
      ssize_t n = ::recv(fd, chunk.data(), want, 0);
      if (n <= 0) return;
      received += static_cast<std::uint64_t>(n);
    }
    // The body's content is discarded; only its size is recorded.
    request.bodyBytes = received;
    {
      std::lock_guard guard(lock_);
      requests_.push_back(request);
    }
    std::string body;
    std::uint64_t bodyLength = 0;
    bool pattern = false;
    std::string extraHeaders;
    if (request.target == "/revalidate" && asksToRevalidate(request.head)) {
      // As servers do: the length is the representation's, and no body follows.
      std::string notModified =
          "HTTP/1.1 304 Not Modified\r\nETag: " + std::string(revalidatedTag) +
          "\r\nContent-Length: " + std::to_string(revalidatedSize) + "\r\n\r\n";
      // A failed write ends the connection. continue goes back for the next head without writing a
      // 200.
      if (!sendAll(fd, notModified.data(), notModified.size())) break;
      continue;
    }
    if (request.target == "/revalidate") {
      body = std::string(revalidatedSize, 'r');
      extraHeaders = "ETag: " + std::string(revalidatedTag) + "\r\n";
    } else if (request.target == "/text") {
      body = "hello from " + std::to_string(port());
    } else if (request.target.starts_with("/echo/")) {
      body = request.target;
    } else if (request.target == "/cached") {
      body = "cacheable";
      extraHeaders =
          "ETag: \"v1\"\r\nLast-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\nExpires: Mon, 01 Jan "
          "2035 00:00:00 GMT\r\nAge: 5\r\nCache-Control: max-age=600\r\n";
    } else if (request.target.starts_with("/bytes/")) {
      // substr(7) skips "/bytes/", and the rest is read as a decimal length.
      bodyLength = std::stoull(request.target.substr(7));
      pattern = true;
    } else {
      body = "got " + std::to_string(received);
    }
    // Pattern bodies keep the length named in the target; every other answer uses the size of its
    // built body.
    if (!pattern) bodyLength = body.size();
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + extraHeaders +
                       "Content-Length: " + std::to_string(bodyLength) + "\r\n\r\n";
    if (!sendAll(fd, head.data(), head.size())) break;
    // HEAD gets the same head and Content-Length as GET, but no body.
    if (request.method == "HEAD") continue;
    if (!pattern) {
      if (!sendAll(fd, body.data(), body.size())) break;
      continue;
    }
    std::uint64_t sent = 0;
    while (sent < bodyLength) {
      std::size_t n = std::min<std::uint64_t>(chunk.size(), bodyLength - sent);
      // Each byte depends on its absolute offset sent + i, so the stream is the same whatever the
      // chunk size.
      for (std::size_t i = 0; i < n; ++i) chunk[i] = patternByte(sent + i);
      if (!sendAll(fd, chunk.data(), n)) break;
      sent += n;
    }
  }
}

}  // namespace wirelark::testing
