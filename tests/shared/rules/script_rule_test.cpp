/*
 * Tests ScriptRule matching, display naming, hook detection and JSON reading and writing, and pins
 * the six built-in ScriptTemplate entries word for word. The rule helper builds an enabled rule
 * that handles both phases, with a fixed id and source, so each test changes only the fields it
 * examines. Expected results come from tables walked in loops, and each failure message names the
 * inputs of the failing row.
 */
#include "shared/rules/script_rule.h"

#include <gtest/gtest.h>

#include "shared/rules/script_template.h"

namespace wirelark {
namespace {

// Designated initializers follow field order; pattern and method are taken by value and moved in.
ScriptRule rule(std::string pattern, std::string method) {
  return ScriptRule{.id = "s1",
                    .name = "",
                    .pattern = std::move(pattern),
                    .method = std::move(method),
                    .enabled = true,
                    .source = "function onRequest(c, u, r) { return r; }",
                    .handlesRequest = true,
                    .handlesResponse = true};
}

// The rule method matches without regard to case ("post" against POST), and "*" matches any
// method. An empty rule method matches nothing, not even an empty request method, and a disabled
// rule or an empty pattern never matches. A pattern with a path ending in * matches only paths
// under that prefix.
TEST(ScriptRuleMatch, MethodPatternAndSwitch) {
  struct Case {
    const char* pattern;
    const char* ruleMethod;
    bool enabled;
    const char* host;
    const char* path;
    const char* method;
    bool matches;
  } cases[] = {
      {"api.example.com", "post", true, "api.example.com", "/", "POST", true},
      {"api.example.com", "*", true, "api.example.com", "/x", "PATCH", true},
      {"api.example.com", "", true, "api.example.com", "/", "GET", false},
      {"api.example.com", "", true, "api.example.com", "/", "", false},
      {"api.example.com", "GET", true, "api.example.com", "/", "POST", false},
      {"api.example.com", "*", false, "api.example.com", "/", "GET", false},
      {"*", "*", true, "anything.test", "/", "GET", true},
      {"example.com/v1/*", "*", true, "example.com", "/v1/users", "GET", true},
      {"example.com/v1/*", "*", true, "example.com", "/v2/users", "GET", false},
      {"other.com", "*", true, "example.com", "/", "GET", false},
      {"", "*", true, "example.com", "/", "GET", false},
  };
  for (const auto& c : cases) {
    auto r = rule(c.pattern, c.ruleMethod);
    // Set after the helper, which always makes the rule enabled.
    r.enabled = c.enabled;
    EXPECT_EQ(r.matches(c.host, c.path, c.method), c.matches)
        << c.pattern << " " << c.ruleMethod << " " << c.method << " " << c.host << c.path;
  }
}

// The name is trimmed of spaces and tabs; an all-blank name falls back to the pattern, and when
// the pattern is empty too, to "Untitled script".
TEST(ScriptRuleNames, DisplayNameFallsBackToPatternThenUntitled) {
  auto r = rule("api.example.com", "*");
  r.name = " \t ";
  EXPECT_EQ(r.displayName(), "api.example.com");
  r.pattern = "";
  EXPECT_EQ(r.displayName(), "Untitled script");
  r.name = " Mine ";
  EXPECT_EQ(r.displayName(), "Mine");
}

// A phase is declared only when its switch is on and the hook's name appears in the source. The
// first case shows that a name inside a comment counts, so this is a case-sensitive text search,
// not parsing.
TEST(ScriptRuleDeclares, NeedsTheSwitchAndTheHookNameInTheSource) {
  auto r = rule("*", "*");
  r.source = "// onRequest is not defined here";
  EXPECT_TRUE(r.declares(RewritePhase::request));
  // handlesResponse is true from the helper, but onResponse appears nowhere in the source.
  EXPECT_FALSE(r.declares(RewritePhase::response));
  r.source = "function onRequest() {} function onResponse() {}";
  r.handlesRequest = false;
  EXPECT_FALSE(r.declares(RewritePhase::request));
  EXPECT_TRUE(r.declares(RewritePhase::response));
  r.source = "function onrequest() {}";  // case-sensitive
  r.handlesRequest = true;
  EXPECT_FALSE(r.declares(RewritePhase::request));
}

// Missing keys take defaults (method "*", enabled and both switches true, empty name and source),
// a null name counts as missing, and unknown keys are ignored; toJSON writes all eight keys,
// defaults included, in this order.
TEST(ScriptRuleJSON, MinimalElementTakesDefaultsAndWritesAllEightKeys) {
  auto decoded =
      ScriptRule::fromJSON(*json::parse(R"({"id":"A","pattern":"p","name":null,"other":[]})"));
  ASSERT_TRUE(decoded);
  ScriptRule expected{.id = "A",
                      .name = "",
                      .pattern = "p",
                      .method = "*",
                      .enabled = true,
                      .source = "",
                      .handlesRequest = true,
                      .handlesResponse = true};
  EXPECT_EQ(*decoded, expected);
  EXPECT_EQ(json::write(decoded->toJSON()),
            R"({"id":"A","name":"","pattern":"p","method":"*","enabled":true,"source":"",)"
            R"("handlesRequest":true,"handlesResponse":true})");
  auto full = rule("a.com/x", "GET");
  full.source = ScriptTemplate::stripTracking.source;
  full.handlesResponse = false;
  // Round-trips a rule with a multi-line template source and one switch off.
  EXPECT_EQ(ScriptRule::fromJSON(full.toJSON()), full);
}

// id and pattern are required and must be strings; any optional key present with the wrong type,
// such as a string for a bool or 0 for false, also rejects the element.
TEST(ScriptRuleJSON, RejectsMissingRequiredKeysAndWrongTypes) {
  const char* bad[] = {
      R"({"pattern":"p"})",
      R"({"id":"A"})",
      R"({"id":"A","pattern":null})",
      R"({"id":"A","pattern":"p","enabled":"true"})",
      R"({"id":"A","pattern":"p","source":1})",
      R"({"id":"A","pattern":"p","handlesResponse":0})",
      R"({"id":7,"pattern":"p"})",
  };
  // The parse result is dereferenced unchecked, so every entry must be valid JSON and only
  // fromJSON may fail.
  for (const char* text : bad) EXPECT_FALSE(ScriptRule::fromJSON(*json::parse(text))) << text;
}

// The templates as users see them in the menu; their text is part of the product.
TEST(ScriptTemplates, SixTemplatesVerbatimInMenuOrder) {
  // all() must list exactly the six named templates, in menu order.
  const auto& all = ScriptTemplate::all();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0], ScriptTemplate::starter);
  EXPECT_EQ(all[1], ScriptTemplate::authHeader);
  EXPECT_EQ(all[2], ScriptTemplate::forceError);
  EXPECT_EQ(all[3], ScriptTemplate::editJSON);
  EXPECT_EQ(all[4], ScriptTemplate::stripTracking);
  EXPECT_EQ(all[5], ScriptTemplate::slowDown);

