// HTTPS interception end to end: real clients (curl, openssl) through the in-process engine to a
// local HTTPS origin whose certificate comes from a test CA of the test's own, trusted through
// SSL_CERT_FILE; what the client received, what the origin received and the rows recorded.

#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "ca/cert_store.h"
#include "ca/leaf_issuer.h"
#include "ca/root_ca.h"
#include "core/fixtures/engine_e2e_fixture.h"
#include "core/fixtures/test_origin.h"
#include "core/fixtures/tls_test_origin.h"
#include "core/http1/proxy_handshake.h"
#include "core/proxy_engine.h"
#include "core/tls/memory_tls.h"
#include "core/tls/tls_handles.h"
#include "shared/base/diag_log.h"
#include "shared/rules/rules_store.h"
#include "support/browser_hosts.h"
#include "support/temp_dir.h"
#include "support/tool_process.h"
#include "system/ca_trust_manager.h"

namespace wirelark {
namespace {

using namespace std::chrono_literals;
using testing::TLSTestOrigin;

// The origins' own CA (what SSL_CERT_FILE trusts) and one nobody trusts.
const RootCA& originCA() {
  static const RootCA ca = RootCA::generate();
  return ca;
}
const LeafIssuer& originIssuer() {
  static const LeafIssuer issuer(originCA());
  return issuer;
}
const LeafIssuer& strangerIssuer() {
  static const RootCA ca = RootCA::generate();
  static const LeafIssuer issuer(ca);
  return issuer;
}

class TLSRelayE2E : public testing::EngineE2ETest {
 protected:
  void SetUp() override {
    EngineE2ETest::SetUp();
    trustOrigins(originCA().certificatePEM());
  }

  // Every engine here intercepts.
  void startEngine(const CaptureRules& rules = {}, ProxyEngine::Options options = {}) {
    EngineE2ETest::startEngine(rules, true, std::move(options));
  }

  static std::string url(const TLSTestOrigin& origin, const std::string& path,
                         const std::string& host = "localhost") {
    return "https://" + host + ":" + std::to_string(origin.port()) + path;
  }

  // Bounded wait until at most `count` relays run (a closed connection's verdict is in).
  bool relaysDownTo(std::size_t count) const {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (engine_->router().relayCount() > count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    return engine_->router().relayCount() <= count;
  }
};

// The public key of an origin's leaf as a DER file, for curl's --pinnedpubkey.
std::filesystem::path writePublicKey(const LeafIssuer::Leaf& leaf,
                                     const std::filesystem::path& file) {
  unsigned char* der = nullptr;
  int length = i2d_PUBKEY(leaf.privateKey(), &der);
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  testing::writeFile(file, bytes);
  return file;
}

TEST_F(TLSRelayE2E, CurlExchangesAreDecryptedAndRecordedWithTheirBodies) {
  TLSTestOrigin origin(originIssuer().issue("localhost", 30));
  startEngine();
  auto get = curl({"--cacert", ourRoot_.string(), url(origin, "/text")});
  ASSERT_EQ(get.status, 0) << get.output;
  EXPECT_EQ(get.output, "hello over tls");
  auto post = curl({"--cacert", ourRoot_.string(), "--data-binary", "secret request body",
                    url(origin, "/form")});
  EXPECT_EQ(post.output, "got 19");

  auto rows = rowsWhen([](const auto& rows) { return allEnded(rows, 2); });
  const Transaction* getRow = find(rows, [](const auto& r) { return r.path == "/text"; });
  ASSERT_NE(getRow, nullptr) << DiagLog::read();
  EXPECT_EQ(getRow->scheme, "https");
  EXPECT_EQ(getRow->method, "GET");
  EXPECT_EQ(getRow->statusCode, 200);
  EXPECT_EQ(getRow->state, Transaction::State::completed);
  ASSERT_TRUE(getRow->responseBody);
  EXPECT_EQ(testing::readFile(root_ / "bodies" / getRow->responseBody->fileName), "hello over tls");
  const Transaction* postRow = find(rows, [](const auto& r) { return r.path == "/form"; });
  ASSERT_NE(postRow, nullptr);
  ASSERT_TRUE(postRow->requestBody);
  EXPECT_EQ(testing::readFile(root_ / "bodies" / postRow->requestBody->fileName),
            "secret request body");
  ASSERT_TRUE(postRow->responseBody);
  EXPECT_EQ(testing::readFile(root_ / "bodies" / postRow->responseBody->fileName), "got 19");
  auto seen = origin.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].body, "secret request body");
}

TEST_F(TLSRelayE2E, TheEngineSaysMITMReadyOnceItCanDecrypt) {
  startEngine();
  // Written just after the issuer is in place: wait for it (bounded).
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (DiagLog::read().find("MITM ready") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(DiagLog::read().find(DiagLog::paddedCategory("eng") + " MITM ready"), std::string::npos)
      << DiagLog::read();
}

// A 304 names the length of the representation it stands for; no body follows it, and the next
// answer on the connection belongs to the next request.
TEST_F(TLSRelayE2E, ANotModifiedAnswerEndsAtItsHeadAndTheNextRequestOnItsConnectionIsAnswered) {
  TLSTestOrigin origin(originIssuer().issue("localhost", 30));
  startEngine();
  auto got =
      curl({"--cacert", ourRoot_.string(), "--max-time", "30", "-H",
            "If-None-Match: " + std::string(testing::revalidatedTag), "-w",
            "\n%{http_code} %{num_connects}\n", url(origin, "/revalidate"), url(origin, "/text")});
  ASSERT_EQ(got.status, 0) << "curl's time-out is 28: " << got.output << DiagLog::read();
  // One connection carried both.
  EXPECT_EQ(got.output, "\n304 1\nhello over tls\n200 0\n");
  EXPECT_EQ(origin.handshakes(), 1);

  auto rows = rowsWhen([](const auto& rows) { return allEnded(rows, 2); });
  const Transaction* notModified =
      find(rows, [](const auto& r) { return r.path == "/revalidate"; });
  ASSERT_NE(notModified, nullptr) << DiagLog::read();
  EXPECT_EQ(notModified->statusCode, 304);
  EXPECT_EQ(notModified->state, Transaction::State::completed)
      << notModified->stateDetail.value_or("");
  EXPECT_EQ(notModified->responseBodySize, 0);
  const Transaction* next = find(rows, [](const auto& r) { return r.path == "/text"; });
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->statusCode, 200);
  EXPECT_EQ(next->state, Transaction::State::completed);
  ASSERT_TRUE(next->responseBody);
  EXPECT_EQ(testing::readFile(root_ / "bodies" / next->responseBody->fileName), "hello over tls");
}

// An origin that reads a request and closes without answering (a kept connection it had already
// given up on): the client hears of it at once, not at its own time-out, and the row fails.
TEST_F(TLSRelayE2E, AnOriginThatClosesWithARequestOutstandingClosesTheClientAtOnce) {
  startEngine();
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    TLSTestOrigin origin(originIssuer().issue("localhost", 30), version);
    for (std::string path : {"/close", "/close-notify"}) {
      SCOPED_TRACE(std::to_string(version) + " " + path);
      auto got = curl({"--cacert", ourRoot_.string(), "--max-time", "30", url(origin, path)});
      EXPECT_NE(got.status, 0) << got.output;
      EXPECT_NE(got.status, 28) << "curl waited for its own time-out: " << got.output;
    }
    EXPECT_EQ(origin.requests().size(), 2u);
  }
  auto rows = rowsWhen([](const auto& rows) { return allEnded(rows, 4); });
  ASSERT_EQ(rows.size(), 4u) << DiagLog::read();
  for (const auto& row : rows) {
    EXPECT_TRUE(row.path == "/close" || row.path == "/close-notify") << row.path;
    EXPECT_EQ(row.state, Transaction::State::failed) << row.path;
    EXPECT_EQ(row.stateDetail, "no response from origin") << row.path;
  }

