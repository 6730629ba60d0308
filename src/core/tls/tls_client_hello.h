#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wirelark {

// Reads the first bytes a client sends on a connection expected to carry TLS: whether they are a
// ClientHello, whether all of it has arrived, the server name (SNI) and the offered application
// protocols (ALPN).
//
// A ClientHello may span any number of handshake records (large key shares, padding, many
// extensions; legal TLS even splits it into 1-byte records), and each record may arrive over
// several reads: the handshake message is joined from consecutive handshake records before it is
// read. Bytes beyond `maxBytes` are never waited for: a hello that has not completed by then is
// answered complete and nameless, so the caller stops collecting.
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

// Fed the client's bytes as they arrive; keeps the records it has read, so a hello trickled in
// record by record costs time linear in its size.
class Reader {
 public:
  explicit Reader(std::size_t maxBytes = defaultMaxBytes) : maxBytes_(maxBytes) {}

  // Takes the next bytes. Absent: they are not a TLS ClientHello (and never will be). Once the
  // answer is absent or complete, later bytes are not read and the same answer is given.
  std::optional<Info> feed(std::string_view bytes);

 private:
  std::optional<Info> readRecords();

  std::size_t maxBytes_;
  std::size_t seen_ = 0;
  // Bytes of a record not yet whole, from `pendingStart_` on.
  std::string pending_;
  std::size_t pendingStart_ = 0;
  // The first record's header followed by the handshake payloads joined so far.
  std::string joined_;
  std::optional<std::optional<Info>> settled_;
};

// The whole answer for bytes received so far, read from the start. Absent when the bytes are not
// a TLS ClientHello.
std::optional<Info> parse(std::string_view bytes, std::size_t maxBytes = defaultMaxBytes);

// Whether a server name from a ClientHello may name a leaf certificate and a captured host: an
// ASCII DNS name of labels of letters, digits, '-' and '_', 1 to 63 bytes each, 253 at most in
// all. Anything else (spaces, slashes, NUL, non-ASCII, empty labels) is the client's mistake or an
// attack, and the CONNECT host is used instead.
bool isUsableServerName(std::string_view name);

}  // namespace TLSClientHello

}  // namespace wirelark
