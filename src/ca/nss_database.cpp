/*
 * Reads and changes an NSS certificate database by running certutil through a command runner and
 * parsing its output. A listing line gives only a nickname and trust flags. certificates()
 * therefore exports each nickname and groups lines that export the same set of certificates. Where
 * a group cannot be matched directly, it deletes the lines one at a time in a throwaway copy of
 * the database to see which certificate leaves with each line. Trust queries and removal build on
 * that per-line mapping; additions pass through a short-lived DER file in the database folder.
 */
#include "ca/nss_database.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <set>

#include "ca/openssl_handles.h"
#include "shared/base/file_io.h"

namespace wirelark {

namespace {

// Two lowercase hex digits per byte, high nibble first: 0x3F gives "3f".
std::string hexOf(const unsigned char* bytes, size_t length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0F];
  }
  return out;
}

// Only the first four digest bytes are kept, eight hex digits, so two certificates can share a
// suffix.
std::string shortHash(const NSSDatabase::Bytes& der) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), digest);
  return hexOf(digest, 4);
}

// Accepts only letters and commas, with exactly two commas: "CT,C," and even ",," pass, while
// "SSL,S/MIME,JAR/XPI" fails on its slash.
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

// Reads the PEM certificates in the text one after another and re-encodes each to DER; reading
// stops at the first read that yields no certificate, so an empty text gives none.
std::vector<NSSDatabase::Bytes> certificatesIn(const std::string& pemText) {
  std::vector<NSSDatabase::Bytes> out;
  BIOPtr bio(BIO_new_mem_buf(pemText.data(), static_cast<int>(pemText.size())));
  while (bio) {
    X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) break;
    unsigned char* der = nullptr;
    int length = i2d_X509(certificate.get(), &der);
    // Holds the buffer that i2d allocated, so it is released at the end of each pass once the copy
    // is made.
    OpenSSLBytes owned(der);
    if (length > 0) out.emplace_back(der, der + length);
  }
  ERR_clear_error();  // the end of the text reads as an error
  return out;
}

}  // namespace

// Only a reference to the runner is kept, so the runner must outlive this object.
NSSDatabase::NSSDatabase(CommandRunner& runner, std::filesystem::path directory)
    : runner_(runner), directory_(std::move(directory)) {}

// Only an absolute $HOME counts; the result is ~/.pki/nssdb.
std::optional<std::filesystem::path> NSSDatabase::defaultDirectory() {
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return std::nullopt;
  return std::filesystem::path(home) / ".pki" / "nssdb";
}

// Common name "Root" gives "Root " followed by eight hex digits of the certificate's SHA-256.
std::string NSSDatabase::nicknameFor(const Bytes& der, std::string_view commonName) {
  return std::string(commonName) + " " + shortHash(der);
}

// Each nonblank line is split at its last space or tab. The tail must be a trust-flag set, and the
// head, with trailing blanks trimmed, is the nickname, so nicknames may contain spaces. "My Root
// CT,C,C" gives nickname "My Root" and trust "CT,C,C"; lines with no gap or with a tail that is
// not a flag set are skipped.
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
  // Only cert9.db counts: a folder without it is no database.
  return std::filesystem::exists(directory_ / "cert9.db", ec);
}

CommandResult NSSDatabase::create() {
  // An existing database is left untouched and reported as success, code 0.
  if (exists()) return {0, {}, {}};
  if (!fileio::makeDirectory(directory_, 0700)) {
    return {-1, {}, "could not create " + directory_.string()};
  }
  // Creates the database with an empty password, so later runs need none.
  return certutil({"-N", "-d", databaseArgument(), "--empty-password"});
}

std::optional<std::vector<NSSDatabase::Entry>> NSSDatabase::listing() {
  auto listed = certutil({"-L", "-d", databaseArgument()});
  // A failed listing is reported as absent, not as empty.
  if (!listed.succeeded()) return std::nullopt;
  return parseListing(listed.standardOutput);
}

std::vector<NSSDatabase::Entry> NSSDatabase::entries() {
  // A missing database reads as empty, and so does a failed listing, rather than as an error.
  if (!exists()) return {};
  return listing().value_or(std::vector<Entry>{});
}

std::optional<std::vector<NSSDatabase::Bytes>> NSSDatabase::subjectCertificates(
    const std::string& nickname) {
  // The ASCII export under a nickname holds every certificate of its subject, several when lines
  // share one.
  auto exported = certutil({"-L", "-d", databaseArgument(), "-n", nickname, "-a"});
  if (!exported.succeeded()) return std::nullopt;
  auto certificates = certificatesIn(exported.standardOutput);
  if (certificates.empty()) return std::nullopt;
  // Sorted and deduplicated so equal sets compare equal, can key the groups in certificates() and
  // can feed set_difference in tellApart.
  std::sort(certificates.begin(), certificates.end());
  certificates.erase(std::unique(certificates.begin(), certificates.end()), certificates.end());
  return certificates;
}