  // Nothing recorded: the relay still reads the messages (breakpoints), and still lets go.
  engine_->setCaptureEnabled(false);
  TLSTestOrigin origin(originIssuer().issue("localhost", 30));
  auto got = curl({"--cacert", ourRoot_.string(), "--max-time", "30", url(origin, "/close")});
  EXPECT_NE(got.status, 0) << got.output;
  EXPECT_NE(got.status, 28) << "curl waited for its own time-out: " << got.output;
}

// A TLS 1.2 origin proves itself a round trip before its handshake ends, and our flight goes out
// then; either version's second connection resumes the session of the first.
TEST_F(TLSRelayE2E, EachOriginVersionIsRelayedAndALaterConnectionResumesItsSession) {
  startEngine();
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    TLSTestOrigin origin(originIssuer().issue("localhost", 30), version);
    for (int i = 0; i < 2; ++i) {
      auto got = curl({"--cacert", ourRoot_.string(), url(origin, "/text")});
      ASSERT_EQ(got.status, 0) << version << ": " << got.output << DiagLog::read();
      EXPECT_EQ(got.output, "hello over tls") << version;
    }
    EXPECT_EQ(origin.handshakes(), 2) << version;
    EXPECT_EQ(origin.resumed(), 1) << version;
  }
}

TEST_F(TLSRelayE2E, OpenSSLSeesOurIssuerAndTheHostInTheLeaf) {
  struct Case {
    std::string host;
    std::string alternativeName;
  } cases[] = {{"localhost", "DNS:localhost"}, {"127.0.0.1", "IP Address:127.0.0.1"}};
  startEngine();
  for (const auto& c : cases) {
    TLSTestOrigin origin(originIssuer().issue(c.host, 30));
    std::vector<std::string> argv{"openssl",
                                  "s_client",
                                  "-proxy",
                                  "127.0.0.1:" + std::to_string(proxyPort_),
                                  "-connect",
                                  c.host + ":" + std::to_string(origin.port()),
                                  "-CAfile",
                                  ourRoot_.string(),
                                  "-verify_return_error"};
    if (c.host == "localhost") {
      argv.insert(argv.end(), {"-servername", "localhost", "-verify_hostname", "localhost"});
    } else {
      argv.insert(argv.end(), {"-verify_ip", "127.0.0.1"});
    }
    auto shown = testing::runTool(argv, "Q\n", 30s);
    EXPECT_NE(shown.output.find("Verify return code: 0 (ok)"), std::string::npos)
        << c.host << ": " << shown.output;
    EXPECT_NE(shown.output.find("i:CN = Wirelark CA"), std::string::npos)
        << c.host << ": " << shown.output;
    // The leaf itself, through openssl x509.
    std::size_t begin = shown.output.find("-----BEGIN CERTIFICATE-----");
    std::size_t end = shown.output.find("-----END CERTIFICATE-----");
    ASSERT_NE(begin, std::string::npos) << shown.output;
    auto text = testing::runTool({"openssl", "x509", "-noout", "-issuer", "-ext", "subjectAltName"},
                                 shown.output.substr(begin, end + 25 - begin) + "\n");
    EXPECT_NE(text.output.find(c.alternativeName), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("Wirelark CA"), std::string::npos) << text.output;
  }
}

// A client of the test's own through the proxy: CONNECT, then a blocking TLS session that trusts
// only `trust`, as a browser's connections do.
class ProxiedTLSClient {
 public:
  ProxiedTLSClient(std::uint16_t proxyPort, std::uint16_t originPort,
                   const std::filesystem::path& trust,
                   const std::function<void(SSL_CTX*)>& configure = {})
      : socket_(io_), context_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(context_.get(), trust.c_str(), nullptr);
    if (configure) configure(context_.get());
    socket_.connect({asio::ip::make_address("127.0.0.1"), proxyPort});
    std::string connect = "CONNECT localhost:" + std::to_string(originPort) + " HTTP/1.1\r\n\r\n";
    asio::write(socket_, asio::buffer(connect));
    std::string answer;
    std::size_t end = asio::read_until(socket_, asio::dynamic_buffer(answer), "\r\n\r\n");
    connected_ = answer.starts_with("HTTP/1.1 200") && answer.size() == end;
    timeval bound{30, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ssl_.reset(SSL_new(context_.get()));
    SSL_set_tlsext_host_name(ssl_.get(), "localhost");
    SSL_set1_host(ssl_.get(), "localhost");
    SSL_set_fd(ssl_.get(), socket_.native_handle());
  }

