/*
 * Collects chunks until the first CR LF CR LF and splits them into head and trailing bytes, or
 * hands everything back as overLimit once the cap is reached.
 */
#include "core/upgrade_response_buffer.h"

#include <algorithm>
#include <utility>

namespace wirelark {

UpgradeResponseBuffer::Result UpgradeResponseBuffer::push(std::string_view bytes) {
  static constexpr std::string_view blankLine = "\r\n\r\n";
  // A blank line may straddle the previous chunk: look again from just before the new bytes.
  std::size_t searchFrom = buffer_.size() - std::min(buffer_.size(), blankLine.size() - 1);
  // With 100 bytes held, searchFrom is 97: the last three old bytes are scanned again with the new
  // ones.
  buffer_.append(bytes);
  Result result;
  std::size_t end = buffer_.find(blankLine, searchFrom);
  if (end != std::string::npos && end + blankLine.size() <= options_.maxHeadBytes) {
    std::size_t headEnd = end + blankLine.size();
    result.status = Result::Status::complete;
    result.rest = buffer_.substr(headEnd);
    buffer_.resize(headEnd);
    result.head = std::move(buffer_);
    buffer_.clear();
    return result;
  }
  // A blank line ending past maxHeadBytes is over the limit too.
  if (end != std::string::npos || buffer_.size() >= options_.maxHeadBytes) {
    result.status = Result::Status::overLimit;
    result.rest = std::move(buffer_);
    buffer_.clear();
  }
  return result;
}

}  // namespace wirelark
