/*
 * Implements the derived properties of a captured Transaction. State maps to and from its stored
 * text, and durations are measured from startedAt. The predicates read either the state together
 * with a stateDetail prefix, or the leading marker of the note.
 */
#include "persistence/transaction.h"

#include <array>

#include "shared/base/raw_value.h"

namespace wirelark {

namespace {

// An absent text begins with nothing, so a predicate on an absent stateDetail is false.
bool beginsWith(const std::optional<std::string>& text, std::string_view prefix) {
  return text && text->starts_with(prefix);
}

constexpr std::string_view noteSeparator = "; ";

}  // namespace

std::string_view Transaction::rawValue(State state) {
  switch (state) {
    case State::active:
      return "active";
    case State::completed:
      return "completed";
    case State::failed:
      return "failed";
    case State::tunnelled:
      return "tunnelled";
  }
  // Only a State value outside the four named cases reaches here, and it reads as "active".
  return "active";
}

std::optional<Transaction::State> Transaction::fromRaw(std::string_view raw) {
  static constexpr std::array allStates{State::active, State::completed, State::failed,
                                        State::tunnelled};
  return fromRawValue(allStates, raw, rawValue);
}

// The parameters take method before httpVersion, but the initializer list follows the order in
// which the members are declared.
Transaction::Transaction(std::string id, std::string sessionId, int64_t seq, TimePoint startedAt,
                         std::string scheme, std::string method, std::string host,
                         std::string authority, std::string path, std::string httpVersion,
                         std::string clientAddress)
    : id(std::move(id)),
      sessionId(std::move(sessionId)),
      seq(seq),
      startedAt(startedAt),
      scheme(std::move(scheme)),
      httpVersion(std::move(httpVersion)),
      method(std::move(method)),
      host(std::move(host)),
      authority(std::move(authority)),
      path(std::move(path)),
      clientAddress(std::move(clientAddress)) {}

std::string Transaction::url() const { return scheme + "://" + authority + path; }

std::optional<double> Transaction::duration() const {
  if (!endedAt) return std::nullopt;
  // A difference in seconds as a double: a start at 100.0 and an end at 100.25 give 0.25.
  return (*endedAt - startedAt).count();
}

std::optional<double> Transaction::ttfb() const {
  if (!firstByteAt) return std::nullopt;
  return (*firstByteAt - startedAt).count();
}

bool Transaction::isPinningRejected() const {
  return state == State::tunnelled && beginsWith(stateDetail, "pinned");
}

bool Transaction::isBlocked() const {
  return state == State::failed && beginsWith(stateDetail, "blocked");
}

std::string_view Transaction::noteMarker() const {
  if (!note) return {};
  std::string_view text = *note;
  // With no separator, find returns npos and the whole note is the marker. "map-remote:api.test;
  // rule 3 partial" gives "map-remote:api.test".
  return text.substr(0, text.find(noteSeparator));
}

bool Transaction::isMapLocal() const { return noteMarker() == "map-local"; }
bool Transaction::isSSLBypass() const { return noteMarker() == "ssl-bypass"; }
bool Transaction::isWebSocket() const {
  // A transaction also counts as a WebSocket when a frames body is stored, whatever its note says.
  return noteMarker() == "websocket" || webSocketFrames.has_value();
}
bool Transaction::isBreakpointPaused() const { return noteMarker() == "breakpoint-paused"; }
bool Transaction::isBreakpointResumed() const { return noteMarker() == "breakpoint-resumed"; }
// A prefix test, so both a bare "map-remote" and "map-remote:" followed by a target count.
bool Transaction::isMapRemote() const { return noteMarker().starts_with("map-remote"); }

std::optional<std::string> Transaction::mapRemoteTarget() const {
  constexpr std::string_view prefix = "map-remote:";
  std::string_view marker = noteMarker();
  // A bare "map-remote" marker gives no target here, even though isMapRemote is true.
  if (!marker.starts_with(prefix)) return std::nullopt;
  return std::string(marker.substr(prefix.size()));
}

bool Transaction::isRewritten() const { return noteMarker() == "rewritten"; }

// SSL bypass and breakpoint markers do not count as modifications.
bool Transaction::wasModified() const { return isMapLocal() || isMapRemote() || isRewritten(); }

}  // namespace wirelark
