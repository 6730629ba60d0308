#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wirelark {

// The small pattern language every list and rule uses to name its traffic: a host part,
// optionally followed by a path part from the first "/", with "*" as a wildcard. Patterns are
// interpreted on every call; nothing is compiled or cached, so a new rules document needs no
// preparation. CompiledPattern is the same language read once, for the engine's per-request
// questions.
struct RulePattern {
  struct HostPath {
    std::string host;
    std::string path;
  };

  // Whether `pattern` matches that host and path. Blank patterns match nothing, "*" everything.
  static bool matches(std::string_view pattern, std::string_view host, std::string_view path);
  // Whether a host part matches a host (ports on both sides ignored; subdomains included).
  static bool matchesHost(std::string_view hostPart, std::string_view host);
  // Whether a path part matches a request path; the query is ignored unless the part has one.
  static bool matchesPath(std::string_view pathPart, std::string_view path);
  // The trimmed pattern's host part and path part (from the first "/").
  static HostPath split(std::string_view pattern);
  // The host without its port, lower-cased; brackets of an IPv6 literal are kept.
  static std::string stripHostPort(std::string_view host);
  // The request path without its query; an empty result becomes "/".
  static std::string pathWithoutQuery(std::string_view path);
  // The host-part test: an entry with an empty host part passes for every host.
  static bool passesHostPart(std::string_view entry, std::string_view host);
  // "*" or the request's method ignoring case; an empty rule method matches nothing.
  static bool methodMatches(std::string_view ruleMethod, std::string_view method);

  // A wildcard pattern cut at its stars (views into `pattern`): one piece more than it has stars.
  static std::vector<std::string_view> starPieces(std::string_view pattern);
  // Whether `text` matches the wildcard pattern these pieces were cut from: the first piece
  // starts it, the last ends it, the others follow in order between them. Taking the pieces
  // lets CompiledPattern cut its patterns once and still answer exactly as the calls above.
  static bool globPieces(std::span<const std::string_view> pieces, std::string_view text);
  static bool globPieces(std::span<const std::string> pieces, std::string_view text);

 private:
  static bool glob(std::string_view pattern, std::string_view text);
};

}  // namespace wirelark
