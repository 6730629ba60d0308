/*
 * Parses a map-remote destination into scheme, host, port, path and query, and resolves it against
 * a request into the target to connect to. resolve parses the destination again on each call,
 * merges path and query according to the preserve flags, falls back to the request's host and port
 * when the destination names no host, and derives the Host header and a same-origin flag. preview
 * runs a sample URL through resolve to show the result. The JSON reader needs only id and pattern
 * and keeps defaults for the rest.
 */
#include "shared/rules/map_remote_rule.h"

#include <charconv>
#include <climits>

#include "shared/base/json_fields.h"
#include "shared/base/text.h"
#include "shared/rules/rule_pattern.h"

namespace wirelark {

namespace {

bool startsWithIgnoringASCIICase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         text::asciiEqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// A decimal integer with an optional sign, as a port; absent for any other text.
std::optional<long long> decimalInteger(std::string_view text) {
  // std::from_chars rejects a leading '+', so it is removed first; "+80" gives 80 while "+-80" is
  // refused.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters make the text a non-number: "80a" is absent.
  if (end != text.data() + text.size()) return std::nullopt;
  // An oversized number becomes LLONG_MAX so that the port range check rejects the destination
  // instead of ignoring the port.
  if (ec == std::errc::result_out_of_range) return LLONG_MAX;  // numeric, but far out of range
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// Counts decoded code points, not bytes, matching the host that stripHostPort returns.
size_t codePointCount(std::string_view utf8) { return text::decode(utf8).size(); }

// The bytes after the first `count` code points.
std::string_view dropCodePoints(std::string_view utf8, size_t count) {
  // Sums the byte sizes of the first count code points; the offset is clamped to the text length.
  size_t offset = 0;
  for (const auto& codePoint : text::codePoints(utf8)) {
    if (count == 0) break;
    offset += codePoint.size();
    --count;
  }
  return utf8.substr(std::min(offset, utf8.size()));
}

}  // namespace

MapRemoteTarget::MapRemoteTarget(std::string scheme, std::string host, int port, std::string uri,
                                 std::string hostHeader, bool isSameOrigin)
    : scheme(std::move(scheme)),
      host(std::move(host)),
      port(port),
      uri(std::move(uri)),
      hostHeader(std::move(hostHeader)),
      isSameOrigin(isSameOrigin) {}

std::string MapRemoteTarget::displayURL() const {
  bool defaultPort = (scheme == "https" && port == 443) || (scheme == "http" && port == 80);
  std::string text = scheme + "://" + host;
  if (!defaultPort) text += ":" + std::to_string(port);
  return text + uri;
}

std::optional<DestinationURL::Parts> DestinationURL::parse(std::string_view input,
                                                           std::string_view defaultScheme) {
  std::string trimmed = text::trimWhitespaceAndNewlines(input);
  if (trimmed.empty()) return std::nullopt;
  // A CR, LF or NUL anywhere rejects the destination outright.
  if (trimmed.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return std::nullopt;
  }
  std::string_view rest = trimmed;
  Parts parts;
  // Used when no scheme prefix is present; a prefix found below sets the lower-case literal scheme
  // instead.
  parts.scheme = text::lowercased(defaultScheme);
  // Each prefix is tried on what the one before left, in this order.
  for (std::string_view prefix : {std::string_view("https://"), std::string_view("http://")}) {
    if (startsWithIgnoringASCIICase(rest, prefix)) {
      parts.scheme = std::string(prefix.substr(0, prefix.size() - 3));
      rest.remove_prefix(prefix.size());
    }
  }
  // A scheme-relative "//host/path" loses its two slashes.
  if (rest.starts_with("//")) rest.remove_prefix(2);
  if (rest.empty()) return std::nullopt;

  std::string_view authority;
  std::string_view afterAuthority;
  // A leading slash means no authority: "/api" yields only a path, and resolve then uses the
  // request's host.
  if (rest.front() == '/') {
    afterAuthority = rest;
  } else if (auto slash = rest.find('/'); slash == std::string_view::npos) {
    authority = rest;
  } else {
    authority = rest.substr(0, slash);
    afterAuthority = rest.substr(slash);
  }
  if (auto mark = afterAuthority.find('?'); mark != std::string_view::npos) {
    parts.path = std::string(afterAuthority.substr(0, mark));
    parts.query = std::string(afterAuthority.substr(mark + 1));
  } else {
    parts.path = std::string(afterAuthority);
    // With no slash, a query may sit inside the authority: "host?x=1" gives host "host" and query
    // "x=1".
    if (auto inAuthority = authority.find('?'); inAuthority != std::string_view::npos) {
      parts.query = std::string(authority.substr(inAuthority + 1));
      authority = authority.substr(0, inAuthority);
    }
  }

  if (!authority.empty()) {
    // The port is found by comparing code-point lengths: for "example.com:8080" the host has 11
    // and the authority 16, dropping 11 leaves ":8080" and then "8080". Non-numeric port text
    // leaves the port unset, while 0 or 70000 rejects the destination.
    parts.host = RulePattern::stripHostPort(authority);
    size_t hostLength = codePointCount(parts.host);
    if (hostLength < codePointCount(authority)) {
      std::string_view portText = dropCodePoints(authority, hostLength);
      while (portText.starts_with(':')) portText.remove_prefix(1);
      if (!portText.empty()) {
        if (auto number = decimalInteger(portText)) {
          if (*number < 1 || *number > 65535) return std::nullopt;
          parts.port = static_cast<int>(*number);
        }
      }
    }
  }
  return parts;
}

int DestinationURL::defaultPort(std::string_view scheme) {
  // Every scheme other than http, in any case, defaults to 443.
  return text::asciiEqualsIgnoringCase(scheme, "http") ? 80 : 443;
}

MapRemoteRule::MapRemoteRule(std::string id, std::string pattern, std::string method, bool enabled,
                             std::string destination, bool preservePath, bool preserveQuery,
                             bool preserveHostHeader)
    : id(std::move(id)),
      pattern(std::move(pattern)),
      method(std::move(method)),
      enabled(enabled),
      destination(std::move(destination)),
      preservePath(preservePath),
      preserveQuery(preserveQuery),
      preserveHostHeader(preserveHostHeader) {}

bool MapRemoteRule::isComplete() const {
  return !text::trimBlanks(pattern).empty() && !text::trimBlanks(destination).empty();
}

MapRemoteRule::SplitURI MapRemoteRule::splitURI(std::string_view uri) {
  // An empty URI becomes "/"; the query is everything after the first '?', which itself is
  // dropped.
  if (uri.empty()) uri = "/";
  auto mark = uri.find('?');
  if (mark == std::string_view::npos) return {std::string(uri), {}};
  return {std::string(uri.substr(0, mark)), std::string(uri.substr(mark + 1))};
}

std::string MapRemoteRule::authority(std::string_view host, int port, std::string_view scheme) {
  bool isHTTP = text::lowercased(scheme) == "http";
  // The port is omitted only when it is the scheme's default, and every non-http scheme is treated
  // as having default 443.
  if ((isHTTP && port == 80) || (!isHTTP && port == 443)) return std::string(host);
  return std::string(host) + ":" + std::to_string(port);
}

std::optional<MapRemoteTarget> MapRemoteRule::resolve(std::string_view scheme,
                                                      std::string_view host, int port,
                                                      std::string_view uri) const {
  auto parts = DestinationURL::parse(destination, scheme);
  if (!parts) return std::nullopt;
  SplitURI request = splitURI(uri);

  std::string path;
  if (preservePath) {
    // A destination path of "/" counts as empty, so "/" plus "/users" gives "/users", while "/v2"
    // plus "/users" gives "/v2/users".
    path = (parts->path == "/" ? std::string() : parts->path) + request.path;
  } else {
    path = parts->path;
  }
  if (path.empty()) path = "/";
  // Ensures a leading slash: a destination with no path gives "/".
  if (path.front() != '/') path.insert(path.begin(), '/');

  std::string query = parts->query;
  if (preserveQuery && !request.query.empty()) {
    // The request query is appended after the destination's: "a=1" and "b=2" give "a=1&b=2".
    query = query.empty() ? request.query : query + "&" + request.query;
  }

  std::string requestHost = RulePattern::stripHostPort(host);
  std::string targetHost;
  int targetPort = 0;
  // A destination host brings its own port or its scheme's default and ignores the request port;
  // without one, the request's host and port are kept.
  if (!parts->host.empty()) {
    targetHost = parts->host;
    targetPort = parts->port.value_or(DestinationURL::defaultPort(parts->scheme));
  } else {
    targetHost = requestHost;
    targetPort = parts->port.value_or(port);
  }

  // The scheme is compared exactly, the host without case, and the port by value.
  bool sameOrigin = parts->scheme == scheme && text::equalsIgnoringCase(targetHost, requestHost) &&
                    targetPort == port;
  std::string targetURI = query.empty() ? path : path + "?" + query;
  std::string hostHeader =
      preserveHostHeader ? std::string(host) : authority(targetHost, targetPort, parts->scheme);
  return MapRemoteTarget(parts->scheme, targetHost, targetPort, std::move(targetURI),
                         std::move(hostHeader), sameOrigin);
}

std::optional<std::string> MapRemoteRule::preview(std::string_view sample) const {
  // The sample is read with https as default scheme; a sample without a host gives no preview.
  auto parts = DestinationURL::parse(sample, "https");
  if (!parts || parts->host.empty()) return std::nullopt;
  std::string target = parts->path.empty() ? "/" : parts->path;
  if (!parts->query.empty()) target += "?" + parts->query;
  int port = parts->port.value_or(DestinationURL::defaultPort(parts->scheme));
  auto resolved = resolve(parts->scheme, parts->host, port, target);
  if (!resolved) return std::nullopt;
  return resolved->displayURL();
}

json::Value MapRemoteRule::toJSON() const {
  json::Value object = json::Value::object();
  object["id"] = id;
  object["pattern"] = pattern;
  object["method"] = method;
  object["enabled"] = enabled;
  object["destination"] = destination;
  object["preservePath"] = preservePath;
  object["preserveQuery"] = preserveQuery;
  object["preserveHostHeader"] = preserveHostHeader;
  return object;
}

namespace {

// Throws jsonfields::Mismatch at the first value of the wrong type.
MapRemoteRule readMapRemoteRule(const json::Value& object) {
  using namespace jsonfields;
  // Only id and pattern are required; each other key keeps its default when absent and throws only
  // when present with the wrong type.
  requireObject(object, "mapRemoteRules");
  MapRemoteRule rule;
  rule.id = requiredString(object, "id");
  rule.pattern = requiredString(object, "pattern");
  if (auto value = optionalString(object, "method")) rule.method = *value;
  if (auto value = optionalBool(object, "enabled")) rule.enabled = *value;
  if (auto value = optionalString(object, "destination")) rule.destination = *value;
  if (auto value = optionalBool(object, "preservePath")) rule.preservePath = *value;
  if (auto value = optionalBool(object, "preserveQuery")) rule.preserveQuery = *value;
  if (auto value = optionalBool(object, "preserveHostHeader")) rule.preserveHostHeader = *value;
  return rule;
}

}  // namespace

std::optional<MapRemoteRule> MapRemoteRule::fromJSON(const json::Value& object) {
  // A Mismatch from any field makes the whole rule absent.
  try {
    return readMapRemoteRule(object);
  } catch (const jsonfields::Mismatch&) {
    return std::nullopt;
  }
}

}  // namespace wirelark
