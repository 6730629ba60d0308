/*
 * Pins GraphQL detection over captured traffic. request() builds a GraphQLRequest from a method,
 * path, content type and body, whether it comes as a JSON body, a JSON batch, a raw document or a
 * GET query string. parseOperation() scans a document for its first operation's kind and name, and
 * responseErrors() and webSocketMessage() read error lists and subscription frames. Foreign or
 * malformed input gives nullopt or an empty list, and the JSON reader is held to a nesting limit
 * and to linear time on objects with many keys.
 */
#include "shared/inspect/graphql.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <string>

namespace wirelark {
namespace {

// Processor time of this thread: what the work cost, however long other processes kept it waiting.
double threadSeconds() {
  // The seconds and nanoseconds fields are joined into one double, with nanoseconds scaled by 1e9.
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The defaults describe a JSON POST to a path with no GraphQL hint, so only the body can make it
// GraphQL.
std::optional<GraphQLRequest> post(std::string_view body,
                                   std::optional<std::string_view> type = "application/json",
                                   std::string_view path = "/api") {
  return GraphQL::request("POST", path, type, body);
}

TEST(GraphQLTest, JsonQueryRequestTakesKindAndName) {
  auto request = post(R"({"query":"query GetUser { user { id } }"})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->kind, GraphQLKind::query);
  EXPECT_EQ(request->operationName, "GetUser");
  EXPECT_EQ(request->label(), "query GetUser");
  EXPECT_EQ(request->prettyVariables, std::nullopt);
  EXPECT_FALSE(request->isBatch);
  EXPECT_EQ(request->batchCount, 1);

  // A non-empty operationName overrides the name in the document, while an empty one falls back to
  // it. A null one leaves the label with the kind alone.
  EXPECT_EQ(post(R"({"query":"query GetUser { a }","operationName":"Other"})")->operationName,
            "Other");
  EXPECT_EQ(post(R"({"query":"query GetUser { a }","operationName":""})")->operationName,
            "GetUser");
  EXPECT_EQ(post(R"({"query":"mutation { a }","operationName":null})")->label(), "mutation");
}

TEST(GraphQLTest, RawDocumentNeedsGraphQLTypeOrGraphQLPath) {
  // Parameters after application/graphql are ignored, and the raw body becomes the query
  // unchanged.
  auto typed = post("{ user { id } }", "application/graphql; charset=utf-8");
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->kind, GraphQLKind::query);
  EXPECT_EQ(typed->operationName, std::nullopt);
  EXPECT_EQ(typed->label(), "query");
  EXPECT_EQ(typed->query, "{ user { id } }");

  // A graphql path lets a raw document through under any content type. With neither the type nor
  // the path, there is no request.
  EXPECT_EQ(post("{ user { id } }", "text/plain", "/v1/graphql"), typed);
  EXPECT_EQ(post("{ user { id } }", "text/plain", "/api"), std::nullopt);
  // A top-level JSON scalar is not strict JSON, so it falls back to the document path.
  EXPECT_EQ(post("42", "application/json", "/api"), std::nullopt);
  // Broken bytes are replaced, not fatal.
  auto broken = post("mutation Save\xff { x }", "application/graphql");
  ASSERT_TRUE(broken);
  // The invalid 0xFF byte becomes U+FFFD, and the name scan stops there.
  EXPECT_EQ(broken->query, "mutation Save\uFFFD { x }");
  EXPECT_EQ(broken->label(), "mutation Save");
}

TEST(GraphQLTest, BatchReportsFirstOperationAndCount) {
  // A batch counts every element, and the first one that has a query names it. An empty array, a
  // non-object element, or a first element that would not pass alone all give nullopt.
  auto batch = post(R"([{"query":"query A { a }"},{"query":"query B { b }"},{"foo":1}])");
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->isBatch);
  EXPECT_EQ(batch->batchCount, 3);
  EXPECT_EQ(batch->operationName, "A");
  EXPECT_EQ(batch->label(), "batch \u00D7 3");
  EXPECT_EQ(post("[]"), std::nullopt);
  EXPECT_EQ(post(R"(["query { a }"])"), std::nullopt);
  EXPECT_EQ(post(R"([{"query":"{a}"}, 1])"), std::nullopt);
  EXPECT_EQ(post(R"([{"variables":{}}, {"query":"{a}"}])"), std::nullopt);
}

TEST(GraphQLTest, PersistedQueriesAndMembersOfOddTypes) {
  // A persisted query has no text and no kind, so its label falls back to "operation". Extensions
  // and variables are pretty-printed with sorted keys, two-space indents and " : " separators, and
  // slashes stay unescaped.
  auto persisted = post(
      R"({"extensions":{"persistedQuery":{"version":1,"sha256Hash":"abc/def"}},"variables":{"b":[1,2],"a":"x/y"}})");
  ASSERT_TRUE(persisted);
  EXPECT_EQ(persisted->query, "");
  EXPECT_EQ(persisted->kind, std::nullopt);
  EXPECT_EQ(persisted->label(), "operation");
  EXPECT_EQ(
      persisted->prettyExtensions,
      "{\n  \"persistedQuery\" : {\n    \"sha256Hash\" : \"abc/def\",\n    \"version\" : 1\n  "
      "}\n}");
  EXPECT_EQ(persisted->prettyVariables,
            "{\n  \"a\" : \"x/y\",\n  \"b\" : [\n    1,\n    2\n  ]\n}");

  // Variables alone do not make a request, and a non-string operationName rejects one. An
  // operationName key, even an empty one, or an extensions key, even null, is enough.
  EXPECT_EQ(post(R"({"variables":{"a":1}})"), std::nullopt);
  EXPECT_EQ(post(R"({"operationName":5})"), std::nullopt);
  auto named = post(R"({"operationName":""})");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->query, "");
  EXPECT_TRUE(post(R"({"extensions":null})"));

