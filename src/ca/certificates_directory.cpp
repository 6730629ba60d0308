#include "ca/certificates_directory.h"

#include <cstdlib>
#include <string>

#include "shared/base/app_constants.h"
#include "shared/base/file_io.h"
#include "shared/base/shared_storage.h"

namespace wirelark {

namespace {

std::optional<std::filesystem::path> userDataDirectory() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') return data;
  if (const char* home = std::getenv("HOME"); home && *home == '/') {
    return std::filesystem::path(home) / ".local" / "share";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> CertificatesDirectory::current() {
  std::optional<std::filesystem::path> directory;
  if (auto root = FileManager::appGroupContainerURL()) {
    directory = *root / std::string(AppConstants::Storage::certificatesDirectory);
  } else {
    directory = userDataDirectory();
  }
  if (!directory) return std::nullopt;
  // A failure here shows up in the read or write that follows, with its own reason.
  fileio::makeDirectory(*directory, 0700);
  return directory;
}

}  // namespace wirelark
