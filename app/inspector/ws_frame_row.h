#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/time_point.h"

namespace wirelark {

// One captured WebSocket message, read back from the exchange's frames file (JSON Lines: one
// object per message, written by the capture while the connection runs).
struct WSFrameRow {
  int64_t id = 0;  // the line's position among the file's non-empty lines
  bool fromClient = false;
  std::string opcode = "?";
  std::string payload;  // text, or Base64 when `binary`
  int64_t size = 0;     // the message's full payload length
  bool binary = false;
  bool truncated = false;  // `payload` holds only a prefix
  std::optional<TimePoint> at;

  bool operator==(const WSFrameRow&) const = default;

  // The rows of a frames file in file order. Never fails: a line that is not a JSON object (also
  // one with a bad UTF-8 byte, or the last line the capture's byte cap cut short) is skipped on
  // its own and the others are kept; ids keep their gaps.
  static std::vector<WSFrameRow> parse(const std::optional<std::string>& bytes);

  // An internet date-time in UTC or with an offset, whole seconds only ("2026-05-01T10:00:00Z").
  static std::optional<TimePoint> parseInternetDateTime(std::string_view text);
};

}  // namespace wirelark
