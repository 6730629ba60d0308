#include "ca/nss_database.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdlib>

#include "ca/openssl_handles.h"
#include "shared/base/file_io.h"

namespace wirelark {

namespace {

std::string hexOf(const unsigned char* bytes, size_t length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0F];
  }
  return out;
}

std::string shortHash(const NSSDatabase::Bytes& der) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), digest);
  return hexOf(digest, 4);
}

bool isTrustFlags(std::string_view token) {
  size_t commas = 0;
  for (char c : token) {
    if (c == ',') {
      ++commas;
    } else if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      return false;
    }
  }
  return commas == 2;
}

std::vector<NSSDatabase::Bytes> certificatesIn(const std::string& pemText) {
  std::vector<NSSDatabase::Bytes> out;
  BIOPtr bio(BIO_new_mem_buf(pemText.data(), static_cast<int>(pemText.size())));
  while (bio) {
    X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) break;
    unsigned char* der = nullptr;
    int length = i2d_X509(certificate.get(), &der);
    if (length > 0) out.emplace_back(der, der + length);
    OPENSSL_free(der);
  }
  ERR_clear_error();  // the end of the text reads as an error
  return out;
}

}  // namespace

NSSDatabase::NSSDatabase(CommandRunner& runner, std::filesystem::path directory)
    : runner_(runner), directory_(std::move(directory)) {}

std::optional<std::filesystem::path> NSSDatabase::defaultDirectory() {
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return std::nullopt;
  return std::filesystem::path(home) / ".pki" / "nssdb";
}

std::string NSSDatabase::nicknameFor(const Bytes& der, std::string_view commonName) {
  return std::string(commonName) + " " + shortHash(der);
}

std::vector<NSSDatabase::Entry> NSSDatabase::parseListing(std::string_view listing) {
  std::vector<Entry> entries;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view line = listing.substr(start, end - start);
    start = end + 1;
    size_t last = line.find_last_not_of(" \t\r");
    if (last == std::string_view::npos) continue;
    line = line.substr(0, last + 1);
    size_t gap = line.find_last_of(" \t");
    if (gap == std::string_view::npos) continue;
    std::string_view trust = line.substr(gap + 1);
    // The header lines end in "Attributes" and "SSL,S/MIME,JAR/XPI": neither is a flag set.
    if (!isTrustFlags(trust)) continue;
    std::string_view nickname = line.substr(0, gap);
    size_t nicknameEnd = nickname.find_last_not_of(" \t");
    if (nicknameEnd == std::string_view::npos) continue;
    entries.push_back({std::string(nickname.substr(0, nicknameEnd + 1)), std::string(trust)});
  }
  return entries;
}

bool NSSDatabase::exists() const {
  std::error_code ec;
  return std::filesystem::exists(directory_ / "cert9.db", ec);
}

CommandResult NSSDatabase::create() {
  if (exists()) return {0, {}, {}};
  if (!fileio::makeDirectory(directory_, 0700)) {
    return {-1, {}, "could not create " + directory_.string()};
  }
  return certutil({"-N", "-d", databaseArgument(), "--empty-password"});
}

std::vector<NSSDatabase::Entry> NSSDatabase::entries() {
  if (!exists()) return {};
  auto listing = certutil({"-L", "-d", databaseArgument()});
  if (!listing.succeeded()) return {};
  return parseListing(listing.standardOutput);
}

std::optional<NSSDatabase::Bytes> NSSDatabase::certificate(const std::string& nickname) {
  auto exported = certutil({"-L", "-d", databaseArgument(), "-n", nickname, "-a"});
  if (!exported.succeeded()) return std::nullopt;
  auto certificates = certificatesIn(exported.standardOutput);
  if (certificates.empty()) return std::nullopt;
  for (const auto& der : certificates) {
    if (nickname.ends_with(" " + shortHash(der))) return der;
  }
  return certificates.front();
}

std::optional<std::string> NSSDatabase::nicknameOf(const Bytes& der) {
  for (const auto& entry : entries()) {
    if (certificate(entry.nickname) == der) return entry.nickname;
  }
  return std::nullopt;
}

std::vector<NSSDatabase::Bytes> NSSDatabase::trustedServerAuthorities() {
  std::vector<Bytes> out;
  for (const auto& entry : entries()) {
    std::string_view sslFlags = std::string_view(entry.trust).substr(0, entry.trust.find(','));
    if (sslFlags.find('C') == std::string_view::npos) continue;
    if (auto der = certificate(entry.nickname)) out.push_back(std::move(*der));
  }
  return out;
}

CommandResult NSSDatabase::add(const Bytes& der, const std::string& nickname,
                               std::string_view trust) {
  // certutil reads the certificate from a file: it goes in the database's own private folder, for
  // the length of the call.
  unsigned char random[8];
  RAND_bytes(random, sizeof random);
  auto file = directory_ / (".wirelark-import-" + hexOf(random, sizeof random) + ".der");
  try {
    fileio::writeAtomically(
        file, std::string_view(reinterpret_cast<const char*>(der.data()), der.size()), 0600);
  } catch (const std::system_error& error) {
    return {-1, {}, error.what()};
  }
  auto result = certutil({"-A", "-d", databaseArgument(), "-n", nickname, "-t", std::string(trust),
                          "-i", file.string()});
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  return result;
}

CommandResult NSSDatabase::setTrust(const std::string& nickname, std::string_view trust) {
  return certutil({"-M", "-d", databaseArgument(), "-n", nickname, "-t", std::string(trust)});
}

CommandResult NSSDatabase::remove(const std::string& nickname) {
  return certutil({"-D", "-d", databaseArgument(), "-n", nickname});
}

CommandResult NSSDatabase::certutil(std::vector<std::string> arguments) {
  return runner_.run(std::string(certutilPath), arguments);
}

}  // namespace wirelark