  // True when the handshake completed against the trusted root.
  bool handshake() { return connected_ && SSL_connect(ssl_.get()) == 1; }

  // Sends the ClientHello, reads our first flight, then a record no handshake allows; true when
  // our flight had come.
  bool sendHelloThenGarbage() {
    if (!connected_) return false;
    SSLPtr memory(SSL_new(context_.get()));
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(memory.get(), in, out);
    SSL_set_connect_state(memory.get());
    SSL_set_tlsext_host_name(memory.get(), "localhost");
    SSL_do_handshake(memory.get());
    std::string hello(BIO_ctrl_pending(out), '\0');
    BIO_read(out, hello.data(), static_cast<int>(hello.size()));
    // Plain calls, so the socket's 30 s receive bound holds.
    int fd = socket_.native_handle();
    if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size()))
      return false;
    char buffer[4096];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0 || buffer[0] != 0x16) return false;
    std::string garbage("\x16\x03\x03\x00\x05\x0f\x00\x00\x01\x00", 10);
    ::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL);
    // The relay's alert, then its close (or the bound).
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    return true;
  }

  // One GET on the session; what came back until the body was seen, the peer closed or 30 s.
  std::string get(const std::string& path, const std::string& body) {
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (SSL_write(ssl_.get(), request.data(), static_cast<int>(request.size())) <= 0) return {};
    std::string received;
    char buffer[4096];
    while (received.find(body) == std::string::npos) {
      int n = SSL_read(ssl_.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
  }

  void close() {
    SSL_shutdown(ssl_.get());
    std::error_code ignored;
    socket_.close(ignored);
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  SSLCtxPtr context_;
  SSLPtr ssl_;
  bool connected_ = false;
};

// An app that refuses our certificate with an alert (a client of the test's own, not a tool with
// a store of its own) pins: its next connection to the host is relayed blind, until the host is
// forgotten.
TEST_F(TLSRelayE2E, AClientThatRejectsOurCertificateIsRelayedBlindUntilForgotten) {
  TLSTestOrigin origin(originIssuer().issue("localhost", 30));
  startEngine();
  {
    // It trusts no root at all, so our leaf meets an unknown CA. (Every test root has the same
    // name: trusting the origin's one would fail on the signature, which is no verdict.)
    ProxiedTLSClient refusing(proxyPort_, origin.port(), temp_.path() / "no-roots.pem");
    EXPECT_FALSE(refusing.handshake());
  }
  auto rows = rowsWhen([](const auto& rows) { return allEnded(rows, 1); });
  ASSERT_EQ(rows.size(), 1u) << DiagLog::read();
  EXPECT_EQ(rows[0].state, Transaction::State::tunnelled);
  EXPECT_EQ(rows[0].stateDetail, "pinned \u2014 app rejected our certificate");
  EXPECT_EQ(engine_->router().pinnedHosts().size(), 1u);

  // The next connection is relayed blind: the app meets the origin's own certificate.
  {
    ProxiedTLSClient blind(proxyPort_, origin.port(), originTrust_);
    ASSERT_TRUE(blind.handshake());
    EXPECT_NE(blind.get("/text", "hello over tls").find("hello over tls"), std::string::npos);
    blind.close();
  }
  rows = rowsWhen([](const auto& rows) { return allEnded(rows, 2); });
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.stateDetail, "pinned \u2014 app rejected our certificate");
  }

  engine_->forgetPinned("LOCALHOST");
  ProxiedTLSClient decrypted(proxyPort_, origin.port(), ourRoot_);
  ASSERT_TRUE(decrypted.handshake());
  EXPECT_NE(decrypted.get("/text", "hello over tls").find("hello over tls"), std::string::npos);
  decrypted.close();
  rows = rowsWhen([](const auto& rows) { return allEnded(rows, 3); });
  EXPECT_NE(find(rows, [](const auto& r) { return r.path == "/text"; }), nullptr);
}

// curl keeps a certificate store of its own: its refusal of our certificate only says that store
// lacks our root, which is no pinning. The host stays decrypted for it, so curl given the root's
// own file, as the window advises, is decrypted at its very next connection.
TEST_F(TLSRelayE2E, CurlRefusingOurCertificateIsDecryptedOnceGivenTheRootFile) {
  TLSTestOrigin origin(originIssuer().issue("localhost", 30));
  startEngine();
  auto refused = curl({url(origin, "/refused")});
  EXPECT_NE(refused.status, 0);
  EXPECT_EQ(refused.output.find("hello over tls"), std::string::npos);
  auto rows = rowsWhen([](const auto& rows) { return allEnded(rows, 1); });
  ASSERT_EQ(rows.size(), 1u) << DiagLog::read();
  // The refusal is recorded, for the window to explain.
  EXPECT_TRUE(rows[0].isPinningRejected());
  EXPECT_EQ(rows[0].clientApp, "curl");
  EXPECT_TRUE(engine_->router().pinnedHosts().empty()) << "curl's own store is no pin";

  auto rootFile = CertStore::url();
  ASSERT_TRUE(rootFile && std::filesystem::is_regular_file(*rootFile));
  auto given = curl({"--cacert", rootFile->string(), url(origin, "/text")});
  ASSERT_EQ(given.status, 0) << given.output;
  EXPECT_EQ(given.output, "hello over tls");
  auto decrypted = row("/text");
  ASSERT_TRUE(decrypted) << DiagLog::read();
  EXPECT_EQ(decrypted->method, "GET");
  EXPECT_EQ(decrypted->statusCode, 200);
  EXPECT_EQ(decrypted->state, Transaction::State::completed);
  EXPECT_FALSE(decrypted->isPinningRejected());
  ASSERT_TRUE(decrypted->responseBody);
  EXPECT_EQ(testing::readFile(root_ / "bodies" / decrypted->responseBody->fileName),
            "hello over tls");
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(origin.requests()[0].target, "/text");
  EXPECT_TRUE(engine_->router().pinnedHosts().empty());
}

