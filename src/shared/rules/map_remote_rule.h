#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared/base/json.h"

namespace wirelark {

// Where one request is sent by a map-remote rule.
struct MapRemoteTarget {
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 literal keeps its brackets
  int port = 0;
  std::string uri;  // path, then "?" and the query when there is one
  std::string hostHeader;
  bool isSameOrigin = false;

  MapRemoteTarget() = default;
  MapRemoteTarget(std::string scheme, std::string host, int port, std::string uri,
                  std::string hostHeader, bool isSameOrigin);

  // "scheme://host[:port]uri", the port left out when it is the scheme's default.
  std::string displayURL() const;

  bool operator==(const MapRemoteTarget&) const = default;
};

// Parser of the destinations users type: "https://api.test:8443/v2", "//host/p", "/only/a/path",
// "host?x=1".
struct DestinationURL {
  struct Parts {
    std::string scheme;       // lower case
    std::string host;         // lower case; empty when the destination names no host
    std::optional<int> port;  // absent when the destination names none
    std::string path;         // empty or beginning with "/"
    std::string query;        // without its "?"

    bool operator==(const Parts&) const = default;
  };

  // No value for a blank destination, for one naming a port outside 1-65535 (it cannot be
  // connected to), and for one holding CR, LF or NUL (they would end up in the request line or
  // the Host header of the forwarded request).
  static std::optional<Parts> parse(std::string_view text, std::string_view defaultScheme);
  // 80 for "http" in any letter case, 443 for every other scheme.
  static int defaultPort(std::string_view scheme);
};

// Sends matching requests to another destination.
struct MapRemoteRule {
  static constexpr std::string_view anyMethod = "*";

  std::string id;
  std::string pattern;
  std::string method = std::string(anyMethod);
  bool enabled = true;
  std::string destination;
  bool preservePath = true;
  bool preserveQuery = true;
  bool preserveHostHeader = false;

  MapRemoteRule() = default;
  MapRemoteRule(std::string id, std::string pattern, std::string method, bool enabled,
                std::string destination, bool preservePath, bool preserveQuery,
                bool preserveHostHeader);

  // A pattern and a destination that are not blank.
  bool isComplete() const;
  // The target for a request; `host` is the request's Host value (it may carry a port), `port`
  // the connection's port, `uri` the request target. No value when the destination does not parse.
  std::optional<MapRemoteTarget> resolve(std::string_view scheme, std::string_view host, int port,
                                         std::string_view uri) const;
  // Where a request to the sample address would go, as the editor shows it.
  std::optional<std::string> preview(std::string_view sample) const;

  struct SplitURI {
    std::string path;
    std::string query;
  };
  static SplitURI splitURI(std::string_view uri);
  // The Host header form: the host alone on the scheme's default port.
  static std::string authority(std::string_view host, int port, std::string_view scheme);

  json::Value toJSON() const;
  // Absent when a key has the wrong JSON type or "id" or "pattern" is missing.
  static std::optional<MapRemoteRule> fromJSON(const json::Value& object);

  bool operator==(const MapRemoteRule&) const = default;
};

}  // namespace wirelark
