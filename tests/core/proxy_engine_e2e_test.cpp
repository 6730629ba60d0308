// The engine end to end: real clients (curl, openssl) through the in-process engine on a port of
// its choosing, to real origins on 127.0.0.1, and the rows in the capture database.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ca/cert_store.h"
#include "ca/root_ca.h"
#include "core/fixtures/engine_e2e_fixture.h"
#include "core/fixtures/test_origin.h"
#include "core/http1/proxy_handshake.h"
#include "core/proxy_engine.h"
#include "core/routing/flow_router.h"
#include "persistence/body_files.h"
#include "persistence/capture_store.h"
#include "shared/base/diag_log.h"
#include "shared/base/file_io.h"
#include "shared/base/unique_fd.h"
#include "shared/documents/tunnel_status.h"
#include "shared/rules/rules_store.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"
#include "support/tool_process.h"

namespace wirelark {
namespace {

using namespace std::chrono_literals;
using testing::TestOrigin;

std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), length);
}

class ProxyEngineE2E : public wirelark::testing::EngineE2ETest {
 protected:
  void saveRules(const CaptureRules& rules) { RulesStore::save(rules); }

  // Starts the engine on `port` (0: any) and waits until it listens and records.
  std::uint16_t startEngine(std::uint16_t port = 0, ProxyEngine::Options options = {}) {
    launchEngine(port, std::move(options));
    return proxyPort_;
  }
};

TEST_F(ProxyEngineE2E, CurlReachesTheOriginAndTheExchangeIsRecorded) {
  TestOrigin origin;
  startEngine();
  auto get = curl({origin.url("/text")});
  EXPECT_EQ(get.status, 0) << get.output;
  EXPECT_EQ(get.output, "hello from " + std::to_string(origin.port()));

  auto post = curl({"--data-binary", "request body", origin.url("/form")});
  EXPECT_EQ(post.output, "got 12");

  auto rows = rowsWhen([](const auto& rows) {
    return rows.size() >= 2 && std::all_of(rows.begin(), rows.end(), [](const Transaction& row) {
             return row.state != Transaction::State::active;
           });
  });
  const Transaction* getRow = find(rows, [](const Transaction& r) { return r.path == "/text"; });
  ASSERT_NE(getRow, nullptr);
  EXPECT_EQ(getRow->method, "GET");
  EXPECT_EQ(getRow->url(), origin.url("/text"));
  EXPECT_EQ(getRow->statusCode, 200);
  EXPECT_EQ(getRow->state, Transaction::State::completed);
  EXPECT_TRUE(getRow->firstByteAt && getRow->endedAt);
  EXPECT_GE(*getRow->endedAt, *getRow->firstByteAt);
  EXPECT_GE(*getRow->firstByteAt, getRow->startedAt);
  EXPECT_EQ(getRow->responseBodySize, static_cast<std::int64_t>(get.output.size()));
  ASSERT_TRUE(getRow->responseBody);
  EXPECT_EQ(wirelark::testing::readFile(root_ / "bodies" / getRow->responseBody->fileName),
            get.output);
  EXPECT_EQ(getRow->clientApp, "curl");
  EXPECT_EQ(getRow->clientAddress, "127.0.0.1");

  const Transaction* postRow = find(rows, [](const Transaction& r) { return r.path == "/form"; });
  ASSERT_NE(postRow, nullptr);
  EXPECT_EQ(postRow->method, "POST");
  EXPECT_EQ(postRow->requestBodySize, 12);
  ASSERT_TRUE(postRow->requestBody);
  EXPECT_EQ(wirelark::testing::readFile(root_ / "bodies" / postRow->requestBody->fileName),
            "request body");
  EXPECT_EQ(postRow->responseBodySize, 6);

  // What the origin saw: origin-form targets, the proxy's own headers gone.
  for (const auto& request : origin.requests()) {
    EXPECT_TRUE(request.target.starts_with("/")) << request.target;
    EXPECT_EQ(request.head.find("Proxy-Connection"), std::string::npos);
  }
}