// Browsers preconnect: a spare connection completes its handshake with our certificate and is
// closed unused while its sibling carries the page, before or after the sibling's first request.
// Neither stops the decryption of the host.
TEST_F(TLSRelayE2E, ASpareConnectionClosedUnusedDoesNotStopDecryptingAHostTheClientUses) {
  TLSTestOrigin origin(originIssuer().issue("localhost", 30));
  ProxyEngine::Options options;
  options.router.tls.pinnedWindow = 120s;  // every unused close in this test falls inside it
  startEngine({}, options);

  ProxiedTLSClient used(proxyPort_, origin.port(), ourRoot_);
  ASSERT_TRUE(used.handshake());
  // A spare that loses the race before the used connection's first request.
  ProxiedTLSClient spare(proxyPort_, origin.port(), ourRoot_);
  ASSERT_TRUE(spare.handshake());
  spare.close();
  ASSERT_TRUE(relaysDownTo(1));
  EXPECT_TRUE(engine_->router().pinnedHosts().empty()) << "its sibling was open";
  EXPECT_NE(used.get("/first", "hello over tls").find("hello over tls"), std::string::npos);

  // A spare closed after that, with no other connection open: the client has used the host.
  used.close();
  ASSERT_TRUE(relaysDownTo(0));
  for (int i = 0; i < 3; ++i) {
    ProxiedTLSClient later(proxyPort_, origin.port(), ourRoot_);
    ASSERT_TRUE(later.handshake());
    later.close();
    ASSERT_TRUE(relaysDownTo(0));
  }
  EXPECT_TRUE(engine_->router().pinnedHosts().empty());
  ProxiedTLSClient next(proxyPort_, origin.port(), ourRoot_);
  ASSERT_TRUE(next.handshake()) << "relayed blind: the origin's own certificate came through";
  EXPECT_NE(next.get("/next", "hello over tls").find("hello over tls"), std::string::npos);
  next.close();

  auto rows = rowsWhen([](const auto& rows) {
    return std::count_if(rows.begin(), rows.end(), [](const Transaction& row) {
             return row.statusCode == 200 && row.state == Transaction::State::completed;
           }) == 2;
  });
  EXPECT_NE(find(rows, [](const auto& r) { return r.path == "/first"; }), nullptr);
  EXPECT_NE(find(rows, [](const auto& r) { return r.path == "/next"; }), nullptr);
  EXPECT_EQ(find(rows, [](const auto& r) { return r.isPinningRejected(); }), nullptr);
}

// A client that checks its origin's key after the handshake closes every connection unused: the
// first such close alone proves nothing (a browser's lone preconnection looks the same), the next
// one in a row does. Its later connections then pass through blind, where its pin matches, until
// the user tries again.
TEST_F(TLSRelayE2E, AClientClosingEveryConnectionUnusedIsPinnedAndTryAgainDecryptsItAgain) {
  auto leaf = originIssuer().issue("localhost", 30);
  TLSTestOrigin origin(leaf);
  ProxyEngine::Options options;
  options.router.tls.pinnedWindow = 120s;
  startEngine({}, options);
  auto pin = writePublicKey(leaf, temp_.path() / "origin-key.der").string();
  // The chain verifies against the root of whoever answers (every test root has the same name,
  // so each run trusts the one it meets); only the pin tells the leaves apart.
  auto pinned = [&](const std::filesystem::path& trust) {
    return curl({"--cacert", trust.string(), "--pinnedpubkey", pin, "--max-time", "60",
                 url(origin, "/text")});
  };

  auto first = pinned(ourRoot_);
  EXPECT_EQ(first.status, 90) << "our leaf does not carry the pinned key: " << first.output;
  ASSERT_TRUE(relaysDownTo(0));
  EXPECT_TRUE(engine_->router().pinnedHosts().empty()) << "one unused close is no verdict";
  auto second = pinned(ourRoot_);
  EXPECT_EQ(second.status, 90) << second.output;
  ASSERT_TRUE(relaysDownTo(0));
  EXPECT_EQ(engine_->router().pinnedHosts().size(), 1u) << DiagLog::read();

  auto blind = pinned(originTrust_);
  EXPECT_EQ(blind.status, 0) << blind.output;
  EXPECT_EQ(blind.output, "hello over tls");
  EXPECT_TRUE(origin.requests().size() == 1u);

  engine_->forgetPinned("localhost");
  auto decrypted = curl({"--cacert", ourRoot_.string(), "--max-time", "60", url(origin, "/again")});
  EXPECT_EQ(decrypted.output, "hello over tls");
  auto rows = rowsWhen([](const auto& rows) {
    return std::any_of(rows.begin(), rows.end(), [](const Transaction& row) {
      return row.path == "/again" && row.state == Transaction::State::completed;
    });
  });
  EXPECT_NE(find(rows, [](const auto& r) { return r.path == "/again"; }), nullptr);
  EXPECT_NE(find(rows, [](const auto& r) { return r.isPinningRejected(); }), nullptr);
}

