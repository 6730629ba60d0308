/*
 * Table-driven checks of ProxyHandshake::parse, which sorts the first bytes a client sends to the
 * proxy into one of five outcomes: Connect, Forward, Portal, Reject or NeedMoreData. Also
 * exact-byte checks of the canned error response and of authority splitting. Each case pairs a raw
 * buffer and the proxy's listening port with the single outcome parse must return. EXPECT_EQ
 * compares whole variants, so leftover bytes, rewritten heads and reject responses all count.
 */
#include "core/http1/proxy_handshake.h"

#include <gtest/gtest.h>

#include <string>

namespace wirelark {
namespace {

using H = ProxyHandshake;

// Builds the expected reject bytes through the same response helper, so the cases pin only status
// and message; ErrorAnswerBytesAreExact pins the formatting itself.
std::string bad(const std::string& message) { return H::response(400, message); }

struct Case {
  const char* name;
  std::string buffer;
  std::uint16_t proxyPort;
  H::Outcome expected;
};

// Forward rows show how the head is rebuilt for the origin. The target is cut to origin form, and
// an empty path becomes "/". Proxy-Connection and Proxy-Authorization are dropped. The first Host
// line is replaced in place by the target's authority and later Host lines are removed; with no
// Host line, one is appended. Bytes after the head are kept apart as the body.
TEST(ProxyHandshake, ClassifiesFirstRequestHeads) {
  // Bytes after the blank line must come back untouched as the Connect's leftover, not be read as
  // part of the head.
  const std::string hundred(100, 'x');
  const Case cases[] = {
      {"connect with leftover",
       "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com\r\n\r\n" + hundred, 9191,
       H::Connect{"example.com", 443, hundred}},
      {"connect default port", "CONNECT example.com HTTP/1.1\r\n\r\n", 9191,
       H::Connect{"example.com", 443, ""}},
      {"connect port zero", "CONNECT example.com:0 HTTP/1.1\r\n\r\n", 9191,
       H::Reject{"malformed CONNECT target", bad("Bad Request")}},
      {"connect empty host", "CONNECT :443 HTTP/1.1\r\n\r\n", 9191,
       H::Reject{"malformed CONNECT target", bad("Bad Request")}},
      {"connect ipv6", "CONNECT [::1] HTTP/1.1\r\n\r\n", 9191, H::Connect{"[::1]", 443, ""}},
      {"connect ipv6 port zero", "CONNECT [::1]:0 HTTP/1.1\r\n\r\n", 9191,
       H::Connect{"[::1]", 0, ""}},
      {"connect own address", "CONNECT 127.0.0.1:9191 HTTP/1.1\r\n\r\n", 9191,
       H::Reject{"CONNECT to the proxy's own address", bad("Bad Request")}},
      {"connect own address without port", "CONNECT 127.0.0.1:9191 HTTP/1.1\r\n\r\n", 0,
       H::Connect{"127.0.0.1", 9191, ""}},
      {"connect portal", "CONNECT Wirelark.Invalid:443 HTTP/1.1\r\n\r\n", 9191,
       H::Reject{"CONNECT to the proxy's own address", bad("Bad Request")}},
      {"absolute uri rewritten",
       "GET http://Example.com/a?b=1 HTTP/1.1\r\nHost: Example.com\r\nProxy-Connection: "
       "keep-alive\r\n"
       "Proxy-Authorization: Basic eA==\r\nAccept: */*\r\n\r\nBODY",
       9191,
       H::Forward{"Example.com", 80,
                  "GET /a?b=1 HTTP/1.1\r\nHost: Example.com\r\nAccept: */*\r\n\r\n", "BODY"}},
      {"https absolute without path", "GET HTTPS://example.com HTTP/1.1\r\n\r\n", 9191,
       H::Forward{"example.com", 443, "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", ""}},
      {"lower-case method kept", "get http://h:8080/x HTTP/1.1\r\n\r\n", 9191,
       H::Forward{"h", 8080, "get /x HTTP/1.1\r\nHost: h:8080\r\n\r\n", ""}},
      {"the target's authority replaces the host header",
       "GET http://127.0.0.1:8080/admin HTTP/1.1\r\nAccept: */*\r\nHost: other.example\r\n"
       "X: 1\r\nhost: second.example\r\n\r\n",
       9191,
       H::Forward{"127.0.0.1", 8080,
                  "GET /admin HTTP/1.1\r\nAccept: */*\r\nHost: 127.0.0.1:8080\r\nX: 1\r\n\r\n",
                  ""}},
      {"connect port with a sign", "CONNECT h:+443 HTTP/1.1\r\n\r\n", 9191,
       H::Reject{"malformed CONNECT target", bad("Bad Request")}},
      {"own address spelt short", "GET http://127.1:9191/x HTTP/1.1\r\n\r\n", 9191,
       H::Portal{"/x"}},
      {"own address as one number", "GET http://2130706433:9191/x HTTP/1.1\r\n\r\n", 9191,
       H::Portal{"/x"}},
      {"own address mapped to IPv6", "GET http://[::FFFF:127.0.0.1]:9191/x HTTP/1.1\r\n\r\n", 9191,
       H::Portal{"/x"}},
      {"connect own address spelt short", "CONNECT 0x7f.1:9191 HTTP/1.1\r\n\r\n", 9191,
       H::Reject{"CONNECT to the proxy's own address", bad("Bad Request")}},
      {"another loopback address is not the proxy", "GET http://127.0.0.2:9191/x HTTP/1.1\r\n\r\n",
       9191, H::Forward{"127.0.0.2", 9191, "GET /x HTTP/1.1\r\nHost: 127.0.0.2:9191\r\n\r\n", ""}},
      {"lower-case connect", "connect h:443 HTTP/1.1\r\n\r\n", 9191,
       H::Reject{"unsupported request target", bad("Bad Request")}},
      {"absolute to own port is portal", "GET http://localhost:9191/x HTTP/1.1\r\n\r\n", 9191,
       H::Portal{"/x"}},
      {"absolute to portal host", "GET http://wirelark.invalid/wirelark-ca.pem HTTP/1.1\r\n\r\n",
       9191, H::Portal{"/wirelark-ca.pem"}},
      {"malformed absolute", "GET http://:80/x HTTP/1.1\r\n\r\n", 9191,
       H::Reject{"malformed absolute URI", bad("Bad Request")}},
      {"origin form without host", "GET /x HTTP/1.1\r\n\r\n", 9191, H::Portal{"/x"}},
      {"origin form other host", "GET /x HTTP/1.1\r\nHost: example.com\r\n\r\n", 9191,
       H::Reject{"origin-form request for example.com",
                 bad("This is a proxy. Send an absolute URI or CONNECT.")}},
      {"origin form loopback host", "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 9191,
       H::Portal{"/x"}},
      {"bare line feeds", "GET /x HTTP/1.1\n\n", 9191, H::Portal{"/x"}},
      {"tls record", std::string("\x16\x03\x01\x00\x05hello\r\n\r\n", 14), 9191,
       H::Reject{"TLS handshake on the proxy port", ""}},
      {"not utf8", "GET /\xff HTTP/1.1\r\n\r\n", 9191, H::Reject{"head is not text", ""}},
      {"empty request line", "\r\n\r\n", 9191, H::Reject{"empty request line", bad("Bad Request")}},
      {"two parts", "GET /\r\n\r\n", 9191, H::Reject{"malformed request line", bad("Bad Request")}},
      {"not http", "GET / SPDY/3\r\n\r\n", 9191, H::Reject{"not HTTP", ""}},
      {"unsupported target", "GET ftp://x/ HTTP/1.1\r\n\r\n", 9191,
       H::Reject{"unsupported request target", bad("Bad Request")}},
      {"incomplete", "GET http://x/ HTTP/1.1\r\nHost: x\r\n", 9191, H::NeedMoreData{}},
      {"limit exactly", std::string(16384, 'a'), 9191, H::NeedMoreData{}},
      {"limit exceeded", std::string(16385, 'a'), 9191,
       H::Reject{"head exceeds 16384 bytes", bad("Request header too large")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(H::parse(c.buffer, c.proxyPort), c.expected) << c.name;
  }
}

// Content-Length 12 counts the 11 bytes of "Bad Request" plus the newline the helper appends to
// the body.
TEST(ProxyHandshake, ErrorAnswerBytesAreExact) {
  EXPECT_EQ(H::response(400, "Bad Request"),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 12\r\nConnection: close\r\n\r\nBad Request\n");
  EXPECT_EQ(H::connectEstablished.size(), 39u);
}

// authority splits host[:port] and uses the given default when no port is present. Each of these
// yields nullopt: a signed, non-numeric, empty or above-65535 port, an unclosed bracket, text
// after the bracket, or an empty string.
TEST(ProxyHandshake, SplitsAuthorities) {
  EXPECT_EQ(H::authority("h", 80), (H::Authority{"h", 80}));
  EXPECT_EQ(H::authority("h:+8080", 80), std::nullopt);
  EXPECT_EQ(H::authority("[::1]:+1", 80), std::nullopt);
  EXPECT_EQ(H::authority("h:65536", 80), std::nullopt);
  EXPECT_EQ(H::authority("h:8a", 80), std::nullopt);
  EXPECT_EQ(H::authority("[::1", 80), std::nullopt);
  EXPECT_EQ(H::authority("[::1]x", 80), std::nullopt);
  EXPECT_EQ(H::authority("[::1]:", 80), std::nullopt);
  EXPECT_EQ(H::authority("", 80), std::nullopt);
}

}  // namespace
}  // namespace wirelark
