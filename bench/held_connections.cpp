// What many connections held by one client cost a proxy's new ones, and what stalled TLS
// handshakes cost it. Runs its own local origins, so only the proxy is needed.
//
//   held_connections latency <proxy-port> <held> <probes>
//     New connections (connect, one GET of 1 KiB, close), directly and through the proxy in turn,
//     first with nothing held, then again while this process holds <held> answered keep-alive
//     connections through the proxy. Prints "latency held=<n> direct=<ms> proxied=<ms>
//     added=<ms>" (medians) for both.
//   held_connections stalled <proxy-port> <count> <hold-seconds> <cert.pem> <key.pem>
//     <count> clients CONNECT to a TLS origin (this certificate and key; the proxy must trust its
//     issuer), send a real ClientHello and stop. Prints "stalled <n>" once all hellos are out,
//     then after <hold-seconds> "closed <k>": how many the proxy has closed by then.

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/resource.h>

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "read_response.h"

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

void raiseDescriptorLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

// An HTTP/1.1 keep-alive origin answering every request with 1 KiB. Runs on its own thread.
class Origin {
 public:
  Origin() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Origin() {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Connection {
    explicit Connection(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    std::string buffer;
    std::string answer;
  };

  void accept() {
    auto connection = std::make_shared<Connection>(io_);
    acceptor_.async_accept(connection->socket, [this, connection](const std::error_code& error) {
      if (!error) read(connection);
      accept();
    });
  }

  void read(const std::shared_ptr<Connection>& connection) {
    asio::async_read_until(
        connection->socket, asio::dynamic_buffer(connection->buffer), "\r\n\r\n",
        [this, connection](const std::error_code& error, std::size_t headEnd) {
          if (error) return;
          connection->buffer.erase(0, headEnd);
          connection->answer =
              "HTTP/1.1 200 OK\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'x');
          asio::async_write(connection->socket, asio::buffer(connection->answer),
                            [this, connection](const std::error_code& error, std::size_t) {
                              if (!error) read(connection);
                            });
        });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// A TLS origin that completes every handshake and then waits for a request that never comes.
class TLSOrigin {
 public:
  TLSOrigin(const std::string& certificate, const std::string& key)
      : context_(asio::ssl::context::tls_server),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    context_.use_certificate_chain_file(certificate);
    context_.use_private_key_file(key, asio::ssl::context::pem);
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TLSOrigin() {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  using Stream = asio::ssl::stream<tcp::socket>;
  struct Connection {
    Connection(asio::io_context& io, asio::ssl::context& context) : stream(io, context) {}
    Stream stream;
    char byte = 0;
  };

  void accept() {
    auto connection = std::make_shared<Connection>(io_, context_);
    acceptor_.async_accept(connection->stream.lowest_layer(),
                           [this, connection](const std::error_code& error) {
                             if (!error) handshake(connection);
                             accept();
                           });
  }

  void handshake(const std::shared_ptr<Connection>& connection) {
    connection->stream.async_handshake(
        Stream::server, [this, connection](const std::error_code& error) {
          if (error) return;
          connections_.push_back(connection);
          // Held until the peer closes.
          connection->stream.async_read_some(asio::buffer(&connection->byte, 1),
                                             [connection](const std::error_code&, std::size_t) {});
        });
  }

  asio::io_context io_;
  asio::ssl::context context_;
  tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::thread thread_;
};

using wirelark::bench::readResponse;

tcp::endpoint loopback(unsigned short port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// One request on a kept connection: the connection stays open.
std::unique_ptr<tcp::socket> openAnswered(asio::io_context& io, unsigned short proxyPort,
                                          const std::string& request) {
  auto socket = std::make_unique<tcp::socket>(io);
  std::error_code error;
  socket->connect(loopback(proxyPort), error);
  if (error) return nullptr;
  asio::write(*socket, asio::buffer(request), error);
  if (error || !readResponse(*socket)) return nullptr;
  return socket;
}

// Milliseconds from connect to the whole answer on a new connection; negative on failure.
double oneNewConnection(asio::io_context& io, unsigned short port, const std::string& request) {
  auto start = Clock::now();
  auto socket = openAnswered(io, port, request);
  if (!socket) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void measure(asio::io_context& io, unsigned short proxyPort, unsigned short originPort, int probes,
             std::size_t held) {
  std::string url = "http://127.0.0.1:" + std::to_string(originPort) + "/1k";
  std::string proxied = "GET " + url +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(originPort) +
                        "\r\nProxy-Connection: keep-alive\r\n\r\n";
  std::string direct =
      "GET /1k HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(originPort) + "\r\n\r\n";
  std::vector<double> directTimes, proxiedTimes;
  for (int i = 0; i < probes; ++i) {
    double d = oneNewConnection(io, originPort, direct);
    double p = oneNewConnection(io, proxyPort, proxied);
    if (d >= 0) directTimes.push_back(d);
    if (p >= 0) proxiedTimes.push_back(p);
  }
  double d = median(directTimes), p = median(proxiedTimes);
  std::printf("latency held=%zu direct=%.3f proxied=%.3f added=%.3f answered=%zu/%d\n", held, d, p,
              p - d, proxiedTimes.size(), probes);
  std::fflush(stdout);
}

int latency(unsigned short proxyPort, int held, int probes) {
  Origin origin;
  asio::io_context io;
  std::string request = "GET http://127.0.0.1:" + std::to_string(origin.port()) +
                        "/1k HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.port()) +
                        "\r\nProxy-Connection: keep-alive\r\n\r\n";
  measure(io, proxyPort, origin.port(), probes, 0);
  std::vector<std::unique_ptr<tcp::socket>> kept;
  kept.reserve(static_cast<std::size_t>(held));
  for (int i = 0; i < held; ++i) {
    auto socket = openAnswered(io, proxyPort, request);
    if (!socket) {
      std::fprintf(stderr, "held connection %d failed\n", i);
      break;
    }
    kept.push_back(std::move(socket));
  }
  std::printf("holding %zu\n", kept.size());
  std::fflush(stdout);
  measure(io, proxyPort, origin.port(), probes, kept.size());
  return kept.size() == static_cast<std::size_t>(held) ? 0 : 1;
}

// A ClientHello as a real TLS client sends it (TLS 1.2 and 1.3, SNI, ALPN).
std::string clientHello() {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                            SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
  BIO* out = BIO_new(BIO_s_mem());
  // The session owns both memory BIOs from here.
  SSL_set_bio(ssl.get(), BIO_new(BIO_s_mem()), out);
  SSL_set_tlsext_host_name(ssl.get(), "localhost");
  static const unsigned char protocols[] = "\x08http/1.1";
  SSL_set_alpn_protos(ssl.get(), protocols, sizeof protocols - 1);
  SSL_connect(ssl.get());
  char* data = nullptr;
  long length = BIO_get_mem_data(out, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

int stalled(unsigned short proxyPort, int count, int hold, const std::string& certificate,
            const std::string& key) {
  TLSOrigin origin(certificate, key);
  asio::io_context io;
  std::string hello = clientHello();
  std::string connect = "CONNECT localhost:" + std::to_string(origin.port()) +
                        " HTTP/1.1\r\nHost: localhost:" + std::to_string(origin.port()) +
                        "\r\n\r\n";
  std::vector<std::unique_ptr<tcp::socket>> clients;
  for (int i = 0; i < count; ++i) {
    auto socket = std::make_unique<tcp::socket>(io);
    std::error_code error;
    socket->connect(loopback(proxyPort), error);
    if (!error) asio::write(*socket, asio::buffer(connect), error);
    std::string answer;
    if (!error) asio::read_until(*socket, asio::dynamic_buffer(answer), "\r\n\r\n", error);
    if (!error) asio::write(*socket, asio::buffer(hello), error);
    if (error) {
      std::fprintf(stderr, "stalled client %d failed: %s\n", i, error.message().c_str());
      break;
    }
    clients.push_back(std::move(socket));
  }
  std::printf("stalled %zu\n", clients.size());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(hold));
  int closed = 0;
  for (auto& socket : clients) {
    socket->non_blocking(true);
    char chunk[4096];
    std::error_code error;
    // Whatever the proxy sent before closing is read past; only its close counts.
    while (true) {
      socket->read_some(asio::buffer(chunk), error);
      if (error) break;
    }
    if (error != asio::error::would_block) ++closed;
  }
  std::printf("closed %d\n", closed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  raiseDescriptorLimit();
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "latency" && argc == 5) {
    return latency(static_cast<unsigned short>(std::atoi(argv[2])), std::atoi(argv[3]),
                   std::atoi(argv[4]));
  }
  if (mode == "stalled" && argc == 7) {
    return stalled(static_cast<unsigned short>(std::atoi(argv[2])), std::atoi(argv[3]),
                   std::atoi(argv[4]), argv[5], argv[6]);
  }
  std::fprintf(stderr,
               "usage: held_connections latency <proxy-port> <held> <probes>\n"
               "       held_connections stalled <proxy-port> <count> <hold-seconds> <cert> "
               "<key>\n");
  return 64;
}
