// The built-in script templates, run as users get them on real messages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "script_test_support.h"
#include "scripting/script_runtime.h"
#include "shared/rules/script_rule.h"
#include "shared/rules/script_template.h"

namespace wirelark {
namespace {

using ::testing::ElementsAre;
using testing::message;
using testing::scriptRule;
using Headers = std::vector<BPHeader>;

// Each test gets a fresh fixture, so the runtime and the lines in sink start empty and hold only
// that test's runs.
class ScriptTemplates : public ::testing::Test {
 protected:
  // Declared before runtime so it is constructed first, because runtime's initializer calls
  // sink.sink() and keeps the lambda that writes into it.
  testing::SinkLines sink;
  ScriptRuntime runtime{testing::generousTimeout, sink.sink()};

  // Runs a template as the only rule in the request phase, with std::nullopt in place of a
  // response.
  ScriptOutcome request(const ScriptTemplate& script, const std::string& url,
                        const RewriteMessage& request) {
    return runtime.runSync(RewritePhase::request, {scriptRule(script.title, script.source)}, url,
                           request, std::nullopt);
  }
  // Pairs the given response with a fixed GET / request to api.example, so every response-phase
  // test sees the same request whatever url is passed.
  ScriptOutcome response(const ScriptTemplate& script, const std::string& url,
                         const RewriteMessage& response) {
    return runtime.runSync(RewritePhase::response, {scriptRule(script.title, script.source)}, url,
                           message("GET", "/", 0, {{"Host", "api.example"}}, ""), response);
  }
};

// Headers come in a known order (Host, Content-Type, Accept), so tests can check where an added or
// replaced header ends up.
const RewriteMessage apiRequest =
    message("POST", "/v1/items?id=3", 0,
            {{"Host", "api.example"}, {"Content-Type", "application/json"}, {"Accept", "*/*"}},
            R"({"name":"lamp"})");

// Equality with a default ScriptOutcome means no rewritten message and no log lines, in either
// phase.
TEST_F(ScriptTemplates, StarterLeavesBothMessagesAlone) {
  auto sent = request(ScriptTemplate::starter, "https://api.example/v1/items?id=3", apiRequest);
  EXPECT_EQ(sent, ScriptOutcome{});
  auto answered =
      response(ScriptTemplate::starter, "https://api.example/v1/items?id=3",
               message("GET", "/", 201, {{"Content-Type", "application/json"}}, "{ \"id\" : 3 }"));
  EXPECT_EQ(answered, ScriptOutcome{});
}

TEST_F(ScriptTemplates, AuthHeaderAddsOrReplacesTheBearerToken) {
  auto added = request(ScriptTemplate::authHeader, "https://api.example/v1/items?id=3", apiRequest);
  ASSERT_TRUE(added.message);
  RewriteMessage expected = apiRequest;
  // With no Authorization header present, the new one goes after Accept, at the end, and nothing
  // else changes.
  expected.headers.push_back({"Authorization", "Bearer PASTE_TOKEN_HERE"});
  EXPECT_EQ(*added.message, expected);

  // An existing header in another letter case is replaced where it stands, not doubled.
  RewriteMessage withBasic = apiRequest;
  // Index 1 puts the lowercase header between Host and Content-Type; the expected list keeps it at
  // that position and keeps its lowercase name.
  withBasic.headers.insert(withBasic.headers.begin() + 1, {"authorization", "Basic dXNlcg=="});
  auto replaced = request(ScriptTemplate::authHeader, "https://api.example/v1/items", withBasic);
  ASSERT_TRUE(replaced.message);
  EXPECT_EQ(replaced.message->headers, (Headers{{"Host", "api.example"},
                                                {"authorization", "Bearer PASTE_TOKEN_HERE"},
                                                {"Content-Type", "application/json"},
                                                {"Accept", "*/*"}}));
}

TEST_F(ScriptTemplates, ForceErrorTurnsAnyResponseIntoAJSON500) {
  auto page = message("GET", "/", 200,
                      {{"content-type", "text/html"},
                       {"set-cookie", "a=1"},
                       {"set-cookie", "b=2"},
                       {"Content-Length", "13"}},
                      "<p>hello</p>\n");
  // The input has a lowercase content-type, two cookies with the same name, and a Content-Length
  // for the 13-byte HTML body.
  auto outcome = response(ScriptTemplate::forceError, "https://shop.example/", page);
  ASSERT_TRUE(outcome.message);
  EXPECT_EQ(outcome.message->statusCode, 500);
  EXPECT_EQ(outcome.message->body, R"({"error":"forced by Wirelark"})");
  // One content type, and the cookies the script never touched are all still there.
  EXPECT_EQ(outcome.message->headers, (Headers{{"content-type", "application/json"},
                                               {"set-cookie", "a=1"},
                                               {"set-cookie", "b=2"},
                                               {"Content-Length", "13"}}));

  // With no headers at all, a Content-Type header is added under that capitalised name, and the
  // method and uri stay GET /.
  auto empty = response(ScriptTemplate::forceError, "https://shop.example/",
                        message("GET", "/", 204, {}, ""));
  ASSERT_TRUE(empty.message);
  EXPECT_EQ(*empty.message, message("GET", "/", 500, {{"Content-Type", "application/json"}},
                                    R"({"error":"forced by Wirelark"})"));
}

TEST_F(ScriptTemplates, EditJSONFlipsTheFieldOfAJSONObjectOnly) {
  // The pretty-printed body with spaces around colons checks that the result is written compactly
  // and keeps the key order user, isPremium.
  auto account = message("GET", "/", 200, {{"Content-Type", "application/json"}},
                         "{\n  \"user\" : \"ann\",\n  \"isPremium\" : false\n}");
  auto outcome = response(ScriptTemplate::editJSON, "https://api.example/me", account);
  ASSERT_TRUE(outcome.message);
  EXPECT_EQ(outcome.message->body, R"({"user":"ann","isPremium":true})");
  EXPECT_EQ(outcome.message->headers, account.headers);

  // An empty object gains the field rather than being left alone.
  auto added = response(ScriptTemplate::editJSON, "https://api.example/me",
                        message("GET", "/", 200, {{"Content-Type", "application/json"}}, "{}"));
  ASSERT_TRUE(added.message);
  EXPECT_EQ(added.message->body, R"({"isPremium":true})");

  // A text/plain body, whether plain words or empty, gives an outcome with no message and no logs.
  for (const char* body : {"plain text", ""}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(response(ScriptTemplate::editJSON, "https://api.example/me",
                       message("GET", "/", 200, {{"Content-Type", "text/plain"}}, body)),
              ScriptOutcome{});
  }
}

TEST_F(ScriptTemplates, StripTrackingDropsUtmParametersAndSaysHowMany) {
  // The two utm parameters sit on both sides of id=7, so removal must keep the one in the middle.
  auto tracked = message("GET", "/landing?utm_source=mail&id=7&utm_medium=web", 0,
                         {{"Host", "shop.example"}}, "");
  auto outcome =
      request(ScriptTemplate::stripTracking,
              "https://shop.example/landing?utm_source=mail&id=7&utm_medium=web", tracked);
  ASSERT_TRUE(outcome.message);
  EXPECT_EQ(outcome.message->uri, "/landing?id=7");
  EXPECT_EQ(outcome.message->headers, tracked.headers);
  // The count covers both removed parameters, utm_source and utm_medium.
  EXPECT_THAT(outcome.logs, ElementsAre("stripped 2 params"));

  // When every parameter is a utm one, the '?' goes too and only the path is left.
  auto onlyTracking =
      request(ScriptTemplate::stripTracking, "https://shop.example/landing?utm_campaign=x",
              message("GET", "/landing?utm_campaign=x", 0, {}, ""));
  ASSERT_TRUE(onlyTracking.message);
  EXPECT_EQ(onlyTracking.message->uri, "/landing");

  // A URI with no query gives no message and no log, not even a count of zero.
  auto clean = request(ScriptTemplate::stripTracking, "https://shop.example/landing",
                       message("GET", "/landing", 0, {}, ""));
  EXPECT_EQ(clean, ScriptOutcome{});
}

TEST_F(ScriptTemplates, SlowDownLogsEveryResponseSizeToTheSink) {
  // The response passes through unchanged (message is nullopt) and one line is logged: status,
  // size, url; here the body "hello" gives 5B.
  auto text = response(ScriptTemplate::slowDown, "https://cdn.example/a.txt",
                       message("GET", "/", 200, {{"Content-Type", "text/plain"}}, "hello"));
  EXPECT_EQ(text.message, std::nullopt);
  EXPECT_THAT(text.logs, ElementsAre("200  5B  https://cdn.example/a.txt"));

  auto json = response(ScriptTemplate::slowDown, "https://api.example/list",
                       message("GET", "/", 404, {{"Content-Type", "application/json"}}, "[1, 2]"));
  EXPECT_THAT(json.logs, ElementsAre("404  5B  https://api.example/list"));

  auto empty = response(ScriptTemplate::slowDown, "https://api.example/none",
                        message("GET", "/", 204, {}, ""));
  EXPECT_THAT(empty.logs, ElementsAre("204  2B  https://api.example/none"));

  // The sink gets the same lines as each outcome's logs, in run order, added up over the three
  // runs of this test.
  EXPECT_THAT(sink.lines(),
              ElementsAre("200  5B  https://cdn.example/a.txt", "404  5B  https://api.example/list",
                          "204  2B  https://api.example/none"));
}

TEST_F(ScriptTemplates, EveryTemplateValidates) {
  for (const auto& script : ScriptTemplate::all()) {
    SCOPED_TRACE(script.title);
    // validate answers through a callback; get() blocks until the callback has set the promise,
    // and nullopt means no error.
    std::promise<std::optional<std::string>> result;
    runtime.validate(scriptRule(script.title, script.source),
                     [&](std::optional<std::string> error) { result.set_value(error); });
    EXPECT_EQ(result.get_future().get(), std::nullopt);
  }
}

}  // namespace
}  // namespace wirelark
