#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/http2/h2_over_h1_origin_bridge.h"
#include "core/http2/h2_session.h"
#include "core/http2/h2_stream_relay.h"

namespace wirelark {

class FlowCapture;

// The HTTP/2 side of a decrypted connection, sans-IO: an nghttp2 server session toward the app
// and, toward the origin, either an nghttp2 client session (the origin chose "h2") or the
// HTTP/1.1 bridge (it chose another protocol). Every app stream gets its own `H2StreamRelay` and
// capture record; streams the app opens are wired as soon as they arrive.
//
// The TLS relay feeds it plaintext from both sides and drains `takeToApp`/`takeToOrigin` after
// every feed and every completed write, taking no more than its queues allow: what is not taken
// stays inside the sessions, held back by HTTP/2 flow control.
class H2ConnectionRelay {
 public:
  enum class OriginProtocol { http2, http1 };

  struct Hooks {
    std::function<std::optional<std::string>(const RequestHead&)> shouldBlockRequest;
    std::function<bool(const RequestHead&)> shouldRewriteRequest;
    // A fresh capture record per stream; null when the flow is not recorded.
    std::function<std::shared_ptr<FlowCapture>()> newStreamCapture;
  };

  struct Options {
    H2Session::Options appSession;
    H2Session::Options originSession;
    H2OverH1OriginBridge::Options bridge;
    // Bridge mode: response bytes queued for the app stream before the origin is decoded no
    // further (an app that stops reading holds the origin connection, not our memory).
    std::size_t maxResponseBacklog = 65536;
    // Bridge mode: undecoded origin bytes before the relay stops reading the origin.
    std::size_t maxOriginInput = 65536;
  };

  H2ConnectionRelay(OriginProtocol protocol, Hooks hooks, std::uint64_t flowID);
  H2ConnectionRelay(OriginProtocol protocol, Hooks hooks, std::uint64_t flowID, Options options);
  ~H2ConnectionRelay();
  H2ConnectionRelay(const H2ConnectionRelay&) = delete;
  H2ConnectionRelay& operator=(const H2ConnectionRelay&) = delete;

  // Plaintext from the app. An error ends the app connection (after the last output, which
  // carries the GOAWAY).
  std::optional<std::string> feedApp(std::string_view bytes);
  // Plaintext from the origin. An error ends the origin connection.
  std::optional<std::string> feedOrigin(std::string_view bytes);
  // The origin connection ended: open streams fail and the app is sent GOAWAY.
  void originEnded(const std::string& reason);

  std::string takeToApp(std::size_t maxBytes);
  std::string takeToOrigin(std::size_t maxBytes);

  // Whether the relay should read the origin now.
  bool wantsOriginBytes() const;
  // The app session has nothing more to say or hear: the app connection may be closed.
  bool appFinished() const;
  // The origin connection is of no further use (the bridge is out of step, or the origin's
  // session ended).
  bool originFinished() const;

  // Closes every open stream's capture by its diagnosis (the connection is going away).
  void finish();

  OriginProtocol originProtocol() const { return protocol_; }
  std::size_t streamCount() const { return streams_.size(); }

 private:
  void process();
  void handleAppEvent(H2Event& event);
  void handleOriginEvent(H2Event& event);
  void handleBridgeEvent(H2OverH1OriginBridge::Event& event);
  void pumpBridge();
  void newAppStream(H2Event& event);
  H2StreamRelay* relayFor(std::int32_t appStream);
  H2StreamRelay* relayForOrigin(std::int32_t originStream);

  OriginProtocol protocol_;
  Hooks hooks_;
  std::uint64_t flowID_;
  Options options_;
  H2Session app_;
  std::unique_ptr<H2Session> origin_;
  std::unique_ptr<H2OverH1OriginBridge> bridge_;
  // Ordered by stream id: streams finish in the order the app opened them.
  std::map<std::int32_t, std::unique_ptr<H2StreamRelay>> streams_;
  std::unordered_map<std::int32_t, std::int32_t> appStreamOfOrigin_;
  bool appGoingAway_ = false;
  bool finished_ = false;
  bool processing_ = false;
};

}  // namespace wirelark
