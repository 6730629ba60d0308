/*
 * Classifies the first head a client sends to the proxy port. It may be a CONNECT tunnel, an
 * absolute-URI request to forward in origin form, a request for the proxy's own portal, a need for
 * more bytes, or a rejection that may carry a plain-text answer. parse() finds the end of the
 * head, requires UTF-8, splits the request line, then tries CONNECT, absolute form and origin form
 * in that order. Bytes after the head travel on as leftover.
 */
#include "core/proxy_handshake.h"

#include <charconv>
#include <vector>

#include "shared/base/app_constants.h"
#include "shared/base/text.h"

namespace wirelark {

namespace {

// Splits at CRLF only. A head ending in "\r\n\r\n" yields two empty lines at the end, which
// originFormHead turns back into the terminator.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
}

std::optional<std::uint16_t> parsePort(std::string_view digits) {
  // "+8080" gives 8080. "80x", "-1" and "70000" are absent, because the whole text must be digits
  // no greater than 65535.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         text::asciiEqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

std::string_view trimSpacesAndTabs(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

ProxyHandshake::Reject badRequest(std::string reason) {
  return {std::move(reason), ProxyHandshake::response(400, "Bad Request")};
}

}  // namespace

const std::set<std::string, std::less<>>& ProxyHandshake::portalHosts() {
  // The second name is shorter to type on a phone; ".invalid" can never name a real server.
  static const std::set<std::string, std::less<>> hosts{std::string(AppConstants::certPortalHost),
                                                        "ca.invalid"};
  return hosts;
}

const std::set<std::string, std::less<>>& ProxyHandshake::loopbackHosts() {
  static const std::set<std::string, std::less<>> hosts{"localhost", "127.0.0.1", "[::1]", "::1"};
  return hosts;
}

// 0x16 is the TLS handshake record type and 0x03 the major byte of every TLS record version, so
// two bytes reveal a client speaking TLS straight to the proxy port.
bool ProxyHandshake::isTLSRecord(std::string_view buffer) {
  return buffer.size() >= 2 && static_cast<unsigned char>(buffer[0]) == 0x16 &&
         static_cast<unsigned char>(buffer[1]) == 0x03;
}

std::optional<ProxyHandshake::AbsoluteTarget> ProxyHandshake::splitAbsolute(
    std::string_view target) {
  for (std::string_view scheme : {"http", "https"}) {
    std::string prefix = std::string(scheme) + "://";
    if (!startsWithIgnoringCase(target, prefix)) continue;
    std::string_view rest = target.substr(prefix.size());
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos)
      return AbsoluteTarget{std::string(scheme), std::string(rest), "/"};
    return AbsoluteTarget{std::string(scheme), std::string(rest.substr(0, slash)),
                          std::string(rest.substr(slash))};
  }
  return std::nullopt;
}

std::string ProxyHandshake::response(int status, std::string_view message) {
  std::string body = std::string(message) + "\n";
  // Only 400 has its own reason phrase. Content-Length counts the added newline: "Bad Request"
  // makes a 12-byte body.
  std::string reason = status == 400 ? "Bad Request" : "Error";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::optional<ProxyHandshake::Authority> ProxyHandshake::authority(std::string_view text,
                                                                   std::uint16_t defaultPort) {
  if (text.empty()) return std::nullopt;
  // A bracketed IPv6 host keeps its brackets: "[::1]:8080" gives "[::1]" and 8080, while "[::1]"
  // alone takes the default port.
  if (text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    Authority result{std::string(text.substr(0, close + 1)), defaultPort};
    std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return result;
    if (rest.front() != ':') return std::nullopt;
    auto port = parsePort(rest.substr(1));
    if (!port) return std::nullopt;
    result.port = *port;
    return result;
  }
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Authority{std::string(text), defaultPort};
  std::string_view host = text.substr(0, colon);
  auto port = parsePort(text.substr(colon + 1));
  // "example.com:" and ":80" are absent, and so is port 0.
  if (host.empty() || !port || *port == 0) return std::nullopt;
  return Authority{std::string(host), *port};
}

std::string ProxyHandshake::originFormHead(std::string_view method, std::string_view path,
                                           std::string_view version, std::string_view headText) {
  auto lines = splitLines(headText);
  std::string head;
  head.reserve(headText.size());
  head.append(method).append(" ").append(path).append(" ").append(version);
  // Index 0, the client's own request line, is replaced by the one built above.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // These headers are addressed to the proxy and are left out of the forwarded head.
    if (startsWithIgnoringCase(lines[i], "proxy-connection:") ||
        startsWithIgnoringCase(lines[i], "proxy-authorization:")) {
      continue;
    }
    head.append("\r\n").append(lines[i]);
  }
  return head;
}

ProxyHandshake::Outcome ProxyHandshake::parse(std::string_view buffer, std::uint16_t proxyPort) {
  // No answer is sent, since an HTTP reply means nothing to a TLS client.
  if (isTLSRecord(buffer)) return Reject{"TLS handshake on the proxy port", ""};

  std::size_t terminator = buffer.find("\r\n\r\n");
  std::size_t terminatorLength = 4;
  // A bare "\n\n" ends the head only when no "\r\n\r\n" occurs anywhere in the buffer.
  if (terminator == std::string_view::npos) {
    terminator = buffer.find("\n\n");
    terminatorLength = 2;
  }
  if (terminator == std::string_view::npos) {
    // Without a terminator the client is waited on up to headLimit bytes, then answered with a
    // 400.
    if (buffer.size() <= headLimit) return NeedMoreData{};
    return Reject{"head exceeds 16384 bytes", response(400, "Request header too large")};
  }
  std::string_view head = buffer.substr(0, terminator + terminatorLength);
  std::string_view leftover = buffer.substr(head.size());

  // Binary heads are dropped without an answer.
  if (!text::isValidUTF8(head)) return Reject{"head is not text", ""};
  auto lines = splitLines(head);
  if (lines.empty() || lines.front().empty()) return badRequest("empty request line");

  // At most three parts split at single spaces; the third keeps any further spaces.
  std::string_view requestLine = lines.front();
  std::size_t firstSpace = requestLine.find(' ');
  if (firstSpace == std::string_view::npos) return badRequest("malformed request line");
  std::size_t secondSpace = requestLine.find(' ', firstSpace + 1);
  if (secondSpace == std::string_view::npos) return badRequest("malformed request line");
  std::string_view method = requestLine.substr(0, firstSpace);
  std::string_view target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  std::string_view version = requestLine.substr(secondSpace + 1);
  if (!version.starts_with("HTTP/")) return Reject{"not HTTP", ""};

  auto isOwnAddress = [&](const Authority& authority) {
    std::string lower = text::asciiLowercased(authority.host);
    if (portalHosts().contains(lower)) return true;
    return loopbackHosts().contains(lower) && proxyPort != 0 && authority.port == proxyPort;
  };

  if (method == "CONNECT") {
    // A CONNECT target without a port tunnels to 443.
    auto parsed = authority(target, 443);
    if (!parsed) return badRequest("malformed CONNECT target");
    // Tunnelling to the proxy's own address would lead back to the proxy, so it is refused.
    if (isOwnAddress(*parsed)) return badRequest("CONNECT to the proxy's own address");
    return Connect{parsed->host, parsed->port, std::string(leftover)};
  }

  if (auto absolute = splitAbsolute(target)) {
    auto parsed = authority(absolute->authority, absolute->scheme == "https" ? 443 : 80);
    if (!parsed) return badRequest("malformed absolute URI");
    // An absolute URI naming the proxy is served from the portal with its path.
    if (isOwnAddress(*parsed)) return Portal{absolute->path};
    return Forward{parsed->host, parsed->port,
                   originFormHead(method, absolute->path, version, head), std::string(leftover)};
  }

  if (target.starts_with("/")) {
    std::optional<std::string_view> hostValue;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      // Only the first Host line counts; it is matched in any case and trimmed of spaces and tabs.
      if (startsWithIgnoringCase(lines[i], "host:")) {
        hostValue = trimSpacesAndTabs(lines[i].substr(5));
        break;
      }
    }
    if (!hostValue) return Portal{std::string(target)};
    // A Host without a port takes proxyPort, so "Host: localhost" names the proxy when proxyPort
    // is not 0. A missing, malformed or own host gets the portal, and any other host gets a 400.
    auto parsed = authority(*hostValue, proxyPort);
    if (!parsed) return Portal{std::string(target)};
    if (isOwnAddress(*parsed)) return Portal{std::string(target)};
    return Reject{"origin-form request for " + parsed->host,
                  response(400, "This is a proxy. Send an absolute URI or CONNECT.")};
  }

  // For example "OPTIONS * HTTP/1.1", or an authority-form target without CONNECT.
  return badRequest("unsupported request target");
}

}  // namespace wirelark
