/*
 * Resolves the root certificate file inside the current certificates directory and deletes it,
 * doing nothing when no such directory can be found.
 */
#include "ca/cert_store.h"

#include <string>
#include <system_error>

#include "ca/certificates_directory.h"

namespace wirelark {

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
