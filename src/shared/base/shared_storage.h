#pragma once

#include <filesystem>
#include <optional>

namespace wirelark {

// The process-wide shared root: the one directory where the engine and the window exchange state.
// Absent until the application sets it; every user asks for it afresh and never caches it.
class SharedStorage {
 public:
  static void setRoot(std::optional<std::filesystem::path> root);
  static std::optional<std::filesystem::path> currentRoot();

  // The desktop's default location, $XDG_DATA_HOME/Wirelark (else ~/.local/share/Wirelark),
  // created 0700 with its missing parents. Absent when it cannot be created.
  static std::optional<std::filesystem::path> prepareDefaultRoot();
};

struct FileManager {
  // Exactly SharedStorage::currentRoot(); the name is what every user of the shared directory
  // calls.
  static std::optional<std::filesystem::path> appGroupContainerURL() {
    return SharedStorage::currentRoot();
  }
};

}  // namespace wirelark
