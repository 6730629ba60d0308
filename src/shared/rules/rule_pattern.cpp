/*
 * Interprets the host/path wildcard language afresh on each call, keeping no state. matches trims
 * and lower-cases a pattern, cuts it at its first "/" with split, then gives the host part to
 * matchesHost and the path part to matchesPath. Each of those compares exactly, by dot suffix or
 * by prefix, and switches to glob once a star appears. glob cuts the pattern with starPieces, and
 * matchesPieces walks the pieces left to right with a cursor, so globPieces can also take pieces a
 * caller cut earlier.
 */
#include "shared/rules/rule_pattern.h"

#include <algorithm>
#include <vector>

#include "shared/base/text.h"

namespace wirelark {

namespace {

// Empty text is not a port, so "host:" keeps its colon in stripHostPort.
bool allNumeric(std::string_view utf8) {
  if (utf8.empty()) return false;
  // The only ASCII characters with a numeric value are the decimal digits.
  if (text::isASCII(utf8)) {
    return std::all_of(utf8.begin(), utf8.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  for (char32_t c : text::decode(utf8)) {
    if (!text::isNumeric(c)) return false;
  }
  return true;
}

}  // namespace

std::string RulePattern::stripHostPort(std::string_view host) {
  std::string trimmed = text::trimWhitespaceAndNewlines(host);
  std::string_view kept = trimmed;
  // A bracketed IPv6 literal keeps everything up to "]": "[::1]:8080" gives "[::1]". Without a "]"
  // the text stays whole.
  if (!kept.empty() && kept.front() == '[') {
    auto close = kept.find(']');
    if (close != std::string_view::npos) kept = kept.substr(0, close + 1);
  } else if (auto colon = kept.find(':'); colon != std::string_view::npos) {
    // Only the first colon is looked at, and only an all-digit tail is cut: "Example.com:443"
    // gives "example.com", while "a:b:1" stays whole.
    if (allNumeric(kept.substr(colon + 1))) kept = kept.substr(0, colon);
  }
  return text::lowercased(kept);
}

RulePattern::HostPath RulePattern::split(std::string_view pattern) {
  std::string trimmed = text::trimWhitespaceAndNewlines(pattern);
  auto slash = trimmed.find('/');
  if (slash == std::string::npos) return {trimmed, {}};
  return {trimmed.substr(0, slash), trimmed.substr(slash)};
}

std::vector<std::string_view> RulePattern::starPieces(std::string_view pattern) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    auto star = pattern.find('*', start);
    if (star == std::string_view::npos) {
      pieces.push_back(pattern.substr(start));
      return pieces;
    }
    pieces.push_back(pattern.substr(start, star - start));
    start = star + 1;
  }
}

namespace {

// Works on UTF-8 bytes: for valid UTF-8 a byte match of one encoded text inside another always
// starts and ends on code point boundaries, so the result is the same as comparing code points.
template <typename Piece>
bool matchesPieces(std::span<const Piece> pieces, std::string_view text) {
  // cursor marks the end of what earlier pieces claimed. Middle pieces are searched from it, so
  // they must appear in order and may not overlap.
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    // Empty pieces come from leading, trailing or doubled stars and constrain nothing. With no
    // star there is a single piece, which is handled as the first and so tested as a prefix; this
    // file only globs patterns that contain a star.
    if (piece.empty()) continue;
    if (i == 0) {
      if (!text.starts_with(piece)) return false;
      cursor = piece.size();
    } else if (i == pieces.size() - 1) {
      // The suffix may not overlap what earlier pieces consumed: "a*a" does not match "a".
      if (!text.ends_with(piece) || text.size() - cursor < piece.size()) return false;
    } else {
      auto found = text.find(piece, cursor);
      if (found == std::string_view::npos) return false;
      cursor = found + piece.size();
    }
  }
  return true;
}

}  // namespace

bool RulePattern::globPieces(std::span<const std::string_view> pieces, std::string_view text) {
  return matchesPieces(pieces, text);
}

bool RulePattern::globPieces(std::span<const std::string> pieces, std::string_view text) {
  return matchesPieces(pieces, text);
}

bool RulePattern::glob(std::string_view pattern, std::string_view text) {
  return globPieces(starPieces(pattern), text);
}

bool RulePattern::matchesHost(std::string_view hostPart, std::string_view host) {
  std::string pattern = stripHostPort(hostPart);
  std::string subject = stripHostPort(text::lowercased(host));
  if (pattern.empty() || pattern == "*") return true;
  if (pattern.find('*') != std::string::npos) return glob(pattern, subject);
  if (subject == pattern) return true;
  // The character before the suffix must be a dot: "example.com" matches "api.example.com" but not
  // "badexample.com". A starred part such as "*.example.com" goes through glob instead and does
  // not match "example.com" itself.
  return subject.size() > pattern.size() && subject.ends_with(pattern) &&
         subject[subject.size() - pattern.size() - 1] == '.';
}

bool RulePattern::matchesPath(std::string_view pathPart, std::string_view path) {
  std::string pattern = text::lowercased(pathPart);
  std::string subject = text::lowercased(path.empty() ? std::string_view("/") : path);
  // The query is cut first, so the pattern "/v1/" matches "/v1/users?x=1". A pattern containing
  // "?" is compared against path and query together.
  if (pattern.find('?') == std::string::npos) {
    if (auto query = subject.find('?'); query != std::string::npos) subject.resize(query);
  }
  if (pattern.find('*') != std::string::npos) return glob(pattern, subject);
  // A trailing "/" makes the part a prefix. Without it, "/v1" matches only "/v1", which also
  // covers "/v1?x=1" once the query is cut.
  if (!pattern.empty() && pattern.back() == '/') return subject.starts_with(pattern);
  return subject == pattern;
}

bool RulePattern::matches(std::string_view pattern, std::string_view host, std::string_view path) {
  std::string lowered = text::lowercased(text::trimWhitespaceAndNewlines(pattern));
  if (lowered.empty()) return false;
  if (lowered == "*") return true;
  HostPath parts = split(lowered);
  if (!parts.host.empty() && !matchesHost(parts.host, host)) return false;
  if (parts.path.empty()) return true;
  return matchesPath(parts.path, path);
}

std::string RulePattern::pathWithoutQuery(std::string_view path) {
  if (path.empty()) return "/";
  auto query = path.find('?');
  if (query == std::string_view::npos) return std::string(path);
  if (query == 0) return "/";
  return std::string(path.substr(0, query));
}

bool RulePattern::passesHostPart(std::string_view entry, std::string_view host) {
  auto parts = split(entry);
  return parts.host.empty() || matchesHost(parts.host, host);
}

bool RulePattern::methodMatches(std::string_view ruleMethod, std::string_view method) {
  if (ruleMethod == "*") return true;
  if (ruleMethod.empty()) return false;
  return text::equalsIgnoringCase(ruleMethod, method);
}

}  // namespace wirelark