TEST_F(ProxyEngineE2E, FiftyMegabytesArriveIntact) {
  TestOrigin origin;
  startEngine();
  constexpr std::uint64_t size = 50 * 1024 * 1024;
  auto file = temp_.path() / "big";
  auto result = curl({"-o", file.string(), origin.url("/bytes/" + std::to_string(size))}, 120s);
  ASSERT_EQ(result.status, 0) << result.output;
  std::string received = wirelark::testing::readFile(file);
  std::string expected(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) expected[i] = TestOrigin::patternByte(i);
  EXPECT_EQ(received.size(), size);
  EXPECT_TRUE(sha256(received) == sha256(expected)) << "body changed on the way";

  auto rows = rowsWhen([](const auto& rows) {
    return !rows.empty() && rows.front().state != Transaction::State::active;
  });
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front().responseBodySize, static_cast<std::int64_t>(size));
  ASSERT_TRUE(rows.front().responseBody);
  EXPECT_TRUE(rows.front().responseBody->truncated) << "the capture keeps at most its cap";
  // Written off the relay loops in blocks: once the row is final its file is complete, the cap's
  // worth of the body byte for byte.
  const BodyRef& ref = *rows.front().responseBody;
  EXPECT_EQ(ref.storedSize, 5242880);
  auto stored =
      BodyFiles::read(ref, CaptureStore::open(CaptureStore::Role::reader)->bodiesDirectory());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), static_cast<size_t>(ref.storedSize));
  EXPECT_TRUE(*stored == expected.substr(0, stored->size())) << "stored body differs";
}

TEST_F(ProxyEngineE2E, TakenPortMovesToTheNextAndSaysSo) {
  // Hold a port, and the one after it free, then ask for the held one.
  asio::io_context io;
  std::uint16_t held = 0;
  asio::ip::tcp::acceptor holder(io);
  for (int attempt = 0; attempt < 20 && !held; ++attempt) {
    std::uint16_t candidate = wirelark::testing::freeLoopbackPort();
    asio::ip::tcp::acceptor next(io);
    std::error_code error;
    holder = asio::ip::tcp::acceptor(io);
    holder.open(asio::ip::tcp::v4());
    holder.bind({asio::ip::make_address("127.0.0.1"), candidate}, error);
    if (error) continue;
    holder.listen();
    next.open(asio::ip::tcp::v4());
    next.bind({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(candidate + 1)},
              error);
    if (!error) held = candidate;
  }
  ASSERT_NE(held, 0);
  EXPECT_EQ(startEngine(held), held + 1);
  EXPECT_EQ(engine_->listeningPort(), held + 1);
  EXPECT_NE(DiagLog::read().find("listening on " + std::to_string(held + 1)), std::string::npos);
  EXPECT_EQ(engine_->status().mode, "proxy 127.0.0.1:" + std::to_string(held + 1) + " (tcp:0)");
}

TEST_F(ProxyEngineE2E, WithoutRemoteClientsOnlyTheLoopbackAddressIsServed) {
  startEngine();
  // All of 127/8 is this machine; only 127.0.0.1 may reach a proxy that serves no remote clients.
  auto reaches = [this](const char* address) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    std::error_code error;
    socket.connect({asio::ip::make_address(address), proxyPort_}, error);
    return !error;
  };
  EXPECT_TRUE(reaches("127.0.0.1"));
  EXPECT_FALSE(reaches("127.0.0.2")) << "the listener accepts on more than the loopback address";
}

TEST_F(ProxyEngineE2E, RefusedHeadsGetTheirExactAnswer) {
  startEngine();
  struct Case {
    const char* name;
    std::string sent;
    std::string answer;
  };
  const Case cases[] = {
      // Spelled out once, so the bytes on the wire are pinned here and not only by the builder.
      {"garbage", "GARBAGE\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 12\r\nConnection: close\r\n\r\nBad Request\n"},
      {"origin form", "GET /x HTTP/1.1\r\nHost: example.com\r\n\r\n",
       ProxyHandshake::response(400, "This is a proxy. Send an absolute URI or CONNECT.")},
      {"too large", std::string(20000, 'x'),
       ProxyHandshake::response(400, "Request header too large")},
      {"tls on the proxy port", std::string("\x16\x03\x01\x00\x10", 5), ""},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), proxyPort_});
    asio::write(socket, asio::buffer(c.sent));
    std::string answer;
    std::error_code error;
    asio::read(socket, asio::dynamic_buffer(answer), error);
    EXPECT_EQ(answer, c.answer) << c.name;
  }
}

