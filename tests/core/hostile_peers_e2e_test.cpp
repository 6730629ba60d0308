// The engine against clients and origins that break the rules on purpose: messages whose framing
// two readers could read differently, heads past the limit on kept connections, targets whose
// authority disagrees with their Host header, peers that half-close and go quiet. Each side is a
// scripted peer on 127.0.0.1 that records every byte it is sent.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/fixtures/engine_e2e_fixture.h"
#include "core/fixtures/origin_server.h"
#include "core/http1/proxy_handshake.h"
#include "core/relays/origin_connect.h"

namespace wirelark {
namespace {

using namespace std::chrono_literals;

// An origin that records every byte it receives and answers each request head at once with a
// short 200, before any body: whatever of a refused message reached it shows up in `received()`.
// With `silent` it answers nothing; with `holdAfterEnd` it keeps its end open after the client's
// end of input.
struct OriginBehaviour {
  bool silent = false;
  bool holdAfterEnd = false;
};

class ScriptedOrigin {
 public:
  using Behaviour = OriginBehaviour;

  explicit ScriptedOrigin(Behaviour behaviour = {})
      : behaviour_(behaviour), server_([this](int fd) { serve(fd); }) {}
  ~ScriptedOrigin() { server_.stop(); }

  std::uint16_t port() const { return server_.port(); }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port()); }
  std::string received() const {
    std::lock_guard guard(lock_);
    return received_;
  }
  int connections() const { return connections_.load(); }
  int endsSeen() const { return endsSeen_.load(); }

 private:
  void serve(int fd) {
    ++connections_;
    std::string pending;
    char buffer[65536];
    while (true) {
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      {
        std::lock_guard guard(lock_);
        received_.append(buffer, static_cast<std::size_t>(got));
      }
      pending.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t end = pending.find("\r\n\r\n"); end != std::string::npos;
           end = pending.find("\r\n\r\n")) {
        pending.erase(0, end + 4);
        static const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        if (!behaviour_.silent) ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    }
    ++endsSeen_;
    // A peer that never closes its end: only the test's end stops it.
    while (behaviour_.holdAfterEnd && !server_.stopping()) std::this_thread::sleep_for(20ms);
  }

  Behaviour behaviour_;
  mutable std::mutex lock_;
  std::string received_;
  std::atomic<int> connections_{0};
  std::atomic<int> endsSeen_{0};
  // Last: stopped first, while the members its connections use still exist.
  testing::OriginServer server_;
};

// A client socket to the proxy whose reads give up after `limit`, so no test can hang on it.
class RawClient {
 public:
  RawClient(std::uint16_t port, std::chrono::seconds limit = 30s) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }
  void closeSending() { ::shutdown(fd_, SHUT_WR); }

  struct Read {
    std::string bytes;
    bool closed = false;  // the proxy ended the connection (else: the time-out ran out)
  };
  // Everything until the proxy closes the connection.
  Read untilClosed() {
    Read read;
    char buffer[65536];
    while (true) {
      ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got > 0) {
        read.bytes.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      read.closed = got == 0 || errno == ECONNRESET;
      return read;
    }
  }
  // One answer framed by its Content-Length.
  std::string answer() {
    std::string bytes;
    char buffer[65536];
    while (true) {
      std::size_t end = bytes.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t at = bytes.find("Content-Length: ");
        std::size_t length = at < end ? std::stoul(bytes.substr(at + 16)) : 0;
        if (bytes.size() >= end + 4 + length) return bytes.substr(0, end + 4 + length);
      }
      ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) return bytes;
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

const std::string okAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

