#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/attribution/client_process_resolver.h"

namespace wirelark {

// One application running on the desktop, named as the engine names a client of that program.
struct RunningApplication {
  std::string id;    // the desktop-file ID
  std::string name;  // the entry's Name

  bool operator==(const RunningApplication&) const = default;
};

// The desktop's ordinary applications that run now: this user's processes whose executable is
// started by a desktop entry that menus show, one per desktop-file ID (several instances merge),
// identified exactly as the engine identifies their connections. Main thread.
class RunningApplications {
 public:
  explicit RunningApplications(ClientProcessResolver::Options options = {});

  std::vector<RunningApplication> list();
  // Never offered: this program itself and the desktop's file manager.
  std::vector<std::string> excluded();

  // Whether the desktop entry at `path` asks to be left out of menus (NoDisplay or Hidden).
  static bool isHiddenEntry(const std::filesystem::path& path);

 private:
  ClientProcessResolver::Options options_;
  ClientProcessResolver resolver_;
};

}  // namespace wirelark
