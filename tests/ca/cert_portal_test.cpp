#include "ca/cert_portal.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "ca/cert_server.h"
#include "ca/pem.h"
#include "ca_test_support.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace wirelark {
namespace {

const std::string expectedPage =
    "<!doctype html><meta name=viewport content=\"width=device-width,initial-scale=1\">\n"
    "<title>Wirelark CA</title>\n"
    "<body style=\"font:-apple-system-body;padding:2rem;max-width:32rem;margin:auto\">\n"
    "<h2>Install the Wirelark certificate</h2>\n"
    "<p><a href=\"/wirelark-ca.mobileconfig\"><b>Download profile</b></a></p>\n"
    "<ol>\n"
    "  <li>Tap the link above, then <b>Allow</b>.</li>\n"
    "  <li>Settings \xE2\x96\xB8 <b>Profile Downloaded</b> \xE2\x96\xB8 Install.</li>\n"
    "  <li>Settings \xE2\x96\xB8 General \xE2\x96\xB8 About \xE2\x96\xB8 <b>Certificate Trust "
    "Settings</b> \xE2\x96\xB8 turn on <b>Wirelark CA</b>.</li>\n"
    "</ol>\n"
    "</body>";

TEST(CertPortalTest, PathsAreComparedExactlyAndEverythingElseGetsTheInstructionsPage) {
  const RootCA& root = testing::sharedRoot();
  struct Case {
    std::string path;
    std::string contentType;
  } cases[] = {
      {"/wirelark-ca.mobileconfig", "application/x-apple-aspen-config"},
      {"/wirelark-ca.pem", "application/x-pem-file"},
      {"/", "text/html; charset=utf-8"},
      {"", "text/html; charset=utf-8"},
      {"/WIRELARK-CA.PEM", "text/html; charset=utf-8"},
      {"/wirelark-ca.pem/", "text/html; charset=utf-8"},
      {"/wirelark-ca.pem?x=1", "text/html; charset=utf-8"},
      {"/wirelark%2Dca.pem", "text/html; charset=utf-8"},
  };
  for (const auto& testCase : cases) {
    auto response = CertPortal::response(testCase.path, root);
    EXPECT_EQ(response.contentType, testCase.contentType) << testCase.path;
    if (testCase.contentType.starts_with("text/html")) {
      EXPECT_EQ(response.body, expectedPage);
    }
  }
  // The certificate file's own bytes, its last line ended.
  std::string pem = CertPortal::response("/wirelark-ca.pem", root).body;
  EXPECT_EQ(pem, root.certificatePEM() + "\n");
  EXPECT_EQ(pem, root.certificateFile());
}

TEST(CertPortalTest, PemParsesWithOpenSSLAsTheRoot) {
  testing::TempDir temp;
  const RootCA& root = testing::sharedRoot();
  testing::writeFile(temp / "portal.pem", CertPortal::response("/wirelark-ca.pem", root).body);
  auto der = testing::runTool({"openssl", "x509", "-in", (temp / "portal.pem").string(), "-outform",
                               "DER", "-out", (temp / "portal.der").string()});
  ASSERT_EQ(der.status, 0) << der.output;
  EXPECT_EQ(testing::bytesOf(testing::readFile(temp / "portal.der")), root.certificateDER());

  // A bundle made by appending another PEM holds two certificates, not one.
  auto leaf = testing::sharedIssuer().issue("bundle.test", 30);
  testing::writeFile(temp / "bundle.pem", CertPortal::response("/wirelark-ca.pem", root).body +
                                              leaf.certificatePEM() + "\n");
  auto bundle =
      testing::runTool({"openssl", "storeutl", "-noout", "-certs", (temp / "bundle.pem").string()});
  EXPECT_NE(bundle.output.find("Total found: 2"), std::string::npos) << bundle.output;
}

TEST(CertPortalTest, ProfileIsAPropertyListCarryingTheRootWithFreshUuids) {
  testing::TempDir temp;
  const RootCA& root = testing::sharedRoot();
  std::string profile = CertPortal::response("/wirelark-ca.mobileconfig", root).body;
  testing::writeFile(temp / "profile.mobileconfig", profile);
  auto der = root.certificateDER();
  testing::writeFile(temp / "root.der", std::string(der.begin(), der.end()));
  const std::string script = R"(
import plistlib, sys
with open(sys.argv[1], 'rb') as f:
    top = plistlib.load(f)
with open(sys.argv[2], 'rb') as f:
    der = f.read()
assert list(top) == ['PayloadContent', 'PayloadType', 'PayloadVersion', 'PayloadIdentifier',
                     'PayloadUUID', 'PayloadDisplayName', 'PayloadDescription'], list(top)
assert top['PayloadType'] == 'Configuration'
assert top['PayloadVersion'] == 1
assert top['PayloadIdentifier'] == 'com.quorbix.proxy.ca.profile'
assert top['PayloadDisplayName'] == 'Wirelark Root Certificate'
assert top['PayloadDescription'] == 'Lets Wirelark decrypt your own HTTPS traffic on this device.'
[payload] = top['PayloadContent']
assert list(payload) == ['PayloadType', 'PayloadVersion', 'PayloadIdentifier', 'PayloadUUID',
                         'PayloadDisplayName', 'PayloadContent'], list(payload)
assert payload['PayloadType'] == 'com.apple.security.root'
assert payload['PayloadVersion'] == 1
assert payload['PayloadIdentifier'] == 'com.quorbix.proxy.ca.cert'
assert payload['PayloadDisplayName'] == 'Wirelark CA'
assert payload['PayloadContent'] == der, 'payload is not the root DER'
assert payload['PayloadUUID'] != top['PayloadUUID']
print('ok')
)";
  auto check =
      testing::runTool({testing::pythonExecutable(), "-c", script,
                        (temp / "profile.mobileconfig").string(), (temp / "root.der").string()});
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(check.output, "ok\n");

