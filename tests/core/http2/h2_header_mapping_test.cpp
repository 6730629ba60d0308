/*
 * Tests the mapping between HTTP/2 header field lists and HTTP/1.1 heads, in both directions.
 * requestHead and responseHead read pseudo-header fields into a head and return an empty result
 * when a required one is missing or the request form is not supported. requestFields and
 * responseFields build field lists from a head, lowercasing the names and dropping
 * connection-specific headers. Each test stands alone; no state is shared.
 */
#include "core/http2/h2_header_mapping.h"

#include <gtest/gtest.h>

namespace wirelark {
namespace {

using Fields = std::vector<H2Field>;
using Headers = std::vector<HeaderPair>;

TEST(H2HeaderMapping, RequestFromHTTP2) {
  // :authority turns into a host header that comes first, and the two cookie fields are joined
  // with "; " into one header at the end, after accept.
  auto head = h2headers::requestHead({{":method", "POST"},
                                      {":scheme", "https"},
                                      {":authority", "api.test:8443"},
                                      {":path", "/v1?q=1"},
                                      {"cookie", "a=1"},
                                      {"accept", "*/*"},
                                      {"cookie", "b=2"}});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "POST");
  EXPECT_EQ(head->target, "/v1?q=1");
  EXPECT_EQ(head->versionMajor, 2);
  EXPECT_EQ(head->headers,
            (Headers{{"host", "api.test:8443"}, {"accept", "*/*"}, {"cookie", "a=1; b=2"}}));

  struct Bad {
    const char* name;
    Fields fields;
  };
  // Each case must fail: a request with no :method, a plain CONNECT, and a :protocol pseudo-header
  // (extended CONNECT).
  for (const auto& bad : std::vector<Bad>{
           {"no method", {{":path", "/"}}},
           {"CONNECT", {{":method", "CONNECT"}, {":authority", "x:443"}}},
           {"extended CONNECT", {{":method", "GET"}, {":protocol", "websocket"}}},
       }) {
    EXPECT_FALSE(h2headers::requestHead(bad.fields)) << bad.name;
  }
}

TEST(H2HeaderMapping, RequestToHTTP2DropsConnectionSpecificFields) {
  // Connection names X-Hop, so X-Hop is dropped along with Connection, Keep-Alive,
  // Proxy-Connection, Transfer-Encoding, Upgrade and a TE other than trailers; Host becomes
  // :authority.
  RequestHead head{"GET",
                   "/x",
                   1,
                   1,
                   {{"Host", "origin.test"},
                    {"Connection", "keep-alive, X-Hop"},
                    {"X-Hop", "1"},
                    {"Keep-Alive", "timeout=5"},
                    {"Proxy-Connection", "keep-alive"},
                    {"Transfer-Encoding", "chunked"},
                    {"Upgrade", "h2c"},
                    {"TE", "gzip"},
                    {"Accept-Language", "en"}}};
  EXPECT_EQ(h2headers::requestFields(head, "https"), (Fields{{":method", "GET"},
                                                             {":scheme", "https"},
                                                             {":authority", "origin.test"},
                                                             {":path", "/x"},
                                                             {"accept-language", "en"}}));
  // TE crosses only when its value is trailers; with no Host in the head, no :authority field is
  // emitted.
  head.headers = {{"TE", "trailers"}};
  EXPECT_EQ(
      h2headers::requestFields(head, "https"),
      (Fields{{":method", "GET"}, {":scheme", "https"}, {":path", "/x"}, {"te", "trailers"}}));
}

TEST(H2HeaderMapping, ResponseBothWays) {
  auto head = h2headers::responseHead({{":status", "404"}, {"content-type", "text/plain"}});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->statusCode, 404);
  // HTTP/2 carries no reason phrase, so it is derived from the status code: 404 gives Not Found.
  EXPECT_EQ(head->reasonPhrase, "Not Found");
  EXPECT_EQ(head->headers, (Headers{{"content-type", "text/plain"}}));
  // A :status that is not numeric fails, and so does a field list with no :status at all.
  EXPECT_FALSE(h2headers::responseHead({{":status", "abc"}}));
  EXPECT_FALSE(h2headers::responseHead({{"content-type", "x"}}));

  ResponseHead h1{1,
                  1,
                  200,
                  "OK",
                  {{"Content-Length", "3"}, {"Connection", "keep-alive"}, {"Set-Cookie", "a=1"}}};
  EXPECT_EQ(h2headers::responseFields(h1),
            (Fields{{":status", "200"}, {"content-length", "3"}, {"set-cookie", "a=1"}}));
}

TEST(H2HeaderMapping, ALengthCrossesOnlyWhereHTTP2AllowsOne) {
  struct Case {
    int status;
    bool keepsLength;
  };
  // A 304 names the length of the representation it stands for; 1xx and 204 may name none.
  for (auto [status, keepsLength] :
       {Case{103, false}, Case{204, false}, Case{304, true}, Case{200, true}}) {
    // For example, 204 with Content-Length 960 yields only :status and etag, while 304 and 200
    // also keep content-length 960.
    ResponseHead h1{1, 1, status, "", {{"ETag", "\"r1\""}, {"Content-Length", "960"}}};
    Fields expected{{":status", std::to_string(status)}, {"etag", "\"r1\""}};
    if (keepsLength) expected.push_back({"content-length", "960"});
    EXPECT_EQ(h2headers::responseFields(h1), expected) << status;
  }
}

}  // namespace
}  // namespace wirelark
