#pragma once

#include <vector>

#include "shared/documents/pending_breakpoint.h"

namespace wirelark {

// Reads and replaces "breakpoints.json" in the shared root: the list of paused messages the
// engine shares with the window. Holds no state; the file is the state. Callers that change the
// list serialise their own load-change-save sequences.
struct BreakpointStore {
  static constexpr const char* fileName = "breakpoints.json";

  // The stored list, or an empty list when there is no root, no file, or any record is damaged.
  static std::vector<PendingBreakpoint> load();
  // Replaces the file atomically (0600). Without a root nothing is written; a failed write
  // leaves the old file as it was. Posts nothing.
  static void save(const std::vector<PendingBreakpoint>& list);

  // The file's exact bytes for a list: compact JSON, "/" escaped, every text UTF-8 (invalid
  // sequences become U+FFFD).
  static std::string encode(const std::vector<PendingBreakpoint>& list);
  // Absent when the bytes are not an array of valid records. Bytes that are not UTF-8 read as
  // U+FFFD, so they cost no record.
  static std::optional<std::vector<PendingBreakpoint>> decode(std::string_view bytes);
};

}  // namespace wirelark
