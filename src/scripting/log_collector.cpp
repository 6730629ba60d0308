/*
 * Gathers the lines logged during a script run behind a mutex, keeps only the first maxLines, and
 * hands them over in one batch.
 */
#include "scripting/log_collector.h"

#include <utility>

namespace wirelark {

void LogCollector::append(std::string line) {
  std::lock_guard guard(lock_);
  if (lines_.size() < maxLines) lines_.push_back(std::move(line));
}

std::vector<std::string> LogCollector::take() {
  std::lock_guard guard(lock_);
  return std::exchange(lines_, {});
}

}  // namespace wirelark