// A handshake that fails for a reason other than our certificate fails that connection alone:
// the row says why, and the host stays decrypted.
TEST_F(TLSRelayE2E, AHandshakeFailingForAnotherReasonFailsThatConnectionOnly) {
  TLSTestOrigin origin(originIssuer().issue("localhost", 30));
  ProxyEngine::Options options;
  options.router.tls.pinnedWindow = 120s;
  startEngine({}, options);
  struct Case {
    std::string name;
    std::function<void(SSL_CTX*)> configure;
    // After the handshake, a record the protocol does not allow there.
    bool garbageAfterHello;
    std::string reason;
  } cases[] = {
      {"an old version",
       [](SSL_CTX* context) {
         SSL_CTX_set_security_level(context, 0);
         SSL_CTX_set_min_proto_version(context, TLS1_VERSION);
         SSL_CTX_set_max_proto_version(context, TLS1_1_VERSION);
       },
       false, "unsupported protocol"},
      {"no shared cipher",
       [](SSL_CTX* context) {
         SSL_CTX_set_security_level(context, 0);
         SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
         SSL_CTX_set_cipher_list(context, "NULL-SHA256");
       },
       false, "no shared cipher"},
      {"a protocol error after our certificate", [](SSL_CTX*) {}, true, ""},
  };
  std::size_t expected = 0;
  for (const auto& c : cases) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      ProxiedTLSClient client(proxyPort_, origin.port(), ourRoot_, c.configure);
      if (c.garbageAfterHello) {
        ASSERT_TRUE(client.sendHelloThenGarbage()) << c.name;
      } else {
        EXPECT_FALSE(client.handshake()) << c.name;
      }
      client.close();
      ASSERT_TRUE(relaysDownTo(0)) << c.name;
      auto rows = rowsWhen([&](const auto& rows) { return allEnded(rows, expected + 1); });
      ++expected;
      ASSERT_EQ(rows.size(), expected) << c.name << DiagLog::read();
      const Transaction& row = *std::max_element(
          rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
      EXPECT_EQ(row.state, Transaction::State::failed) << c.name;
      ASSERT_TRUE(row.stateDetail) << c.name;
      EXPECT_TRUE(row.stateDetail->starts_with("tls handshake with app failed: " + c.reason))
          << c.name << ": " << *row.stateDetail;
    }
    EXPECT_TRUE(engine_->router().pinnedHosts().empty()) << c.name;
  }
  // And the host is decrypted as ever.
  ProxiedTLSClient next(proxyPort_, origin.port(), ourRoot_);
  ASSERT_TRUE(next.handshake());
  EXPECT_NE(next.get("/after", "hello over tls").find("hello over tls"), std::string::npos);
  next.close();
}

// An origin whose certificate does not verify never hears from the client; the client reads why
// in a 502 page inside TLS (over HTTP/1.1 even when it offered HTTP/2), and the row keeps the
// reason. Once the user allows the host, the same request is decrypted and answered.
TEST_F(TLSRelayE2E, AnOriginThatDoesNotVerifyIsAnswered502InsideTLSUntilTheUserAllowsIt) {
  struct Case {
    std::string name;
    const LeafIssuer* issuer;
    std::string leafHost;
    std::string reason;
  } cases[] = {
      // Every generated root has the same name, so the stranger's chain meets the trusted root
      // of that name and fails on its signature.
      {"untrusted issuer", &strangerIssuer(), "localhost",
       "certificate verify failed: certificate signature failure"},
      {"wrong host", &originIssuer(), "other.example",
       "certificate verify failed: hostname mismatch"},
  };
  startEngine();
  std::size_t expected = 0;
  for (const auto& c : cases) {
    TLSTestOrigin origin(c.issuer->issue(c.leafHost, 30));
    for (const char* offer : {"--http1.1", "--http2"}) {
      auto result = curl({"--cacert", ourRoot_.string(), offer, "--max-time", "60", "-w",
                          "\n%{http_code}", url(origin, "/text")});
      EXPECT_EQ(result.status, 0) << c.name << " " << offer << ": " << result.output;
      EXPECT_TRUE(result.output.ends_with("\n502")) << c.name << ": " << result.output;
      EXPECT_NE(result.output.find(c.reason), std::string::npos) << c.name << ": " << result.output;
      EXPECT_NE(result.output.find("localhost"), std::string::npos) << result.output;
      EXPECT_TRUE(origin.requests().empty()) << c.name;
      auto rows = rowsWhen([&](const auto& rows) { return allEnded(rows, expected + 1); });
      ++expected;
      ASSERT_EQ(rows.size(), expected) << c.name;
      const Transaction* row = find(
          rows, [&](const Transaction& r) { return r.stateDetail == "origin tls: " + c.reason; });
      ASSERT_NE(row, nullptr) << c.name << ": " << rows.front().stateDetail.value_or("");
      EXPECT_EQ(row->state, Transaction::State::failed) << c.name;
    }
  }
  EXPECT_TRUE(engine_->router().pinnedHosts().empty())
      << "a refused origin is not the client's rejection";

  // Allowed in the rules document; the engine takes it up on reload.
  CaptureRules rules;
  rules.unverifiedOriginHosts = {"localhost"};
  RulesStore::save(rules);
  engine_->reloadRules();
  for (const auto& c : cases) {
    TLSTestOrigin origin(c.issuer->issue(c.leafHost, 30));
    auto result =
        curl({"--cacert", ourRoot_.string(), "--max-time", "60", url(origin, "/allowed")});
    EXPECT_EQ(result.output, "hello over tls") << c.name;
    ASSERT_EQ(origin.requests().size(), 1u) << c.name;
  }
  auto rows = rowsWhen([](const auto& rows) {
    return std::count_if(rows.begin(), rows.end(), [](const Transaction& row) {
             return row.path == "/allowed" && row.state == Transaction::State::completed;
           }) == 2;
  });
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                          [](const Transaction& row) { return row.path == "/allowed"; }),
            2);
}

