#include "persistence/transaction.h"

#include <gtest/gtest.h>

#include "persistence_support.h"

namespace wirelark {
namespace {

using testing::at;
using State = Transaction::State;

TEST(TransactionTest, InitializerStartsActiveAndEmpty) {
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
  EXPECT_DOUBLE_EQ(*t.duration(), -0.5);
  EXPECT_DOUBLE_EQ(*t.ttfb(), 0.25);
}

TEST(TransactionTest, StateRawTextsAreExact) {
  EXPECT_EQ(Transaction::stateFromRaw("tunnelled"), State::tunnelled);
  EXPECT_EQ(Transaction::stateFromRaw("completed"), State::completed);
  EXPECT_FALSE(Transaction::stateFromRaw("tunneled"));
  EXPECT_FALSE(Transaction::stateFromRaw("Active"));
}

struct PredicateCase {
  State state;
  std::optional<std::string> detail;
  std::optional<std::string> note;
  bool frames;
  bool blocked, pinned, mapLocal, mapRemote, webSocket, modified, sslBypass, paused, resumed,
      rewritten;
  std::optional<std::string> remoteTarget;
};

TEST(TransactionTest, DerivedPredicatesCompareExactlyAndCaseSensitively) {
  const PredicateCase cases[] = {
      // state, detail, note, frames | blocked pinned local remote ws modified bypass paused
      // resumed rewritten | target
      {State::failed,
       "blocked by list",
       {},
       false,
       true,
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       {}},
      {State::failed,
       "Blocked",
       {},
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       {}},
      {State::tunnelled,
       "blocked",
       {},
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       {}},
      {State::tunnelled,
       "pinned: cert rejected",
       {},
       false,
       false,
       true,
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       {}},
      {State::failed,
       "pinned",
       {},
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       {}},
      {State::tunnelled,
       "Pinned",
       {},
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       {}},
      {State::completed,
       {},
       "map-local",
       false,
       false,
       false,
       true,
       false,
       false,
       true,
       false,
       false,
       false,
       false,
       {}},
      {State::completed,
       {},
       "map-local ",
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       {}},
      {State::completed,
       {},
       "map-remote",
       false,
       false,
       false,
       false,
       true,
       false,
       true,
       false,
       false,
       false,
       false,
       {}},
      {State::completed,
       {},
       "map-remote:",
       false,
       false,
       false,
       false,
       true,
       false,
       true,
       false,
       false,
       false,
       false,
       ""},
      {State::completed,
       {},
       "map-remote:https://b.example/x",
       false,
       false,
       false,
       false,
       true,
       false,
       true,
       false,
       false,
       false,
       false,
       "https://b.example/x"},
      {State::completed,
       {},
       "rewritten",
       true,
       false,
       false,
       false,
       false,
       true,
       true,
       false,
       false,
       false,
       true,
       {}},
      {State::completed,
       {},
       "websocket",
       false,
       false,
       false,
       false,
       false,
       true,
       false,
       false,
       false,
       false,
       false,
       {}},
      {State::completed,
       {},
       "breakpoint-resumed",
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       true,
       false,
       {}},
      {State::completed,
       {},
       "breakpoint-paused",
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       true,
       false,
       false,
       {}},
      {State::completed,
       {},
       "ssl-bypass",
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       true,
       false,
       false,
       false,
       {}},
      {State::completed,
       {},
       {},
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note.value_or(c.detail.value_or("<none>")));
    Transaction t("ID", "S", 1, at(0), "https", "GET", "h", "h", "/", "1.1", "c");
    t.state = c.state;
    t.stateDetail = c.detail;
    t.note = c.note;
    if (c.frames) t.webSocketFrames = BodyRef{"ID.ws", 3, {}, false, "application/x-ndjson"};
    EXPECT_EQ(t.isBlocked(), c.blocked);
    EXPECT_EQ(t.isPinningRejected(), c.pinned);
    EXPECT_EQ(t.isMapLocal(), c.mapLocal);
    EXPECT_EQ(t.isMapRemote(), c.mapRemote);
    EXPECT_EQ(t.isWebSocket(), c.webSocket);
    EXPECT_EQ(t.wasModified(), c.modified);
    EXPECT_EQ(t.isSSLBypass(), c.sslBypass);
    EXPECT_EQ(t.isBreakpointPaused(), c.paused);
    EXPECT_EQ(t.isBreakpointResumed(), c.resumed);
    EXPECT_EQ(t.isRewritten(), c.rewritten);
    EXPECT_EQ(t.mapRemoteTarget(), c.remoteTarget);
  }
}

}  // namespace
}  // namespace wirelark
