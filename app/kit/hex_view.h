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
  // The characters of a whole line: offset, two spaces, 47 of hex, two spaces, 16 of ASCII.
  static constexpr int lineWidth = 8 + 2 + 47 + 2 + 16;

  static std::string dump(std::string_view bytes);
};

}  // namespace wirelark
