// Opens many keep-alive connections through an HTTP proxy, makes one request on each, then keeps
// them idle: for measuring what an idle proxied connection costs the proxy, and whether it holds
// them all. `idle_connections <proxy-port> <origin-url> <count> <hold-seconds>`
// Prints "ready <n>" once every connection has its answer, then "held <n>" after the hold with the
// number still open.

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "read_response.h"

namespace {

using wirelark::bench::readResponse;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: idle_connections <proxy-port> <origin-url> <count> <hold-s>\n");
    return 64;
  }
  auto proxyPort = static_cast<unsigned short>(std::atoi(argv[1]));
  std::string url = argv[2];
  int count = std::atoi(argv[3]);
  int hold = std::atoi(argv[4]);
  std::string host = url.substr(7, url.find('/', 7) - 7);
  std::string request =
      "GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\nProxy-Connection: keep-alive\r\n\r\n";

  asio::io_context io;
  asio::ip::tcp::endpoint proxy(asio::ip::make_address("127.0.0.1"), proxyPort);
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> sockets;
  int answered = 0;
  for (int i = 0; i < count; ++i) {
    auto socket = std::make_unique<asio::ip::tcp::socket>(io);
    std::error_code error;
    socket->connect(proxy, error);
    if (error) {
      std::fprintf(stderr, "connect %d failed: %s\n", i, error.message().c_str());
      break;
    }
    asio::write(*socket, asio::buffer(request), error);
    if (!error && readResponse(*socket)) ++answered;
    sockets.push_back(std::move(socket));
  }
  std::printf("ready %d\n", answered);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(hold));
  int open = 0;
  for (auto& socket : sockets) {
    // Still open: nothing to read and no end of stream.
    socket->non_blocking(true);
    char byte;
    std::error_code error;
    socket->read_some(asio::buffer(&byte, 1), error);
    if (error == asio::error::would_block) ++open;
  }
  std::printf("held %d\n", open);
  return 0;
}
