#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace wirelark {

// The lines that scripts log during one run, at most `maxLines`; later lines are dropped silently.
class LogCollector {
 public:
  static constexpr size_t maxLines = 200;

  void append(std::string line);
  // All lines so far, in order; the collector is left empty.
  std::vector<std::string> take();

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace wirelark