  std::regex uuid(
      "<key>PayloadUUID</key><string>([0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
      "[0-9A-F]{12})</string>");
  auto uuids = [&](const std::string& text) {
    std::vector<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), uuid), end; it != end; ++it) {
      found.push_back((*it)[1]);
    }
    return found;
  };
  std::string again = root.mobileConfig();
  auto first = uuids(profile);
  auto second = uuids(again);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_NE(first, second);
  EXPECT_EQ(std::regex_replace(profile, uuid, "U"), std::regex_replace(again, uuid, "U"));
}

TEST(CertPortalTest, ProfileTextLayoutIsExact) {
  const RootCA& root = testing::sharedRoot();
  std::string profile = root.mobileConfig();
  EXPECT_TRUE(profile.starts_with(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n  <key>PayloadContent</key>\n  <array>\n    <dict>\n"
      "      <key>PayloadType</key><string>com.apple.security.root</string>\n"));
  std::string data = "      <key>PayloadContent</key>\n      <data>\n" +
                     pem::base64Lines(root.certificateDER()) +
                     "\n      </data>\n    </dict>\n"
                     "  </array>\n  <key>PayloadType</key><string>Configuration</string>\n";
  EXPECT_NE(profile.find(data), std::string::npos);
  EXPECT_TRUE(profile.ends_with("this device.</string>\n</dict>\n</plist>"));
}

// Sends `request` and reads the reply; with `keepOpen` the client never ends its side, as a slow or
// hostile client would.
std::string roundTrip(std::uint16_t port, const std::string& request, bool keepOpen = false) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int fd = socket.get();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return "connect failed";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  if (!keepOpen) ::shutdown(fd, SHUT_WR);
  std::string reply;
  char chunk[4096];
  ssize_t n;
  while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) reply.append(chunk, static_cast<size_t>(n));
  return reply;
}

