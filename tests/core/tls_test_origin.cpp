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

SSL_CTX* contextOf(void* context) { return static_cast<SSL_CTX*>(context); }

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

}  // namespace

TLSTestOrigin::TLSTestOrigin(const LeafIssuer::Leaf& leaf) {
  // OpenSSL writes to the socket with write(2): a client that hangs up mid-response must end
  // that connection's thread, not the test process.
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (!context || SSL_CTX_use_certificate(context, leaf.certificate()) != 1 ||
      SSL_CTX_add1_chain_cert(context, leaf.caCertificate()) != 1 ||
      SSL_CTX_use_PrivateKey(context, leaf.privateKey()) != 1) {
    throw std::runtime_error("test origin TLS context");
  }
  context_ = context;
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 128) != 0) {
    throw std::runtime_error("test origin cannot listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TLSTestOrigin::~TLSTestOrigin() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  {
    std::lock_guard guard(lock_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& thread : threads_) thread.join();
  for (int fd : connections_) ::close(fd);
  SSL_CTX_free(contextOf(context_));
}

std::vector<TLSTestOrigin::Request> TLSTestOrigin::requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

void TLSTestOrigin::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard guard(lock_);
    connections_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void TLSTestOrigin::serve(int fd) {
  SSL* ssl = SSL_new(contextOf(context_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    ++handshakes_;
    std::string buffer;
    char chunk[16384];
    bool open = true;
    while (open && !stopping_) {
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
      buffer.erase(0, end + 4);
      Request request;
      std::size_t space = head.find(' ');
      request.method = head.substr(0, space);
      request.target = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
      std::size_t contentLength = 0;
      for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
        std::size_t next = head.find("\r\n", at + 2);
        std::string line = head.substr(at + 2, next == std::string::npos ? next : next - at - 2);
        std::string name = line.substr(0, line.find(':'));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "content-length") contentLength = std::stoul(line.substr(line.find(':') + 1));
        at = next;
      }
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
      std::string body;
      std::uint64_t size = 0;
      bool counted = request.target.rfind("/bytes/", 0) == 0;
      if (request.method == "POST" || request.method == "PUT") {
        body = "got " + std::to_string(request.body.size());
      } else if (counted) {
        size = std::stoull(request.target.substr(7));
      } else {
        body = "hello over tls";
      }
      {
        std::lock_guard guard(lock_);
        requests_.push_back(request);
      }
      std::uint64_t length = counted ? size : body.size();
      std::string responseHead = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                 std::to_string(length) + "\r\n\r\n";
      if (!writeAll(ssl, responseHead, bytesSent_)) break;
      if (counted) {
        std::string block(65536, 'a');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
        for (std::uint64_t sent = 0; sent < size && open && !stopping_;) {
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
  ERR_clear_error();
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace wirelark::testing