TEST_F(ProxyEngineE2E, UndecryptedConnectIsRelayedBlindAndRecordedAsTunnelled) {
  if (!wirelark::testing::runTool({"openssl", "version"}).output.starts_with("OpenSSL")) {
    GTEST_SKIP() << "openssl not installed";
  }
  CaptureRules rules;
  rules.sslProxyingAll = false;
  saveRules(rules);
  auto key = temp_.path() / "key.pem";
  auto cert = temp_.path() / "cert.pem";
  auto made = wirelark::testing::runTool({"openssl", "req", "-x509", "-newkey", "rsa:2048",
                                          "-nodes", "-subj", "/CN=localhost", "-days", "1",
                                          "-keyout", key.string(), "-out", cert.string()});
  ASSERT_EQ(made.status, 0) << made.output;
  std::uint16_t tlsPort = wirelark::testing::freeLoopbackPort();
  wirelark::testing::BackgroundTool server(
      {"openssl", "s_server", "-quiet", "-accept", std::to_string(tlsPort), "-4", "-key",
       key.string(), "-cert", cert.string(), "-www"},
      temp_.path() / "s_server.log");
  ASSERT_TRUE(wirelark::testing::waitForListener(tlsPort, 20s));
  startEngine();
  auto client = wirelark::testing::runTool(
      {"openssl", "s_client", "-quiet", "-proxy", "127.0.0.1:" + std::to_string(proxyPort_),
       "-connect", "127.0.0.1:" + std::to_string(tlsPort), "-servername", "localhost"},
      "GET / HTTP/1.0\r\n\r\n", 30s);
  EXPECT_NE(client.output.find("HTTP/1.0 200 ok"), std::string::npos) << client.output;
  auto rows = rowsWhen([](const auto& rows) {
    return !rows.empty() && rows[0].state != Transaction::State::active;
  });
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].method, "CONNECT");
  // Recorded under host and port, as a decrypted row of the same origin would be.
  EXPECT_EQ(rows[0].host, "127.0.0.1:" + std::to_string(tlsPort));
  EXPECT_EQ(rows[0].authority, rows[0].host);
  EXPECT_EQ(rows[0].state, Transaction::State::tunnelled);
  EXPECT_EQ(rows[0].stateDetail, "ssl-not-proxied");
  EXPECT_EQ(rows[0].note, "ssl-bypass");
}

TEST_F(ProxyEngineE2E, TLSThatCannotBeDecryptedYetIsRelayedAndRecordedAsTunnelled) {
  TestOrigin origin;
  // A root key that cannot be read: the root CA never loads, so no leaf can be made.
  ASSERT_TRUE(fileio::makeDirectory(root_ / "certificates"));
  wirelark::testing::writeFile(root_ / "certificates" / "wirelark-root-private-key.pem",
                               "-----BEGIN RSA PRIVATE KEY-----\ndamaged\n");
  startEngine();
  // Default rules decrypt every host; with no leaf certificates the tap meets bytes that are not
  // HTTP, gives up, and the bytes flow on unchanged.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), proxyPort_});
  std::string connect = "CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1\r\n\r\n" +
                        std::string("\x16\x03\x01\x00\x01", 5);
  asio::write(socket, asio::buffer(connect));
  std::string answer(ProxyHandshake::connectEstablished.size(), '\0');
  asio::read(socket, asio::buffer(answer));
  EXPECT_EQ(answer, ProxyHandshake::connectEstablished);
  auto rows = rowsWhen([](const auto& rows) {
    return !rows.empty() && rows.front().state == Transaction::State::tunnelled;
  });
  ASSERT_FALSE(rows.empty()) << DiagLog::read();
  EXPECT_EQ(rows.front().stateDetail, "non-http");
  EXPECT_EQ(rows.front().scheme, "https");
}

