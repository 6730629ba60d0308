/*
 * Locates, reads and deletes an account's key file in the certificates folder. Loading tells a
 * missing file apart from one that exists but cannot be read, so callers can create a new key in
 * the first case and stop in the second.
 */
#include "ca/private_key_store.h"

#include <sys/stat.h>

#include <cerrno>

#include "ca/certificates_directory.h"
#include "shared/base/file_io.h"
#include "shared/base/log.h"

namespace wirelark {

std::optional<std::filesystem::path> PrivateKeyStore::fileURL(std::string_view account) {
  auto directory = CertificatesDirectory::current();
  if (!directory) return std::nullopt;
  return *directory / ("wirelark-" + std::string(account) + ".pem");
}

PrivateKeyStore::LoadResult PrivateKeyStore::loadResult(std::string_view account) {
  auto path = fileURL(account);
  if (!path) return LoadResult::notFound();
  // A link that points nowhere is no key either: the next root is written in its place.
  struct stat info {};
  // stat follows links, so a dangling link also gives ENOENT; any other stat failure falls through
  // to the read, which then reports it.
  if (::stat(path->c_str(), &info) != 0) {
    if (errno == ENOENT) return LoadResult::notFound();
  }
  // Cleared so that a read failure which leaves errno untouched is reported as EIO, not as a stale
  // earlier error.
  errno = 0;
  auto bytes = fileio::read(*path);
  if (!bytes) {
    std::error_code error(errno ? errno : EIO, std::generic_category());
    static const Log log(Log::engineSubsystem, "PrivateKeyStore");
    log.error("CA key present but unreadable: " + error.message());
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

}  // namespace wirelark
