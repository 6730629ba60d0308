#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wirelark {

// Reads the first bytes a client sends on a connection expected to carry TLS: whether they are a
// ClientHello, whether all of it has arrived, the server name (SNI) and the offered application
// protocols (ALPN). Pure and stateless: the caller collects the client's bytes and asks again with
// everything received so far, until the answer is "not TLS" or complete.
//
// A ClientHello may span several handshake records (large key shares, padding, many extensions),
// and each record may arrive over several reads: the handshake message is joined from consecutive
// handshake records before it is read. Bytes beyond `maxBytes` are never waited for: a hello that
// has not completed by then is answered complete and nameless, so the caller stops collecting.
namespace TLSClientHello {

struct Info {
  // The first host name of the server-name extension, as the client sent it.
  std::optional<std::string> sni;
  std::vector<std::string> alpn;
  // The whole ClientHello has arrived and was read (or the byte cap gave up on it).
  bool complete = false;

  bool operator==(const Info&) const = default;
};

// A bound on the bytes collected while waiting for a ClientHello: without it a client could
// announce a 16 MiB handshake message and make the relay hold all of it.
inline constexpr std::size_t defaultMaxBytes = 65536;

// Absent when the bytes are not a TLS ClientHello.
std::optional<Info> parse(std::string_view bytes, std::size_t maxBytes = defaultMaxBytes);

// Whether a server name from a ClientHello may name a leaf certificate and a captured host: an
// ASCII DNS name of labels of letters, digits, '-' and '_', 1 to 63 bytes each, 253 at most in
// all. Anything else (spaces, slashes, NUL, non-ASCII, empty labels) is the client's mistake or an
// attack, and the CONNECT host is used instead.
bool isUsableServerName(std::string_view name);

}  // namespace TLSClientHello

}  // namespace wirelark