TEST_F(ProxyEngineE2E, BlockedHostIsRefusedAndRecorded) {
  CaptureRules rules;
  rules.blockList = {"blocked.test"};
  saveRules(rules);
  startEngine();
  engine_->setCaptureEnabled(false);  // blocked hosts are recorded even then
  auto result = curl({"http://blocked.test/page"});
  EXPECT_NE(result.status, 0);
  auto rows = rowsWhen([](const auto& rows) {
    return !rows.empty() && rows[0].state != Transaction::State::active;
  });
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].host, "blocked.test");
  EXPECT_EQ(rows[0].method, "-");
  EXPECT_EQ(rows[0].path, "-");
  EXPECT_EQ(rows[0].state, Transaction::State::failed);
  EXPECT_EQ(rows[0].stateDetail, "blocked");
}

TEST_F(ProxyEngineE2E, AnOriginThatRefusesTheConnectionIsRecordedWithTheReason) {
  startEngine();
  std::uint16_t closed = testing::freeLoopbackPort();
  auto result = curl({"http://127.0.0.1:" + std::to_string(closed) + "/nobody-home"});
  EXPECT_NE(result.status, 0);
  // The row is saved while the exchange is active too; its failure comes with a later flush.
  auto rows = rowsWhen([](const auto& rows) {
    return !rows.empty() && rows[0].state != Transaction::State::active;
  });
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, "/nobody-home");
  EXPECT_EQ(rows[0].state, Transaction::State::failed);
  EXPECT_EQ(rows[0].stateDetail, "origin failed: Connection refused");
}

// A download the client gives up on half-way is no completed exchange, whatever its status said.
TEST_F(ProxyEngineE2E, AnAnswerCutShortIsRecordedAsFailed) {
  TestOrigin origin;
  startEngine();
  auto result = curl({"--limit-rate", "100k", "--max-time", "1", "-o", "/dev/null",
                      origin.url("/bytes/50000000")});
  EXPECT_EQ(result.status, 28) << result.output;  // curl's own time-out
  auto rows = rowsWhen([](const auto& rows) {
    return !rows.empty() && rows[0].state != Transaction::State::active;
  });
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].statusCode, 200);
  EXPECT_EQ(rows[0].state, Transaction::State::failed);
  EXPECT_EQ(rows[0].stateDetail, "response cut short");
  EXPECT_LT(rows[0].responseBodySize, 50000000);
}

// A 304 names the length of the representation it stands for; no body follows it, and the next
// answer on the connection belongs to the next request.
TEST_F(ProxyEngineE2E, ANotModifiedAnswerEndsAtItsHeadAndTheNextRequestOnItsConnectionIsAnswered) {
  TestOrigin origin;
  startEngine();
  auto got = curl(
      {"--max-time", "30", "-H", "If-None-Match: " + std::string(testing::revalidatedTag), "-w",
       "\n%{http_code} %{num_connects}\n", origin.url("/revalidate"), origin.url("/text")});
  ASSERT_EQ(got.status, 0) << "curl's time-out is 28: " << got.output;
  // One connection carried both.
  EXPECT_EQ(got.output, "\n304 1\nhello from " + std::to_string(origin.port()) + "\n200 0\n");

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
  EXPECT_EQ(wirelark::testing::readFile(root_ / "bodies" / next->responseBody->fileName),
            "hello from " + std::to_string(origin.port()));
}

