#pragma once

#include <filesystem>
#include <optional>

namespace wirelark {

// The window's storage set-up: the shared directory $XDG_DATA_HOME/Wirelark (0700), registered as
// the process-wide shared root.
class MacStorage {
 public:
  // Creates the directory when missing and registers it as the shared root, answering its path.
  // On any failure answers nothing and leaves the shared root as it was.
  static std::optional<std::filesystem::path> bootstrap();

  // Where the capture controller keeps "proxy-backup.json" when there is no shared directory: a
  // private folder ($XDG_RUNTIME_DIR/Wirelark, else a fresh mkdtemp folder), never a fixed name in
  // a temporary directory other users can write to. Absent only when neither can be made.
  static std::optional<std::filesystem::path> privateSupportDirectory();
};

}  // namespace wirelark
