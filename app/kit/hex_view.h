#pragma once

#include <string>
#include <string_view>

namespace wirelark {

// The classic hex dump of a body: 16 bytes a line, each line "offset  hex  ascii" and a line feed.
class HexView {
 public:
  HexView() = delete;

  // The body viewer passes at most this many leading bytes.
  static constexpr size_t displayedBytes = 65536;

  static std::string dump(std::string_view bytes);
};

}  // namespace wirelark
