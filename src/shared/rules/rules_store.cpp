/*
 * load reads the rules document from the shared root and returns the default document when the
 * root is missing, the read fails or decoding fails. save encodes the rules and checks that the
 * bytes decode again. It then moves an unreadable existing file aside, writes atomically and posts
 * the change notification, in that order, so a failed check or move leaves the disk untouched.
 */
#include "shared/rules/rules_store.h"

#include <ctime>
#include <filesystem>
#include <system_error>

#include "shared/base/app_constants.h"
#include "shared/base/darwin_notify.h"
#include "shared/base/file_io.h"
#include "shared/base/shared_storage.h"

namespace wirelark {

namespace {

std::string utcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &utc);
  return buffer;
}

// Moves a config file that cannot be read as a document out of the way before it is replaced.
// A missing or empty file holds nothing worth keeping.
void keepDamagedFile(const std::filesystem::path& file) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(file, ec);
  if (ec || !std::filesystem::exists(status)) return;
  auto bytes = fileio::read(file);
  // A file whose read fails is moved aside as well. Only an empty file or one that decodes stays
  // where it is.
  if (bytes && (bytes->empty() || CaptureRules::decode(*bytes))) return;

  std::string base = file.filename().string() + ".bad-" + utcStamp();
  std::filesystem::path kept = file.parent_path() / base;
  // When the name is taken, "-1", "-2" and so on are appended until a free name turns up.
  for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(kept, ec)); ++n) {
    kept = file.parent_path() / (base + "-" + std::to_string(n));
  }
  std::filesystem::rename(file, kept, ec);
  if (ec) throw std::system_error(ec, "keeping damaged " + file.string());
}

}  // namespace

CaptureRules RulesStore::load() {
  auto root = FileManager::appGroupContainerURL();
  if (!root) return CaptureRules();
  auto bytes = fileio::read(*root / AppConstants::Storage::configFile);
  if (!bytes) return CaptureRules();
  return CaptureRules::decode(*bytes).value_or(CaptureRules());
}

void RulesStore::save(const CaptureRules& rules) {
  auto root = FileManager::appGroupContainerURL();
  if (!root) throw StoreError(StoreError::Code::noAppGroup);
  std::string bytes = rules.encoded();
  if (!CaptureRules::decode(bytes)) throw StoreError(StoreError::Code::invalidDocument);
  auto file = *root / AppConstants::Storage::configFile;
  keepDamagedFile(file);
  fileio::writeAtomically(file, bytes, 0600);
  DarwinNotify::post(AppConstants::Notify::configDidChange);
}

}  // namespace wirelark
