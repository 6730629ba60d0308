#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/time_point.h"

namespace wirelark {

// One header as received, case kept.
struct HeaderPair {
  std::string name;
  std::string value;

  bool operator==(const HeaderPair&) const = default;
};

// The reference to one stored body file in the bodies directory.
struct BodyRef {
  std::string fileName;
  int64_t storedSize = 0;
  std::optional<std::string> contentEncoding;
  bool truncated = false;
  std::optional<std::string> mediaType;

  bool operator==(const BodyRef&) const = default;
};

// One captured exchange. Plain value: copied freely, no behaviour beyond the derived properties.
struct Transaction {
  enum class State { active, completed, failed, tunnelled };

  // The stored form is the case name exactly; any other text names no state.
  static std::string_view rawValue(State state);
  static std::optional<State> fromRaw(std::string_view raw);

  Transaction() = default;
  // The one initializer writers use: state active, no headers, sizes 0, every optional absent.
  Transaction(std::string id, std::string sessionId, int64_t seq, TimePoint startedAt,
              std::string scheme, std::string method, std::string host, std::string authority,
              std::string path, std::string httpVersion, std::string clientAddress);

  std::string id;
  std::string sessionId;
  int64_t seq = 0;
  TimePoint startedAt;
  std::optional<TimePoint> firstByteAt;
  std::optional<TimePoint> endedAt;
  std::string scheme;
  std::string httpVersion;
  std::string method;
  std::string host;
  std::string authority;
  std::string path;
  std::optional<int64_t> statusCode;
  std::optional<std::string> reasonPhrase;
  std::vector<HeaderPair> requestHeaders;
  std::vector<HeaderPair> responseHeaders;
  int64_t requestBodySize = 0;
  int64_t responseBodySize = 0;
  std::optional<BodyRef> requestBody;
  std::optional<BodyRef> responseBody;
  std::optional<BodyRef> webSocketFrames;
  std::string clientAddress;
  std::optional<std::string> serverAddress;
  std::optional<std::string> clientApp;
  std::optional<std::string> clientAppID;
  State state = State::active;
  std::optional<std::string> stateDetail;
  // One marker ("rewritten", "map-local", "breakpoint-paused", ...), then any notes of rules that
  // could not do all they were asked, each after "; ". The predicates below read the marker only.
  std::optional<std::string> note;

  bool operator==(const Transaction&) const = default;

  // Derived, computed on each use.
  std::string url() const;
  std::optional<double> duration() const;  // seconds, not clamped
  std::optional<double> ttfb() const;      // seconds, not clamped
  // The note's marker: its text before the first "; ", empty without a note.
  std::string_view noteMarker() const;
  bool isPinningRejected() const;
  bool isBlocked() const;
  bool isMapLocal() const;
  bool isSSLBypass() const;
  bool isWebSocket() const;
  bool isBreakpointPaused() const;
  bool isBreakpointResumed() const;
  bool isMapRemote() const;
  std::optional<std::string> mapRemoteTarget() const;
  bool isRewritten() const;
  bool wasModified() const;
};

}  // namespace wirelark
