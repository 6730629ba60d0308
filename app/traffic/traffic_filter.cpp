#include "app/traffic/traffic_filter.h"

#include <QCoreApplication>
#include <QThread>
#include <cassert>
#include <charconv>
#include <filesystem>
#include <unordered_map>

#include "core/attribution/desktop_entries.h"
#include "core/attribution/system_services.h"
#include "shared/base/text.h"

namespace wirelark {

namespace {

// Lower-cases for the search: the ASCII fast path covers nearly every host, path and method.
std::string lowered(std::string_view text) {
  return text::isASCII(text) ? text::asciiLowercased(text) : text::lowercased(text);
}

std::string uppered(std::string_view text) {
  if (!text::isASCII(text)) return text::uppercased(text);
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

bool passesStatus(const Transaction& row, TrafficFilter status) {
  switch (status) {
    case TrafficFilter::all:
      return true;
    case TrafficFilter::errors:
      return row.state == Transaction::State::failed || (row.statusCode && *row.statusCode >= 400);
    case TrafficFilter::get:
      return uppered(row.method) == "GET";
    case TrafficFilter::post:
      return uppered(row.method) == "POST";
    case TrafficFilter::clientError:
      return row.statusCode && *row.statusCode >= 400 && *row.statusCode <= 499;
    case TrafficFilter::serverError:
      return row.statusCode && *row.statusCode >= 500;
  }
  return true;
}

bool passesKind(const Transaction& row, ContentKind kind) {
  switch (kind) {
    case ContentKind::decrypted:
      // A connection whose client refused our certificate is tunnelled with an https scheme and no
      // bypass note, yet nothing of it was read: decrypted means not tunnelled too.
      return row.scheme == "https" && row.note != "ssl-bypass" &&
             row.state != Transaction::State::tunnelled;
    case ContentKind::https:
      return row.scheme == "https";
    case ContentKind::http:
      return row.scheme == "http";
    default:
      return TransactionContentType::kind(row) == kind;
  }
}

std::string trimmedSearch(std::string_view query) {
  size_t first = query.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  size_t last = query.find_last_not_of(" \t");
  return lowered(query.substr(first, last - first + 1));
}

}  // namespace

TransactionRefs refsOf(const std::vector<Transaction>& transactions) {
  TransactionRefs refs;
  refs.reserve(transactions.size());
  for (const auto& row : transactions) refs.push_back(&row);
  return refs;
}

TransactionRefs filterTransactions(const TransactionRefs& rows, TrafficFilter status,
                                   std::optional<ContentKind> kind, std::string_view query,
                                   const std::map<std::string, SearchHit>& hits) {
  TransactionRefs kept;
  kept.reserve(rows.size());
  std::string needle = trimmedSearch(query);
  for (const Transaction* row : rows) {
    if (!passesStatus(*row, status)) continue;
    if (kind && !passesKind(*row, *kind)) continue;
    if (!needle.empty()) {
      char digits[24];
      auto end = std::to_chars(digits, digits + sizeof digits, row->statusCode.value_or(0)).ptr;
      bool found = contains(lowered(row->host), needle) || contains(lowered(row->path), needle) ||
                   contains(lowered(row->method), needle) ||
                   std::string(digits, end).find(needle) != std::string::npos ||
                   (!hits.empty() && hits.contains(row->id));
      if (!found) continue;
    }
    kept.push_back(row);
  }
  return kept;
}

bool NoiseFilter::isPassThrough(const Transaction& row) {
  return row.state == Transaction::State::tunnelled && !row.isPinningRejected();
}

NoiseFilter::Result NoiseFilter::apply(const TransactionRefs& rows) const {
  Result result;
  if (!hideEncrypted && !hideSystem) {
    result.rows = rows;
    return result;
  }
  result.rows.reserve(rows.size());
  for (const Transaction* row : rows) {
    if (hideSystem && SystemServices::isSystemClient(row->clientAppID)) {
      ++result.hiddenSystem;
    } else if (hideEncrypted && isPassThrough(*row)) {
      ++result.hiddenEncrypted;
    } else {
      result.rows.push_back(row);
    }
  }
  return result;
}

bool SystemServices::isSystemClient(const std::optional<std::string>& appID) {
  if (!appID) return true;
  // Wirelark's own requests (a repeated request) are the user's doing, wherever it is installed.
  static const std::string ownExecutable = [] {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
  }();
  if (!ownExecutable.empty() && *appID == ownExecutable) return false;
  // The engine's rule, with what a row still tells: its desktop entry, else its executable (the
  // engine names every process it saw in a user's session after the entry it found for it).
  ProcessFacts facts;
  if (appID->starts_with('/')) {
    facts.executable = *appID;
  } else {
    facts.entryKeepsOutOfMenus = isBackgroundEntry(*appID);
  }
  return isSystemService(facts);
}

bool SystemServices::isBackgroundEntry(const std::string& desktopID) {
  assert(!QCoreApplication::instance() ||
         QThread::currentThread() == QCoreApplication::instance()->thread());
  // Filled on the main thread only; an entry installed or changed later keeps its first verdict.
  static std::unordered_map<std::string, bool> verdicts;
  if (auto found = verdicts.find(desktopID); found != verdicts.end()) return found->second;
  auto entry = DesktopFile::find(desktopID);
  bool verdict = entry && entry->keepsOutOfMenus();
  verdicts.emplace(desktopID, verdict);
  return verdict;
}

}  // namespace wirelark