  // Empty or null variables give no pretty text. A string is shown as it stands, and a number as
  // its text.
  EXPECT_EQ(post(R"({"query":"{a}","variables":{}})")->prettyVariables, std::nullopt);
  EXPECT_EQ(post(R"({"query":"{a}","variables":[]})")->prettyVariables, std::nullopt);
  EXPECT_EQ(post(R"({"query":"{a}","variables":null})")->prettyVariables, std::nullopt);
  EXPECT_EQ(post(R"({"query":"{a}","variables":"plain"})")->prettyVariables, "plain");
  EXPECT_EQ(post(R"({"query":"{a}","variables":12})")->prettyVariables, "12");
  // A query that is not a string reads as empty text.
  EXPECT_EQ(post(R"({"query":7,"operationName":"N"})")->query, "");
}

TEST(GraphQLTest, GetReadsTheQueryString) {
  // GET takes every field from the query string and ignores the body.
  auto get = [](std::string_view path) { return GraphQL::request("get", path, std::nullopt, {}); };
  auto me = get("/graphql?query=%7B%20me%20%7D");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->kind, GraphQLKind::query);
  EXPECT_EQ(me->query, "{ me }");

  // Outside a GraphQL path, a query parameter alone is not enough. Adding variables makes it a
  // request, with no kind because "shoes" starts no operation, and {} variables print nothing.
  EXPECT_EQ(get("/search?query=shoes"), std::nullopt);
  auto withVariables = get("/search?query=shoes&variables=%7B%7D");
  ASSERT_TRUE(withVariables);
  EXPECT_EQ(withVariables->kind, std::nullopt);
  EXPECT_EQ(withVariables->prettyVariables, std::nullopt);

  // An empty or missing query on a GraphQL path gives nullopt. Of repeated query parameters the
  // last one wins, and undecodable escapes stay as written.
  EXPECT_EQ(get("/graphql?query="), std::nullopt);
  EXPECT_EQ(get("/graphql"), std::nullopt);
  EXPECT_EQ(get("/graphql?query=query+A+%7Ba%7D&query=query+B+%7Bb%7D")->operationName, "B");
  EXPECT_EQ(get("/graphql?query=%zz+1")->query, "%zz+1");
  EXPECT_EQ(get("/graphql?query=%FF")->query, "%FF");
  // The empty items and empty keys at the end are ignored. Empty-array extensions print nothing,
  // just like empty variables.
  auto full =
      get("/graphql?query=query+Q($id:ID)+%7Bx%7D&operationName=Named&variables=%7B%22id%22%3A1%7D"
          "&extensions=%5B%5D&&=&=v");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->query, "query Q($id:ID) {x}");
  EXPECT_EQ(full->operationName, "Named");
  EXPECT_EQ(full->prettyVariables, "{\n  \"id\" : 1\n}");
  EXPECT_EQ(full->prettyExtensions, std::nullopt);
  // "a==b" is the key "a" with the value "=b".
  EXPECT_EQ(get("/gql?query=x&variables==1")->prettyVariables, std::nullopt);
}

