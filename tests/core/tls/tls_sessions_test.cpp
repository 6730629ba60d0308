// The two memory-buffer TLS ends of an intercepted connection, talking to each other without a
// socket: the leaf contexts of the cache, the origin's verification and ALPN.

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <thread>

#include "ca/root_ca.h"
#include "core/tls/leaf_context_cache.h"
#include "core/tls/origin_tls_session.h"
#include "core/tls/tls_bridge.h"
#include "support/temp_dir.h"

namespace wirelark {
namespace {

const RootCA& ourRoot() {
  static const RootCA root = RootCA::generate();
  return root;
}
const RootCA& strangerRoot() {
  static const RootCA root = RootCA::generate();
  return root;
}

struct Conversation {
  std::optional<std::string> serverProtocol, clientProtocol;
  bool serverDone = false, clientDone = false;
  std::optional<std::pair<bool, std::string>> serverFailure, clientFailure;
  std::string serverGot, clientGot;
  // onProven calls, and whether the first came before the client's handshake was done.
  int provenCalls = 0;
  bool provenBeforeDone = false;
  bool clientResumed = false;
};

// Runs a handshake between a bridge with `serverProtocols` for `leafHost` and an origin session
// that expects `expectedHost` and offers `clientProtocols`, trusting `trusted`.
class TLSSessionsTest : public ::testing::Test {
 protected:
  Conversation talk(const std::string& leafHost, const std::vector<std::string>& serverProtocols,
                    const std::string& expectedHost,
                    const std::vector<std::string>& clientProtocols, const RootCA& trusted,
                    int serverMaxVersion = 0, const OriginTLSSession::Context* shared = nullptr,
                    const std::string& sessionKey = {}) {
    testing::writeFile(temp_ / "trust.pem", trusted.certificatePEM());
    testing::ScopedEnv trust("SSL_CERT_FILE", (temp_ / "trust.pem").string());
    std::optional<OriginTLSSession::Context> own;
    if (!shared) own.emplace();
    const OriginTLSSession::Context& clientContext = shared ? *shared : *own;

    Conversation c;
    TLSBridge server(cache_.context(leafHost, serverProtocols),
                     {[&](std::string_view bytes) { c.serverGot += bytes; },
                      [&](const auto& protocol) {
                        c.serverDone = true;
                        c.serverProtocol = protocol;
                      },
                      [&](bool before, const std::string& reason) {
                        c.serverFailure = std::make_pair(before, reason);
                      },
                      {}});
    if (serverMaxVersion != 0) SSL_set_max_proto_version(server.handle(), serverMaxVersion);
    OriginTLSSession client(
        clientContext, expectedHost, clientProtocols,
        {[&](std::string_view bytes) { c.clientGot += bytes; },
         [&](const auto& protocol) {
           c.clientDone = true;
           c.clientProtocol = protocol;
         },
         [&](bool before, const std::string& reason) {
           c.clientFailure = std::make_pair(before, reason);
         },
         {}},
        [&] {
          if (c.provenCalls++ == 0) c.provenBeforeDone = !c.clientDone;
        },
        sessionKey);
    client.start();
    for (int round = 0; round < 20; ++round) {
      std::string toServer = client.takeOutbound();
      if (!toServer.empty()) server.feedFromApp(toServer);
      std::string toClient = server.takeOutbound();
      if (!toClient.empty()) client.feed(toClient);
      if (c.serverDone && c.clientDone && round == 10) {
        server.writePlaintext("from server");
        client.writePlaintext("from client");
      }
      if (toServer.empty() && toClient.empty() && round > 12) break;
    }
    c.clientResumed = client.resumed();
    return c;
  }

