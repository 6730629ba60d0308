/*
 * Parses release numbers into ReleaseVersion and decides from two such texts whether an update is
 * offered. trimSpaces strips one space character at a time from each end, and parse then removes
 * one prefix, splits on dots and reads each piece with readComponent.
 */
#include "system/release_version.h"

#include <charconv>
#include <vector>

namespace wirelark {

namespace {

// The platform's whitespace set without line breaks: space, tab and the Unicode space separators.
size_t leadingSpaceLength(std::string_view text) {
  // Returns the byte length of one separator only, so trimSpaces loops to remove a run of them.
  static constexpr std::string_view spaceSeparators[] = {
      "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
      "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u202F", "\u205F", "\u3000"};
  if (text.empty()) return 0;
  if (text.front() == ' ' || text.front() == '\t') return 1;
  for (auto separator : spaceSeparators) {
    if (text.starts_with(separator)) return separator.size();
  }
  return 0;
}

size_t trailingSpaceLength(std::string_view text) {
  static constexpr std::string_view spaceSeparators[] = {
      "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
      "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u202F", "\u205F", "\u3000"};
  if (text.empty()) return 0;
  if (text.back() == ' ' || text.back() == '\t') return 1;
  for (auto separator : spaceSeparators) {
    if (text.ends_with(separator)) return separator.size();
  }
  return 0;
}

// Line breaks are in neither set, so "1.2\n" keeps its newline and parse rejects it.
std::string_view trimSpaces(std::string_view text) {
  while (size_t n = leadingSpaceLength(text)) text.remove_prefix(n);
  while (size_t n = trailingSpaceLength(text)) text.remove_suffix(n);
  return text;
}

// An optional sign, then one or more ASCII digits and nothing else, within int64; never negative
// (a minus sign before 0 reads as 0).
std::optional<int64_t> readComponent(std::string_view piece) {
  bool negative = false;
  if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
    negative = piece.front() == '-';
    piece.remove_prefix(1);
  }
  if (piece.empty()) return std::nullopt;
  for (char c : piece) {
    // The sign is already removed, so a second one as in "+-1" fails here instead of reaching
    // from_chars. A value past int64 fails in from_chars.
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t value = 0;
  auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  if (negative && value != 0) return std::nullopt;
  return value;
}

}  // namespace

const ReleaseVersion ReleaseVersion::development{};

std::optional<ReleaseVersion> ReleaseVersion::parse(std::string_view text) {
  text = trimSpaces(text);
  // "mac-v" is tried before "mac-", so "mac-v1.2" loses the whole prefix. Only one prefix is
  // removed, so "vv1" fails.
  for (std::string_view prefix : {"mac-v", "mac-", "v"}) {
    if (text.starts_with(prefix)) {
      text.remove_prefix(prefix.size());
      break;
    }
  }
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    pieces.push_back(
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (pieces.empty() || pieces.size() > 3) return std::nullopt;
  int64_t components[3] = {0, 0, 0};
  for (size_t i = 0; i < pieces.size(); ++i) {
    auto value = readComponent(pieces[i]);
    if (!value) return std::nullopt;
    components[i] = *value;
  }
  return ReleaseVersion{components[0], components[1], components[2]};
}

std::string ReleaseVersion::description() const {
  // Always prints three components: "v1.4" gives "1.4.0".
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

bool ReleaseVersion::shouldOffer(std::string_view candidate, std::string_view installed) {
  auto current = parse(installed);
  if (!current || current->isDevelopment()) return false;
  auto offered = parse(candidate);
  if (!offered) return false;
  // The defaulted <=> compares major, then minor, then patch, so 1.10.0 is newer than 1.9.9.
  return *current < *offered;
}

}  // namespace wirelark
