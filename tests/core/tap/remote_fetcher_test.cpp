/*
 * Tests RemoteFetcher against a one-shot HTTP server on the loopback interface that records what
 * it receives and sends a scripted reply. fetchFrom fills in the target and defaults, starts the
 * fetch, and blocks on a promise until the callback delivers a result. The cases check how answers
 * are parsed and how failures are classified, the body size cap, which request headers are sent,
 * errors for a bad port and for silence, and the authority string built from host and port.
 */
#include "core/tap/remote_fetcher.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace wirelark {
namespace {

using namespace std::chrono_literals;

// One connection on 127.0.0.1: reads the request head (and its Content-Length body), keeps it,
// writes the scripted answer and closes (or, with `silent`, keeps the connection open unanswered).
class ScriptedOrigin {
 public:
  // Binding port 0 lets the kernel choose a free port, which getsockname then reads back.
  explicit ScriptedOrigin(std::string answer, bool silent = false) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The thread serves exactly one connection; if accept fails, for example after the destructor
    // shuts the listener, it returns without setting the promise.
    thread_ = std::thread([this, answer = std::move(answer), silent] {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string got;
      char buffer[4096];
      // Reading stops once the blank line ending the head has arrived; any body bytes that came in
      // the same reads are kept as well.
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
      }
      request_.set_value(got);
      // The silent mode drains input until the client closes and never answers, so only the
      // fetcher's timeout can end the fetch.
      if (silent) {
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
      } else {
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      ::close(fd);
    });
  }
  // On Linux, shutting down the listener wakes an accept4 that is still blocked, so join returns
  // even if no connection ever came.
  ~ScriptedOrigin() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  int port() const { return port_; }
  // get_future may be called only once per promise, so request() can be used once; it returns an
  // empty string if nothing arrived within 20 seconds.
  std::string request() {
    auto got = request_.get_future();
    return got.wait_for(20s) == std::future_status::ready ? got.get() : std::string();
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::promise<std::string> request_;
  std::thread thread_;
};

// Only the target is forced; the method and URI default to GET and /x when empty, and other fields
// pass through as given.
RemoteFetcher::Result fetchFrom(RemoteFetcher& fetcher, int port,
                                RemoteFetcher::Request request = {}) {
  request.scheme = "HTTP";
  request.host = "127.0.0.1";
  request.port = port;
  if (request.method.empty()) request.method = "GET";
  if (request.uri.empty()) request.uri = "/x";
  std::promise<RemoteFetcher::Result> done;
  // The callback captures the local promise by reference, so the result must be delivered before
  // fetchFrom returns.
  fetcher.fetch(request, [&](RemoteFetcher::Result result) { done.set_value(std::move(result)); });
  auto result = done.get_future();
  EXPECT_EQ(result.wait_for(30s), std::future_status::ready);
  return result.get();
}

TEST(RemoteFetcher, AnswersAndFailuresAreToldApart) {
  using Kind = RemoteFetcher::FetchError::Kind;
  struct Case {
    const char* name;
    std::string answer;
    std::optional<Kind> error;
    int status = 0;
    std::string body;
  };
  const Case cases[] = {
      {"chunked, connection header dropped",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nX-Kept: 1\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       std::nullopt, 200, "abcde"},
      {"interim answer first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       std::nullopt, 201, "ok"},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", Kind::cutShort, 0, ""},
      {"chunked without its last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", Kind::cutShort, 0, ""},
      {"nothing at all", "", Kind::closedBeforeResponse, 0, ""},
  };
  for (const auto& test : cases) {
    RemoteFetcher fetcher;
    ScriptedOrigin origin(test.answer);
    auto result = fetchFrom(fetcher, origin.port());
    // Every failure case must also come back with no response.
    if (test.error) {
      ASSERT_TRUE(result.error) << test.name;
      EXPECT_EQ(result.error->kind, *test.error)
          << test.name << ": " << result.error->description();
      EXPECT_FALSE(result.response) << test.name;
      continue;
    }
    ASSERT_TRUE(result.response) << test.name << ": " << result.error->description();
    EXPECT_EQ(result.response->statusCode, test.status) << test.name;
    EXPECT_EQ(result.response->body, test.body) << test.name;
    // Even answers that carried Connection or Transfer-Encoding must come back without any
    // hop-by-hop header.
    for (const auto& [name, value] : result.response->headers) {
      EXPECT_FALSE(RemoteFetcher::isHopByHop(name)) << test.name << ": " << name;
    }
  }
}

TEST(RemoteFetcher, AnAnswerOverTheCapIsAFailure) {
  RemoteFetcher::Options options;
  // The answer declares and sends 2000 bytes, twice the 1000-byte cap.
  options.maxBodyBytes = 1000;
  RemoteFetcher fetcher(options);
  ScriptedOrigin origin("HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'x'));
  auto result = fetchFrom(fetcher, origin.port());
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->kind, RemoteFetcher::FetchError::Kind::tooLarge);
}

TEST(RemoteFetcher, SendsOneHostAndNoHopByHopHeaders) {
  RemoteFetcher fetcher;
  ScriptedOrigin origin("HTTP/1.1 204 No Content\r\n\r\n");
  RemoteFetcher::Request request;
  request.method = "POST";
  request.uri = "/submit?a=1";
  // This mixes hop-by-hop headers (Connection, TE), a caller-supplied Host, and a Content-Length
  // that does not match the five-byte body.
  request.headers = {{"Connection", "keep-alive"},
                     {"X-App", "1"},
                     {"TE", "trailers"},
                     {"Host", "api.test:8443"},
                     {"Content-Length", "999"}};
  request.body = "hello";
  auto result = fetchFrom(fetcher, origin.port(), request);
  ASSERT_TRUE(result.response) << result.error->description();
  std::string sent = origin.request();
  EXPECT_TRUE(sent.starts_with("POST /submit?a=1 HTTP/1.1\r\nHost: api.test:8443\r\n")) << sent;
  EXPECT_NE(sent.find("X-App: 1\r\n"), std::string::npos);
  // Content-Length is recomputed from the body: "hello" gives 5, and the stated 999 is dropped.
  EXPECT_NE(sent.find("Content-Length: 5\r\n"), std::string::npos);
  EXPECT_EQ(sent.find("Content-Length: 999"), std::string::npos);
  EXPECT_EQ(sent.find("keep-alive"), std::string::npos);
  EXPECT_EQ(sent.find("TE: "), std::string::npos);
}

TEST(RemoteFetcher, BadPortAndSilenceFail) {
  RemoteFetcher::Options options;
  options.timeout = 300ms;
  RemoteFetcher fetcher(options);
  // Port 0 is rejected before any connection is attempted.
  auto bad = fetchFrom(fetcher, 0);
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->description(), "invalid port");
  ScriptedOrigin silent("", true);
  // The silent origin never answers, so the 300 ms timeout ends the fetch.
  auto quiet = fetchFrom(fetcher, silent.port());
  ASSERT_TRUE(quiet.error);
  EXPECT_EQ(quiet.error->description(), "timed out");
}

TEST(RemoteFetcher, DefaultAuthorityLeavesOutTheSchemesOwnPort) {
  // The port is left out when it is the scheme's default, 443 for https and 80 for http, with the
  // scheme matched regardless of case.
  EXPECT_EQ(RemoteFetcher::defaultAuthority("h", 443, "https"), "h");
  EXPECT_EQ(RemoteFetcher::defaultAuthority("h", 8443, "https"), "h:8443");
  EXPECT_EQ(RemoteFetcher::defaultAuthority("h", 80, "HTTP"), "h");
}

}  // namespace
}  // namespace wirelark