TEST(GraphQLTest, OperationScan) {
  struct Case {
    const char* document;
    std::optional<GraphQLKind> kind;
    std::optional<std::string> name;
  } cases[] = {
      {"fragment F on User { id { x } }\nquery Q { ...F }", GraphQLKind::query, "Q"},
      {"# comment\n\uFEFFmutation Save($x: Int) { }", GraphQLKind::mutation, "Save"},
      {"Query Q { }", std::nullopt, std::nullopt},
      {"query", GraphQLKind::query, std::nullopt},
      {"query 1abc", GraphQLKind::query, std::nullopt},
      {"query($id: ID) { a }", GraphQLKind::query, std::nullopt},
      {"subscription OnEvent", GraphQLKind::subscription, "OnEvent"},
      {"  ,\t{ a }", GraphQLKind::query, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"# only a comment\r query A", std::nullopt, std::nullopt},
      {"\"doc\" query A { a }", std::nullopt, std::nullopt},
      {"@$.1 query _A1 { a }", GraphQLKind::query, "_A1"},
      {"schema { query: Q }", std::nullopt, std::nullopt},
      {"fragment F on T { a { b }", std::nullopt, std::nullopt},
  };
  // The scan skips whitespace, commas, BOMs and # comments that end only at a line feed. It steps
  // over fragment bodies by counting braces and reports the first operation. Keywords are
  // case-sensitive, a bare '{' is an anonymous query, and a name may not start with a digit. Stray
  // punctuation such as @$.1 is passed over, but a string, a schema definition or an unclosed
  // fragment ends the scan with nothing.
  for (const auto& c : cases) {
    auto operation = GraphQL::parseOperation(c.document);
    EXPECT_EQ(operation.kind, c.kind) << c.document;
    EXPECT_EQ(operation.name, c.name) << c.document;
  }
}

TEST(GraphQLTest, EndpointDetection) {
  struct Case {
    const char* path;
    std::optional<std::string_view> type;
    bool expected;
  } cases[] = {
      {"/api/GraphQL/", std::nullopt, true}, {"/gql", std::nullopt, true},
      {"/api/gql?x=1", std::nullopt, true},  {"/gqlx", std::nullopt, false},
      {"/x?graphql=1", std::nullopt, false}, {"/rest", "Application/GraphQL", true},
      {"?graphql", std::nullopt, true},      {"/rest", "application/json", false},
  };
  // A graphql or gql path segment matches in any case, with a trailing slash or a query after it,
  // but not as a prefix, as in gqlx. An application/graphql type matches in any case.
  for (const auto& c : cases) {
    EXPECT_EQ(GraphQL::looksLikeEndpoint("DELETE", c.path, c.type), c.expected) << c.path;
  }
}

TEST(GraphQLTest, ResponseErrors) {
  // A message that is not a string becomes "Unknown error". A path array is joined with '.', so an
  // empty array gives empty text and a missing path gives none. Locations print as line:column
  // with '?' for a missing part, joined by ", ", and an empty list gives none.
  auto errors = GraphQL::responseErrors(
      std::nullopt,
      R"({"errors":[{"message":"Boom","path":["user",0],"locations":[{"line":2,"column":7}]},
                    {"path":[],"locations":[]},
                    {"message":3,"locations":[{"column":7},{"line":1}]}]})");
  EXPECT_EQ(errors, (std::vector<GraphQLResponseError>{
                        {"Boom", "user.0", "2:7"},
                        {"Unknown error", "", std::nullopt},
                        {"Unknown error", std::nullopt, "?:7, 1:?"},
                    }));
  // In a batched response, the errors of every element are gathered in order, and elements without
  // errors add nothing.
  auto batched = GraphQL::responseErrors(
      "application/json",
      R"([{"errors":[{"message":"a"}]},{"data":{}},{"errors":[{"message":"b"}]}])");
  ASSERT_EQ(batched.size(), 2u);
  EXPECT_EQ(batched[0].message, "a");
  EXPECT_EQ(batched[1].message, "b");
  // Empty, missing or non-JSON bodies give no errors. So does an errors value that is not an
  // array, or an array holding a non-object, which drops the whole list and not just the bad
  // entry.
  EXPECT_TRUE(GraphQL::responseErrors(std::nullopt, "").empty());
  EXPECT_TRUE(GraphQL::responseErrors(std::nullopt, std::nullopt).empty());
  EXPECT_TRUE(GraphQL::responseErrors(std::nullopt, "not json").empty());
  EXPECT_TRUE(GraphQL::responseErrors(std::nullopt, R"({"errors":[{"message":"a"},1]})").empty());
  EXPECT_TRUE(GraphQL::responseErrors(std::nullopt, R"({"errors":{"message":"a"}})").empty());
}

