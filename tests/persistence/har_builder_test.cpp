/*
 * Tests for HARBuilder, which turns stored Transaction records into HAR JSON text. The build
 * helper runs HARBuilder::data and parses the result, so tests can inspect individual members.
 * Body text reaches the builder only through a BodyProvider callback, which the sample answers
 * from its in-memory map. The checks cover member order, timing arithmetic, media-type fallback,
 * query-string splitting, replacement of invalid UTF-8, rows for connections without a request,
 * and a run of an external validator.
 */
#include "persistence/har_builder.h"

#include <gtest/gtest.h>

#include "persistence_support.h"
#include "shared/base/text.h"
#include "support/build_paths.h"
#include "support/tool_process.h"

namespace wirelark {
namespace {

using testing::at;
using testing::makeTransaction;

// If the text does not parse, the test fails and a null Value is returned, so the lookups that
// follow still run.
json::Value build(const std::vector<Transaction>& transactions,
                  const HARBuilder::BodyProvider& body = {}) {
  auto text = HARBuilder::data(transactions, body, "Wirelark", "0.1.0");
  auto document = json::parse(text);
  EXPECT_TRUE(document) << text;
  return document.value_or(json::Value());
}

// Returns member names in the object's own iteration order. Tests compare them against sorted
// lists, which also checks the order.
std::vector<std::string> keys(const json::Value& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// Three exchanges of different kinds, with their stored bodies.
struct Exchanges {
  std::vector<Transaction> transactions;
  std::map<std::string, std::string> bodies;

  // Answers nullopt for a file name that is not in the map, standing in for a body file that
  // cannot be found.
  std::optional<std::string> body(const BodyRef& ref) const {
    auto found = bodies.find(ref.fileName);
    if (found == bodies.end()) return std::nullopt;
    return found->second;
  }
};

// J is a POST with JSON request and response bodies. B is a gzip-encoded binary body whose server
// address is an IPv6 literal in brackets. W is a WebSocket upgrade whose only stored data is a
// frame log. A is still active.
Exchanges sampleExchanges() {
  Exchanges sample;
  auto json = makeTransaction("J", "S", 1);
  json.method = "POST";
  json.path = "/v1/search?q=okapi&page=2&flag";
  // 0.0625 s is 62.5 ms, which becomes the entry's wait timing.
  json.firstByteAt = json.startedAt + std::chrono::duration<double>(0.0625);
  json.requestHeaders = {{"Host", "api.example.com"}, {"Content-Type", "application/json"}};
  json.requestBody = BodyRef{"J.req", 15, {}, false, {}};
  json.requestBodySize = 15;
  json.responseHeaders = {{"content-type", "application/json; charset=utf-8"}};
  json.responseBody = BodyRef{"J.res", 27, {}, false, "application/json"};
  json.responseBodySize = 27;
  json.serverAddress = "93.184.216.34";
  json.note = "rewritten";
  sample.bodies["J.req"] = R"({"q":"okapi"})";
  sample.bodies["J.res"] = R"({"results":["okapi","ök"]})";

  auto binary = makeTransaction("B", "S", 2);
  binary.path = "/logo.png";
  binary.responseHeaders = {{"Content-Type", "image/png"}, {"Content-Encoding", "gzip"}};
  binary.responseBody = BodyRef{"B.res", 8, "gzip", false, "image/png"};
  // The recorded size differs from both the BodyRef size and the stored bytes, and the entry's
  // content size reports this value, 2048.
  binary.responseBodySize = 2048;
  binary.serverAddress = "[2001:db8::1]";
  sample.bodies["B.res"] = std::string("\x89PNG\r\n\x1a\n\xff\x00", 10);

  auto socket = makeTransaction("W", "S", 3);
  socket.scheme = "http";
  socket.path = "/socket";
  socket.statusCode = 101;
  socket.reasonPhrase = "Switching Protocols";
  socket.requestHeaders = {{"Host", "api.example.com"}, {"Upgrade", "websocket"}};
  socket.responseHeaders = {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}};
  socket.webSocketFrames = BodyRef{"W.ws", 40, {}, false, "application/x-ndjson"};
  socket.serverAddress = "api.example.com";
  socket.note = "websocket";
  sample.bodies["W.ws"] = R"({"dir":"out","text":"hi"})";

  auto active = makeTransaction("A", "S", 4, Transaction::State::active);
  sample.transactions = {json, binary, socket, active};
  return sample;
}

// A connection recorded without a request, as the engine writes it: "-" for method and target.
Transaction connectionRow(const std::string& id, int64_t seq, const std::string& authority,
                          Transaction::State state, const std::string& detail) {
  // Clears the request and response details and marks method and target with "-", since no request
  // was read for a connection row.
  auto t = makeTransaction(id, "S", seq, state);
  t.method = "-";
  t.path = "-";
  t.host = authority;
  t.authority = authority;
  t.requestHeaders.clear();
  t.statusCode.reset();
  t.reasonPhrase.reset();
  t.responseHeaders.clear();
  t.stateDetail = detail;
  return t;
}

// A row passed through unread and one whose TLS handshake failed.
std::vector<Transaction> connectionRows() {
  return {connectionRow("P", 5, "shop.test:8443", Transaction::State::tunnelled,
                        "pinned \u2014 app rejected our certificate"),
          connectionRow("F", 6, "shop.test:8443", Transaction::State::failed,
                        "tls handshake with app failed: unknown ca")};
}

TEST(HARBuilderTest, EmptyListStillHasVersionAndCreator) {
  auto document = build({});
  EXPECT_EQ(keys(document), std::vector<std::string>{"log"});
  EXPECT_EQ(keys(document["log"]), (std::vector<std::string>{"creator", "entries", "version"}));
  EXPECT_EQ(document["log"]["version"], "1.2");
  EXPECT_EQ(document["log"]["creator"]["name"], "Wirelark");
  EXPECT_EQ(document["log"]["creator"]["version"], "0.1.0");
  EXPECT_TRUE(document["log"]["entries"].empty());
}

TEST(HARBuilderTest, EntriesFollowTheRecordsAndSortTheirMembers) {
  auto sample = sampleExchanges();
  std::vector<BodyRef> asked;
  // Records every body the builder asks for, so the test can check which bodies are requested and
  // in what order.
  auto document = build(sample.transactions, [&](const BodyRef& ref) {
    asked.push_back(ref);
    return sample.body(ref);
  });
  // Only request and response bodies are asked for, in order; never the frame log.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].fileName, "J.req");
  EXPECT_EQ(asked[1].fileName, "J.res");
  EXPECT_EQ(asked[2].fileName, "B.res");

  const auto& entries = document["log"]["entries"];
  ASSERT_EQ(entries.size(), 4u);
  const auto& json = entries[0];
  EXPECT_EQ(keys(json),
            (std::vector<std::string>{"cache", "comment", "request", "response", "serverIPAddress",
                                      "startedDateTime", "time", "timings"}));
  EXPECT_EQ(keys(json["request"]),
            (std::vector<std::string>{"bodySize", "cookies", "headers", "headersSize",
                                      "httpVersion", "method", "postData", "queryString", "url"}));
  EXPECT_EQ(keys(json["response"]),
            (std::vector<std::string>{"bodySize", "content", "cookies", "headers", "headersSize",
                                      "httpVersion", "redirectURL", "status", "statusText"}));
  EXPECT_EQ(json["startedDateTime"], "2023-11-14T22:13:21.000Z");
  // 250 ms in total: wait is 62.5 ms up to the first byte, receive is the remaining 250 - 62.5 =
  // 187.5 ms, and send is 0.
  EXPECT_EQ(json["time"], 250);
  EXPECT_EQ(json["timings"], (json::Value{{"receive", 187.5}, {"send", 0}, {"wait", 62.5}}));
  EXPECT_EQ(json["comment"], "rewritten");
  EXPECT_EQ(json["serverIPAddress"], "93.184.216.34");
  EXPECT_EQ(json["request"]["url"], "https://api.example.com/v1/search?q=okapi&page=2&flag");
  EXPECT_EQ(json["request"]["httpVersion"], "HTTP/1.1");
  EXPECT_EQ(json["request"]["headersSize"], -1);
  EXPECT_EQ(json["request"]["postData"],
            (json::Value{{"mimeType", "application/json"}, {"text", R"({"q":"okapi"})"}}));
  // "q=okapi&page=2&flag" splits into three pairs. flag has no "=" and gets an empty value.
  EXPECT_EQ(json["request"]["queryString"].size(), 3u);
  EXPECT_EQ(json["response"]["content"]["text"], R"({"results":["okapi","ök"]})");
  EXPECT_EQ(json["response"]["content"]["mimeType"], "application/json");
  // A text body carries no encoding member.
  EXPECT_FALSE(json["response"]["content"].contains("encoding"));

  const auto& binary = entries[1];
  EXPECT_EQ(binary["serverIPAddress"], "2001:db8::1");
  EXPECT_FALSE(binary.contains("comment"));
  EXPECT_FALSE(binary["request"].contains("postData"));
  EXPECT_EQ(binary["response"]["content"]["size"], 2048);
  // A binary body is base64-encoded. The content size is the recorded 2048, not the length of the
  // stored bytes.
  EXPECT_EQ(binary["response"]["content"]["encoding"], "base64");
  EXPECT_EQ(binary["response"]["content"]["text"], "iVBORw0KGgr/AA==");

  const auto& socket = entries[2];
  EXPECT_EQ(socket["response"]["status"], 101);
  EXPECT_FALSE(socket.contains("serverIPAddress")) << "a host name is not an IP address";
  // No body was requested for W, so content has only a size and a media type. Without a
  // Content-Type header, the media type falls back to octet-stream.
  EXPECT_EQ(keys(socket["response"]["content"]), (std::vector<std::string>{"mimeType", "size"}));
  EXPECT_EQ(socket["response"]["content"]["mimeType"], "application/octet-stream");

  const auto& active = entries[3];
  // An active row without an end gives zero time and zero timings, status 0 and an empty
  // statusText.
  EXPECT_EQ(active["time"], 0);
  EXPECT_EQ(active["timings"], (json::Value{{"receive", 0}, {"send", 0}, {"wait", 0}}));
  EXPECT_EQ(active["response"]["status"], 0);
  EXPECT_EQ(active["response"]["statusText"], "");
}

TEST(HARBuilderTest, TimingsClampButTotalDoesNot) {
  auto t = makeTransaction("T", "S", 1);
  t.firstByteAt.reset();
  auto document = build({t});
  const auto& entry = document["log"]["entries"][0];
  // Without a first byte, wait covers the whole time and receive is 0.
  EXPECT_EQ(entry["timings"]["wait"], entry["time"]) << "without first byte, wait runs to the end";
  EXPECT_EQ(entry["timings"]["receive"], 0);

  // The end is 1 s before the start and the first byte 0.5 s after it. Time stays at -1000 ms,
  // wait is 500, and receive is clamped to 0 instead of going negative.
  t.endedAt = t.startedAt - std::chrono::duration<double>(1.0);
  t.firstByteAt = t.startedAt + std::chrono::duration<double>(0.5);
  auto skewed = build({t})["log"]["entries"][0];
  EXPECT_EQ(skewed["time"], -1000);
  EXPECT_EQ(skewed["timings"]["wait"], 500);
  EXPECT_EQ(skewed["timings"]["receive"], 0);
}

TEST(HARBuilderTest, MediaTypeFallsBackToHeaderThenOctetStream) {
  auto t = makeTransaction("T", "S", 1);
  t.requestBody = BodyRef{"T.req", 3, {}, false, {}};
  t.requestHeaders = {{"CONTENT-TYPE", "text/csv"}, {"Content-Type", "text/plain"}};
  auto body = [](const BodyRef&) { return std::optional<std::string>("a,b"); };
  // When the BodyRef has no media type, the first Content-Type header wins, matched without regard
  // to case, so text/csv beats the later text/plain.
  EXPECT_EQ(build({t}, body)["log"]["entries"][0]["request"]["postData"]["mimeType"], "text/csv");
  t.requestHeaders.clear();
  EXPECT_EQ(build({t}, body)["log"]["entries"][0]["request"]["postData"]["mimeType"],
            "application/octet-stream");
  auto empty = [](const BodyRef&) { return std::optional<std::string>(""); };
  // Both an empty body and a body the provider cannot find leave out postData.
  EXPECT_FALSE(build({t}, empty)["log"]["entries"][0]["request"].contains("postData"));
  auto gone = [](const BodyRef&) { return std::optional<std::string>(); };
  EXPECT_FALSE(build({t}, gone)["log"]["entries"][0]["request"].contains("postData"));
}

TEST(HARBuilderTest, QueryListKeepsRawTextAndDropsEmptyPieces) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Only the first "?" starts the query, and pieces split on "&". Text is kept raw, without
  // percent or "+" decoding. A path that does not start with "/" has no query list. Empty pieces
  // and pieces made only of "=" are dropped. As the "=v" and "a==b" cases show, an "=" at the
  // start of a piece is skipped.
  const std::pair<const char*, Pairs> cases[] = {
      {"/p?a=1&b=&c", {{"a", "1"}, {"b", ""}, {"c", ""}}},
      {"/p?a=1&&b=2", {{"a", "1"}, {"b", "2"}}},
      {"/p?x=1=2", {{"x", "1=2"}}},
      {"/p?=v", {{"v", ""}}},
      {"/p?%41=+", {{"%41", "+"}}},
      {"/p?a==b", {{"a", "=b"}}},
      {"/p?==&a=1", {{"a", "1"}}},
      {"/p?a=1?b=2", {{"a", "1?b=2"}}},
      {"??a=1", {}},
      {"/p?", {}},
      {"/p", {}},
      {"?a=1", {}},
  };
  for (const auto& [path, expected] : cases) {
    json::Value list = HARBuilder::queryString(path);
    Pairs actual;
    for (const auto& item : list) {
      EXPECT_EQ(keys(item), (std::vector<std::string>{"name", "value"}));
      actual.emplace_back(item["name"], item["value"]);
    }
    EXPECT_EQ(actual, expected) << path;
  }
}

TEST(HARBuilderTest, WireTextsThatAreNotUTF8StillGiveAValidDocument) {
  // Request targets and reason phrases are stored as they came off the wire.
  auto t = makeTransaction("T", "S", 1);
  t.path = "/caf\xe9?n=\xe9";
  t.reasonPhrase = "D\xe9j\xe0 vu";
  t.responseHeaders = {{"X-Name", "\xff"}};
  auto text = HARBuilder::data({t}, {}, "Wirelark", "1");
  // The raw bytes come out as U+FFFD, so the whole document is valid UTF-8. This holds for the
  // URL, the query value, the status text and the header value.
  ASSERT_TRUE(text::isValidUTF8(text));
  auto entry = build({t})["log"]["entries"][0];
  EXPECT_EQ(entry["request"]["url"], "https://api.example.com/caf\uFFFD?n=\uFFFD");
  EXPECT_EQ(entry["request"]["queryString"][0]["value"], "\uFFFD");
  EXPECT_EQ(entry["response"]["statusText"], "D\uFFFDj\uFFFD vu");
  EXPECT_EQ(entry["response"]["headers"][0]["value"], "\uFFFD");
}

TEST(HARBuilderTest, DocumentIsPrettyWithSortedKeysAndPlainSlashes) {
  auto text = HARBuilder::data(sampleExchanges().transactions, {}, "Wirelark", "1");
  // Two-space indent with " : " between key and value. The slashes in the URL are written
  // unescaped.
  EXPECT_EQ(text.substr(0, 10), "{\n  \"log\" ");
  EXPECT_NE(text.find("\"url\" : \"https://api.example.com/v1/search"), std::string::npos);
  // Sorted at every level: "bodySize" opens each request and response object.
  EXPECT_NE(text.find("\"request\" : {\n          \"bodySize\""), std::string::npos);
}

// Rows without a request stay in the document, each a CONNECT to the root of its authority: a URL
// every reader parses, never the stored "-" glued to the port.
TEST(HARBuilderTest, ConnectionsWithoutARequestAreConnectsToTheirAuthority) {
  auto notProxied =
      connectionRow("N", 7, "bank.test:443", Transaction::State::tunnelled, "ssl-not-proxied");
  notProxied.method = "CONNECT";
  notProxied.path = "/";
  auto plain = connectionRow("H", 8, "[::1]:8080", Transaction::State::failed, "blocked");
  plain.scheme = "http";
  // An empty authority falls back to the host for the URL.
  auto bare = connectionRow("B", 9, "", Transaction::State::tunnelled, "non-http");
  bare.host = "raw.test:5222";
  struct Case {
    Transaction row;
    std::string url;
  };
  auto rows = connectionRows();
  const Case cases[] = {
      {rows[0], "https://shop.test:8443/"},   {rows[1], "https://shop.test:8443/"},
      {notProxied, "https://bank.test:443/"}, {plain, "http://[::1]:8080/"},
      {bare, "https://raw.test:5222/"},
  };
  for (const auto& c : cases) {
    auto request = build({c.row})["log"]["entries"][0]["request"];
    EXPECT_EQ(request["method"], "CONNECT") << c.row.id;
    EXPECT_EQ(request["url"], c.url) << c.row.id;
    EXPECT_TRUE(request["queryString"].empty()) << c.row.id;
  }
  // A row with a request keeps its own method and URL.
  auto request = build({makeTransaction("R", "S", 1)})["log"]["entries"][0]["request"];
  EXPECT_EQ(request["method"], "GET");
  EXPECT_EQ(request["url"], "https://api.example.com/items/1");
}

TEST(HARBuilderTest, ExportPassesTheHarValidator) {
  auto sample = sampleExchanges();
  for (auto& row : connectionRows()) sample.transactions.push_back(std::move(row));
  auto text = HARBuilder::data(
      sample.transactions, [&](const BodyRef& ref) { return sample.body(ref); }, "Wirelark",
      "0.1.0");
  testing::TempDir dir;
  testing::writeFile(dir / "export.har", text);
  // The validator lives under the build directory. The script gets that folder and the exported
  // file.
  std::string folder = std::string(wirelark::testing::binaryDirectory()) + "/npm-har-validator";
  auto result = testing::runTool(
      {"bash",
       std::string(wirelark::testing::sourceDirectory()) + "/tests/persistence/har_validate.sh",
       folder, (dir / "export.har").string()},
      {}, std::chrono::seconds(60));
  // Exit status 77 from the script is treated as the validator being absent, so the test is
  // skipped rather than failed.
  if (result.status == 77) {
    GTEST_SKIP() << "har-validator is not installed (an optional test tool, see the README); "
                    "HAR not validated";
  }
  EXPECT_EQ(result.status, 0) << "har-validator refused the export:\n" << text;
  EXPECT_EQ(result.output, "valid\n");
}

}  // namespace
}  // namespace wirelark
