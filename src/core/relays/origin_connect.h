#pragma once

#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <string>
#include <system_error>

namespace wirelark {

// Why a connection to the origin failed, in words. asio's connect over a list of endpoints
// reports a socket it could not even open (most often: the process is at its descriptor limit) as
// "Operation aborted", as if it had been cancelled; opening one again finds the real reason.
inline std::string originConnectFailure(const std::error_code& error, asio::ip::tcp::socket& socket,
                                        const asio::ip::tcp::endpoint& endpoint) {
  if (error != asio::error::operation_aborted || socket.is_open()) return error.message();
  std::error_code openError;
  socket.open(endpoint.protocol(), openError);
  std::error_code ignored;
  socket.close(ignored);
  return openError ? openError.message() : error.message();
}

}  // namespace wirelark