TEST(GraphQLTest, WebSocketFrames) {
  // The frame's id is kept only when it is a string. A subscribe or start frame has its payload
  // read as a request, which supplies the operation.
  auto subscribe = GraphQL::webSocketMessage(
      R"({"id":"1","type":"subscribe","payload":{"query":"subscription OnEvent { e }"}})");
  ASSERT_TRUE(subscribe);
  EXPECT_EQ(subscribe->id, "1");
  ASSERT_TRUE(subscribe->operation);
  EXPECT_EQ(subscribe->operation->label(), "subscription OnEvent");
  EXPECT_FALSE(subscribe->isKeepAlive());

  auto start = GraphQL::webSocketMessage(R"({"id":2,"type":"start","payload":{"query":"{a}"}})");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->id, std::nullopt);
  EXPECT_EQ(start->operation->kind, GraphQLKind::query);

  // A next frame pretty-prints its payload, and without a query it has no operation.
  auto next = GraphQL::webSocketMessage(R"({"id":"1","type":"next","payload":{"data":{"e":1}}})");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->prettyPayload, "{\n  \"data\" : {\n    \"e\" : 1\n  }\n}");
  EXPECT_TRUE(next->errors.empty());
  EXPECT_EQ(next->operation, std::nullopt);

  // Errors inside a frame keep only their message, leaving path and location empty.
  auto data = GraphQL::webSocketMessage(
      R"({"type":"data","payload":{"errors":[{"message":"bad","path":["a"]}]}})");
  EXPECT_EQ(data->errors, (std::vector<GraphQLResponseError>{{"bad", std::nullopt, std::nullopt}}));

  // An error frame's payload may be a list of errors or a single error object.
  auto arrayError = GraphQL::webSocketMessage(R"({"type":"error","payload":[{"message":"x"}]})");
  EXPECT_EQ(arrayError->errors,
            (std::vector<GraphQLResponseError>{{"x", std::nullopt, std::nullopt}}));
  auto objectError = GraphQL::webSocketMessage(R"({"type":"error","payload":{"message":"y"}})");
  EXPECT_EQ(objectError->errors,
            (std::vector<GraphQLResponseError>{{"y", std::nullopt, std::nullopt}}));
  // An object that carries its own errors list is read through that list, ahead of its message.
  auto listError =
      GraphQL::webSocketMessage(R"({"type":"error","payload":{"errors":[{}],"message":"z"}})");
  EXPECT_EQ(listError->errors,
            (std::vector<GraphQLResponseError>{{"Unknown error", std::nullopt, std::nullopt}}));
  // An error frame keeps no pretty payload.
  EXPECT_EQ(objectError->prettyPayload, std::nullopt);

  // Keep-alive types match exactly and case-sensitively, so PING is not one.
  auto keepAlive = GraphQL::webSocketMessage(R"({"type":"ka"})");
  ASSERT_TRUE(keepAlive);
  EXPECT_TRUE(keepAlive->isKeepAlive());
  for (auto type : {"ping", "pong", "connection_init", "connection_ack", "connection_terminate",
                    "connection_keep_alive"}) {
    EXPECT_TRUE((GraphQLWSMessage{type, {}, {}, {}, {}}.isKeepAlive())) << type;
  }
  auto upper = GraphQL::webSocketMessage(R"({"type":"PING"})");
  ASSERT_TRUE(upper);
  EXPECT_FALSE(upper->isKeepAlive());
  // Other frame types keep only their type and id, so complete's query payload is not read.
  auto other = GraphQL::webSocketMessage(R"({"type":"complete","payload":{"query":"{a}"}})");
  EXPECT_EQ(other, (GraphQLWSMessage{"complete", std::nullopt, std::nullopt, {}, std::nullopt}));

  // A frame needs a string type inside a JSON object.
  EXPECT_EQ(GraphQL::webSocketMessage(R"({"id":"1"})"), std::nullopt);
  EXPECT_EQ(GraphQL::webSocketMessage(R"({"type":1})"), std::nullopt);
  EXPECT_EQ(GraphQL::webSocketMessage(R"(["type"])"), std::nullopt);
  EXPECT_EQ(GraphQL::webSocketMessage("ping"), std::nullopt);
}