// "Listening" means decrypting once a root exists: the first connection after the start is
// already read.
TEST_F(TLSRelayE2E, WithARootAlreadyMadeTheListenerDecryptsFromItsFirstConnection) {
  TLSTestOrigin origin(originIssuer().issue("localhost", 30));
  startEngine();  // the first run makes the root, behind the listener
  engine_->stop();
  engine_.reset();

  for (int run = 0; run < 3; ++run) {
    auto engine = std::make_unique<ProxyEngine>(false, ProxyEngine::Options{});
    std::promise<bool> readyWhenListening;
    auto ready = readyWhenListening.get_future();
    ProxyEngine* raw = engine.get();
    engine->onListening = [&readyWhenListening, raw](std::uint16_t port) {
      (void)port;
      readyWhenListening.set_value(raw->isInterceptionReady());
    };
    engine->start(0, false);
    ASSERT_EQ(ready.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(ready.get()) << "run " << run;
    engine->onListening = nullptr;
    proxyPort_ = *engine->listeningPort();
    engine_ = std::move(engine);
    auto got = curl({"--cacert", ourRoot_.string(), "--max-time", "60",
                     url(origin, "/first-" + std::to_string(run))});
    EXPECT_EQ(got.output, "hello over tls") << "run " << run;
    auto row = this->row("/first-" + std::to_string(run));
    ASSERT_TRUE(row) << "run " << run << ": not read, so not recorded as an exchange";
    EXPECT_EQ(row->state, Transaction::State::completed);
    engine_->stop();
    engine_.reset();
  }
}

TEST_F(TLSRelayE2E, ABlockedHostIsAnsweredInsideTLS) {
  CaptureRules rules;
  rules.blockList = {"localhost"};
  startEngine(rules);
  auto result = curl({"-i", "--cacert", ourRoot_.string(), "https://localhost:9/x?y=1"});
  EXPECT_NE(result.output.find("HTTP/1.1 403 Forbidden"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("Blocked by Proxy Block List"), std::string::npos);
  auto rows = rowsWhen([](const auto& rows) {
    return !rows.empty() && rows[0].state != Transaction::State::active;
  });
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, Transaction::State::failed);
  EXPECT_EQ(rows[0].stateDetail, "blocked: localhost");
  EXPECT_EQ(rows[0].method, "GET");
  EXPECT_EQ(rows[0].path, "/x?y=1");
}

// A client of our own that sends its ClientHello cut into many small records, each over two
// writes, with a server name that is not a DNS name.
class CuttingClient : public MemoryTLS {
 public:
  CuttingClient(SSL_CTX* context, const std::string& sni)
      : MemoryTLS(make(context, sni),
                  Callbacks{[this](std::string_view b) { received += b; }, {}, {}, {}}) {}
  bool start() { return advance(); }
  std::string received;

 private:
  static SSLPtr make(SSL_CTX* context, const std::string& sni) {
    SSLPtr ssl(SSL_new(context));
    SSL_set_connect_state(ssl.get());
    SSL_set_tlsext_host_name(ssl.get(), sni.c_str());
    SSL_set1_host(ssl.get(), "localhost");
    return ssl;
  }
};

// A CONNECT tunnel through the engine to `host:port`, with a bound on every read.
asio::ip::tcp::socket tunnel(asio::io_context& io, std::uint16_t proxyPort, const std::string& host,
                             std::uint16_t port) {
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), proxyPort});
  timeval bound{30, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  std::string connect = "CONNECT " + host + ":" + std::to_string(port) + " HTTP/1.1\r\n\r\n";
  asio::write(socket, asio::buffer(connect));
  std::string answer;
  std::size_t end = asio::read_until(socket, asio::dynamic_buffer(answer), "\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200") && answer.size() == end) << answer;
  return socket;
}

// Every byte until the engine closes (or the read bound runs out).
std::string readToEnd(asio::ip::tcp::socket& socket) {
  std::string received;
  std::error_code error;
  asio::read(socket, asio::dynamic_buffer(received), error);
  return received;
}