class HostilePeers : public testing::EngineE2ETest {
 protected:
  // Waits (bounded) until the engine holds no relay: both connections of every flow are gone.
  bool relaysGone() {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (engine_->router().relayCount() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    return engine_->router().relayCount() == 0;
  }
};

// --- framing two readers could read differently ------------------------------------------------

struct Ambiguity {
  const char* name;
  std::vector<std::string> fields;  // sent in this order, then in the opposite one
  std::string body;
  bool bareLineFeeds = false;
};

std::string joinHead(const std::string& requestLine, const std::vector<std::string>& fields,
                     const std::string& lineEnd) {
  std::string head = requestLine + lineEnd;
  for (const auto& field : fields) head += field + lineEnd;
  return head + lineEnd;
}

TEST_F(HostilePeers, AmbiguouslyFramedRequestsAreRefusedAndReachNoOrigin) {
  ScriptedOrigin origin;
  startEngine(CaptureRules{});
  // Each body hides a second request: a reader that takes the other length runs it.
  const std::string smuggled = "GET /admin/secret HTTP/1.1\r\nHost: x\r\n\r\n";
  const Ambiguity cases[] = {
      {"length and chunked",
       {"Content-Length: 5", "Transfer-Encoding: chunked"},
       "0\r\n\r\n" + smuggled},
      {"two lengths", {"Content-Length: 0", "Content-Length: 44"}, smuggled},
      {"listed lengths", {"Content-Length: 0, 44"}, smuggled},
      {"space before the colon", {"Transfer-Encoding : chunked"}, "0\r\n\r\n" + smuggled},
      {"xchunked", {"Transfer-Encoding: xchunked"}, "0\r\n\r\n" + smuggled},
      {"chunked then identity", {"Transfer-Encoding: chunked, identity"}, "0\r\n\r\n" + smuggled},
      {"bare LF", {"Content-Length: 0"}, smuggled, true},
      {"bare CR", {"X-Note: a\rContent-Length: 44", "Content-Length: 0"}, smuggled},
  };
  std::size_t refusals = 0;
  for (const auto& c : cases) {
    for (bool reversed : {false, true}) {
      for (bool kept : {false, true}) {
        std::string label = std::string(c.name) + (reversed ? ", reversed" : "") +
                            (kept ? ", on a kept connection" : ", first request");
        std::vector<std::string> fields{"Host: " + origin.authority()};
        if (reversed) {
          fields.insert(fields.end(), c.fields.rbegin(), c.fields.rend());
        } else {
          fields.insert(fields.end(), c.fields.begin(), c.fields.end());
        }
        std::string before = origin.received();
        RawClient client(proxyPort_);
        ASSERT_TRUE(client.connected());
        std::string expectedAtOrigin;
        if (kept) {
          std::string first = "GET http://" + origin.authority() +
                              "/first HTTP/1.1\r\nHost: " + origin.authority() + "\r\n\r\n";
          client.send(first);
          ASSERT_EQ(client.answer(), okAnswer) << label;
          expectedAtOrigin = "GET /first HTTP/1.1\r\nHost: " + origin.authority() + "\r\n\r\n";
        }
        client.send(joinHead("POST http://" + origin.authority() + "/upload HTTP/1.1", fields,
                             c.bareLineFeeds ? "\n" : "\r\n") +
                    c.body);
        auto read = client.untilClosed();
        EXPECT_TRUE(read.closed) << label << ": the connection was left open";
        EXPECT_EQ(read.bytes, ProxyHandshake::response(400, "Bad Request")) << label;
        ++refusals;
        EXPECT_TRUE(relaysGone()) << label;
        EXPECT_EQ(origin.received().substr(before.size()), expectedAtOrigin) << label;
      }
    }
  }
  auto rows = rowsWhen([&](const auto& rows) {
    std::size_t refused = 0;
    for (const auto& row : rows) {
      if (row.stateDetail && row.stateDetail->starts_with("request refused: ")) ++refused;
    }
    return refused == refusals;
  });
  std::size_t refused = 0;
  for (const auto& row : rows) {
    if (!row.stateDetail || !row.stateDetail->starts_with("request refused: ")) continue;
    ++refused;
    EXPECT_EQ(row.state, Transaction::State::failed);
    // The host as far as the head was read: a bare LF right after the request line leaves
    // only the connection's.
    EXPECT_TRUE(row.host.starts_with("127.0.0.1")) << row.host << " " << *row.stateDetail;
  }
  EXPECT_EQ(refused, refusals);
}

TEST_F(HostilePeers, EveryHeadOnAKeptConnectionMeetsTheHeadLimit) {
  ScriptedOrigin origin;
  startEngine(CaptureRules{});
  const std::string huge(20000, 'a');
  const std::string heads[] = {
      "GET /" + huge + " HTTP/1.1\r\nHost: " + origin.authority() + "\r\n\r\n",
      "GET /x HTTP/1.1\r\nHost: " + origin.authority() + "\r\nX-Filler: " + huge + "\r\n\r\n",
  };
  for (const auto& head : heads) {
    std::string before = origin.received();
    RawClient client(proxyPort_);
    ASSERT_TRUE(client.connected());
    std::string first = "GET http://" + origin.authority() +
                        "/first HTTP/1.1\r\nHost: " + origin.authority() + "\r\n\r\n";
    client.send(first);
    ASSERT_EQ(client.answer(), okAnswer);
    // Origin form on the kept connection: it goes to the origin the connection is at.
    client.send(head);
    auto read = client.untilClosed();
    EXPECT_TRUE(read.closed);
    EXPECT_EQ(read.bytes, ProxyHandshake::response(400, "Request header too large"));
    EXPECT_TRUE(relaysGone());
    EXPECT_EQ(origin.received().substr(before.size()),
              "GET /first HTTP/1.1\r\nHost: " + origin.authority() + "\r\n\r\n");
  }
}

// --- absolute-form targets ---------------------------------------------------------------------

TEST_F(HostilePeers, AnAbsoluteTargetsAuthorityIsTheHostForRulesCaptureAndOrigin) {
  ScriptedOrigin origin;
  CaptureRules rules;
  rules.blockList = {"127.0.0.1/admin*"};
  startEngine(rules);
  {
    RawClient client(proxyPort_);
    client.send("GET http://" + origin.authority() +
                "/admin/panel HTTP/1.1\r\nHost: other.example\r\n\r\n");
    auto read = client.untilClosed();
    EXPECT_TRUE(read.closed);
    EXPECT_EQ(read.bytes, "") << "a blocked request gets no answer";
  }
  {
    RawClient client(proxyPort_);
    client.send("GET http://" + origin.authority() +
                "/open HTTP/1.1\r\nHost: other.example\r\nAccept: */*\r\n\r\n");
    EXPECT_EQ(client.answer(), okAnswer);
  }
  EXPECT_TRUE(relaysGone());
  EXPECT_EQ(origin.received().find("/admin"), std::string::npos) << origin.received();
  EXPECT_NE(origin.received().find("GET /open HTTP/1.1\r\nHost: " + origin.authority() +
                                   "\r\nAccept: */*\r\n\r\n"),
            std::string::npos)
      << origin.received();
  auto blocked = row("/admin/panel");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->host, origin.authority());
  EXPECT_EQ(blocked->state, Transaction::State::failed);
  EXPECT_TRUE(blocked->stateDetail && blocked->stateDetail->starts_with("blocked"));
  auto open = row("/open");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->host, origin.authority());
}

