// A local TCP port that leads to one target, either straight or through an HTTP proxy's CONNECT:
// load generators that cannot use a proxy themselves (h2load) go through a proxy this way, and the
// direct baseline goes through the same tunnel so both pay its cost.
//
//   connect_tunnel <listen-port> <proxy-port|0> <target-host> <target-port>
//
// Prints "listening <port>" once it accepts connections. Loopback only.

#include <asio.hpp>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using asio::ip::tcp;

// Relays each connection accepted on a loopback port to one upstream on loopback: either the
// target port directly, or the proxy port after a CONNECT request that the proxy answers with 200.
// accept re-arms itself after every completion, and serve connects upstream with a blocking call
// on the loop's thread. splice then starts two pipe loops. Because each handler captures the
// sockets and buffers by shared_ptr, they live as long as either direction has a pending
// operation.
struct Options {
  unsigned short proxyPort = 0;
  std::string host;
  std::string port;
};

// Copies one direction until either side ends, then shuts the other side's writing.
void pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
          std::shared_ptr<std::array<char, 65536>> buffer) {
  // The next read starts only after the previous write completes, so one buffer per direction is
  // enough.
  from->async_read_some(asio::buffer(*buffer), [from, to, buffer](std::error_code error,
                                                                  std::size_t n) {
    if (error) {
      std::error_code ignored;
      // End of stream or a read error half-closes the peer, so the other direction keeps flowing
      // until it ends too.
      to->shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    asio::async_write(*to, asio::buffer(buffer->data(), n),
                      [from, to, buffer](std::error_code error, std::size_t) {
                        if (error) {
                          std::error_code ignored;
                          // A write failure ends this direction by closing the socket it reads
                          // from.
                          from->close(ignored);
                          return;
                        }
                        pipe(from, to, buffer);
                      });
  });
}

void splice(std::shared_ptr<tcp::socket> client, std::shared_ptr<tcp::socket> upstream) {
  // Each direction gets its own buffer because both directions run at the same time.
  pipe(client, upstream, std::make_shared<std::array<char, 65536>>());
  pipe(upstream, client, std::make_shared<std::array<char, 65536>>());
}

void serve(std::shared_ptr<tcp::socket> client, const Options& options) {
  auto upstream = std::make_shared<tcp::socket>(client->get_executor());
  std::error_code error;
  unsigned short port = options.proxyPort != 0 ? options.proxyPort
                                               : static_cast<unsigned short>(std::stoi(options.port));
  // While this blocking connect runs, no other connection is accepted. On failure, returning drops
  // the last reference to the client, which closes it.
  upstream->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
  if (error) return;
  // The error is overwritten and never checked, so a failed option does not stop the tunnel.
  upstream->set_option(tcp::no_delay(true), error);
  client->set_option(tcp::no_delay(true), error);
  if (options.proxyPort == 0) {
    splice(client, upstream);
    return;
  }
  std::string target = options.host + ":" + options.port;
  auto request =
      std::make_shared<std::string>("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  asio::async_write(*upstream, asio::buffer(*request), [client, upstream, request](
                                                           std::error_code error, std::size_t) {
    if (error) return;
    auto answer = std::make_shared<asio::streambuf>();
    asio::async_read_until(
        *upstream, *answer, "\r\n\r\n",
        [client, upstream, answer](std::error_code error, std::size_t headEnd) {
          if (error) return;
          // headEnd counts through the blank line, so head is the status line and all headers. The
          // streambuf may already hold bytes past it.
          std::string head(asio::buffers_begin(answer->data()),
                           asio::buffers_begin(answer->data()) + static_cast<long>(headEnd));
          // Any other status, such as a 407, drops both sockets without telling the client.
          if (head.find(" 200 ") == std::string::npos) return;
          answer->consume(headEnd);
          if (answer->size() > 0) {
            // Bytes the proxy sent after its answer belong to the tunnel.
            auto rest = std::make_shared<std::string>(asio::buffers_begin(answer->data()),
                                                      asio::buffers_end(answer->data()));
            asio::async_write(*client, asio::buffer(*rest),
                              [client, upstream, rest](std::error_code error, std::size_t) {
                                if (!error) splice(client, upstream);
                              });
            return;
          }
          splice(client, upstream);
        });
  });
}

void accept(tcp::acceptor& acceptor, const Options& options) {
  // Both captured references point into main, which outlives loop.run().
  acceptor.async_accept([&acceptor, &options](std::error_code error, tcp::socket socket) {
    if (!error) serve(std::make_shared<tcp::socket>(std::move(socket)), options);
    // The acceptor is re-armed even after an error, so the loop never runs out of work.
    accept(acceptor, options);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <listen-port> <proxy-port|0> <target-host> <target-port>\n",
                 argv[0]);
    return 64;
  }
  Options options;
  // std::atoi gives 0 for non-numeric text, which selects direct mode.
  options.proxyPort = static_cast<unsigned short>(std::atoi(argv[2]));
  options.host = argv[3];
  options.port = argv[4];
  asio::io_context loop;
  // A listen port of 0 takes an ephemeral port, which the next line reports.
  tcp::acceptor acceptor(loop, tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                             static_cast<unsigned short>(std::atoi(argv[1]))));
  std::printf("listening %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  accept(acceptor, options);
  loop.run();
  return 0;
}
