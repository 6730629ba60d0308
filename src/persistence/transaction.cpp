#include "persistence/transaction.h"

#include <array>

#include "shared/base/raw_value.h"

namespace wirelark {

namespace {

bool equals(const std::optional<std::string>& text, std::string_view expected) {
  return text && *text == expected;
}

bool beginsWith(const std::optional<std::string>& text, std::string_view prefix) {
  return text && text->starts_with(prefix);
}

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
  return "active";
}

std::optional<Transaction::State> Transaction::fromRaw(std::string_view raw) {
  static constexpr std::array allStates{State::active, State::completed, State::failed,
                                        State::tunnelled};
  return fromRawValue(allStates, raw, rawValue);
}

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

bool Transaction::isMapLocal() const { return equals(note, "map-local"); }
bool Transaction::isSSLBypass() const { return equals(note, "ssl-bypass"); }
bool Transaction::isWebSocket() const {
  return equals(note, "websocket") || webSocketFrames.has_value();
}
bool Transaction::isBreakpointPaused() const { return equals(note, "breakpoint-paused"); }
bool Transaction::isBreakpointResumed() const { return equals(note, "breakpoint-resumed"); }
bool Transaction::isMapRemote() const { return beginsWith(note, "map-remote"); }

std::optional<std::string> Transaction::mapRemoteTarget() const {
  constexpr std::string_view prefix = "map-remote:";
  if (!beginsWith(note, prefix)) return std::nullopt;
  return note->substr(prefix.size());
}

bool Transaction::isRewritten() const { return equals(note, "rewritten"); }

bool Transaction::wasModified() const { return isMapLocal() || isMapRemote() || isRewritten(); }

}  // namespace wirelark
