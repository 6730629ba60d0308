/*
 * Translates between HTTP/2 field lists and HTTP/1-style heads in both directions. Incoming fields
 * are checked for valid pseudo-headers and rebuilt as version 2.0 heads. Outgoing heads get their
 * pseudo-headers first, then the regular headers filtered by appendRegularFields, which drops
 * connection-specific names and any names that a Connection header lists.
 */
#include "core/http2/h2_header_mapping.h"

#include <algorithm>
#include <charconv>

#include "core/http1/http1_encoder.h"
#include "shared/base/text.h"

namespace wirelark::h2headers {

namespace {

// Tokens listed in the message's own "Connection" fields name more hop-by-hop fields.
std::vector<std::string> connectionTokens(const std::vector<HeaderPair>& headers) {
  // Tokens from every Connection header are collected. For example, "close, X-Foo ,  " yields
  // "close" and "x-foo"; the trailing blank piece is trimmed to nothing and skipped.
  std::vector<std::string> tokens;
  for (const auto& header : headers) {
    if (!text::asciiEqualsIgnoringCase(header.name, "connection")) continue;
    std::string_view rest = header.value;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view token = rest.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
        token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
        token.remove_suffix(1);
      if (!token.empty()) tokens.push_back(text::asciiLowercased(token));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return tokens;
}

// Regular fields in HTTP/2 form: lower-case names, hop-by-hop ones left out.
void appendRegularFields(const std::vector<HeaderPair>& headers, std::vector<H2Field>& out,
                         bool dropHost) {
  auto named = connectionTokens(headers);
  for (const auto& header : headers) {
    std::string name = text::asciiLowercased(header.name);
    // Pseudo-header names found in an HTTP/1 head are skipped, because the pseudo-headers are
    // emitted separately by the callers.
    if (name.empty() || name.front() == ':') continue;
    // Requests pass true here, since their Host has already become ":authority".
    if (dropHost && name == "host") continue;
    if (isConnectionSpecific(name, header.value)) continue;
    // The name is already lower-case, so it can match the lower-cased tokens exactly.
    if (std::find(named.begin(), named.end(), name) != named.end()) continue;
    out.push_back({std::move(name), header.value});
  }
}

}  // namespace

// lowerName must already be lower-case. The whole te value is compared, so "TE: Trailers" passes,
// while "te: trailers, gzip" is dropped.
bool isConnectionSpecific(std::string_view lowerName, std::string_view value) {
  if (lowerName == "connection" || lowerName == "keep-alive" || lowerName == "proxy-connection" ||
      lowerName == "transfer-encoding" || lowerName == "upgrade") {
    return true;
  }
  if (lowerName == "te") return !text::asciiEqualsIgnoringCase(value, "trailers");
  return false;
}

std::optional<RequestHead> requestHead(const std::vector<H2Field>& fields) {
  RequestHead head;
  head.versionMajor = 2;
  head.versionMinor = 0;
  std::optional<std::string> authority;
  std::string cookies;
  bool sawCookie = false;
  std::vector<HeaderPair> regular;
  for (const auto& field : fields) {
    // Only :method, :path, :authority and :scheme are accepted, and :scheme is read but not kept.
    if (!field.name.empty() && field.name.front() == ':') {
      if (field.name == ":method") {
        head.method = field.value;
      } else if (field.name == ":path") {
        head.target = field.value;
      } else if (field.name == ":authority") {
        authority = field.value;
      } else if (field.name != ":scheme") {
        return std::nullopt;  // ":protocol" (extended CONNECT) and unknown ones
      }
      continue;
    }
    // The name is matched case-sensitively. For example, fields "a=1" and "b=2" become a single
    // "cookie: a=1; b=2", placed last.
    if (field.name == "cookie") {
      // Split for HPACK's sake; one field again for HTTP/1 and the capture.
      if (sawCookie) cookies += "; ";
      cookies += field.value;
      sawCookie = true;
      continue;
    }
    if (field.name == "host") {
      // ":authority" wins over "host" whatever their order, because a later :authority overwrites
      // a value taken from host.
      if (!authority) authority = field.value;
      continue;
    }
    regular.push_back({field.name, field.value});
  }
  if (head.method.empty() || head.method == "CONNECT") return std::nullopt;
  // An empty path becomes "*" for OPTIONS and "/" otherwise.
  if (head.target.empty()) head.target = head.method == "OPTIONS" ? "*" : "/";
  // The resulting order is host first, then regular fields in arrival order, then the joined
  // cookie.
  if (authority) head.headers.push_back({"host", *authority});
  for (auto& header : regular) head.headers.push_back(std::move(header));
  if (sawCookie) head.headers.push_back({"cookie", std::move(cookies)});
  return head;
}

std::optional<ResponseHead> responseHead(const std::vector<H2Field>& fields) {
  ResponseHead head;
  head.versionMajor = 2;
  head.versionMinor = 0;
  bool sawStatus = false;
  for (const auto& field : fields) {
    if (field.name == ":status") {
      int code = 0;
      // The whole value must parse as a number from 100 to 999. "200" passes, while "20x", "99"
      // and "1000" are rejected. With duplicates, the last :status wins.
      auto [end, error] =
          std::from_chars(field.value.data(), field.value.data() + field.value.size(), code);
      if (error != std::errc() || end != field.value.data() + field.value.size() || code < 100 ||
          code > 999) {
        return std::nullopt;
      }
      head.statusCode = code;
      sawStatus = true;
      continue;
    }
    // Any pseudo-header other than :status makes the head invalid.
    if (!field.name.empty() && field.name.front() == ':') return std::nullopt;
    head.headers.push_back({field.name, field.value});
  }
  if (!sawStatus) return std::nullopt;
  // HTTP/2 carries no reason phrase, so the standard one for the code is filled in.
  head.reasonPhrase = std::string(HTTP1Encoder::reasonPhrase(head.statusCode));
  return head;
}

std::vector<H2Field> requestFields(const RequestHead& head, std::string_view scheme) {
  std::vector<H2Field> fields;
  fields.reserve(head.headers.size() + 4);
  std::string authority;
  for (const auto& header : head.headers) {
    // Only the first Host is used, matched case-insensitively. An empty Host produces no
    // :authority field.
    if (text::asciiEqualsIgnoringCase(header.name, "host")) {
      authority = header.value;
      break;
    }
  }
  fields.push_back({":method", head.method});
  fields.push_back({":scheme", std::string(scheme)});
  if (!authority.empty()) fields.push_back({":authority", authority});
  // An empty target is sent as "/", since HTTP/2 requires a :path.
  fields.push_back({":path", head.target.empty() ? "/" : head.target});
  appendRegularFields(head.headers, fields, true);
  return fields;
}

std::vector<H2Field> responseFields(const ResponseHead& head) {
  std::vector<H2Field> fields;
  fields.reserve(head.headers.size() + 1);
  fields.push_back({":status", std::to_string(head.statusCode)});
  appendRegularFields(head.headers, fields, false);
  // An interim answer or a 204 has no body and may not name a length in HTTP/2 (a client
  // rejects the stream); HTTP/1 origins send one all the same. A 304 or an answer to HEAD keeps
  // its length: it describes the representation.
  if ((head.statusCode >= 100 && head.statusCode < 200) || head.statusCode == 204) {
    std::erase_if(fields, [](const H2Field& field) { return field.name == "content-length"; });
  }
  return fields;
}

}  // namespace wirelark::h2headers