// --- peers that go quiet -----------------------------------------------------------------------

TEST_F(HostilePeers, AClientThatHalfClosesAfterUnreadableBytesIsClosedWithItsOrigin) {
  ScriptedOrigin origin({.holdAfterEnd = true});
  startEngine(CaptureRules{});
  RawClient client(proxyPort_);
  client.send("GET http://" + origin.authority() + "/upgrade HTTP/1.1\r\nHost: " +
              origin.authority() + "\r\nConnection: Upgrade\r\nUpgrade: something\r\n\r\n");
  ASSERT_EQ(client.answer(), okAnswer);
  client.send(std::string("\x01\x02 not a request\r\n\r\n", 20));
  client.closeSending();
  auto read = client.untilClosed();
  EXPECT_TRUE(read.closed) << "the client was left waiting";
  EXPECT_TRUE(relaysGone()) << "the origin connection outlived its client";
}

TEST_F(HostilePeers, AnsweredClientThatHalfClosesIsClosedWithItsOrigin) {
  ScriptedOrigin origin({.holdAfterEnd = true});
  startEngine(CaptureRules{});
  RawClient client(proxyPort_);
  client.send("GET http://" + origin.authority() + "/one HTTP/1.1\r\nHost: " + origin.authority() +
              "\r\n\r\n");
  client.closeSending();
  auto read = client.untilClosed();
  EXPECT_EQ(read.bytes, okAnswer);
  EXPECT_TRUE(read.closed) << "the client was left waiting";
  EXPECT_TRUE(relaysGone()) << "the origin connection outlived its client";
}

