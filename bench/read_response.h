#pragma once

// One HTTP/1.1 response read whole from a blocking socket, for the connection benchmarks.
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <cctype>
#include <cstdlib>
#include <string>
#include <system_error>

namespace wirelark::bench {

// Reads one response with a Content-Length body; false when the connection failed.
inline bool readResponse(asio::ip::tcp::socket& socket) {
  std::string buffer;
  std::error_code error;
  std::size_t headEnd = asio::read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", error);
  if (error) return false;
  std::size_t length = 0;
  std::string head = buffer.substr(0, headEnd);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto at = head.find("content-length:"); at != std::string::npos) {
    length = std::strtoull(head.c_str() + at + 15, nullptr, 10);
  }
  while (buffer.size() < headEnd + length) {
    char chunk[16384];
    std::size_t n = socket.read_some(asio::buffer(chunk), error);
    if (error) return false;
    buffer.append(chunk, n);
  }
  return true;
}

}  // namespace wirelark::bench
