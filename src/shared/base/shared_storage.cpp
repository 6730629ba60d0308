/*
 * Keeps one process-wide optional root behind a mutex, so setRoot and currentRoot can be called
 * from any thread and each reader gets its own copy. prepareDefaultRoot only resolves and creates
 * the default directory and stores nothing.
 */
#include "shared/base/shared_storage.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "shared/base/app_constants.h"

namespace wirelark {

namespace {

struct RootState {
  std::mutex lock;
  std::optional<std::filesystem::path> root;
};

RootState& state() {
  static RootState instance;
  return instance;
}

}  // namespace

void SharedStorage::setRoot(std::optional<std::filesystem::path> root) {
  auto& s = state();
  std::lock_guard guard(s.lock);
  s.root = std::move(root);
}

std::optional<std::filesystem::path> SharedStorage::currentRoot() {
  auto& s = state();
  std::lock_guard guard(s.lock);
  return s.root;
}

std::optional<std::filesystem::path> SharedStorage::prepareDefaultRoot() {
  std::filesystem::path base;
  // XDG_DATA_HOME counts only when it is absolute. Otherwise HOME plus .local/share is used, and
  // with neither there is no root.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
    base = data;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  if (ec) return std::nullopt;
  auto root = base / std::string(AppConstants::displayName);
  // mkdir rather than create_directories, so a new root gets mode 0700 (less the umask). An
  // existing one is accepted only if it is a directory.
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!std::filesystem::is_directory(root, ec)) return std::nullopt;
  return root;
}

}  // namespace wirelark