// Deep nesting is refused rather than recursed into: 100,000 levels give no request and no errors,
// and 600 levels already reject a frame.
TEST(GraphQLTest, HostileNestingIsRefusedNotFollowed) {
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(post(deep), std::nullopt);
  EXPECT_TRUE(GraphQL::responseErrors(std::nullopt, deep).empty());
  std::string deepFrame =
      R"({"type":"next","payload":)" + std::string(600, '[') + std::string(600, ']') + "}";
  EXPECT_EQ(GraphQL::webSocketMessage(deepFrame), std::nullopt);
  // 512 levels are still read.
  std::string allowed =
      R"({"query":"{a}","variables":)" + std::string(510, '[') + std::string(510, ']') + "}";
  auto request = post(allowed);
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->prettyVariables);
}

// {"k0":1,...} with `count` members.
std::string manyKeys(int count) {
  std::string object = "{";
  for (int i = 0; i < count; ++i) {
    if (i > 0) object += ',';
    object += "\"k" + std::to_string(i) + "\":1";
  }
  return object + "}";
}

// Every way a body reaches the JSON reader here, with 80,000 keys in one object (about 870 KB).
// Reading it once took seconds per path, as each key was looked for among all keys before it; the
// bound is generous against a busy machine and still far below that.
TEST(GraphQLTest, BodiesWithEightyThousandKeysAreReadInLinearTime) {
  // Each case wraps the same 80,000-key object in a different way. It must give the right answer
  // and stay under ten seconds of this thread's CPU time.
  const std::string keys = manyKeys(80'000);
  struct Case {
    const char* path;
    std::function<bool()> read;
  } cases[] = {
      {"detection of a request body",
       [&] {
         auto request = post("{\"junk\":" + keys + ",\"query\":\"query Q { a }\"}");
         return request && request->operationName == "Q";
       }},
      {"request variables",
       [&] {
         auto request = post(R"({"query":"query Q { a }","variables":)" + keys + "}");
         return request && request->prettyVariables && request->operationName == "Q";
       }},
      {"non-GraphQL body", [&] { return !post(keys); }},
      {"response errors",
       [&] {
         // The closing brace is cut off so that errors becomes one more member of the large
         // object.
         return GraphQL::responseErrors("application/json", keys.substr(0, keys.size() - 1) +
                                                                R"(,"errors":[{"message":"m"}]})")
                    .size() == 1;
       }},
      {"WebSocket frame", [&] {
         auto frame = GraphQL::webSocketMessage(R"({"type":"next","payload":)" + keys + "}");
         return frame && frame->prettyPayload;
       }}};
  for (const auto& c : cases) {
    double start = threadSeconds();
    bool expected = c.read();
    double seconds = threadSeconds() - start;
    EXPECT_TRUE(expected) << c.path;
    EXPECT_LT(seconds, 10.0) << c.path;
  }
}

TEST(GraphQLTest, KindsAndRawValues) {
  // rawValue and graphQLKind are inverses over every kind, and the match is case-sensitive.
  for (auto kind : allGraphQLKinds) EXPECT_EQ(graphQLKind(rawValue(kind)), kind);
  EXPECT_EQ(graphQLKind("Query"), std::nullopt);
}

}  // namespace
}  // namespace wirelark