TEST_F(ProxyEngineE2E, PortalServesTheRootCertificateByteForByte) {
  startEngine();
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!engine_->router().rootCA() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  auto ca = engine_->router().rootCA();
  ASSERT_TRUE(ca);
  auto result = curl({"http://wirelark.invalid/wirelark-ca.pem"});
  EXPECT_EQ(result.status, 0);
  // Exactly the certificate file's bytes, its final line feed included.
  auto file = CertStore::url();
  ASSERT_TRUE(file);
  std::string stored = wirelark::testing::readFile(*file);
  EXPECT_EQ(result.output, stored);
  EXPECT_TRUE(result.output.ends_with("-----END CERTIFICATE-----\n"));
  // A bundle made from the download and another PEM reads as two certificates.
  auto bundle = temp_.path() / "bundle.pem";
  wirelark::testing::writeFile(bundle, result.output + RootCA::generate().certificatePEM() + "\n");
  auto parsed =
      wirelark::testing::runTool({"openssl", "storeutl", "-noout", "-certs", bundle.string()});
  EXPECT_NE(parsed.output.find("Total found: 2"), std::string::npos) << parsed.output;
  // The portal answers on its own: once curl has closed, no relay is left. Its teardown runs on
  // the engine's loop after curl is gone, so it is waited for (generously: sanitized builds).
  auto closed = std::chrono::steady_clock::now() + 30s;
  while (engine_->router().relayCount() != 0 && std::chrono::steady_clock::now() < closed) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(engine_->router().relayCount(), 0u);
}

TEST_F(ProxyEngineE2E, TwoHostsOnOneKeptConnectionEachReachTheirOwnOrigin) {
  TestOrigin first;
  TestOrigin second;
  startEngine();
  auto result = curl({"-v", first.url("/text"), "-o", "/dev/null", second.url("/text")});
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output, "");
  EXPECT_NE(result.output.find("hello from " + std::to_string(second.port())), std::string::npos);
  EXPECT_NE(result.output.find("Re-using existing connection"), std::string::npos)
      << "curl did not keep the proxy connection; the case is not exercised";
  ASSERT_EQ(first.requests().size(), 1u);
  ASSERT_EQ(second.requests().size(), 1u);
  EXPECT_EQ(first.requests()[0].target, "/text");
  EXPECT_EQ(second.requests()[0].target, "/text");
  auto rows = rowsWhen([](const auto& rows) {
    return rows.size() >= 2 && std::all_of(rows.begin(), rows.end(), [](const Transaction& row) {
             return row.state == Transaction::State::completed;
           });
  });
  ASSERT_EQ(rows.size(), 2u);
  std::set<std::string> urls{rows[0].url(), rows[1].url()};
  EXPECT_EQ(urls, (std::set<std::string>{first.url("/text"), second.url("/text")}));
}

TEST_F(ProxyEngineE2E, LargeUploadToASlowOriginKeepsMemoryBounded) {
  TestOrigin origin(std::chrono::milliseconds(2));
  startEngine();
  constexpr std::uint64_t size = 200ull * 1024 * 1024;
  std::uint64_t before = TunnelStatus::currentApproxMemoryBytes();
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> peak{before};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max<std::uint64_t>(peak, TunnelStatus::currentApproxMemoryBytes());
      std::this_thread::sleep_for(20ms);
    }
  });
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), proxyPort_});
  std::string head = "POST " + origin.url("/upload") +
                     " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.port()) +
                     "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  asio::write(socket, asio::buffer(head));
  std::string chunk(256 * 1024, 'u');
  for (std::uint64_t sent = 0; sent < size; sent += chunk.size()) {
    asio::write(socket, asio::buffer(chunk));
  }
  std::string answer;
  std::error_code error;
  while (answer.find("got ") == std::string::npos || !answer.ends_with(std::to_string(size))) {
    char buffer[512];
    std::size_t n = socket.read_some(asio::buffer(buffer), error);
    if (error) break;
    answer.append(buffer, n);
  }
  done = true;
  sampler.join();
  EXPECT_NE(answer.find("got " + std::to_string(size)), std::string::npos) << answer;
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(origin.requests()[0].bodyBytes, size);
  // The client could push 200 MB; the engine may hold a few of its bounded windows at most.
  if (wirelark::testing::residentBoundApplies("engine growth while the client pushed 200 MB",
                                              peak.load() - before, 48ull * 1024 * 1024)) {
    EXPECT_LT(peak.load() - before, 48ull * 1024 * 1024)
        << "before " << before << " peak " << peak.load();
  }
}