TEST(CertServerTest, AnswersEachRequestWithThePortalResponseAndCloses) {
  const RootCA& root = testing::sharedRoot();
  CertServer server(root);
  EXPECT_FALSE(server.baseURL());
  EXPECT_FALSE(server.profileURL());
  auto port = server.start();
  ASSERT_TRUE(port);
  EXPECT_EQ(server.baseURL(), "http://127.0.0.1:" + std::to_string(*port) + "/");
  EXPECT_EQ(server.profileURL(),
            "http://127.0.0.1:" + std::to_string(*port) + "/wirelark-ca.mobileconfig");

  std::string pem = root.certificateFile();
  EXPECT_EQ(roundTrip(*port, "GET /wirelark-ca.pem HTTP/1.1\r\nHost: x\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/x-pem-file\r\nContent-Length: " +
                std::to_string(pem.size()) +
                "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + pem);
  EXPECT_NE(roundTrip(*port, "HEAD\r\n\r\n").find("text/html; charset=utf-8"), std::string::npos);
  // The path is read from the first 1024 bytes only.
  std::string late = "GET " + std::string(1100, '/') + "wirelark-ca.pem HTTP/1.1\r\n\r\n";
  EXPECT_NE(roundTrip(*port, late).find("text/html"), std::string::npos);
  // A head that never ends is answered once the stream ends.
  EXPECT_NE(roundTrip(*port, "GET /wirelark-ca.pem").find("application/x-pem-file"),
            std::string::npos);

  auto curl = testing::runTool(
      {"curl", "--silent", "--noproxy", "*", "--max-time", "10", *server.profileURL()});
  EXPECT_EQ(curl.status, 0);
  EXPECT_TRUE(curl.output.starts_with("<?xml")) << curl.output;

  auto second = server.start();
  ASSERT_TRUE(second);
  EXPECT_EQ(server.port(), *second);
  if (*second != *port) {
    EXPECT_EQ(roundTrip(*port, "GET / HTTP/1.1\r\n\r\n"), "connect failed");
  }
  server.stop();
  EXPECT_EQ(server.port(), 0);
  EXPECT_FALSE(server.baseURL());
}

TEST(CertServerTest, AClientThatNeverEndsItsHeadOrStaysSilentIsAnsweredWithinTheLimits) {
  // The head limit, with the default receive time-out: the answer never depends on how quickly
  // the client's bytes arrive.
  CertServer::Options options;
  options.maxHeadBytes = 64;
  CertServer server(testing::sharedRoot(), options);
  auto port = server.start();
  ASSERT_TRUE(port);
  std::string endless = "GET /wirelark-ca.pem HTTP/1.1\r\nX-Padding: " + std::string(200, 'a');
  EXPECT_NE(roundTrip(*port, endless, true).find("application/x-pem-file"), std::string::npos);
  // Silence ends at the receive time-out: the reply is the instructions page.
  options.receiveTimeout = std::chrono::milliseconds(200);
  CertServer impatient(testing::sharedRoot(), options);
  auto impatientPort = impatient.start();
  ASSERT_TRUE(impatientPort);
  EXPECT_NE(roundTrip(*impatientPort, "", true).find("text/html"), std::string::npos);
}

TEST(CertServerTest, RequestPathIsTheSecondWordOfTheFirstLine) {
  struct Case {
    std::string head;
    std::string path;
  } cases[] = {
      {"GET /a HTTP/1.1\r\n\r\n", "/a"},
      {"GET   /b   HTTP/1.1\r\n", "/b"},
      {"\r\n\r\nGET /c HTTP/1.1\r\n", "/c"},
      {"GET\r\n\r\n", "/"},
      {"", "/"},
      {"GET /d\nHost: x HTTP/1.1\r\n", "/d\nHost:"},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(CertServer::requestPath(testCase.head), testCase.path) << testCase.head;
  }
}

}  // namespace
}  // namespace wirelark
