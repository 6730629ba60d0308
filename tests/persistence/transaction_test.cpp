/*
 * Tests the in-memory capture record: what the constructor fills in, how URL and timings are
 * derived, and the exact raw texts of states. It also covers the predicates read from state, state
 * detail, note and WebSocket frames. The predicate cases run through one table, each building a
 * fresh record and comparing both the set of predicates that hold and the map-remote target.
 */
#include "persistence/transaction.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "persistence_support.h"

namespace wirelark {
namespace {

using testing::at;
using State = Transaction::State;

TEST(TransactionTest, InitializerStartsActiveAndEmpty) {
  // Arguments run id, session, seq, start, scheme, method, two host texts of which the URL uses
  // the second, path, HTTP version and client address.
  Transaction t("ID", "S", 7, at(100), "https", "POST", "h.example", "h.example:8443", "/a?b=1",
                "2", "10.0.0.1:1234");
  EXPECT_EQ(t.state, State::active);
  EXPECT_EQ(t.httpVersion, "2");
  EXPECT_EQ(t.method, "POST");
  EXPECT_EQ(t.clientAddress, "10.0.0.1:1234");
  EXPECT_TRUE(t.requestHeaders.empty());
  EXPECT_TRUE(t.responseHeaders.empty());
  EXPECT_EQ(t.requestBodySize, 0);
  EXPECT_EQ(t.responseBodySize, 0);
  EXPECT_FALSE(t.firstByteAt || t.endedAt || t.statusCode || t.reasonPhrase || t.requestBody ||
               t.responseBody || t.webSocketFrames || t.serverAddress || t.clientApp ||
               t.clientAppID || t.stateDetail || t.note);
  // The URL joins scheme, "://", the second host text and the path as they are.
  EXPECT_EQ(t.url(), "https://h.example:8443/a?b=1");
  EXPECT_FALSE(t.duration());
  EXPECT_FALSE(t.ttfb());
}

TEST(TransactionTest, PlaceholderRowHasURLEndingInDash) {
  Transaction t("ID", "S", 1, at(0), "https", "-", "h", "h", "-", "1.1", "c");
  EXPECT_EQ(t.url(), "https://h-");
}

TEST(TransactionTest, DurationsAreNotClamped) {
  Transaction t("ID", "S", 1, at(100), "http", "GET", "h", "h", "/", "1.1", "c");
  t.endedAt = at(99.5);
  t.firstByteAt = at(100.25);
  // Both are differences from the start time: 99.5 - 100 gives -0.5, and 100.25 - 100 gives 0.25.
  EXPECT_DOUBLE_EQ(*t.duration(), -0.5);
  EXPECT_DOUBLE_EQ(*t.ttfb(), 0.25);
}

TEST(TransactionTest, StateRawTextsAreExact) {
  EXPECT_EQ(Transaction::fromRaw("tunnelled"), State::tunnelled);
  EXPECT_EQ(Transaction::fromRaw("completed"), State::completed);
  // Only the exact spelling and case are accepted.
  EXPECT_FALSE(Transaction::fromRaw("tunneled"));
  EXPECT_FALSE(Transaction::fromRaw("Active"));
}

// The derived predicates of one record, named; a case lists those that must hold.
std::set<std::string> truePredicates(const Transaction& t) {
  // Lists every predicate, so a case fails if any predicate holds that the case did not list.
  const std::pair<const char*, bool> all[] = {
      {"blocked", t.isBlocked()},           {"pinned", t.isPinningRejected()},
      {"mapLocal", t.isMapLocal()},         {"mapRemote", t.isMapRemote()},
      {"webSocket", t.isWebSocket()},       {"modified", t.wasModified()},
      {"sslBypass", t.isSSLBypass()},       {"paused", t.isBreakpointPaused()},
      {"resumed", t.isBreakpointResumed()}, {"rewritten", t.isRewritten()},
  };
  std::set<std::string> names;
  for (const auto& [name, holds] : all) {
    if (holds) names.insert(name);
  }
  return names;
}

struct PredicateCase {
  State state;
  std::optional<std::string> detail;
  std::optional<std::string> note;
  bool frames;
  std::set<std::string> expected;
  // The expected mapRemoteTarget: absent for a bare map-remote note, otherwise the text after the
  // colon, which may be empty.
  std::optional<std::string> remoteTarget;
};

TEST(TransactionTest, DerivedPredicatesCompareExactlyAndCaseSensitively) {
  // Blocked and pinned depend on both state and detail: the failed "blocked by list" counts, while
  // "Blocked" or a tunnelled record does not, and pinning needs the tunnelled state. Note markers
  // must match exactly, with no trailing space, and a marker followed by ";" without a space is
  // not recognised. In these cases only map-local, map-remote and rewritten also count as
  // modified.
  const PredicateCase cases[] = {
      {State::failed, "blocked by list", {}, false, {"blocked"}, {}},
      {State::failed, "Blocked", {}, false, {}, {}},
      {State::tunnelled, "blocked", {}, false, {}, {}},
      {State::tunnelled, "pinned: cert rejected", {}, false, {"pinned"}, {}},
      {State::failed, "pinned", {}, false, {}, {}},
      {State::tunnelled, "Pinned", {}, false, {}, {}},
      {State::completed, {}, "map-local", false, {"mapLocal", "modified"}, {}},
      {State::completed, {}, "map-local ", false, {}, {}},
      {State::completed, {}, "map-remote", false, {"mapRemote", "modified"}, {}},
      {State::completed, {}, "map-remote:", false, {"mapRemote", "modified"}, ""},
      {State::completed,
       {},
       "map-remote:https://b.example/x",
       false,
       {"mapRemote", "modified"},
       "https://b.example/x"},
      {State::completed, {}, "rewritten", true, {"webSocket", "modified", "rewritten"}, {}},
      {State::completed, {}, "websocket", false, {"webSocket"}, {}},
      {State::completed, {}, "breakpoint-resumed", false, {"resumed"}, {}},
      {State::completed, {}, "breakpoint-paused", false, {"paused"}, {}},
      {State::completed, {}, "ssl-bypass", false, {"sslBypass"}, {}},
      {State::completed, {}, {}, false, {}, {}},
      // Rule notes follow the marker and leave it readable; without a marker they are no marker.
      {State::completed,
       {},
       "rewritten; rule r: the search ran past its 250 ms time budget",
       false,
       {"modified", "rewritten"},
       {}},
      {State::completed,
       {},
       "map-remote:https://b.example/x; rule r: not applied",
       false,
       {"mapRemote", "modified"},
       "https://b.example/x"},
      {State::completed, {}, "breakpoint-resumed; breakpoint edit refused", false, {"resumed"}, {}},
      {State::completed, {}, "rule r: the search ran past its budget", false, {}, {}},
      {State::completed, {}, "rewritten;x", false, {}, {}},
  };
  for (const auto& c : cases) {
    // Labels each failure with its note, or else its detail.
    SCOPED_TRACE(c.note.value_or(c.detail.value_or("<none>")));
    Transaction t("ID", "S", 1, at(0), "https", "GET", "h", "h", "/", "1.1", "c");
    t.state = c.state;
    t.stateDetail = c.detail;
    t.note = c.note;
    // Attaching frames makes a record a WebSocket, as the websocket note does without frames.
    if (c.frames) t.webSocketFrames = BodyRef{"ID.ws", 3, {}, false, "application/x-ndjson"};
    EXPECT_EQ(truePredicates(t), c.expected);
    EXPECT_EQ(t.mapRemoteTarget(), c.remoteTarget);
  }
}

}  // namespace
}  // namespace wirelark