TEST_F(ProxyEngineE2E, ClientThatNeverFinishesItsHeadIsClosed) {
  ProxyEngine::Options options;
  options.server.connection.headTimeout = 300ms;
  startEngine(0, options);
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), proxyPort_});
  asio::write(socket, asio::buffer(std::string("GET http://127.0.0.1/ HTTP/1.1\r\nHost: x")));
  std::string answer;
  std::error_code error;
  asio::read(socket, asio::dynamic_buffer(answer), error);  // returns once the engine closes
  EXPECT_TRUE(error == asio::error::eof || error == asio::error::connection_reset)
      << error.message();
  EXPECT_TRUE(answer.empty());
  EXPECT_EQ(engine_->router().relayCount(), 0u);
}

// The client's attribution blocks (its socket table is a FIFO nobody writes yet): the request
// still reaches the origin and is answered, and the lookup is let go only afterwards.
TEST_F(ProxyEngineE2E, ASlowAttributionDoesNotHoldTheFirstByte) {
  TestOrigin origin;
  auto procRoot = temp_.path() / "proc";
  std::filesystem::create_directories(procRoot / "net");
  auto table = procRoot / "net" / "tcp";
  ASSERT_EQ(::mkfifo(table.c_str(), 0600), 0);
  // Opening the FIFO for writing lets the lookup's open return; closing it ends the table.
  struct Release {
    std::filesystem::path fifo;
    bool done = false;
    void operator()() {
      if (std::exchange(done, true)) return;
      UniqueFd writer(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
    }
    ~Release() { (*this)(); }
  } release{table};

  ProxyEngine::Options options;
  options.resolver.useSockDiag = false;
  options.resolver.procRoot = procRoot;
  options.server.connection.attributionWait = 20ms;
  startEngine(0, options);
  auto get = curl({origin.url("/text")}, 60s);
  EXPECT_EQ(get.status, 0) << get.output;
  EXPECT_EQ(get.output, "hello from " + std::to_string(origin.port()));
  EXPECT_EQ(origin.requests().size(), 1u);
  release();
  auto rows = rowsWhen([](const auto& rows) { return allEnded(rows, 1); });
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].statusCode, 200);
  EXPECT_FALSE(rows[0].clientApp);
}

TEST_F(ProxyEngineE2E, ClientThatStopsReadingCannotMakeTheEngineBufferTheBody) {
  TestOrigin origin;
  startEngine();
  std::uint64_t before = TunnelStatus::currentApproxMemoryBytes();
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.open(asio::ip::tcp::v4());
  socket.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  socket.connect({asio::ip::make_address("127.0.0.1"), proxyPort_});
  asio::write(socket, asio::buffer("GET " + origin.url("/bytes/" + std::to_string(300u << 20)) +
                                   " HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The origin could send 300 MB at once; the client reads nothing.
  std::uint64_t peak = before;
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(50ms);
    peak = std::max<std::uint64_t>(peak, TunnelStatus::currentApproxMemoryBytes());
  }
  if (wirelark::testing::residentBoundApplies("engine growth while the client read nothing",
                                              peak - before, 48ull * 1024 * 1024)) {
    EXPECT_LT(peak - before, 48ull * 1024 * 1024) << "before " << before << " peak " << peak;
  }
  char some[65536];
  EXPECT_GT(socket.read_some(asio::buffer(some)), 0u) << "the download still flows when read";
}

TEST_F(ProxyEngineE2E, StopRecordsExchangesStillOpenAsFailed) {
  TestOrigin origin(std::chrono::milliseconds(200));
  startEngine();
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), proxyPort_});
  std::string head = "POST " + origin.url("/never-ends") +
                     " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\npartial";
  asio::write(socket, asio::buffer(head));
  rowsWhen([](const auto& rows) { return !rows.empty(); });
  engine_->stop();
  auto store = CaptureStore::open(CaptureStore::Role::reader);
  auto rows = store->fetchAll(10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, Transaction::State::failed);
  EXPECT_TRUE(rows[0].stateDetail.has_value());
  auto sessions = store->fetchSessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0].endedAt.has_value());
}

}  // namespace
}  // namespace wirelark
