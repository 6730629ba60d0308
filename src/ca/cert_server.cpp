#include "ca/cert_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "ca/cert_portal.h"
#include "shared/base/text.h"

namespace wirelark {

namespace {

constexpr size_t receiveChunk = 4096;
// requestPath examines at most the first 1024 bytes, so a longer request target is cut short.
constexpr size_t pathWindow = 1024;

// send may accept only part of the bytes, so it loops. MSG_NOSIGNAL turns a closed peer into an
// error instead of a SIGPIPE, and any error other than EINTR abandons the answer.
void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
}

void serve(UniqueFd connection, const RootCA& ca, const CertServer::Options& options) {
  int fd = connection.get();
  // Splits the timeout into a timeval, so 2.5 s becomes 2,500,000 µs and then {2, 500000}. A
  // client that goes silent makes recv fail, and it is answered with whatever arrived.
  auto wait = std::chrono::duration_cast<std::chrono::microseconds>(options.receiveTimeout);
  timeval timeout{static_cast<time_t>(wait.count() / 1'000'000),
                  static_cast<suseconds_t>(wait.count() % 1'000'000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string buffer;
  char chunk[receiveChunk];
  // Reading stops at the blank line ending the head or at maxHeadBytes. The buffer can pass that
  // cap by up to one chunk.
  while (buffer.find("\r\n\r\n") == std::string::npos && buffer.size() < options.maxHeadBytes) {
    ssize_t received = ::recv(fd, chunk, sizeof chunk, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) break;  // end of stream or error: answer with what arrived
    buffer.append(chunk, static_cast<size_t>(received));
  }
  auto response = CertPortal::response(CertServer::requestPath(buffer), ca);
  std::string message = "HTTP/1.1 200 OK\r\nContent-Type: " + response.contentType +
                        "\r\nContent-Length: " + std::to_string(response.body.size()) +
                        "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + response.body;
  sendAll(fd, message);
  ::shutdown(fd, SHUT_WR);
}

// Empty pieces are dropped, so "GET  /x" with two spaces still yields "/x" as its second word.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + separator.size();
  }
  return pieces;
}

}  // namespace

CertServer::CertServer(RootCA ca, Options options) : ca_(std::move(ca)), options_(options) {}

CertServer::~CertServer() { stop(); }

std::string CertServer::requestPath(std::string_view head) {
  std::string text = text::repairUTF8(head.substr(0, std::min(head.size(), pathWindow)));
  auto lines = split(text, "\r\n");
  // A head with no request line, or no target, falls back to "/", which CertPortal answers with
  // the instructions page.
  if (lines.empty()) return "/";
  auto words = split(lines.front(), " ");
  if (words.size() < 2) return "/";
  return std::string(words[1]);
}

std::optional<std::uint16_t> CertServer::start() {
  // Calling start on a running server first shuts the old listener and its thread down.
  stop();
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return std::nullopt;
  int yes = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // The zeroed address leaves port 0, so the kernel picks a free port, which getsockname then
  // reads back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 16) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::nullopt;
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake) return std::nullopt;
  listener_ = std::move(listener);
  wake_ = std::move(wake);
  port_ = ntohs(address.sin_port);
  // The thread gets raw descriptors, which stay open because stop joins the thread before
  // resetting them.
  acceptor_ = std::thread(
      [this, listener = listener_.get(), wake = wake_.get()] { acceptLoop(listener, wake); });
  return port_.load();
}

void CertServer::stop() {
  if (acceptor_.joinable()) {
    std::uint64_t one = 1;
    // Writing 1 makes the eventfd readable, which wakes the poll in acceptLoop.
    [[maybe_unused]] auto ignored = ::write(wake_.get(), &one, sizeof one);
    acceptor_.join();
  }
  listener_.reset();
  wake_.reset();
  port_ = 0;
}

void CertServer::acceptLoop(int listener, int wake) {
  while (true) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake descriptor is checked first, so stop ends the loop even while connections are
    // pending.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    UniqueFd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) continue;
    // Each connection finishes on its own, even after the server is stopped or gone. Nothing may
    // escape the detached thread (that would end the process): a failed answer only closes.
    std::thread([connection = std::move(connection), ca = ca_, options = options_]() mutable {
      // The connection thread owns copies of the CA and the options, so it keeps no reference to
      // the server.
      try {
        serve(std::move(connection), ca, options);
      } catch (...) {
      }
    }).detach();
  }
}

std::optional<std::string> CertServer::baseURL() const {
  auto current = port();
  // A port of 0 means the server is not running, so no URL is offered.
  if (current == 0) return std::nullopt;
  return "http://127.0.0.1:" + std::to_string(current) + "/";
}

std::optional<std::string> CertServer::profileURL() const {
  auto current = port();
  if (current == 0) return std::nullopt;
  return "http://127.0.0.1:" + std::to_string(current) + std::string(CertPortal::mobileConfigPath);
}

}  // namespace wirelark