  testing::TempDir temp_;
  LeafContextCache cache_{ourRoot()};
};

TEST_F(TLSSessionsTest, HandshakeCarriesBytesAndNegotiatesTheOverlap) {
  auto c = talk("localhost", {"h2", "http/1.1"}, "localhost", {"http/1.1"}, ourRoot());
  EXPECT_FALSE(c.clientFailure) << c.clientFailure->second;
  ASSERT_TRUE(c.serverDone && c.clientDone);
  EXPECT_EQ(c.serverProtocol, "http/1.1");
  EXPECT_EQ(c.clientProtocol, "http/1.1");
  EXPECT_EQ(c.serverGot, "from client");
  EXPECT_EQ(c.clientGot, "from server");
}

TEST_F(TLSSessionsTest, NoProtocolOverlapCompletesWithoutALPN) {
  auto c = talk("localhost", {"h2"}, "localhost", {"http/1.1"}, ourRoot());
  ASSERT_TRUE(c.serverDone && c.clientDone);
  EXPECT_FALSE(c.serverFailure);
  EXPECT_FALSE(c.serverProtocol);
  EXPECT_FALSE(c.clientProtocol);
}

TEST_F(TLSSessionsTest, AnIPLiteralLeafVerifiesByAddress) {
  auto c = talk("127.0.0.1", {"http/1.1"}, "127.0.0.1", {"http/1.1"}, ourRoot());
  EXPECT_FALSE(c.clientFailure) << c.clientFailure->second;
  EXPECT_TRUE(c.clientDone);
}

TEST_F(TLSSessionsTest, AnUnverifiableOriginFailsTheHandshakeWithTheReason) {
  struct Case {
    std::string name, leafHost, expectedHost;
    const RootCA* trusted;
    std::string reason;
  } cases[] = {
      {"wrong host", "other.example", "localhost", &ourRoot(), "hostname mismatch"},
      {"wrong address", "127.0.0.2", "127.0.0.1", &ourRoot(), "IP address mismatch"},
      // Generated roots share one name: the stranger's leaf meets the trusted root of that name.
      {"untrusted issuer", "localhost", "localhost", &strangerRoot(),
       "certificate signature failure"},
  };
  for (const auto& test : cases) {
    auto c = talk(test.leafHost, {"http/1.1"}, test.expectedHost, {"http/1.1"}, *test.trusted);
    EXPECT_FALSE(c.clientDone) << test.name;
    ASSERT_TRUE(c.clientFailure) << test.name;
    EXPECT_TRUE(c.clientFailure->first) << test.name;
    EXPECT_NE(c.clientFailure->second.find(test.reason), std::string::npos)
        << test.name << ": " << c.clientFailure->second;
    // The server side learns of the rejection as a failure before its handshake completed:
    // the very signal by which a client that rejects our certificate is recognised.
    ASSERT_TRUE(c.serverFailure) << test.name;
    EXPECT_TRUE(c.serverFailure->first) << test.name;
    EXPECT_TRUE(c.serverGot.empty());
  }
}

// Our certificate may reach the client once the origin has proven who it is. With TLS 1.2 that
// is its signed key exchange, a round trip before its Finished; with TLS 1.3 the handshake's end
// says it; an origin that does not verify never proves anything.
TEST_F(TLSSessionsTest, AnOriginProvesItselfOnlyOnceItsChainNameAndKeyCheckOut) {
  struct Case {
    std::string name;
    int version;
    std::string leafHost;
    const RootCA* trusted;
    bool done;
    int provenCalls;
  } cases[] = {
      {"TLS 1.2", TLS1_2_VERSION, "localhost", &ourRoot(), true, 1},
      {"TLS 1.3", TLS1_3_VERSION, "localhost", &ourRoot(), true, 0},
      {"TLS 1.2, wrong host", TLS1_2_VERSION, "other.example", &ourRoot(), false, 0},
      {"TLS 1.2, untrusted issuer", TLS1_2_VERSION, "localhost", &strangerRoot(), false, 0},
  };
  for (const auto& test : cases) {
    auto c =
        talk(test.leafHost, {"http/1.1"}, "localhost", {"http/1.1"}, *test.trusted, test.version);
    EXPECT_EQ(c.clientDone, test.done) << test.name;
    EXPECT_EQ(c.clientFailure.has_value(), !test.done) << test.name;
    EXPECT_EQ(c.provenCalls, test.provenCalls) << test.name;
    if (test.provenCalls > 0) {
      EXPECT_TRUE(c.provenBeforeDone) << test.name;
    }
    if (test.done) {
      EXPECT_EQ(c.clientGot, "from server") << test.name;
    }
  }
}

// A later connection to an origin resumes its session instead of a full handshake, but only
// under the key the session was made with (the name it was verified for, the address, the
// offer); a handshake that failed leaves nothing to resume.
TEST_F(TLSSessionsTest, ALaterConnectionResumesOnlyUnderItsSessionsKey) {
  testing::writeFile(temp_ / "trust.pem", ourRoot().certificatePEM());
  std::optional<OriginTLSSession::Context> context;
  {
    testing::ScopedEnv trust("SSL_CERT_FILE", (temp_ / "trust.pem").string());
    context.emplace();
  }
  struct Step {
    std::string name;
    int version;
    std::string leafHost, key;
    bool done, resumed;
  } steps[] = {
      {"first TLS 1.3", TLS1_3_VERSION, "localhost", "localhost|127.0.0.1:1|http/1.1,", true,
       false},
      {"again", TLS1_3_VERSION, "localhost", "localhost|127.0.0.1:1|http/1.1,", true, true},
      {"another port", TLS1_3_VERSION, "localhost", "localhost|127.0.0.1:2|http/1.1,", true, false},
      {"first TLS 1.2", TLS1_2_VERSION, "localhost", "localhost|127.0.0.1:3|http/1.1,", true,
       false},
      {"again TLS 1.2", TLS1_2_VERSION, "localhost", "localhost|127.0.0.1:3|http/1.1,", true, true},
      {"refused origin", TLS1_3_VERSION, "other.example", "localhost|127.0.0.1:4|http/1.1,", false,
       false},
  };
  for (const auto& step : steps) {
    auto c = talk(step.leafHost, {"http/1.1"}, "localhost", {"http/1.1"}, ourRoot(), step.version,
                  &*context, step.key);
    EXPECT_EQ(c.clientDone, step.done) << step.name;
    EXPECT_EQ(c.clientResumed, step.resumed) << step.name;
    if (step.done) {
      EXPECT_EQ(c.clientGot, "from server") << step.name;
    }
  }
  EXPECT_EQ(context->sessions()->size(), 3u) << "the refused origin left no session";
}

TEST(LeafContextCacheTest, OneContextPerHostAndProtocolListUpToTheLimit) {
  LeafContextCache cache(ourRoot(), 4);
  auto first = cache.context("example.com", {"h2", "http/1.1"});
  auto again = cache.context("Example.COM", {"h2", "http/1.1"});
  EXPECT_EQ(first.certificate(), again.certificate()) << "host names compare ignoring case";
  auto other = cache.context("example.com", {"http/1.1"});
  cache.context("example.com", {"http/1.1", "h2"});
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(other.protocols(), std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(other.certificate(), first.certificate()) << "one leaf serves every protocol list";
  EXPECT_EQ(LeafContextCache::key("Example.com", {"h2", "http/1.1"}), "example.com|h2,http/1.1");
  EXPECT_EQ(LeafContextCache::key("a", {}), "a|");

  cache.context("d.example", {});
  EXPECT_EQ(cache.size(), 4u);
  cache.context("e.example", {});
  EXPECT_EQ(cache.size(), 1u) << "a full table is emptied before the new entry";

  // The certificate names the host as first asked, and chains to our root.
  X509* leaf = cache.context("e.example", {}).certificate();
  EXPECT_EQ(X509_check_host(leaf, "e.example", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_issued(ourRoot().certificate(), leaf), X509_V_OK);

  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_NE(cache.context("e.example", {}).certificate(), leaf) << "emptied with its leaves";
}

TEST(LeafContextCacheTest, AFailedIssueLeavesTheTableAlone) {
  LeafContextCache cache(ourRoot());
  cache.context("ok.example", {});
  EXPECT_THROW(cache.context("caf\xC3\xA9.example", {}), std::exception);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(LeafContextCacheTest, ThreadsMissingTogetherAllGetWorkingContexts) {
  LeafContextCache cache(ourRoot());
  std::vector<std::thread> threads;
  std::atomic<int> made{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 8; ++k) {
        if (cache.context("host" + std::to_string(k) + ".example", {"http/1.1"}).newSession()) {
          ++made;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(made.load(), 32);
  EXPECT_EQ(cache.size(), 8u);
}

}  // namespace
}  // namespace wirelark