// The hello in records of 64 bytes, each over two writes, and in records of one byte each (legal
// TLS that a reader of single records would take for something else).
TEST_F(TLSRelayE2E, AHelloCutIntoRecordsAndReadsIsJoinedAndABadServerNameIsIgnored) {
  TLSTestOrigin origin(originIssuer().issue("localhost", 30));
  startEngine();
  SSLCtxPtr context(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  ASSERT_EQ(SSL_CTX_load_verify_locations(context.get(), ourRoot_.c_str(), nullptr), 1);

  std::size_t round = 0;
  for (std::size_t recordSize : {std::size_t(64), std::size_t(1)}) {
    ++round;
    CuttingClient client(context.get(), "bad name!");
    asio::io_context io;
    auto socket = tunnel(io, proxyPort_, "localhost", origin.port());

    client.start();
    std::string hello = client.takeOutbound();
    ASSERT_GT(hello.size(), 5u);
    std::string payload = hello.substr(5);
    std::string records;
    for (std::size_t at = 0; at < payload.size(); at += recordSize) {
      std::string piece = payload.substr(at, recordSize);
      std::string record = std::string("\x16\x03\x01", 3) + static_cast<char>(piece.size() >> 8) +
                           static_cast<char>(piece.size() & 0xFF) + piece;
      if (recordSize == 1) {
        records += record;
        continue;
      }
      asio::write(socket, asio::buffer(record.substr(0, 3)));
      std::this_thread::sleep_for(2ms);
      asio::write(socket, asio::buffer(record.substr(3)));
    }
    if (!records.empty()) asio::write(socket, asio::buffer(records));
    bool requested = false;
    std::string path = "/cut-" + std::to_string(recordSize);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (client.received.find("hello over tls") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline && !client.failed()) {
      if (client.handshakeDone() && !requested) {
        requested = true;
        client.writePlaintext("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
      }
      std::string out = client.takeOutbound();
      if (!out.empty()) asio::write(socket, asio::buffer(out));
      char buffer[16384];
      std::error_code error;
      std::size_t got = socket.read_some(asio::buffer(buffer), error);
      if (error) break;
      client.feed(std::string_view(buffer, got));
    }
    EXPECT_TRUE(client.handshakeDone()) << recordSize << ": our leaf names the CONNECT host";
    EXPECT_NE(client.received.find("hello over tls"), std::string::npos)
        << recordSize << ": " << client.received;
    auto rows = rowsWhen([&](const auto& rows) {
      return find(rows, [&](const Transaction& r) { return r.path == path && r.statusCode; });
    });
    const Transaction* row = find(rows, [&](const Transaction& r) { return r.path == path; });
    ASSERT_NE(row, nullptr) << recordSize;
    EXPECT_EQ(row->host, "localhost");
    EXPECT_EQ(rows.size(), round) << "no connection of its own for any record";
  }
}

// Hellos the interception server does not serve: versions before TLS 1.2, and on TLS 1.2 suites
// without forward secrecy or without authenticated encryption. Each gets its alert, then the
// close; none reaches the origin.
TEST_F(TLSRelayE2E, AHelloWeDoNotServeGetsItsAlertAndTheClose) {
  TLSTestOrigin origin(originIssuer().issue("localhost", 30));
  startEngine();
  struct Case {
    const char* name;
    int version;
    const char* ciphers;
    unsigned char alert;
  } cases[] = {
      {"TLS 1.0", TLS1_VERSION, "DEFAULT@SECLEVEL=0", SSL_AD_PROTOCOL_VERSION},
      {"TLS 1.1", TLS1_1_VERSION, "DEFAULT@SECLEVEL=0", SSL_AD_PROTOCOL_VERSION},
      {"static RSA", TLS1_2_VERSION, "AES128-GCM-SHA256:AES256-SHA256@SECLEVEL=0",
       SSL_AD_HANDSHAKE_FAILURE},
      {"CBC with SHA-1", TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA@SECLEVEL=0",
       SSL_AD_HANDSHAKE_FAILURE},
  };
  for (const auto& c : cases) {
    SSLCtxPtr context(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_security_level(context.get(), 0);
    SSL_CTX_set_min_proto_version(context.get(), c.version);
    SSL_CTX_set_max_proto_version(context.get(), c.version);
    ASSERT_EQ(SSL_CTX_set_cipher_list(context.get(), c.ciphers), 1) << c.name;
    CuttingClient client(context.get(), "localhost");
    client.start();
    std::string hello = client.takeOutbound();
    ASSERT_GT(hello.size(), 5u) << c.name;

    asio::io_context io;
    auto socket = tunnel(io, proxyPort_, "localhost", origin.port());
    asio::write(socket, asio::buffer(hello));
    std::string answer = readToEnd(socket);
    // One alert record: type 21, version, length 2, level fatal (2), description.
    ASSERT_EQ(answer.size(), 7u) << c.name;
    EXPECT_EQ(answer[0], '\x15') << c.name;
    EXPECT_EQ(static_cast<unsigned char>(answer[5]), 2) << c.name;
    EXPECT_EQ(static_cast<unsigned char>(answer[6]), c.alert) << c.name;
  }
  EXPECT_TRUE(origin.requests().empty());
  EXPECT_TRUE(engine_->router().pinnedHosts().empty()) << "a refused hello is no pinning";
}

// A client that sends its ClientHello and stops is closed once the handshake's time is up, and
// the origin connection opened for it goes with it (the origin here never answers either).
TEST_F(TLSRelayE2E, AStalledHandshakeIsClosedWithItsOriginConnection) {
  asio::io_context io;
  asio::ip::tcp::acceptor silentOrigin(io, {asio::ip::make_address("127.0.0.1"), 0});
  ProxyEngine::Options options;
  options.router.tls.handshakeTimeout = 300ms;
  startEngine({}, options);
  auto socket = tunnel(io, proxyPort_, "127.0.0.1", silentOrigin.local_endpoint().port());

  SSLCtxPtr context(SSL_CTX_new(TLS_client_method()));
  CuttingClient client(context.get(), "stalled.example");
  client.start();
  asio::write(socket, asio::buffer(client.takeOutbound()));
  asio::ip::tcp::socket originSide(io);
  silentOrigin.accept(originSide);
  timeval bound{30, 0};
  ::setsockopt(originSide.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);

  // Both ends see the close: the origin's read ends (after the engine's own ClientHello), and the
  // client gets nothing of ours (no origin ever proved itself) before its end.
  std::error_code originError;
  std::string originGot;
  asio::read(originSide, asio::dynamic_buffer(originGot), originError);
  EXPECT_TRUE(originError == asio::error::eof || originError == asio::error::connection_reset)
      << originError.message();
  std::error_code clientError;
  std::string clientGot;
  asio::read(socket, asio::dynamic_buffer(clientGot), clientError);
  EXPECT_TRUE(clientError == asio::error::eof || clientError == asio::error::connection_reset)
      << clientError.message();
  EXPECT_TRUE(clientGot.empty());

  auto rows = rowsWhen([](const auto& rows) { return allEnded(rows, 1); });
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, Transaction::State::failed);
  EXPECT_EQ(rows[0].stateDetail, "tls handshake with app timed out");
  EXPECT_EQ(engine_->router().relayCount(), 0u);
}

TEST_F(TLSRelayE2E, AnAmbiguousRequestInsideTLSIsRefusedAndNeverReachesTheOrigin) {
  TLSTestOrigin origin(originIssuer().issue("localhost", 30));
  startEngine();
  const std::vector<std::string> framings[] = {
      {"Content-Length: 5", "Transfer-Encoding: chunked"},
      {"Transfer-Encoding: chunked", "Content-Length: 5"},
  };
  for (const auto& framing : framings) {
    std::string requests = "GET /first HTTP/1.1\r\nHost: localhost\r\n\r\n";
    requests += "POST /upload HTTP/1.1\r\nHost: localhost\r\n";
    for (const auto& field : framing) requests += field + "\r\n";
    requests += "\r\n0\r\n\r\nGET /admin/secret HTTP/1.1\r\nHost: localhost\r\n\r\n";
    auto shown = testing::runTool(
        {"openssl", "s_client", "-quiet", "-proxy", "127.0.0.1:" + std::to_string(proxyPort_),
         "-connect", "localhost:" + std::to_string(origin.port()), "-servername", "localhost",
         "-CAfile", ourRoot_.string()},
        requests, 30s);
    EXPECT_NE(shown.output.find("hello over tls"), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find(ProxyHandshake::response(400, "Bad Request")), std::string::npos)
        << shown.output;
  }
  auto seen = origin.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/first");
  EXPECT_EQ(seen[1].target, "/first");
  auto rows = rowsWhen([](const auto& rows) { return allEnded(rows, 4); });
  int refused = 0;
  for (const auto& row : rows) {
    if (row.stateDetail && row.stateDetail->starts_with("request refused: ")) ++refused;
  }
  EXPECT_EQ(refused, 2);
}

TEST_F(TLSRelayE2E, AThrottledDownloadKeepsTheOriginWaiting) {
  TLSTestOrigin origin(originIssuer().issue("localhost", 30));
  startEngine();
  constexpr std::uint64_t size = 256ull << 20;
  testing::BackgroundTool slow(
      curlArgs({"--cacert", ourRoot_.string(), "--limit-rate", "100k", "-o", "/dev/null",
                url(origin, "/bytes/" + std::to_string(size))}),
      temp_.path() / "curl.log");
  // However long the client dawdles, the origin gets no further than the socket buffers and
  // the relay's bound let it: far from the whole body.
  std::this_thread::sleep_for(3s);
  EXPECT_GT(origin.bytesSent(), 0u);
  EXPECT_LT(origin.bytesSent(), 64ull << 20);
}

TEST_F(TLSRelayE2E, FirstBytesThatAreNotTLSAreRelayedBlindAndRecorded) {
  testing::TestOrigin plain;
  startEngine();
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), proxyPort_});
  std::string connect = "CONNECT 127.0.0.1:" + std::to_string(plain.port()) + " HTTP/1.1\r\n\r\n";
  asio::write(socket, asio::buffer(connect));
  std::string answer;
  asio::read_until(socket, asio::dynamic_buffer(answer), "\r\n\r\n");
  // Plain HTTP inside the tunnel, in two pieces: the second may reach the relay before the
  // origin is connected, and still arrives after the first.
  asio::write(socket, asio::buffer(std::string("GET /text HTTP/1.1\r\n")));
  asio::write(socket, asio::buffer(std::string("Host: x\r\nConnection: close\r\n\r\n")));
  // The origin keeps the connection: read until its answer has come.
  std::string expected = "hello from " + std::to_string(plain.port());
  std::string response;
  asio::read_until(socket, asio::dynamic_buffer(response), expected);
  EXPECT_NE(response.find(expected), std::string::npos) << response;
  socket.close();
  auto rows = rowsWhen([](const auto& rows) { return allEnded(rows, 1); });
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, Transaction::State::tunnelled);
  EXPECT_EQ(rows[0].stateDetail, "not TLS on :" + std::to_string(plain.port()));
}

