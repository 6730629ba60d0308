/*
 * Tells from the bytes received so far whether a connection opens with a TLS ClientHello and, once
 * it is whole, pulls out the first SNI host name and the ALPN list. parse checks record headers
 * and waits until the handshake message has arrived, joining the payloads of following handshake
 * records when needed. It then hands the message to readHello, which walks the fixed hello layout
 * to the extensions.
 */
#include "core/tls_client_hello.h"

#include <cstdint>

namespace wirelark::TLSClientHello {

namespace {

constexpr unsigned char handshakeRecord = 22;
constexpr unsigned char clientHelloType = 1;
constexpr std::size_t recordHeader = 5;

// The unsigned char cast stops bytes of 0x80 and up from sign-extending; no bounds are checked, so
// offsets must lie inside bytes.
std::size_t byteAt(std::string_view bytes, std::size_t at) {
  return static_cast<unsigned char>(bytes[at]);
}
std::size_t u16(std::string_view bytes, std::size_t at) {
  return byteAt(bytes, at) << 8 | byteAt(bytes, at + 1);
}
std::size_t u24(std::string_view bytes, std::size_t at) {
  return byteAt(bytes, at) << 16 | byteAt(bytes, at + 1) << 8 | byteAt(bytes, at + 2);
}

// UTF-8 as sent, with every invalid sequence replaced by U+FFFD.
std::string decodeName(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    auto lead = static_cast<unsigned char>(raw[i]);
    // Length comes from the lead byte: 0xC3 gives 2, 0xE2 gives 3 and 0xF0 gives 4, while a
    // continuation byte (10xxxxxx) or 0xF8 and up gives 0, which is invalid.
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
    bool valid = length > 0 && i + length <= raw.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
    }
    if (valid && length > 1) {
      // Overlong forms and surrogates are not UTF-8.
      std::uint32_t code = lead & (0x7F >> length);
      for (std::size_t k = 1; k < length; ++k) {
        code = code << 6 | (static_cast<unsigned char>(raw[i + k]) & 0x3F);
      }
      static constexpr std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = code >= minimum[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    }
    if (valid) {
      out.append(raw.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      // Skipping only one byte lets a valid sequence that starts right after a bad byte survive.
      i += 1;
    }
  }
  return out;
}

// Reads one ClientHello laid out as a single record: `hello` is a record header followed by the
// handshake message (n bytes in all).
Info readHello(std::string_view hello) {
  Info info;
  info.complete = true;
  const std::size_t n = hello.size();
  // Bytes 6-8 hold the handshake length; the message ends 9 bytes past it (5 record header, 4
  // handshake header) or at the last byte present.
  const std::size_t handshakeLength = u24(hello, 6);
  const std::size_t limit = std::min(n, handshakeLength + 9);

  // Offset 43 is the session ID length: 5 record header, 4 handshake header, 2 version, 32 random.
  // Running short returns what was found so far, still marked complete.
  if (limit <= 43) return info;
  std::size_t sessionLength = byteAt(hello, 43);
  if (limit < sessionLength + 46) return info;
  std::size_t cipherLength = u16(hello, sessionLength + 44);
  // With a 32-byte session ID and 4 cipher bytes, the cipher length is at 76, the ciphers at 78-81
  // and the compression length at 82.
  std::size_t p = sessionLength + cipherLength + 46;
  if (p >= limit) return info;
  std::size_t compressionLength = byteAt(hello, p);
  if (limit < p + compressionLength + 3) return info;
  std::size_t extensionsLength = u16(hello, p + compressionLength + 1);
  std::size_t x = p + compressionLength + 3;
  const std::size_t end = std::min(limit, x + extensionsLength);

  while (x + 4 <= end) {
    std::size_t type = u16(hello, x);
    std::size_t length = u16(hello, x + 2);
    std::size_t data = x + 4;
    std::size_t dataEnd = data + length;
    if (dataEnd > n) break;
    // Type 0 is server_name. Past a 2-byte list length, each entry is a name type byte and a
    // 2-byte length, and only the first host_name (type 0) is kept.
    if (type == 0 && data + 2 <= n) {
      for (std::size_t c = data + 2; c + 3 <= dataEnd;) {
        std::size_t nameType = byteAt(hello, c);
        std::size_t nameLength = u16(hello, c + 1);
        if (c + 3 + nameLength > n) break;
        if (nameType == 0 && !info.sni) {
          info.sni = decodeName(hello.substr(c + 3, nameLength));
        }
        c += 3 + nameLength;
      }
    } else if (type == 16 && data + 2 <= n) {
      // Type 16 is ALPN. Past a 2-byte list length, each protocol has a 1-byte length.
      for (std::size_t c = data + 2; c < dataEnd;) {
        std::size_t nameLength = byteAt(hello, c);
        if (c + 1 + nameLength > n) break;
        info.alpn.push_back(decodeName(hello.substr(c + 1, nameLength)));
        c += 1 + nameLength;
      }
    }
    x = dataEnd;
  }
  return info;
}

}  // namespace

std::optional<Info> parse(std::string_view bytes, std::size_t maxBytes) {
  const std::size_t n = bytes.size();
  // The record length at bytes 3-4 needs five bytes; with fewer, the answer is "not yet known"
  // rather than "not TLS".
  if (n <= 4) return Info{};
  if (byteAt(bytes, 0) != handshakeRecord || byteAt(bytes, 1) != 3) return std::nullopt;
  std::size_t firstLength = u16(bytes, 3);
  // The first record is not whole yet: keep waiting, or at the cap answer complete and nameless.
  if (n < firstLength + recordHeader) {
    if (n >= maxBytes) return Info{{}, {}, true};
    return Info{};
  }
  if (n <= 8 || byteAt(bytes, 5) != clientHelloType) return std::nullopt;

  // The whole handshake message: its 4-byte header and body.
  const std::size_t messageLength = u24(bytes, 6) + 4;
  if (messageLength <= firstLength) return readHello(bytes);

  // The message continues in the following handshake records: join their payloads.
  std::string joined(bytes.substr(0, recordHeader + firstLength));
  std::size_t at = recordHeader + firstLength;
  while (joined.size() - recordHeader < messageLength) {
    if (at + recordHeader > n) {
      if (n >= maxBytes) return Info{{}, {}, true};
      return Info{};
    }
    // Anything but another handshake record in the middle of the message is not a ClientHello
    // a TLS stack would accept; the bytes collected so far are read as they are.
    if (byteAt(bytes, at) != handshakeRecord || byteAt(bytes, at + 1) != 3) break;
    std::size_t length = u16(bytes, at + 3);
    if (at + recordHeader + length > n) {
      if (n >= maxBytes) return Info{{}, {}, true};
      return Info{};
    }
    joined.append(bytes.substr(at + recordHeader, length));
    at += recordHeader + length;
  }
  return readHello(joined);
}

// A trailing dot is dropped, and label counts the bytes since the last dot. A leading dot or ".."
// fails at once, and "." alone ends with label 0.
bool isUsableServerName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  if (name.back() == '.') name.remove_suffix(1);
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '_';
    if (!allowed || ++label > 63) return false;
  }
  return label > 0;
}

}  // namespace wirelark::TLSClientHello
