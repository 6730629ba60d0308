/*
 * Implements the loopback origin used by tests. The constructor binds a listener and starts an
 * accept thread, which gives each connection its own thread running the owner's serve function.
 * stop() tears this down in order. Two free helpers pick out what the origins need from a request
 * head.
 */
#include "core/origin_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace wirelark::testing {

OriginServer::OriginServer(std::function<void(int fd)> serve, std::function<void(int fd)> accepted)
    : serve_(std::move(serve)), accepted_(std::move(accepted)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays zero so the kernel picks a free one, which getsockname reads back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 128) != 0) {
    ::close(listener_);
    throw std::runtime_error("test origin cannot listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

OriginServer::~OriginServer() { stop(); }

void OriginServer::stop() {
  // The exchange lets only the first call do the teardown.
  if (stopping_.exchange(true)) return;
  ::shutdown(listener_, SHUT_RDWR);
  // Shutting the listener down makes accept4 fail so the loop returns; the thread is joined before
  // the listener is closed.
  acceptor_.join();
  ::close(listener_);
  {
    std::lock_guard guard(lock_);
    // Wakes serve functions blocked on their sockets so their threads can be joined.
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& thread : threads_) thread.join();
  for (int fd : connections_) ::close(fd);
}

void OriginServer::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (accepted_) accepted_(fd);
    std::lock_guard guard(lock_);
    connections_.push_back(fd);
    threads_.emplace_back([this, fd] {
      serve_(fd);
      ::shutdown(fd, SHUT_RDWR);
    });
  }
}

RequestLine parseRequestHead(std::string_view head) {
  RequestLine line;
  std::size_t space = head.find(' ');
  line.method = std::string(head.substr(0, space));
  // The target runs from after the first space to the next one, so "GET /a HTTP/1.1" gives GET and
  // /a.
  line.target = std::string(head.substr(space + 1, head.find(' ', space + 1) - space - 1));
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    std::size_t next = head.find("\r\n", at + 2);
    std::string_view field =
        head.substr(at + 2, next == std::string_view::npos ? next : next - at - 2);
    std::string name(field.substr(0, field.find(':')));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-length") {
      // stoull skips the space after the colon and throws on a value with no leading digits.
      line.contentLength = std::stoull(std::string(field.substr(field.find(':') + 1)));
    }
    at = next;
  }
  return line;
}

bool asksToRevalidate(std::string_view head) {
  std::string lower(head);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Lowercasing the head makes the field name case-insensitive. The tag is already lowercase, and
  // it must follow the colon after exactly one space.
  return lower.find("\r\nif-none-match: " + std::string(revalidatedTag)) != std::string::npos;
}

}  // namespace wirelark::testing
