/*
 * Tests for DestinationURL, which parses the destination a user types for a map-remote rule, and
 * for MapRemoteRule, which resolves a request against that destination into a MapRemoteTarget.
 * Parsing lower-cases the scheme and host, falls back to the request's scheme, splits off port,
 * path and query, and refuses ports outside 1 to 65535 and texts with line breaks or NUL. resolve
 * joins the destination path with the request path and merges the queries, each step switched by
 * the rule's flags. It keeps or replaces the authority sent onward according to the host-header
 * flag. The remaining tests cover preview, displayURL, authority, isComplete and the JSON form
 * with its defaults.
 */
#include "shared/rules/map_remote_rule.h"

#include <gtest/gtest.h>

namespace wirelark {
namespace {

using Parts = DestinationURL::Parts;

// Every case is parsed with request scheme "FTP". A text without its own scheme therefore shows
// "ftp", proving the request's scheme is lower-cased and used.
TEST(DestinationURL, ParsesWhatUsersType) {
  struct Case {
    std::string text;
    std::optional<Parts> expected;
  };
  // After a plain host, text after ':' that is not a port stays part of the host, as in
  // "host:abc". After a bracketed IPv6 host, "+81" is read as port 81. Blank text and a scheme
  // with no host give nothing.
  const Case cases[] = {
      {"  \t ", std::nullopt},
      {"https://", std::nullopt},
      {"HTTPS://API.Test:8443/v2?k=1", Parts{"https", "api.test", 8443, "/v2", "k=1"}},
      {"Http://host", Parts{"http", "host", std::nullopt, "", ""}},
      {"host.test/p", Parts{"ftp", "host.test", std::nullopt, "/p", ""}},  // request scheme kept
      {"//cdn.test/a", Parts{"ftp", "cdn.test", std::nullopt, "/a", ""}},
      {"/only/path?x=1", Parts{"ftp", "", std::nullopt, "/only/path", "x=1"}},
      {"host.test?x=1", Parts{"ftp", "host.test", std::nullopt, "", "x=1"}},
      {"[::1]:8080/x", Parts{"ftp", "[::1]", 8080, "/x", ""}},
      {"host:abc/x", Parts{"ftp", "host:abc", std::nullopt, "/x", ""}},
      {"host:+81", Parts{"ftp", "host:+81", std::nullopt, "", ""}},
      {"[::1]:+81", Parts{"ftp", "[::1]", 81, "", ""}},
      // Ports that cannot be connected to are refused rather than wrapped or passed on.
      {"host:0", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:99999999999999999999999", std::nullopt},
      {"[::1]:-1", std::nullopt},
      {"host:65535", Parts{"ftp", "host", 65535, "", ""}},
      // Line breaks inside a destination would split the forwarded request line.
      {"evil.test/a\r\nX-Injected: 1", std::nullopt},
      {std::string("evil.test/a\0b", 13), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DestinationURL::parse(c.text, "FTP"), c.expected);
  }
  // "HTTP" maps to 80 whatever its case, and "ws" maps to 443.
  EXPECT_EQ(DestinationURL::defaultPort("HTTP"), 80);
  EXPECT_EQ(DestinationURL::defaultPort("ws"), 443);
}

// By default the built rule keeps the request path and query, and does not keep the request's Host
// header.
MapRemoteRule ruleTo(std::string destination, bool path = true, bool query = true,
                     bool hostHeader = false) {
  return MapRemoteRule("r1", "shop.test", "*", true, std::move(destination), path, query,
                       hostHeader);
}

TEST(MapRemoteRule, ResolvesRequestsToTargets) {
  struct Case {
    MapRemoteRule rule;
    std::string scheme, host;
    int port;
    std::string uri;
    std::optional<MapRemoteTarget> expected;
  };
  // Worked cases. "/v2" with "/a?x=1" gives "/v2/a?x=1" on the request's host and port. Without
  // the path flag, "/a" is dropped to "/v2". A destination query "k=v" comes first, then the
  // request's "q=1", giving "k=v&q=1". A host-only destination uses the request's scheme but that
  // scheme's default port, 443 rather than 8443. An empty request URI becomes "/". With the
  // host-header flag, "shop.test:8443" is kept in fifth place while staging.test is the host
  // connected to.
  const Case cases[] = {
      {ruleTo("   "), "https", "shop.test", 443, "/a", std::nullopt},
      {ruleTo("/v2"), "https", "shop.test", 443, "/a?x=1",
       MapRemoteTarget("https", "shop.test", 443, "/v2/a?x=1", "shop.test", true)},
      {ruleTo("/v2", false), "https", "Shop.test:8443", 8443, "/a",
       MapRemoteTarget("https", "shop.test", 8443, "/v2", "shop.test:8443", true)},
      {ruleTo("https://other.test/"), "https", "shop.test", 443, "/a/b",
       MapRemoteTarget("https", "other.test", 443, "/a/b", "other.test", false)},
      {ruleTo("https://other.test", false), "https", "shop.test", 443, "/a/b",
       MapRemoteTarget("https", "other.test", 443, "/", "other.test", false)},
      {ruleTo("http://other.test/d?k=v"), "https", "shop.test", 8443, "/p?q=1",
       MapRemoteTarget("http", "other.test", 80, "/d/p?k=v&q=1", "other.test", false)},
      {ruleTo("http://other.test/d?k=v", true, false), "https", "shop.test", 443, "/p?q=1",
       MapRemoteTarget("http", "other.test", 80, "/d/p?k=v", "other.test", false)},
      {ruleTo("http://[::1]:9000"), "http", "shop.test", 80, "/",
       MapRemoteTarget("http", "[::1]", 9000, "/", "[::1]:9000", false)},
      {ruleTo("staging.test", true, true, true), "https", "shop.test:8443", 8443, "",
       MapRemoteTarget("https", "staging.test", 443, "/", "shop.test:8443", false)},
      {ruleTo("SHOP.TEST:8443/x"), "https", "shop.test", 8443, "/",
       MapRemoteTarget("https", "shop.test", 8443, "/x/", "shop.test:8443", true)},
      {ruleTo("shop.test:9443"), "https", "shop.test", 8443, "/",
       MapRemoteTarget("https", "shop.test", 9443, "/", "shop.test:9443", false)},
      {ruleTo("http://shop.test:443"), "https", "shop.test", 443, "/",
       MapRemoteTarget("http", "shop.test", 443, "/", "shop.test:443", false)},
  };
  // The trace prints the destination and the full request, so a failing case can be found without
  // an index.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule.destination + " <- " + c.scheme + "://" + c.host + c.uri);
    EXPECT_EQ(c.rule.resolve(c.scheme, c.host, c.port, c.uri), c.expected);
  }
}

TEST(MapRemoteRule, PreviewsAndDisplaysTargets) {
  EXPECT_EQ(ruleTo("http://localhost:3000").preview("shop.test/api/*"),
            "http://localhost:3000/api/*");
  EXPECT_EQ(ruleTo("/v2").preview("https://shop.test/a?b=1"), "https://shop.test/v2/a?b=1");
  EXPECT_EQ(ruleTo("other.test").preview("/no/host"), std::nullopt);
  EXPECT_EQ(ruleTo(" ").preview("shop.test"), std::nullopt);
  // displayURL leaves out the port only when it is the default for the scheme, so https on port 80
  // shows ":80".
  EXPECT_EQ(MapRemoteTarget("https", "h", 80, "/", "h", false).displayURL(), "https://h:80/");
  EXPECT_EQ(MapRemoteTarget("http", "h", 80, "/x", "h", false).displayURL(), "http://h/x");
  // authority leaves out the port when it is the scheme's default, compares the scheme regardless
  // of case, and treats "wss" like https.
  EXPECT_EQ(MapRemoteRule::authority("h", 443, "wss"), "h");
  EXPECT_EQ(MapRemoteRule::authority("h", 80, "HTTP"), "h");
  EXPECT_EQ(MapRemoteRule::authority("h", 80, "https"), "h:80");
}

// Blanks, U+3000 included, make the destination count as empty, while a lone "\n" counts as
// content. A blank pattern also leaves the rule incomplete.
TEST(MapRemoteRule, CompletenessIgnoresBlanksButNotLineBreaks) {
  EXPECT_TRUE(ruleTo("x").isComplete());
  EXPECT_FALSE(ruleTo(" \t\u3000").isComplete());
  EXPECT_TRUE(ruleTo("\n").isComplete());
  MapRemoteRule noPattern = ruleTo("x");
  noPattern.pattern = "  ";
  EXPECT_FALSE(noPattern.isComplete());
}

// The written form has a fixed key order with '/' escaped, and reading it back gives an equal
// rule.
TEST(MapRemoteRule, JSONFormWritesEveryKeyAndReadsDefaults) {
  MapRemoteRule rule("A1", "shop.test/api/*", "POST", false, "https://x.test/", false, true, true);
  EXPECT_EQ(json::write(rule.toJSON()),
            R"({"id":"A1","pattern":"shop.test\/api\/*","method":"POST","enabled":false,)"
            R"("destination":"https:\/\/x.test\/","preservePath":false,"preserveQuery":true,)"
            R"("preserveHostHeader":true})");
  EXPECT_EQ(MapRemoteRule::fromJSON(rule.toJSON()), rule);
  // Only id and pattern are required. A null method becomes "*", and the rest default to enabled,
  // an empty destination, path and query kept, and the Host header not kept.
  EXPECT_EQ(MapRemoteRule::fromJSON(*json::parse(R"({"id":"B","pattern":"p","method":null})")),
            MapRemoteRule("B", "p", "*", true, "", true, true, false));
  // Missing id or pattern, a value of the wrong type, or a top-level array each make fromJSON give
  // nothing rather than a partial rule.
  for (const char* bad : {R"({"pattern":"p"})", R"({"id":"B"})", R"({"id":"B","pattern":1})",
                          R"({"id":"B","pattern":"p","enabled":"true"})",
                          R"({"id":"B","pattern":"p","destination":[]})", "[]"}) {
    EXPECT_EQ(MapRemoteRule::fromJSON(*json::parse(bad)), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace wirelark
