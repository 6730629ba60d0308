/*
 * Decides what a client's first head asks of the proxy, without I/O or state. parse checks in
 * order for TLS bytes, a complete head within the size limit, UTF-8 text and a three-part request
 * line, then branches on CONNECT, absolute-form or origin-form targets. isOwnAddress turns
 * requests aimed at the portal names, or at the proxy's own loopback port, into Portal answers or
 * refusals rather than outgoing flows. authority, splitAbsolute and originFormHead are public so
 * the request stream can rewrite later heads on the same connection the same way.
 */
#include "core/http1/proxy_handshake.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "shared/base/app_constants.h"
#include "shared/base/text.h"

namespace wirelark {

namespace {

// Splits on CRLF only, so a bare LF stays inside a line. A head ending in "\r\n\r\n" yields two
// trailing empty lines: "A\r\n\r\n" gives "A", "", "".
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

// Digits only: a sign ("+443") is no port, and a reader that takes it for one disagrees with
// readers that do not.
std::optional<std::uint16_t> parsePort(std::string_view digits) {
  // A first-digit check, then a full-length parse capped at 65535: "70000" and "80x" both fail,
  // while "0" passes here and is refused only by the unbracketed branch of authority.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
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

bool ProxyHandshake::isLoopbackHost(std::string_view host) {
  std::string lower = text::asciiLowercased(host);
  if (loopbackHosts().contains(lower)) return true;
  // The other spellings the resolver takes for the same address: "127.1", "2130706433",
  // "0x7f.0.0.1", "[::ffff:127.0.0.1]".
  if (lower.size() >= 2 && lower.front() == '[' && lower.back() == ']') {
    in6_addr v6{};
    if (inet_pton(AF_INET6, lower.substr(1, lower.size() - 2).c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) return false;
    std::uint32_t v4 = 0;
    std::memcpy(&v4, &v6.s6_addr[12], sizeof(v4));
    return ntohl(v4) == INADDR_LOOPBACK;
  }
  in_addr v4{};
  return inet_aton(lower.c_str(), &v4) != 0 && ntohl(v4.s_addr) == INADDR_LOOPBACK;
}

bool ProxyHandshake::isTLSRecord(std::string_view buffer) {
  // A TLS record starts with content type 0x16 (handshake) and major version 3, which is what a
  // client sends when it speaks TLS straight to the proxy port.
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
  // Only 400 gets its real phrase; every other status is labelled "Error" on the status line.
  std::string reason = status == 400 ? "Bad Request" : "Error";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// A bracketed host keeps its brackets, and only ":digits" may follow the closing bracket.
// Otherwise the last colon splits host from port: "example.com:8080" gives example.com and 8080,
// "example.com" gets `defaultPort`, and "example.com:" or ":80" fail.
std::optional<ProxyHandshake::Authority> ProxyHandshake::authority(std::string_view text,
                                                                   std::uint16_t defaultPort) {
  if (text.empty()) return std::nullopt;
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
  if (host.empty() || !port || *port == 0) return std::nullopt;
  return Authority{std::string(host), *port};
}

std::string ProxyHandshake::originFormHead(std::string_view method, std::string_view path,
                                           std::string_view version, std::string_view authority,
                                           std::string_view headText) {
  auto lines = splitLines(headText);
  std::string head;
  head.reserve(headText.size() + authority.size() + 8);
  head.append(method).append(" ").append(path).append(" ").append(version);
  // The target's authority is the host: a Host header naming another one is replaced, in its
  // place, so rules, capture and the origin all read the host the request was sent to.
  bool hostWritten = false;
  std::size_t last = lines.size();
  while (last > 1 && lines[last - 1].empty()) --last;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (startsWithIgnoringCase(lines[i], "proxy-connection:") ||
        startsWithIgnoringCase(lines[i], "proxy-authorization:")) {
      continue;
    }
    if (startsWithIgnoringCase(lines[i], "host:")) {
      // Only the first Host line is replaced; any further Host lines are dropped, so the origin
      // sees exactly one.
      if (!std::exchange(hostWritten, true)) head.append("\r\nHost: ").append(authority);
      continue;
    }
    if (i == last && !hostWritten) {
      hostWritten = true;
      head.append("\r\nHost: ").append(authority);
    }
    head.append("\r\n").append(lines[i]);
  }
  return head;
}

ProxyHandshake::Outcome ProxyHandshake::parse(std::string_view buffer, std::uint16_t proxyPort) {
  // An empty response closes the socket without writing HTTP to a client that expects TLS.
  if (isTLSRecord(buffer)) return Reject{"TLS handshake on the proxy port", ""};

  // The CRLF terminator is looked for first; a bare "\n\n" head is accepted only when no CRLF
  // terminator is found anywhere in the buffer.
  std::size_t terminator = buffer.find("\r\n\r\n");
  std::size_t terminatorLength = 4;
  if (terminator == std::string_view::npos) {
    terminator = buffer.find("\n\n");
    terminatorLength = 2;
  }
  if (terminator == std::string_view::npos) {
    // A buffer of exactly headLimit bytes still waits; one byte more without a terminator is
    // refused.
    if (buffer.size() <= headLimit) return NeedMoreData{};
    return Reject{"head exceeds 16384 bytes", response(400, "Request header too large")};
  }
  // `head` includes its terminator; `leftover` is whatever the client sent after it, such as a
  // request body or early tunnel bytes.
  std::string_view head = buffer.substr(0, terminator + terminatorLength);
  std::string_view leftover = buffer.substr(head.size());

  if (!text::isValidUTF8(head)) return Reject{"head is not text", ""};
  auto lines = splitLines(head);
  if (lines.empty() || lines.front().empty()) return badRequest("empty request line");

  // At most three parts split at single spaces; the third keeps any further spaces.
  std::string_view requestLine = lines.front();
  // "GET /a HTTP/1.1" splits into "GET", "/a" and "HTTP/1.1"; two spaces in a row would give an
  // empty target that matches no branch below.
  std::size_t firstSpace = requestLine.find(' ');
  if (firstSpace == std::string_view::npos) return badRequest("malformed request line");
  std::size_t secondSpace = requestLine.find(' ', firstSpace + 1);
  if (secondSpace == std::string_view::npos) return badRequest("malformed request line");
  std::string_view method = requestLine.substr(0, firstSpace);
  std::string_view target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  std::string_view version = requestLine.substr(secondSpace + 1);
  if (!version.starts_with("HTTP/")) return Reject{"not HTTP", ""};

  // The portal names always count as own, whatever `proxyPort` is; a loopback name counts only
  // with the proxy's exact nonzero port, so another local service on a different port is still
  // proxied.
  auto isOwnAddress = [&](const Authority& authority) {
    std::string lower = text::asciiLowercased(authority.host);
    if (portalHosts().contains(lower)) return true;
    return proxyPort != 0 && authority.port == proxyPort && isLoopbackHost(lower);
  };

  if (method == "CONNECT") {
    // CONNECT defaults to 443. The leftover is kept so bytes the client pipelined after the head
    // reach the tunnel.
    auto parsed = authority(target, 443);
    if (!parsed) return badRequest("malformed CONNECT target");
    if (isOwnAddress(*parsed)) return badRequest("CONNECT to the proxy's own address");
    return Connect{parsed->host, parsed->port, std::string(leftover)};
  }

  if (auto absolute = splitAbsolute(target)) {
    auto parsed = authority(absolute->authority, absolute->scheme == "https" ? 443 : 80);
    if (!parsed) return badRequest("malformed absolute URI");
    if (isOwnAddress(*parsed)) return Portal{absolute->path};
    return Forward{parsed->host, parsed->port,
                   originFormHead(method, absolute->path, version, absolute->authority, head),
                   std::string(leftover)};
  }

  // An origin-form request is what a browser sends when it opens the proxy's address itself. The
  // Host port defaults to `proxyPort`, so a plain "Host: localhost" counts as own, and a missing
  // or unparsable Host falls back to the portal.
  if (target.starts_with("/")) {
    std::optional<std::string_view> hostValue;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (startsWithIgnoringCase(lines[i], "host:")) {
        // Skips the five characters of "host:", then trims the value.
        hostValue = trimSpacesAndTabs(lines[i].substr(5));
        break;
      }
    }
    if (!hostValue) return Portal{std::string(target)};
    auto parsed = authority(*hostValue, proxyPort);
    if (!parsed) return Portal{std::string(target)};
    if (isOwnAddress(*parsed)) return Portal{std::string(target)};
    return Reject{"origin-form request for " + parsed->host,
                  response(400, "This is a proxy. Send an absolute URI or CONNECT.")};
  }

  // Whatever is left, such as "*" or an authority-form target with a method other than CONNECT, is
  // refused.
  return badRequest("unsupported request target");
}

}  // namespace wirelark
