#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/h2_connection_relay.h"
#include "core/h2_session.h"
#include "shared/base/c_handle.h"

namespace wirelark::testing {

// What one side saw of one stream.
struct StreamRecord {
  std::vector<H2Field> head;
  std::string body;
  std::vector<H2Field> trailers;
  bool ended = false;
  std::optional<std::uint32_t> closedCode;
  bool answered = false;

  std::string field(const std::string& name) const;
  bool hasField(const std::string& name) const;
};

// A real nghttp2 session used as the app (client role) or as the origin (server role), with what
// it saw per stream. Body bytes are consumed at once unless `reads` is off.
struct H2Peer {
  explicit H2Peer(H2Session::Role role, H2Session::Options options = {});
  void absorb();

  H2Session session;
  std::map<std::int32_t, StreamRecord> streams;
  bool reads = true;
};

struct OriginAnswer {
  int status = 200;
  std::vector<H2Field> headers;
  std::string body;
};

// App peer <-> relay <-> origin peer, all in memory. The origin answers each request once it has
// ended, through `respond`.
class H2Conversation {
 public:
  explicit H2Conversation(H2ConnectionRelay::Hooks hooks, H2ConnectionRelay::Options options = {});

  std::int32_t request(const std::string& method, const std::string& path,
                       std::vector<H2Field> extra = {}, std::optional<std::string> body = {},
                       std::vector<H2Field> trailers = {});
  // Moves bytes until nothing moves; `appTakes` limits what the app is handed per round.
  void pump(std::size_t appTakes = 1 << 20);

  H2Peer app{H2Session::Role::client};
  H2Peer origin{H2Session::Role::server};
  std::function<OriginAnswer(const StreamRecord&)> respond = [](const StreamRecord& request) {
    return OriginAnswer{200, {{"content-type", "text/plain"}}, "body of " + request.field(":path")};
  };
  // The trailer section every answer ends with (none by default).
  std::vector<H2Field> responseTrailers;
  std::unique_ptr<H2ConnectionRelay> relay;
};

// Raw frames, for peers that break the rules nghttp2's own client keeps.
std::string clientPreface();
std::string rawFrame(std::uint8_t type, std::uint8_t flags, std::int32_t stream,
                     const std::string& payload);
// A HEADERS block encoded with a deflater that lives as long as the encoder.
class RawHeaderEncoder {
 public:
  RawHeaderEncoder();
  std::string encode(const std::vector<H2Field>& fields);

 private:
  CHandle<nghttp2_hd_deflater, nghttp2_hd_deflate_del> deflater_;
};
// The error code of the first GOAWAY among `frames` (bytes from a server).
std::optional<std::uint32_t> findGoAway(const std::string& frames);

}  // namespace wirelark::testing