TEST_F(HostilePeers, AnOriginSilentAfterTheClientHalfClosedIsGivenUp) {
  // The origin holds a request it never answers.
  ScriptedOrigin origin({.silent = true, .holdAfterEnd = true});
  ProxyEngine::Options options;
  options.router.relay.halfClosedIdle = 300ms;
  launchEngine(0, options);
  RawClient client(proxyPort_);
  client.send("POST http://" + origin.authority() + "/slow HTTP/1.1\r\nHost: " +
              origin.authority() + "\r\nContent-Length: 100\r\n\r\npartial");
  client.closeSending();
  auto read = client.untilClosed();
  EXPECT_TRUE(read.closed) << "the client was left waiting";
  EXPECT_TRUE(relaysGone());
}

// --- smaller faults ----------------------------------------------------------------------------

TEST_F(HostilePeers, ABodySentAfterAnEarlyAnswerIsRecorded) {
  ScriptedOrigin origin;
  startEngine(CaptureRules{});
  RawClient client(proxyPort_);
  const std::size_t size = 1000000;
  client.send("POST http://" + origin.authority() + "/early HTTP/1.1\r\nHost: " +
              origin.authority() + "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
  // The origin answers the head alone; the body follows the answer.
  ASSERT_EQ(client.answer(), okAnswer);
  client.send(std::string(size, 'b'));
  auto rows = rowsWhen([](const auto& rows) { return allEnded(rows, 1); });
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, Transaction::State::completed);
  EXPECT_EQ(rows[0].requestBodySize, static_cast<std::int64_t>(size));
  EXPECT_EQ(rows[0].statusCode, 200);
}

TEST_F(HostilePeers, AConnectPortWithASignIsRefused) {
  startEngine(CaptureRules{});
  RawClient client(proxyPort_);
  client.send("CONNECT 127.0.0.1:+443 HTTP/1.1\r\nHost: 127.0.0.1:+443\r\n\r\n");
  auto read = client.untilClosed();
  EXPECT_TRUE(read.closed);
  EXPECT_EQ(read.bytes, ProxyHandshake::response(400, "Bad Request"));
}

TEST_F(HostilePeers, OtherSpellingsOfTheProxysOwnAddressGetItsOwnAnswer) {
  startEngine(CaptureRules{});
  auto ask = [&](const std::string& host) {
    RawClient client(proxyPort_);
    std::string authority = host + ":" + std::to_string(proxyPort_);
    client.send("GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    client.closeSending();
    return client.untilClosed().bytes;
  };
  std::string own = ask("127.0.0.1");
  ASSERT_NE(own, "");
  for (const char* spelling : {"127.1", "2130706433", "0x7f.0.0.1", "[::ffff:127.0.0.1]"}) {
    EXPECT_EQ(ask(spelling), own) << spelling;
  }
}

TEST(OriginConnectFailure, AtTheDescriptorLimitSaysWhy) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 9);
  // The same connect once while descriptors are free. The undefined-behaviour sanitizer checks an
  // object's dynamic type the first time through a pipe it opens (to see whether the memory can
  // be read); with every descriptor taken it cannot, and reports a valid object as having an
  // invalid vptr. Once checked, the types are known to it without a pipe.
  asio::async_connect(socket, std::vector<asio::ip::tcp::endpoint>{endpoint},
                      [](const std::error_code&, const asio::ip::tcp::endpoint&) {});
  io.run();
  io.restart();
  socket.close();
  // Every descriptor taken: the connect cannot even open its socket.
  std::vector<int> taken;
  int source = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(source, 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  while (true) {
    int fd = ::fcntl(source, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    taken.push_back(fd);
  }
  std::string message;
  asio::async_connect(socket, std::vector<asio::ip::tcp::endpoint>{endpoint},
                      [&](const std::error_code& error, const asio::ip::tcp::endpoint&) {
                        message = originConnectFailure(error, socket, endpoint);
                      });
  io.run();
  for (int fd : taken) ::close(fd);
  ::close(source);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(message, std::error_code(EMFILE, std::generic_category()).message());
}

}  // namespace
}  // namespace wirelark
