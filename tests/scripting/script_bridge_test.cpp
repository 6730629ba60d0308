// Conversions between messages and script values, driven directly on the test's thread.
#include "scripting/script_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "script_test_support.h"
#include "scripting/body_bridge.h"
#include "scripting/js_value.h"
#include "scripting/script_context.h"

namespace wirelark {
namespace {

using testing::message;
using Headers = std::vector<BPHeader>;

// Fixture that drives the bridge by hand: encode builds a script object, evaluate reads it back
// through script, and decode turns a returned value back into a message.
class ScriptBridgeTest : public ::testing::Test {
 protected:
  // Google Test constructs the fixture anew for each test, so every test starts with a fresh
  // context and its own global object.
  std::unique_ptr<ScriptContext> scriptContext = ScriptContext::create();
  JSContextRef context() const { return scriptContext->get(); }

  // Evaluates `expression` with the bridged object bound to the global `m`.
  JSValueRef evaluate(const ScriptBridge::Bridged& bridged, const std::string& expression) {
    // The global m is rebound on every call, so one context can evaluate several bridged objects
    // in turn, each replacing the previous binding.
    js::setProperty(context(), scriptContext->globalObject(), "m", bridged.object.get());
    // The parentheses make the text parse as one expression, so a leading brace reads as an object
    // literal, not a block, and comma expressions such as "m.statusCode = 700, m" yield their last
    // operand.
    auto result = scriptContext->evaluate("(" + expression + ")");
    // A failed evaluation is a non-fatal failure that carries the exception text; the test then
    // goes on with whatever value came back.
    EXPECT_FALSE(result.failed()) << scriptContext->exceptionText(result.exception).value_or("");
    return result.value;
  }
  std::string json(JSValueRef value) {
    // Serializes with no indentation, so expected strings are compact JSON in the object's
    // property order.
    JSText text = JSText::adopt(JSValueCreateJSONString(context(), value, 0, nullptr));
    return text ? text.utf8() : "<none>";
  }
};

// One row per kind of body, checked both by what the script reads and by what encode records as
// the baseline.
struct EncodeCase {
  const char* label;
  RewritePhase phase;
  RewriteMessage message;
  // What the script sees, as JSON of [body, "bodyBase64" in m ? m.bodyBase64 : "absent"].
  const char* seen;
  // Expected bridged.baseline: compact JSON text when the body was parsed as JSON (for example "{
  // \"b\" : 1, \"a\" : [true] }" gives "{\"b\":1,\"a\":[true]}"), the body's bytes otherwise.
  std::optional<std::string> baseline;
};

// A body parses as JSON with a JSON content type or with none, but stays text under text/plain or
// when the parse fails; a body that is not UTF-8 reads as null with bodyBase64 beside it, and an
// empty body is null with no bodyBase64.
TEST_F(ScriptBridgeTest, BodiesCrossAsJSONTextOrBase64) {
  // The explicit length keeps the embedded NUL byte, which the const char* constructor would stop
  // at.
  const std::string notUTF8("\xff\xfe\x00\x01", 4);
  const EncodeCase cases[] = {
      {"empty", RewritePhase::request, message("POST", "/", 0, {}, ""), R"([null,"absent"])", ""},
      {"json object", RewritePhase::response,
       message("GET", "/", 200, {{"content-type", "application/json; charset=utf-8"}},
               R"({ "b" : 1, "a" : [true] })"),
       R"([{"b":1,"a":[true]},"absent"])", R"({"b":1,"a":[true]})"},
      {"json without content type", RewritePhase::request, message("PUT", "/", 0, {}, "[1, 2]"),
       R"([[1,2],"absent"])", "[1,2]"},
      {"json scalar", RewritePhase::response,
       message("GET", "/", 200, {{"Content-Type", "application/problem+json"}}, "42"),
       R"([42,"absent"])", "42"},
      {"json as text/plain", RewritePhase::response,
       message("GET", "/", 200, {{"Content-Type", "text/plain"}}, "[1]"), R"(["[1]","absent"])",
       "[1]"},
      {"broken json", RewritePhase::response,
       message("GET", "/", 200, {{"Content-Type", "application/json"}}, "{\"a\":"),
       R"(["{\"a\":","absent"])", "{\"a\":"},
      {"not UTF-8", RewritePhase::response,
       message("GET", "/", 200, {{"Content-Type", "image/png"}}, notUTF8), R"([null,"//4AAQ=="])",
       notUTF8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto bridged = ScriptBridge::encode(c.message, c.phase, "http://h.example/", context());
    EXPECT_EQ(json(evaluate(bridged, "[m.body, 'bodyBase64' in m ? m.bodyBase64 : 'absent']")),
              c.seen);
    // Checked against the rows' baseline, so decode has a reference for telling an edited body
    // from an untouched one.
    EXPECT_EQ(bridged.baseline, c.baseline);
  }
}

// A request object carries headers, method, url, path and body; a response object carries headers,
// statusCode and body only.
TEST_F(ScriptBridgeTest, RequestAndResponseObjectsCarryTheirFields) {
  // X-Dup appears twice, so the script sees only the later value, "last", both in the object and
  // in the recorded header map.
  auto request =
      message("POST", "/p?q=1", 0, {{"Accept", "a"}, {"X-Dup", "first"}, {"X-Dup", "last"}}, "hi");
  auto bridged =
      ScriptBridge::encode(request, RewritePhase::request, "https://h.example/p?q=1", context());
  // The JSON key order follows the order in which encode set the properties.
  EXPECT_EQ(json(evaluate(bridged, "m")),
            R"({"headers":{"Accept":"a","X-Dup":"last"},"method":"POST",)"
            R"("url":"https://h.example/p?q=1","path":"/p?q=1","body":"hi"})");
  // Every header handed to the script is recorded with its flag set to true and the value the
  // script saw.
  EXPECT_EQ(bridged.headers,
            (ScriptBridge::HeaderMap{{"Accept", {true, "a"}}, {"X-Dup", {true, "last"}}}));

  auto response = ScriptBridge::encode(message("GET", "/", 404, {{"A", "b"}}, ""),
                                       RewritePhase::response, "u", context());
  // An empty body crosses as null, and the url passed to encode does not appear on a response.
  EXPECT_EQ(json(evaluate(response, "m")), R"({"headers":{"A":"b"},"statusCode":404,"body":null})");
}

// Header names that match Object.prototype members must become own data properties, not setters
// that would change the object's prototype.
TEST_F(ScriptBridgeTest, HeadersOfAnyNameArePlainPropertiesOfAnOrdinaryObject) {
  auto request = message("GET", "/", 0,
                         {{"__proto__", "p"},
                          {"constructor", "c"},
                          {"toString", "t"},
                          {"hasOwnProperty", "h"},
                          {"Accept", "a"}},
                         "");
  auto bridged = ScriptBridge::encode(request, RewritePhase::request, "u", context());
  // Four checks: every name is kept in order, __proto__ reads as the header value, the prototype
  // is still Object.prototype, and __proto__ is an own property.
  EXPECT_EQ(json(evaluate(bridged,
                          "[Object.keys(m.headers), m.headers.__proto__, "
                          "Object.getPrototypeOf(m.headers) === Object.prototype, "
                          "Object.prototype.hasOwnProperty.call(m.headers, '__proto__')]")),
            R"([["__proto__","constructor","toString","hasOwnProperty","Accept"],"p",true,true])");
  EXPECT_EQ(bridged.headers.at("__proto__"), (ScriptBridge::HeaderValue{true, "p"}));
}

// One returned expression and how decode must treat it.
struct DecodeCase {
  const char* label;
  RewritePhase phase;
  RewriteMessage message;
  const char* returned;  // an expression over `m`, the object handed to the script
  // The value decode must return: whether it changed the message at all.
  bool changed;
  RewriteMessage expected;
};

RewriteMessage jsonResponse(std::string body) {
  return message("GET", "/", 200, {{"Content-Type", "application/json"}}, std::move(body));
}

// A status outside the valid range or given as a string is ignored, and 404.9 becomes 404. Path is
// read-only and an empty method is ignored. An object body is written as compact JSON and adds
// Content-Type application/json only when that header is missing. A BigInt body leaves the old
// one. New headers are appended in byte order of their names, so X-Upper comes before x-lower
// whatever order the script added them in.
TEST_F(ScriptBridgeTest, ReturnedValuesChangeTheMessageByTheirRules) {
  // Set-Cookie is repeated around another header, so the rows can show that untouched repeats keep
  // both copies in place, while setting the name collapses them into one at the first position.
  const auto twoCookies =
      message("GET", "/", 200, {{"Set-Cookie", "a=1"}, {"Date", "d"}, {"Set-Cookie", "b=2"}}, "x");
  const DecodeCase cases[] = {
      {"unchanged JSON with its own spacing", RewritePhase::response,
       jsonResponse("{ \"z\" : 1,\n \"a\" : 2 }"), "m", false,
       jsonResponse("{ \"z\" : 1,\n \"a\" : 2 }")},
      {"a string", RewritePhase::response, jsonResponse("{}"), "'text'", false, jsonResponse("{}")},
      {"a number", RewritePhase::request, testing::getRequest(), "5", false, testing::getRequest()},
      {"an empty object", RewritePhase::response, jsonResponse("{}"), "({})", false,
       jsonResponse("{}")},
      {"status out of range", RewritePhase::response, jsonResponse("1"), "(m.statusCode = 700, m)",
       false, jsonResponse("1")},
      {"status as a string", RewritePhase::response, jsonResponse("1"), "(m.statusCode = '404', m)",
       false, jsonResponse("1")},
      {"status with a fraction", RewritePhase::response, jsonResponse("1"),
       "(m.statusCode = 404.9, m)", true,
       message("GET", "/", 404, {{"Content-Type", "application/json"}}, "1")},
      {"path is read-only", RewritePhase::request, testing::getRequest("/a"), "(m.path = '/b', m)",
       false, testing::getRequest("/a")},
      {"empty method ignored", RewritePhase::request, testing::getRequest(), "(m.method = '', m)",
       false, testing::getRequest()},
      {"method set", RewritePhase::request, testing::getRequest(), "(m.method = 'DELETE', m)", true,
       message("DELETE", "/", 0, {}, "")},
      {"object body gains a JSON content type", RewritePhase::response,
       message("GET", "/", 200, {{"Server", "s"}}, "plain"), "(m.body = {ok: true}, m)", true,
       message("GET", "/", 200, {{"Server", "s"}, {"Content-Type", "application/json"}},
               R"({"ok":true})")},
      {"number body", RewritePhase::request, message("POST", "/", 0, {{"Content-Type", "t"}}, "a"),
       "(m.body = 12.5, m)", true, message("POST", "/", 0, {{"Content-Type", "t"}}, "12.5")},
      {"body that JSON cannot hold", RewritePhase::response, message("GET", "/", 200, {}, "keep"),
       "(m.body = {f: 1n}, m)", false, message("GET", "/", 200, {}, "keep")},
      {"null body keeps the Base64 handed over", RewritePhase::response,
       message("GET", "/", 200, {}, std::string("\xff\x00", 2)), "m", false,
       message("GET", "/", 200, {}, std::string("\xff\x00", 2))},
      {"null body without Base64 empties it", RewritePhase::response,
       message("GET", "/", 200, {}, std::string("\xff\x00", 2)), "(delete m.bodyBase64, m)", true,
       message("GET", "/", 200, {}, "")},
      {"null body with invalid Base64 empties it", RewritePhase::response,
       message("GET", "/", 200, {}, "text"), "(m.body = null, m.bodyBase64 = 'a b', m)", true,
       message("GET", "/", 200, {}, "")},
      {"new Base64 with a null body", RewritePhase::response, message("GET", "/", 200, {}, "old"),
       "(m.body = null, m.bodyBase64 = 'bmV3', m)", true, message("GET", "/", 200, {}, "new")},
      {"added and changed headers", RewritePhase::request,
       message("GET", "/", 0, {{"Host", "h"}, {"Accept", "a"}}, ""),
       "(m.headers['x-lower'] = 'l', m.headers['X-Upper'] = 'u', m.headers.Host = 'h2', m)", true,
       message("GET", "/", 0, {{"Host", "h2"}, {"Accept", "a"}, {"X-Upper", "u"}, {"x-lower", "l"}},
               "")},
      {"deleted header", RewritePhase::request,
       message("GET", "/", 0, {{"Host", "h"}, {"Cookie", "c"}}, ""), "(delete m.headers.Cookie, m)",
       true, message("GET", "/", 0, {{"Host", "h"}}, "")},
      {"header values become text", RewritePhase::request, testing::getRequest(),
       "(m.headers['X-N'] = 5, m.headers['X-B'] = true, m)", true,
       message("GET", "/", 0, {{"X-B", "true"}, {"X-N", "5"}}, "")},
      {"untouched repeated headers survive a body change", RewritePhase::response, twoCookies,
       "(m.body = 'y', m)", true,
       message("GET", "/", 200, {{"Set-Cookie", "a=1"}, {"Date", "d"}, {"Set-Cookie", "b=2"}},
               "y")},
      {"untouched repeated headers survive a change of another header", RewritePhase::response,
       twoCookies, "(m.headers.Date = 'e', m)", true,
       message("GET", "/", 200, {{"Set-Cookie", "a=1"}, {"Date", "e"}, {"Set-Cookie", "b=2"}},
               "x")},
      {"a changed repeated header is set once", RewritePhase::response, twoCookies,
       "(m.headers['Set-Cookie'] = 'c=3', m)", true,
       message("GET", "/", 200, {{"Set-Cookie", "c=3"}, {"Date", "d"}}, "x")},
      {"a text body with a NUL crosses whole", RewritePhase::request,
       message("POST", "/", 0, {{"Content-Type", "text/plain"}}, std::string("a\0b", 3)),
       "(m.body = m.body + '!', m)", true,
       message("POST", "/", 0, {{"Content-Type", "text/plain"}}, std::string("a\0b!", 4))},
      {"a header that is not UTF-8 survives a change of another one", RewritePhase::response,
       message("GET", "/", 200, {{"X-Name", "caf\xe9"}, {"Date", "d"}}, ""),
       "(m.headers.Date = 'e', m)", true,
       message("GET", "/", 200, {{"X-Name", "caf\xe9"}, {"Date", "e"}}, "")},
      {"a header that is not UTF-8 alone is no change", RewritePhase::response,
       message("GET", "/", 200, {{"X-Name", "caf\xe9"}}, ""), "m", false,
       message("GET", "/", 200, {{"X-Name", "caf\xe9"}}, "")},
      {"a header named __proto__ alone is no change", RewritePhase::request,
       message("GET", "/", 0, {{"__proto__", "p"}, {"Date", "d"}}, ""), "m", false,
       message("GET", "/", 0, {{"__proto__", "p"}, {"Date", "d"}}, "")},
      {"a header named __proto__ survives a change of another one", RewritePhase::request,
       message("GET", "/", 0, {{"__proto__", "p"}, {"Date", "d"}}, ""), "(m.headers.Date = 'e', m)",
       true, message("GET", "/", 0, {{"__proto__", "p"}, {"Date", "e"}}, "")},
      {"a header named __proto__ takes a new value", RewritePhase::request,
       message("GET", "/", 0, {{"__proto__", "p"}}, ""), "(m.headers['__proto__'] = 'q', m)", true,
       message("GET", "/", 0, {{"__proto__", "q"}}, "")},
      {"a header set in another letter case replaces it in place", RewritePhase::response,
       message("GET", "/", 200, {{"content-type", "text/html"}, {"server", "s"}}, "<p>"),
       "(m.headers['Content-Type'] = 'text/plain', m)", true,
       message("GET", "/", 200, {{"content-type", "text/plain"}, {"server", "s"}}, "<p>")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto bridged = ScriptBridge::encode(c.message, c.phase, "http://h.example/", context());
    JSValueRef value = evaluate(bridged, c.returned);
    // decode edits the message in place, so each row works on a copy and leaves the case's own
    // message for reuse.
    RewriteMessage changed = c.message;
    // The return value is checked apart from the content, so a row can show decode reporting no
    // change while the message still equals the original.
    EXPECT_EQ(ScriptBridge::decode(context(), value, changed, c.phase, bridged), c.changed);
    EXPECT_EQ(changed, c.expected);
  }
}

// Headers missing from `from` are dropped, as "Gone" is. A repeated name keeps one entry at its
// first position, carrying from's value. Names only in `from` are appended in byte order, "Ab"
// before "new", whichever flag they carry.
TEST(ScriptBridgeHeaders, MergeWithoutTheHandedOverMapKeepsOnlyTheFirstOfARepeatedName) {
  Headers original{{"Set-Cookie", "a=1"}, {"Date", "d"}, {"Set-Cookie", "b=2"}, {"Gone", "g"}};
  ScriptBridge::HeaderMap from{{"Set-Cookie", {true, "b=2"}},
                               {"Date", {true, "e"}},
                               {"new", {true, "n"}},
                               {"Ab", {false, "1"}}};
  EXPECT_EQ(ScriptBridge::mergeHeaders(original, from),
            (Headers{{"Set-Cookie", "b=2"}, {"Date", "e"}, {"Ab", "1"}, {"new", "n"}}));
}

TEST(ScriptBridgeURL, RewrittenURLsKeepOrReplaceTheOrigin) {
  struct Case {
    std::optional<std::string> url;
    const char* current;
    // nullopt means no rewrite, not an empty URL.
    std::optional<ScriptBridge::RewrittenURL> expected;
  };
  const Case cases[] = {
      {std::nullopt, "http://h/a", std::nullopt},
      {"", "http://h/a", std::nullopt},
      {"http://h/a", "http://h/a", std::nullopt},
      {"https://other.example/x?y=1", "http://h/a",
       ScriptBridge::RewrittenURL{"https://other.example/x?y=1", "/x?y=1"}},
      {"HTTP://bare.example", "http://h/a", ScriptBridge::RewrittenURL{"HTTP://bare.example", "/"}},
      {"next?q", "https://h.example:8443/old/path?z",
       ScriptBridge::RewrittenURL{"https://h.example:8443/next?q", "/next?q"}},
      {"/p", "https://h.example", ScriptBridge::RewrittenURL{"https://h.example/p", "/p"}},
      {"ftp://x/y", "http://h/a", ScriptBridge::RewrittenURL{"http://h/ftp://x/y", "/ftp://x/y"}},
      {"p", "no-scheme/a", ScriptBridge::RewrittenURL{"/p", "/p"}},
  };
  for (const auto& c : cases) {
    // Rows with an absent url are labelled "<absent>", so they stay apart from the empty-string
    // row.
    SCOPED_TRACE(c.url.value_or("<absent>"));
    EXPECT_EQ(ScriptBridge::rewrittenURL(c.url, c.current), c.expected);
  }
}

}  // namespace
}  // namespace wirelark
