#pragma once

#include <functional>
#include <string>
#include <vector>

namespace wirelark {

// One line of the built-in self-test: which module was exercised, what was seen, and whether that
// was right.
struct SkeletonCheck {
  std::string id;  // a new random identifier per record
  std::string package;
  std::string detail;
  bool passed = false;

  // "[selftest] ok   <package>: <detail>" or "[selftest] FAIL <package>: <detail>".
  std::string reportLine() const;
};

// The built-in self-test ("--selftest"): one small question per module, answered without a window,
// then the capture controller started and stopped end to end in a private folder of its own,
// without touching the desktop's proxy settings or the user's data. Main thread; nothing throws:
// every failure is a record that did not pass.
class SkeletonChecks {
 public:
  // The six module checks, in order (synchronous; the script check waits for its runtime).
  static std::vector<SkeletonCheck> run();
  // The three controller checks; `done` gets them on the main thread once the controller has
  // stopped and its folder is gone. Needs a running event loop.
  static void controllerChecks(std::function<void(std::vector<SkeletonCheck>)> done);
  // "[selftest] <passed>/<total> passed".
  static std::string summaryLine(const std::vector<SkeletonCheck>& checks);
};

}  // namespace wirelark
