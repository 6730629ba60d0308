#include "app/shell/mac_storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "shared/base/shared_storage.h"

namespace wirelark {

namespace {

// A directory of ours that nobody else can enter: created 0700, or, when it exists, owned by us,
// a real directory (not a link) and not open to others.
bool isPrivateDirectory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) return false;
  if ((info.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace

std::optional<std::filesystem::path> MacStorage::bootstrap() {
  auto root = SharedStorage::prepareDefaultRoot();
  if (!root) return std::nullopt;
  SharedStorage::setRoot(*root);
  return root;
}

std::optional<std::filesystem::path> MacStorage::privateSupportDirectory() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    std::filesystem::path folder = std::filesystem::path(runtime) / "Wirelark";
    if (isPrivateDirectory(folder)) return folder;
  }
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "wirelark-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return std::filesystem::path(pattern);
}

}  // namespace wirelark
