/*
 * Recognizes a TLS ClientHello and extracts its server name and ALPN list. Reader::feed appends
 * each chunk to a pending buffer. readRecords joins the payloads of whole handshake records behind
 * the first record's header. Once the message is whole, readHello walks its fixed fields and
 * extensions. The first absent or complete answer is kept for later feeds.
 */
#include "core/tls/tls_client_hello.h"

#include <cstdint>

namespace wirelark::TLSClientHello {

namespace {

constexpr unsigned char handshakeRecord = 22;
constexpr unsigned char clientHelloType = 1;
// After the five-byte record header (type, version, two-byte length) come the handshake type and
// its 24-bit length at offset 6.
constexpr std::size_t recordHeader = 5;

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
    // A stray continuation byte or a lead of 0xF8 and above gets length 0, which is invalid.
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
      // Example: C0 80 passes the continuation check but decodes to 0, under the two-byte minimum
      // 0x80, so each of its bytes becomes U+FFFD.
      valid = code >= minimum[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    }
    if (valid) {
      out.append(raw.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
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
  // Every early return still answers complete, with no name or protocols.
  if (n < 9) return info;
  const std::size_t handshakeLength = u24(hello, 6);
  // Reading stops at the end of the handshake message (9 header bytes plus its length) or at the
  // end of the bytes present, whichever comes first.
  const std::size_t limit = std::min(n, handshakeLength + 9);

  if (limit <= 43) return info;
  // Offset 43 is 5 record + 4 handshake + 2 version + 32 random bytes: the session ID length.
  std::size_t sessionLength = byteAt(hello, 43);
  if (limit < sessionLength + 46) return info;
  std::size_t cipherLength = u16(hello, sessionLength + 44);
  // Example: a 32-byte session ID and 4 bytes of cipher suites put the suite length at 76 and p at
  // 82.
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
    // Skips the two-byte list length; entries are type, two-byte length and name, and only the
    // first host-name entry is kept.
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
      // Each offered protocol is a one-byte length followed by its bytes, kept in the client's
      // order.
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

std::optional<Info> Reader::feed(std::string_view bytes) {
  if (settled_) return *settled_;
  seen_ += bytes.size();
  // Once past the bound, only what already arrived is read.
  pending_.append(bytes);
  auto answer = readRecords();
  if (!answer || answer->complete) {
    settled_ = answer;
    pending_.clear();
    pending_.shrink_to_fit();
    joined_.clear();
    joined_.shrink_to_fit();
    return answer;
  }
  // Checked only after reading, so a hello completed by the chunk that crosses the bound is still
  // answered with its name.
  if (seen_ >= maxBytes_) {
    settled_ = Info{{}, {}, true};
    return *settled_;
  }
  return answer;
}

std::optional<Info> Reader::readRecords() {
  while (true) {
    std::string_view rest = std::string_view(pending_).substr(pendingStart_);
    if (!rest.empty() && byteAt(rest, 0) != handshakeRecord) {
      // Anything but another handshake record before the message is whole: the first record must
      // be a handshake; later, the bytes joined so far are read as they are (a TLS stack would
      // refuse the hello anyway).
      if (joined_.size() <= recordHeader) return std::nullopt;
      return readHello(joined_);
    }
    // The record's major version byte must be 3.
    if (rest.size() >= 2 && byteAt(rest, 1) != 3) return std::nullopt;
    if (rest.size() < recordHeader) break;
    std::size_t length = u16(rest, 3);
    if (rest.size() < recordHeader + length) break;
    // The joined buffer carries the first record's header so that readHello's offsets hold; later
    // record headers are dropped.
    if (joined_.empty()) joined_.assign(rest.substr(0, recordHeader));
    joined_.append(rest.substr(recordHeader, length));
    pendingStart_ += recordHeader + length;

    std::string_view message = std::string_view(joined_).substr(recordHeader);
    if (!message.empty() && byteAt(message, 0) != clientHelloType) return std::nullopt;
    // The message is whole once its four-byte header plus its 24-bit length have been joined.
    if (message.size() >= 4 && message.size() >= u24(message, 1) + 4) return readHello(joined_);
  }
  // Keep only the record not yet whole.
  if (pendingStart_ > 0) {
    pending_.erase(0, pendingStart_);
    pendingStart_ = 0;
  }
  return Info{};
}

std::optional<Info> parse(std::string_view bytes, std::size_t maxBytes) {
  return Reader(maxBytes).feed(bytes);
}

bool isUsableServerName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  // One trailing dot is allowed, so example.com. is checked as example.com; an empty or leading
  // label fails.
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