namespace {

// A private copy of the database's files beside it, removed again when the object goes. Only
// ever changed to learn which certificate a nickname holds; the user's database is only read.
class ScratchCopy {
 public:
  // Any failure leaves ready() false. A folder already made is still recorded in path_, so the
  // destructor removes it along with any partial copies. Files the database lacks are skipped, not
  // treated as an error.
  explicit ScratchCopy(const std::filesystem::path& database) {
    unsigned char random[8];
    if (RAND_bytes(random, sizeof random) != 1) return;
    auto path = database / (".wirelark-scratch-" + hexOf(random, sizeof random));
    if (!fileio::makeDirectory(path, 0700)) return;
    path_ = path;
    for (const char* file : {"cert9.db", "key4.db", "pkcs11.txt"}) {
      std::error_code ec;
      if (!std::filesystem::exists(database / file, ec)) continue;
      std::filesystem::copy_file(database / file, path / file, ec);
      if (ec) return;
    }
    ready_ = true;
  }
  ~ScratchCopy() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchCopy(const ScratchCopy&) = delete;
  ScratchCopy& operator=(const ScratchCopy&) = delete;

  bool ready() const { return ready_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool ready_ = false;
};

// The trust flags of the one line under `nickname` that `after` lacks compared with `before`.
std::optional<std::string> vanishedTrust(const std::vector<NSSDatabase::Entry>& before,
                                         const std::vector<NSSDatabase::Entry>& after,
                                         const std::string& nickname) {
  // The lines after the change are counted per trust value, so duplicates under one nickname
  // cancel one for one: before {"CT,,", "C,,"} and after {"C,,"} leaves "CT,," as the line that
  // vanished.
  std::multiset<std::string> remaining;
  for (const auto& line : after) {
    if (line.nickname == nickname) remaining.insert(line.trust);
  }
  std::optional<std::string> vanished;
  for (const auto& line : before) {
    if (line.nickname != nickname) continue;
    if (auto it = remaining.find(line.trust); it != remaining.end()) {
      remaining.erase(it);
    } else if (vanished) {
      return std::nullopt;  // more than one line went
    } else {
      vanished = line.trust;
    }
  }
  // Also absent when no line under the nickname went.
  return vanished;
}

// Which of the group's certificates each of its lines holds: in the scratch copy, the group's
// nicknames are deleted one line at a time, and the certificate that leaves the subject's export
// with each line is that line's own.
std::optional<std::vector<NSSDatabase::Certificate>> tellApart(
    NSSDatabase& scratch, const std::vector<NSSDatabase::Entry>& group,
    std::vector<NSSDatabase::Bytes> remaining) {
  std::set<std::string> nicknames;
  for (const auto& line : group) nicknames.insert(line.nickname);
  // The first line still listed under any of the group's nicknames, or absent once all are gone.
  auto anyListed = [&](const std::vector<NSSDatabase::Entry>& lines) -> std::optional<std::string> {
    for (const auto& line : lines) {
      if (nicknames.count(line.nickname)) return line.nickname;
    }
    return std::nullopt;
  };

  std::vector<NSSDatabase::Certificate> told;
  auto before = scratch.entries();
  // Each round deletes one line, so the group's own size bounds the rounds.
  for (size_t round = 0; round < group.size(); ++round) {
    auto nickname = anyListed(before);
    if (!nickname) break;
    // One line under the nickname is deleted, and certutil picks which; vanishedTrust then tells
    // it from the two listings.
    if (!scratch.remove(*nickname).succeeded()) return std::nullopt;
    auto after = scratch.entries();
    auto trust = vanishedTrust(before, after, *nickname);
    if (!trust) return std::nullopt;
    std::vector<NSSDatabase::Bytes> left;
    // While another group nickname is still listed, its export is what stays; with none left,
    // every remaining certificate counts as gone.
    if (auto other = anyListed(after)) {
      auto exported = scratch.subjectCertificates(*other);
      if (!exported) return std::nullopt;
      left = std::move(*exported);
    }
    std::vector<NSSDatabase::Bytes> gone;
    // Both sides are sorted, as subjectCertificates returns them. Exactly one certificate must
    // disappear per deleted line, or the mapping is ambiguous and the group fails.
    std::set_difference(remaining.begin(), remaining.end(), left.begin(), left.end(),
                        std::back_inserter(gone));
    if (gone.size() != 1) return std::nullopt;
    told.push_back({*nickname, *trust, gone.front()});
    remaining = std::move(left);
    before = std::move(after);
  }
  // Fails the group if the listed nicknames ran out before every line was matched.
  if (told.size() != group.size()) return std::nullopt;
  // Certificates left over carry no listed nickname: nothing could act on them, so they are not
  // reported as stored.
  return told;
}

}  // namespace

std::optional<std::vector<NSSDatabase::Certificate>> NSSDatabase::certificates() {
  // A missing database reports holding nothing, while any failed listing or export fails the whole
  // call.
  if (!exists()) return std::vector<Certificate>{};
  auto lines = listing();
  if (!lines) return std::nullopt;

  // Lines whose nicknames export the same certificates share a subject: one group each.
  std::map<std::string, std::vector<Bytes>> exports;
  std::map<std::vector<Bytes>, std::vector<Entry>> groups;
  for (const auto& line : *lines) {
    // Each nickname is exported only once and reused for its further lines; the export itself is
    // the group key.
    auto known = exports.find(line.nickname);
    if (known == exports.end()) {
      auto exported = subjectCertificates(line.nickname);
      if (!exported) return std::nullopt;
      known = exports.emplace(line.nickname, std::move(*exported)).first;
    }
    groups[known->second].push_back(line);
  }

  std::vector<Certificate> told;
  std::optional<ScratchCopy> scratch;
  std::optional<NSSDatabase> scratchDatabase;
  for (const auto& [ders, group] : groups) {
    // A single line with a single certificate needs no probing: that certificate belongs to the
    // line.
    if (group.size() == 1 && ders.size() == 1) {
      told.push_back({group.front().nickname, group.front().trust, ders.front()});
      continue;
    }
    // The scratch copy is made only once, for the first group that needs it, and is shared by all
    // later groups; deletions there never touch the user's database.
    if (!scratch) {
      scratch.emplace(directory_);
      if (!scratch->ready()) return std::nullopt;
      scratchDatabase.emplace(runner_, scratch->path());
    }
    auto members = tellApart(*scratchDatabase, group, ders);
    if (!members) return std::nullopt;
    told.insert(told.end(), members->begin(), members->end());
  }

  // In the listing's order.
  std::vector<Certificate> ordered;
  // Each listing line consumes one matching result, so two lines with equal nickname and trust
  // each take a distinct certificate; a line with no match fails the whole call.
  for (const auto& line : *lines) {
    auto it = std::find_if(told.begin(), told.end(), [&](const Certificate& certificate) {
      return certificate.nickname == line.nickname && certificate.trust == line.trust;
    });
    if (it == told.end()) return std::nullopt;
    ordered.push_back(std::move(*it));
    told.erase(it);
  }
  return ordered;
}

// Matches by exact DER bytes, and the first stored entry wins.
std::optional<NSSDatabase::Certificate> NSSDatabase::find(const std::vector<Certificate>& stored,
                                                          const Bytes& der) {
  for (const auto& certificate : stored) {
    if (certificate.der == der) return certificate;
  }
  return std::nullopt;
}

std::vector<NSSDatabase::Bytes> NSSDatabase::trustedServerAuthorities() {
  // An unreadable database yields no authorities rather than an error.
  return trustedServerAuthorities(certificates().value_or(std::vector<Certificate>{}));
}

std::vector<NSSDatabase::Bytes> NSSDatabase::trustedServerAuthorities(
    std::vector<Certificate> stored) {
  std::vector<Bytes> out;
  for (auto& certificate : stored) {
    // The SSL field is the text before the first comma, and a C there marks a CA trusted for
    // servers: "CT,C,C" counts, ",C,C" does not.
    std::string_view sslFlags =
        std::string_view(certificate.trust).substr(0, certificate.trust.find(','));
    if (sslFlags.find('C') != std::string_view::npos) out.push_back(std::move(certificate.der));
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
    // A failed write is returned as exit code -1 with its message, and certutil is not run.
    return {-1, {}, error.what()};
  }
  auto result = certutil({"-A", "-d", databaseArgument(), "-n", nickname, "-t", std::string(trust),
                          "-i", file.string()});
  // The temporary file is removed after certutil returns, whatever the result.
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

CommandResult NSSDatabase::removeCertificates(const std::vector<Bytes>& ders) {
  auto stored = certificates();
  if (!stored) return {-1, {}, "the certificate database could not be read"};
  auto isTarget = [&](const Certificate& certificate) {
    return std::find(ders.begin(), ders.end(), certificate.der) != ders.end();
  };
  std::set<std::string> nicknames;
  for (const auto& certificate : *stored) {
    if (isTarget(certificate)) nicknames.insert(certificate.nickname);
  }
  for (const auto& nickname : nicknames) {
    // Each run deletes one of the certificates listed under the nickname, and which one is
    // certutil's choice: all of them go, and those to keep come back.
    std::vector<Certificate> keep;
    // For example, if nickname "R" lists a target A and a certificate B, both removals run, and
    // then B is added back with its own nickname and trust.
    for (const auto& certificate : *stored) {
      if (certificate.nickname != nickname) continue;
      if (!isTarget(certificate)) keep.push_back(certificate);
      if (auto removed = remove(nickname); !removed.succeeded()) return removed;
    }
    for (const auto& certificate : keep) {
      auto added = add(certificate.der, certificate.nickname, certificate.trust);
      if (!added.succeeded()) return added;
    }
  }
  // Also reports success when no stored certificate matched, since nothing needed deleting.
  return {0, {}, {}};
}

CommandResult NSSDatabase::certutil(std::vector<std::string> arguments) {
  // Every operation above runs certutil at certutilPath through the runner given at construction.
  return runner_.run(std::string(certutilPath), arguments);
}

}  // namespace wirelark
