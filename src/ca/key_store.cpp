/*
 * Locates the certificates directory and builds the paths of the private key and root certificate
 * files inside it, then reads or deletes those files. Every path lookup resolves the directory
 * again, which also creates it, so each load or removal follows the current shared root. Loading
 * sorts the outcome into found, unreadable or not found without throwing, and logs only the
 * unreadable case.
 */
#include "ca/key_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "ca/ca_log.h"
#include "shared/base/app_constants.h"
#include "shared/base/file_io.h"
#include "shared/base/shared_storage.h"

namespace wirelark {

namespace {

// Only absolute values count: an empty or relative $XDG_DATA_HOME or $HOME falls through, and when
// neither is usable there is no directory.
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

std::optional<std::filesystem::path> PrivateKeyStore::fileURL(std::string_view account) {
  auto directory = CertificatesDirectory::current();
  if (!directory) return std::nullopt;
  // Account "root" gives "<directory>/wirelark-root.pem".
  return *directory / ("wirelark-" + std::string(account) + ".pem");
}

PrivateKeyStore::LoadResult PrivateKeyStore::loadResult(std::string_view account) {
  auto path = fileURL(account);
  if (!path) return LoadResult::notFound();
  // A link that points nowhere is no key either: the next root is written in its place.
  struct stat info {};
  if (::stat(path->c_str(), &info) != 0) {
    if (errno == ENOENT) return LoadResult::notFound();
  }
  // errno is cleared first, so a read failure that sets no code is reported as EIO rather than as
  // a leftover one.
  errno = 0;
  auto bytes = fileio::read(*path);
  if (!bytes) {
    std::error_code error(errno ? errno : EIO, std::generic_category());
    CALog::write(CALog::Level::error, AppConstants::appBundleID, "PrivateKeyStore",
                 "CA key present but unreadable: " + error.message());
    return LoadResult::unreadable(error);
  }
  return LoadResult::found(std::move(*bytes));
}

void PrivateKeyStore::remove(std::string_view account) {
  if (auto path = fileURL(account)) {
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
  }
}

std::optional<std::filesystem::path> CertStore::url() {
  auto directory = CertificatesDirectory::current();
  if (!directory) return std::nullopt;
  return *directory / std::string(fileName);
}

void CertStore::clear() {
  if (auto path = url()) {
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
  }
}

}  // namespace wirelark