  // Each template is copied out in full, so any change to its wording, punctuation or line breaks
  // fails here.
  struct Expected {
    const char* title;
    const char* detail;
    const char* symbol;
    const char* source;
  } expected[] = {
      {"Blank starter", "Both hooks, with the objects you can touch spelled out in comments.",
       "doc.text",
       R"(// Runs before the request leaves the device.
//   url      — the full URL string
//   request  — { method, headers, body }
// Return the request to send it on, or null to leave it untouched.
function onRequest(context, url, request) {
  return request;
}

// Runs after the origin answers, before the app sees it.
//   response — { statusCode, headers, body }
// `body` is a parsed object for JSON, otherwise a string.
function onResponse(context, url, request, response) {
  return response;
})"},
      {"Add an auth header", "Attach a bearer token to every matched request.", "key",
       R"(function onRequest(context, url, request) {
  request.headers["Authorization"] = "Bearer PASTE_TOKEN_HERE";
  return request;
})"},
      {"Force an error response", "See how the app handles a 500 without touching the server.",
       "exclamationmark.triangle",
       R"(function onResponse(context, url, request, response) {
  response.statusCode = 500;
  response.headers["Content-Type"] = "application/json";
  response.body = { error: "forced by Wirelark" };
  return response;
})"},
      {"Edit a JSON field",
       "Flip one value in the response so you can test a state you can't reach.", "curlybraces",
       R"(function onResponse(context, url, request, response) {
  if (response.body && typeof response.body === "object") {
    response.body.isPremium = true;
  }
  return response;
})"},
      {"Strip tracking parameters", "Remove utm_* query parameters before the request goes out.",
       "scissors",
       R"(function onRequest(context, url, request) {
  var parts = url.split("?");
  if (parts.length < 2) return request;
  var kept = parts[1].split("&").filter(function (p) {
    return p.indexOf("utm_") !== 0;
  });
  context.log("stripped " + (parts[1].split("&").length - kept.length) + " params");
  request.url = parts[0] + (kept.length ? "?" + kept.join("&") : "");
  return request;
})"},
      {"Log every response size", "Write a line to the Diagnostics log for each matched response.",
       "list.bullet.rectangle",
       R"(function onResponse(context, url, request, response) {
  var size = typeof response.body === "string"
    ? response.body.length
    : JSON.stringify(response.body || "").length;
  context.log(response.statusCode + "  " + size + "B  " + url);
  return response;
})"},
  };
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].title, expected[i].title);
    // A template's id is its title.
    EXPECT_EQ(all[i].id(), expected[i].title);
    EXPECT_EQ(all[i].detail, expected[i].detail);
    EXPECT_EQ(all[i].symbol, expected[i].symbol);
    EXPECT_EQ(all[i].source, expected[i].source) << all[i].title;
  }
  // 13 newlines means the starter has 14 lines, with no newline after its closing brace.
  EXPECT_EQ(std::count(ScriptTemplate::starter.source.begin(), ScriptTemplate::starter.source.end(),
                       '\n'),
            13);
  // Templates with different fields compare unequal.
  EXPECT_NE(ScriptTemplate::starter, ScriptTemplate::authHeader);
}

}  // namespace
}  // namespace wirelark
