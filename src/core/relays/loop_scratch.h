#pragma once

#include <asio/execution_context.hpp>
#include <cstddef>
#include <vector>

namespace wirelark {

// One read buffer per event loop, shared by every socket on it: a socket is read only once it is
// readable, straight into this buffer, and only the bytes that came are copied out. So an idle
// connection holds no buffer at all, and a busy one allocates exactly what it read.
// Only the loop's own thread touches it.
class LoopScratch : public asio::execution_context::service {
 public:
  using key_type = LoopScratch;
  static asio::execution_context::id id;

  static constexpr std::size_t capacity = 262144;

  explicit LoopScratch(asio::execution_context& context)
      : asio::execution_context::service(context), buffer_(capacity) {}

  char* data() { return buffer_.data(); }

 private:
  void shutdown() override {}

  std::vector<char> buffer_;
};

}  // namespace wirelark
