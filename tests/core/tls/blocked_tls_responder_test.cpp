/*
 * Checks BlockedTLSResponder's two fixed parts. parseHead is tested on a table of request heads:
 * its host, method, target and header pairs, including the fallback host. The other test checks
 * that the canned answer is a 403 whose Content-Length matches its body.
 */
#include "core/tls/blocked_tls_responder.h"

#include <gtest/gtest.h>

namespace wirelark {
namespace {

using Record = BlockedTLSResponder::Record;

// Each expected Record lists, in order: host, method, target, then the header pairs as written.
// Names keep their case and values lose their outer spaces.
TEST(BlockedTLSResponderTest, TheRecordedRequestComesFromTheHead) {
  struct Case {
    std::string name;
    std::string head;
    Record expected;
  } cases[] = {
      {"request with headers in order",
       "GET /x HTTP/1.1\r\nHost: shop.example\r\nAccept:  */* \r\n\r\nbody",
       {"shop.example", "GET", "/x", {{"Host", "shop.example"}, {"Accept", "*/*"}}}},
      {"a later Host wins, an empty one is kept as a header only",
       "POST /a HTTP/1.1\r\nHost: one\r\nhost: two\r\nHOST:\r\n\r\n",
       {"two", "POST", "/a", {{"Host", "one"}, {"host", "two"}, {"HOST", ""}}}},
      {"no Host: the fallback",
       "GET / HTTP/1.1\r\nX: y\r\n\r\n",
       {"fallback", "GET", "/", {{"X", "y"}}}},
      {"a single word ignores the header lines",
       "GET\r\nHost: ignored\r\n\r\n",
       {"fallback", "-", "-", {}}},
      {"lines without a colon are skipped; spaces between pieces collapse",
       "GET   /p  HTTP/1.1\r\nnonsense\r\nA: b\r\n\r\n",
       {"fallback", "GET", "/p", {{"A", "b"}}}},
      {"a head that never ended is read as it is",
       "PUT /big HTTP/1.1\r\nHost: h",
       {"h", "PUT", "/big", {{"Host", "h"}}}},
  };
  for (const auto& c : cases) {
    // The case name is streamed so a failure says which head broke.
    EXPECT_EQ(BlockedTLSResponder::parseHead(c.head, "fallback"), c.expected) << c.name;
  }
}

TEST(BlockedTLSResponderTest, TheAnswerIsExactlyTheForbiddenPage) {
  std::string_view answer = BlockedTLSResponder::answer;
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 Forbidden\r\n"));
  // The body starts after the first blank line; + 4 steps over the CRLF CRLF.
  std::string_view body = answer.substr(answer.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, "Blocked by Proxy Block List\n");
  // The body is 28 bytes, so the head must carry "Content-Length: 28" followed by CRLF.
  EXPECT_NE(answer.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
            std::string_view::npos);
}

}  // namespace
}  // namespace wirelark