TEST_F(TLSRelayE2E, AnUnreachableOriginGivesAFailedRowAndNoHandshake) {
  startEngine();
  std::uint16_t closed = testing::freeLoopbackPort();
  auto result =
      curl({"--cacert", ourRoot_.string(), "https://localhost:" + std::to_string(closed) + "/"});
  EXPECT_NE(result.status, 0);
  auto rows = rowsWhen([](const auto& rows) { return allEnded(rows, 1); });
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, Transaction::State::failed);
  ASSERT_TRUE(rows[0].stateDetail);
  EXPECT_TRUE(rows[0].stateDetail->starts_with("origin unreachable: ")) << *rows[0].stateDetail;
}

TEST_F(TLSRelayE2E, ChromiumLoadsAPageThroughTheProxyAndTheExchangeIsCapturedDecrypted) {
  if (testing::runTool({"sh", "-c", "command -v chromium"}).status != 0) {
    GTEST_SKIP() << "chromium is not installed (bash scripts/install-deps.sh installs it)";
  }
  TLSTestOrigin origin(originIssuer().issue("localhost", 30));
  // The browser's own services are blocked before any name lookup: the test stays on loopback.
  CaptureRules rules;
  rules.blockList = testing::browserServiceHosts();
  startEngine(rules);
  // A home of the test's own: Chromium reads trust from $HOME/.pki/nssdb, where the trust
  // manager puts our root.
  auto home = temp_.path() / "home";
  std::filesystem::create_directories(home);
  testing::ScopedEnv homeEnv("HOME", home.string());
  CATrustManager::install(engine_->router().rootCA()->certificateDER());

  auto page =
      testing::runTool({"chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
                        "--no-first-run", "--disable-extensions", "--disable-background-networking",
                        "--disable-sync", "--user-data-dir=" + (temp_.path() / "profile").string(),
                        "--proxy-server=http://127.0.0.1:" + std::to_string(proxyPort_),
                        // Chromium sends loopback hosts around any proxy unless told otherwise.
                        "--proxy-bypass-list=<-loopback>", "--dump-dom", url(origin, "/page")},
                       "", 120s);
  EXPECT_NE(page.output.find("hello over tls"), std::string::npos) << page.output;
  auto rows = rowsWhen([](const auto& rows) {
    return std::any_of(rows.begin(), rows.end(), [](const Transaction& row) {
      return row.path == "/page" && row.state == Transaction::State::completed;
    });
  });
  const Transaction* row = find(rows, [](const auto& r) { return r.path == "/page"; });
  ASSERT_NE(row, nullptr) << DiagLog::read();
  EXPECT_EQ(row->scheme, "https");
  EXPECT_EQ(row->statusCode, 200);
  ASSERT_TRUE(row->responseBody);
  EXPECT_EQ(testing::readFile(root_ / "bodies" / row->responseBody->fileName), "hello over tls");
}

}  // namespace
}  // namespace wirelark
