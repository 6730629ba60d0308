/*
 * Reads and writes the desktop's proxy settings by running gsettings through the owned
 * CommandRunner, with "get" to read a key and "set" to write one. Only one service,
 * desktopService, is offered, and every public method turns down any other name. Values come back
 * as quoted literals that parseString and parseInteger decode, and go out as literals built by
 * stringLiteral. A command counts only when it exits successfully and its standard error shows
 * none of the failure markers.
 */
#include "system/network_setup.h"

#include <array>
#include <charconv>

#include "shared/base/text.h"

namespace wirelark {

namespace {

// gsettings exits 0 in the cases below although nothing reaches the desktop: a process without
// a usable backend falls back to a private in-memory store, and dconf without a session bus drops
// the write. Its warnings on standard error are the only sign.
constexpr std::array failureMarkers = {
    std::string_view("'memory' GSettings backend"),
    std::string_view("specified in GSETTINGS_BACKEND"),
    std::string_view("failed to commit changes to dconf"),
};

// Both checks are needed: a failed exit is caught by succeeded(), while the silent fallbacks exit
// 0 and show up only as a marker in standard error.
bool reachedTheDesktop(const CommandResult& result) {
  if (!result.succeeded()) return false;
  for (auto marker : failureMarkers) {
    if (result.standardError.find(marker) != std::string::npos) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// The whole text must be hex digits. Values above 0x10FFFF and the surrogate range are refused
// because they are not code points that can be encoded: "00e9" gives U+00E9, "d800" gives nullopt.
std::optional<char32_t> hexCodePoint(std::string_view digits) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

std::string portText(uint16_t port) { return std::to_string(port); }

}  // namespace

NetworkSetup::NetworkSetup(std::unique_ptr<CommandRunner> runner) : runner_(std::move(runner)) {}

// Returns the raw standard output, trailing newline included; callers trim and decode it.
std::optional<std::string> NetworkSetup::read(std::string_view schemaName,
                                              std::string_view key) const {
  auto result =
      runner_->run(std::string(toolPath), {"get", std::string(schemaName), std::string(key)});
  if (!reachedTheDesktop(result)) return std::nullopt;
  return result.standardOutput;
}

std::optional<std::string> NetworkSetup::readString(std::string_view schemaName,
                                                    std::string_view key) const {
  auto text = read(schemaName, key);
  if (!text) return std::nullopt;
  return parseString(*text);
}

bool NetworkSetup::write(std::string_view schemaName, std::string_view key,
                         const std::string& value) const {
  auto result = runner_->run(std::string(toolPath),
                             {"set", std::string(schemaName), std::string(key), value});
  return reachedTheDesktop(result);
}

// The single service is reported only while the mode key can be read as a string. An unreachable
// or unreadable store therefore yields an empty list.
std::vector<NetworkService> NetworkSetup::services() const {
  if (!readString(schema, "mode")) return {};
  return {NetworkService{std::string(desktopService), true}};
}

std::optional<DesktopProxyMode> NetworkSetup::proxyMode(const std::string& service) const {
  if (service != desktopService) return std::nullopt;
  auto mode = readString(schema, "mode");
  if (!mode) return std::nullopt;
  auto url = readString(schema, "autoconfig-url");
  if (!url) return std::nullopt;
  return DesktopProxyMode{*mode, *url};
}

// The mode always comes from the main schema, while host and port come from schemaName. For
// example, mode 'manual' with host '' and port 8080 gives enabled false, because an empty host or
// a zero port does not count as a working proxy.
std::optional<ProxySetting> NetworkSetup::proxyOf(const std::string& service,
                                                  std::string_view schemaName) const {
  if (service != desktopService) return std::nullopt;
  auto mode = readString(schema, "mode");
  if (!mode) return std::nullopt;
  auto host = readString(schemaName, "host");
  if (!host) return std::nullopt;
  auto portText = read(schemaName, "port");
  if (!portText) return std::nullopt;
  auto port = parseInteger(*portText);
  // The schema limits ports to 0…65535; anything else is not a value this store holds, and a
  // setting we could not put back exactly must not be taken over.
  if (!port || *port < 0 || *port > 65535) return std::nullopt;

  ProxySetting setting;
  setting.server = *host;
  setting.port = static_cast<uint16_t>(*port);
  setting.enabled = *mode == "manual" && !setting.server.empty() && setting.port != 0;
  return setting;
}

std::optional<ProxySetting> NetworkSetup::webProxy(const std::string& service) const {
  return proxyOf(service, webSchema);
}

std::optional<ProxySetting> NetworkSetup::secureWebProxy(const std::string& service) const {
  return proxyOf(service, secureSchema);
}

// Each write is placed left of && so that every key is written even after an earlier failure. The
// mode is switched to manual only when all four host and port writes succeeded.
bool NetworkSetup::setProxy(const std::string& service, const std::string& server,
                            uint16_t port) const {
  if (service != desktopService || server.empty() || port == 0) return false;
  bool written = write(webSchema, "host", stringLiteral(server));
  written = write(webSchema, "port", portText(port)) && written;
  written = write(secureSchema, "host", stringLiteral(server)) && written;
  written = write(secureSchema, "port", portText(port)) && written;
  if (!written) return false;
  return write(schema, "mode", stringLiteral("manual"));
}

// Writes back what was saved. With a saved mode, its autoconfig URL and mode are restored as they
// were; without one, the mode is manual when either proxy was enabled and none otherwise. The mode
// is written last and is attempted even if an earlier write failed, but any failure makes the
// result false.
bool NetworkSetup::restore(const std::string& service, const ProxySetting& web,
                           const ProxySetting& secure,
                           const std::optional<DesktopProxyMode>& mode) const {
  if (service != desktopService) return false;
  bool written = write(webSchema, "host", stringLiteral(web.server));
  written = write(webSchema, "port", portText(web.port)) && written;
  written = write(secureSchema, "host", stringLiteral(secure.server)) && written;
  written = write(secureSchema, "port", portText(secure.port)) && written;
  std::string modeValue;
  if (mode) {
    written = write(schema, "autoconfig-url", stringLiteral(mode->autoconfigURL)) && written;
    modeValue = mode->mode;
  } else {
    modeValue = web.enabled || secure.enabled ? "manual" : "none";
  }
  return write(schema, "mode", stringLiteral(modeValue)) && written;
}

bool NetworkSetup::disableProxy(const std::string& service) const {
  if (service != desktopService) return false;
  // In "auto" the proxies come from the configuration file and the web and secure web proxy are
  // already off; "none" would also throw the user's automatic configuration away.
  if (readString(schema, "mode") == "auto") return true;
  // An unreadable mode is nullopt, which compares unequal to "auto", so in that case the write of
  // none is attempted.
  return write(schema, "mode", stringLiteral("none"));
}

std::optional<ProxySetting> NetworkSetup::effectiveProxy() const {
  return proxyOf(std::string(desktopService), webSchema);
}

// Accepts a single- or double-quoted literal with backslash escapes. For example, 'a\'b' followed
// by a newline decodes to a'b.
std::optional<std::string> NetworkSetup::parseString(std::string_view output) {
  auto text = trimmed(output);
  if (text.size() < 2) return std::nullopt;
  char quote = text.front();
  if (quote != '\'' && quote != '"') return std::nullopt;
  std::string value;
  size_t i = 1;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == quote) break;
    if (c != '\\') {
      value += c;
      continue;
    }
    if (++i >= text.size()) return std::nullopt;
    char escaped = text[i];
    switch (escaped) {
      case 'a':
        value += '\a';
        break;
      case 'b':
        value += '\b';
        break;
      case 'f':
        value += '\f';
        break;
      case 'n':
        value += '\n';
        break;
      case 'r':
        value += '\r';
        break;
      case 't':
        value += '\t';
        break;
      case 'v':
        value += '\v';
        break;
      case 'u':
      case 'U': {
        size_t digits = escaped == 'u' ? 4 : 8;
        if (i + digits >= text.size()) return std::nullopt;
        auto codePoint = hexCodePoint(text.substr(i + 1, digits));
        if (!codePoint) return std::nullopt;
        value += text::encode(*codePoint);
        i += digits;
        break;
      }
      default:
        // Quotes, the backslash itself, and anything else escaped stand for themselves.
        value += escaped;
    }
  }
  // Fails when no closing quote was found (i equals the size) or when text follows the quote.
  if (i != text.size() - 1) return std::nullopt;
  return value;
}

// The trimmed text must be one decimal integer with an optional minus sign. A plus sign, any other
// prefix, trailing text or an out-of-range value gives nullopt.
std::optional<int64_t> NetworkSetup::parseInteger(std::string_view output) {
  auto text = trimmed(output);
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string NetworkSetup::stringLiteral(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string literal = "'";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        literal += "\\\\";
        break;
      case '\'':
        literal += "\\'";
        break;
      case '\n':
        literal += "\\n";
        break;
      case '\r':
        literal += "\\r";
        break;
      case '\t':
        literal += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          literal += "\\u00";
          literal += hex[byte >> 4];
          literal += hex[byte & 0xf];
        } else {
          literal += c;
        }
    }
  }
  literal += '\'';
  return literal;
}

}  // namespace wirelark
