/*
 * Drives RewriteEngine and RewriteRegex through table tests written as HTTP/1.1 text. parseHTTP
 * turns a raw message into a RewriteMessage, and apply runs one or more rules over it. writeHTTP
 * then prints the result, so each expected output is the original message with one fragment
 * swapped by requestWith or responseWith. An empty result from apply means nothing changed.
 * Further tests cover which rules take part, the needsBody and hostMayRewrite pre-checks, regex
 * limits and semantics, and the HTTPSyntax checks that keep rewritten headers and targets valid on
 * the wire.
 */
#include "shared/rules/rewrite_engine.h"

#include <gtest/gtest.h>

#include <map>

#include "shared/http/http_syntax.h"
#include "shared/rules/rewrite_regex.h"

namespace wirelark {
namespace {

using Op = RewriteOperation;
using Target = RewriteTarget;

// ---- A small HTTP/1.1 reader and writer, so cases read as the bytes on the wire ----

RewriteMessage parseHTTP(std::string_view raw) {
  // Expects a well-formed message: the head must end in CR LF CR LF. Every header line must hold a
  // colon followed by exactly one space, because the value is read from two bytes after the colon.
  RewriteMessage message;
  auto headEnd = raw.find("\r\n\r\n");
  std::string_view head = raw.substr(0, headEnd);
  message.body = std::string(raw.substr(headEnd + 4));
  auto lineEnd = head.find("\r\n");
  std::string_view startLine = head.substr(0, lineEnd);
  auto firstSpace = startLine.find(' ');
  auto secondSpace = startLine.find(' ', firstSpace + 1);
  // A start line beginning with HTTP/ is a response. Its code is the three characters after the
  // first space, and method and uri stay empty.
  if (startLine.starts_with("HTTP/")) {
    message.statusCode = std::stoll(std::string(startLine.substr(firstSpace + 1, 3)));
  } else {
    message.method = std::string(startLine.substr(0, firstSpace));
    message.uri = std::string(startLine.substr(firstSpace + 1, secondSpace - firstSpace - 1));
  }
  // lineEnd points at the CR LF that ends the previous line. The last header has no CR LF after it
  // inside head, so its length becomes npos and substr takes the rest.
  while (lineEnd != std::string_view::npos) {
    auto next = head.find("\r\n", lineEnd + 2);
    auto line =
        head.substr(lineEnd + 2, next == std::string_view::npos ? next : next - lineEnd - 2);
    auto colon = line.find(':');
    message.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(line.substr(colon + 2)));
    lineEnd = next;
  }
  return message;
}

// Prints a response when method is empty and a request otherwise, with headers in their stored
// order.
std::string writeHTTP(const RewriteMessage& message) {
  // at throws for a code missing from this map, so a response case can only produce one of these
  // codes.
  static const std::map<int64_t, std::string> reasons{{200, "OK"},
                                                      {201, "Created"},
                                                      {404, "Not Found"},
                                                      {418, "I'm a teapot"},
                                                      {500, "Internal Server Error"},
                                                      {599, "Network Connect Timeout"},
                                                      {100, "Continue"}};
  std::string out = message.method.empty() ? "HTTP/1.1 " + std::to_string(message.statusCode) +
                                                 " " + reasons.at(message.statusCode)
                                           : message.method + " " + message.uri + " HTTP/1.1";
  out += "\r\n";
  for (const auto& header : message.headers) out += header.name + ": " + header.value + "\r\n";
  return out + "\r\n" + message.body;
}

// Holds two X-Trace headers that differ only in letter case, and a query with a percent-encoded
// non-ASCII value. The cases use them to test case-blind header matching and query decoding.
const std::string kRequest =
    "POST /api/v1/items?page=2&utm_source=news&q=caf%C3%A9 HTTP/1.1\r\n"
    "Host: api.example.com\r\n"
    "User-Agent: curl/8.5.0\r\n"
    "X-Trace: a\r\n"
    "x-trace: b\r\n"
    "Content-Type: application/json\r\n"
    "\r\n"
    R"({"name":"widget","qty":1,"note":"café"})";

const std::string kResponse =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/json\r\n"
    "Set-Cookie: a=1\r\n"
    "Cache-Control: max-age=60\r\n"
    "\r\n"
    R"({"isPremium":false,"user":{"id":42,"email":"ann@example.com"}})";

// Every action built here is enabled and shares the id "a".
RewriteAction act(RewritePhase phase, Target target, Op operation, std::string name,
                  std::string value, std::string match = "", bool useRegex = false) {
  return RewriteAction{.id = "a",
                       .enabled = true,
                       .phase = phase,
                       .target = target,
                       .operation = operation,
                       .name = std::move(name),
                       .value = std::move(value),
                       .match = std::move(match),
                       .useRegex = useRegex};
}

RewriteAction req(Target target, Op operation, std::string name, std::string value,
                  std::string match = "", bool useRegex = false) {
  return act(RewritePhase::request, target, operation, std::move(name), std::move(value),
             std::move(match), useRegex);
}

RewriteAction res(Target target, Op operation, std::string name, std::string value,
                  std::string match = "", bool useRegex = false) {
  return act(RewritePhase::response, target, operation, std::move(name), std::move(value),
             std::move(match), useRegex);
}

// The defaults match the host the request cases use and allow any method.
RewriteRule ruleWith(std::vector<RewriteAction> actions, std::string pattern = "api.example.com",
                     std::string method = "*") {
  return RewriteRule{.id = "r",
                     .name = "",
                     .pattern = std::move(pattern),
                     .method = std::move(method),
                     .enabled = true,
                     .actions = std::move(actions)};
}

// The request with its first line or a header line replaced.
std::string requestWith(std::string_view from, std::string_view to) {
  // Replaces only the first occurrence; a fragment that is not there fails the test through
  // EXPECT_NE.
  std::string out = kRequest;
  auto at = out.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return out.replace(at, from.size(), to);
}

std::string responseWith(std::string_view from, std::string_view to) {
  std::string out = kResponse;
  auto at = out.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return out.replace(at, from.size(), to);
}

struct Case {
  const char* what;
  std::vector<RewriteAction> actions;
  std::optional<std::string> expected;  // absent: apply gives none
};

// Lets gtest print a parameter by its description instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class RewriteEngineOnRequests : public ::testing::TestWithParam<Case> {};
class RewriteEngineOnResponses : public ::testing::TestWithParam<Case> {};

TEST_P(RewriteEngineOnRequests, RewritesTheWireMessage) {
  const auto& c = GetParam();
  // The host carries a port, and the path is passed apart from the message's own uri; the rule's
  // port-less pattern must still match.
  auto result =
      RewriteEngine::apply({ruleWith(c.actions)}, RewritePhase::request, "api.example.com:443",
                           "/api/v1/items?page=2", "POST", parseHTTP(kRequest));
  if (!c.expected) {
    // The streamed text is built only when the expectation fails, which is when result holds a
    // value.
    EXPECT_FALSE(result) << writeHTTP(*result);
    return;
  }
  ASSERT_TRUE(result);
  EXPECT_EQ(writeHTTP(*result), *c.expected);
}

TEST_P(RewriteEngineOnResponses, RewritesTheWireMessage) {
  const auto& c = GetParam();
  auto result = RewriteEngine::apply({ruleWith(c.actions)}, RewritePhase::response,
                                     "api.example.com", "/api/v1/me", "GET", parseHTTP(kResponse));
  if (!c.expected) {
    EXPECT_FALSE(result) << writeHTTP(*result);
    return;
  }
  ASSERT_TRUE(result);
  EXPECT_EQ(writeHTTP(*result), *c.expected);
}

// gtest parameter names may hold only letters, digits and underscores, so every other character is
// dropped.
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  for (char c : std::string(info.param.what)) {
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
  }
  return name;
}

// The request body alone, for cases that replace or remove all of it.
const std::string kBody = R"({"name":"widget","qty":1,"note":"café"})";

// Request-phase rows. Header names are trimmed and matched without case, and set leaves one header
// at the first match's place in the action's spelling. These give no result: modify or remove of
// an absent name, a set to the same value, url remove, and status or response-phase actions. Query
// edits re-encode the whole query, and a literal replacement keeps $ as text. A later action may
// undo an earlier one and still yield a result. A header or target that would be invalid on the
// wire is skipped, but a body may take any bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, RewriteEngineOnRequests,
    ::testing::Values(
        // Headers
        Case{"header set appends a new header",
             {req(Target::header, Op::set, "X-Debug", "1")},
             requestWith("Content-Type: application/json\r\n",
                         "Content-Type: application/json\r\nX-Debug: 1\r\n")},
        Case{"header set to the same value changes nothing",
             {req(Target::header, Op::set, "user-agent", "curl/8.5.0")},
             std::nullopt},
        Case{"header set keeps one header at the first place in the action's case",
             {req(Target::header, Op::set, " X-TRACE\t", "c")},
             requestWith("X-Trace: a\r\nx-trace: b\r\n", "X-TRACE: c\r\n")},
        Case{"header modify of an absent header changes nothing",
             {req(Target::header, Op::modify, "Authorization", "Bearer x")},
             std::nullopt},
        Case{"header modify of a present header",
             {req(Target::header, Op::modify, "Content-Type", "text/plain")},
             requestWith("application/json", "text/plain")},
        Case{"header remove removes every letter case",
             {req(Target::header, Op::remove, "X-TRACE", "")},
             requestWith("X-Trace: a\r\nx-trace: b\r\n", "")},
        Case{"header literal replace",
             {req(Target::header, Op::replace, "User-Agent", "wget", "curl")},
             requestWith("curl/8.5.0", "wget/8.5.0")},
        Case{"header regex replace with groups",
             {req(Target::header, Op::replace, "User-Agent", "agent-$2.$1", R"(curl/(\d+)\.(\d+))",
                  true)},
             requestWith("curl/8.5.0", "agent-5.8.0")},
        Case{"header with a blank name does nothing",
             {req(Target::header, Op::set, " \t ", "x")},
             std::nullopt},
        // Query
        Case{"query set rewrites the whole query in normal form",
             {req(Target::query, Op::set, "page", "3 of 4")},
             requestWith("page=2&utm_source=news&q=caf%C3%A9",
                         "page=3%20of%204&utm_source=news&q=caf%C3%A9")},
        Case{"query set appends an absent parameter",
             {req(Target::query, Op::set, "lang", "en")},
             requestWith("q=caf%C3%A9 ", "q=caf%C3%A9&lang=en ")},
        Case{"query modify of an absent parameter changes nothing",
             {req(Target::query, Op::modify, "lang", "en")},
             std::nullopt},
        Case{"query remove",
             {req(Target::query, Op::remove, "utm_source", "")},
             requestWith("&utm_source=news", "")},
        Case{"query remove of an absent parameter changes nothing",
             {req(Target::query, Op::remove, "utm_medium", "")},
             std::nullopt},
        Case{"query regex replace sees the decoded value and escapes non-ASCII",
             {req(Target::query, Op::replace, "q", "thé", "caf(é)", true)},
             requestWith("q=caf%C3%A9", "q=th%C3%A9")},
        // URL
        Case{"url set replaces the whole target",
             {req(Target::url, Op::set, "", "/v2/items")},
             requestWith("/api/v1/items?page=2&utm_source=news&q=caf%C3%A9", "/v2/items")},
        Case{"url set gains a leading slash",
             {req(Target::url, Op::modify, "", "  health ")},
             requestWith("/api/v1/items?page=2&utm_source=news&q=caf%C3%A9", "/health")},
        Case{"url literal replace",
             {req(Target::url, Op::replace, "", "/v2/", "/v1/")},
             requestWith("/api/v1/", "/api/v2/")},
        Case{"url remove does nothing", {req(Target::url, Op::remove, "", "/x")}, std::nullopt},
        // Body
        Case{"body set", {req(Target::body, Op::set, "", "{}")}, requestWith(kBody, "{}")},
        Case{"body literal replace keeps dollar signs literal",
             {req(Target::body, Op::replace, "", "$1", "widget")},
             requestWith("widget", "$1")},
        Case{"body regex replace of every match",
             {req(Target::body, Op::replace, "", "<$1>", R"re("(\w+)":)re", true)},
             requestWith(kBody, R"({<name>"widget",<qty>1,<note>"café"})")},
        Case{"body remove", {req(Target::body, Op::remove, "", "")}, requestWith(kBody, "")},
        Case{"body replace with an empty match changes nothing",
             {req(Target::body, Op::replace, "", "x", "")},
             std::nullopt},
        // Selection
        Case{"status actions do not exist in requests",
             {req(Target::status, Op::set, "", "500")},
             std::nullopt},
        Case{"response actions do not run on the request",
             {res(Target::header, Op::set, "X-A", "1")},
             std::nullopt},
        Case{"a second action undoing the first still gives a result",
             {req(Target::header, Op::set, "User-Agent", "x"),
              req(Target::header, Op::set, "User-Agent", "curl/8.5.0")},
             kRequest},
        Case{"a broken expression does nothing and later actions still run",
             {req(Target::body, Op::replace, "", "x", "(unclosed", true),
              req(Target::header, Op::modify, "X-Trace", "z")},
             requestWith("X-Trace: a\r\nx-trace: b\r\n", "X-Trace: z\r\n")},
        // Wire safety
        Case{"a header value with CR LF is never written",
             {req(Target::header, Op::set, "X-A", "1\r\nInjected: yes")},
             std::nullopt},
        Case{"a header value with NUL is never written",
             {req(Target::header, Op::modify, "User-Agent", std::string("a\0b", 3))},
             std::nullopt},
        Case{"a header name that is not a token is never written",
             {req(Target::header, Op::set, "Bad Name", "1"),
              req(Target::header, Op::set, "X:Y", "1"),
              req(Target::header, Op::set, "Ünicode", "1")},
             std::nullopt},
        Case{"a replace that would put a line break into a header is skipped",
             {req(Target::header, Op::replace, "User-Agent", "\nHost: evil", "/", false)},
             std::nullopt},
        Case{"a target with a line break or space is never written",
             {req(Target::url, Op::set, "", "/a\r\nHost: evil"),
              req(Target::url, Op::set, "", "/a b"),
              req(Target::url, Op::replace, "", "/\x01", "/api/")},
             std::nullopt},
        Case{"a body may hold any bytes",
             {req(Target::body, Op::set, "", "a\r\n\r\nb")},
             requestWith(kBody, "a\r\n\r\nb")}),
    caseName);

// Status values are trimmed, may carry a plus sign, and must be whole numbers from 100 to 599. Any
// operation on the status, even remove, sets the code, while setting the current code gives no
// result. Query and url actions are ignored in responses.
INSTANTIATE_TEST_SUITE_P(
    Table, RewriteEngineOnResponses,
    ::testing::Values(
        Case{"status set",
             {res(Target::status, Op::set, "", "404")},
             responseWith("200 OK", "404 Not Found")},
        Case{"status with blanks and a plus sign",
             {res(Target::status, Op::remove, "", " +418\t")},
             responseWith("200 OK", "418 I'm a teapot")},
        Case{"status bounds are inclusive",
             {res(Target::status, Op::set, "", "599")},
             responseWith("200 OK", "599 Network Connect Timeout")},
        Case{"status 100",
             {res(Target::status, Op::set, "", "100")},
             responseWith("200 OK", "100 Continue")},
        Case{"status outside 100 to 599 is refused",
             {res(Target::status, Op::set, "", "99"), res(Target::status, Op::set, "", "600"),
              res(Target::status, Op::set, "", "-200"), res(Target::status, Op::set, "", "0"),
              res(Target::status, Op::set, "", "99999999999999999999999"),
              res(Target::status, Op::set, "", "1000000")},
             std::nullopt},
        Case{"status that is not a number is refused",
             {res(Target::status, Op::set, "", "abc"), res(Target::status, Op::set, "", "4 04"),
              res(Target::status, Op::set, "", "404x"), res(Target::status, Op::set, "", "+"),
              res(Target::status, Op::set, "", "")},
             std::nullopt},
        Case{"status equal to the current code",
             {res(Target::status, Op::set, "", "200")},
             std::nullopt},
        Case{"response header set",
             {res(Target::header, Op::set, "Cache-Control", "no-store")},
             responseWith("max-age=60", "no-store")},
        Case{"response header remove",
             {res(Target::header, Op::remove, "set-cookie", "")},
             responseWith("Set-Cookie: a=1\r\n", "")},
        Case{"response body regex flips a JSON field",
             {res(Target::body, Op::replace, "", "$1true", R"re(("isPremium":)false)re", true)},
             responseWith("false", "true")},
        Case{"response body modify",
             {res(Target::body, Op::modify, "", "{}")},
             responseWith(R"({"isPremium":false,"user":{"id":42,"email":"ann@example.com"}})",
                          "{}")},
        Case{"query and url actions do not exist in responses",
             {res(Target::query, Op::set, "a", "b"), res(Target::url, Op::set, "", "/x")},
             std::nullopt}),
    caseName);

// ---- Rule selection ----

TEST(RewriteEngineSelection, RulesTakePartByEnabledMethodAndPattern) {
  // Every row runs the same header action, so a result appears only when the rule takes part.
  // Method matching ignores letter case: "*" takes any method and an empty method takes none. An
  // empty or blank pattern matches nothing, and a pattern with a path part must match the path
  // too.
  auto setA = req(Target::header, Op::set, "X-A", "1");
  auto message = parseHTTP(kRequest);
  struct Sel {
    RewriteRule rule;
    const char* method;
    bool applies;
  } cases[] = {
      {ruleWith({setA}, "api.example.com", "post"), "POST", true},
      {ruleWith({setA}, "api.example.com", "GET"), "POST", false},
      {ruleWith({setA}, "api.example.com", ""), "POST", false},
      {ruleWith({setA}, "*", "*"), "DELETE", true},
      {ruleWith({setA}, "", "*"), "POST", false},
      {ruleWith({setA}, "   ", "*"), "POST", false},
      {ruleWith({setA}, "other.com", "*"), "POST", false},
      {ruleWith({setA}, "*.example.com/api/*", "*"), "POST", true},
      {ruleWith({setA}, "api.example.com/admin/*", "*"), "POST", false},
  };
  for (const auto& c : cases) {
    auto result = RewriteEngine::apply({c.rule}, RewritePhase::request, "api.example.com",
                                       "/api/v1/items?page=2", c.method, message);
    EXPECT_EQ(result.has_value(), c.applies) << c.rule.pattern << " " << c.rule.method;
  }
  // A disabled rule and an empty rule list both give no result.
  auto disabled = ruleWith({setA});
  disabled.enabled = false;
  EXPECT_FALSE(RewriteEngine::apply({disabled}, RewritePhase::request, "api.example.com", "/",
                                    "GET", message));
  EXPECT_FALSE(
      RewriteEngine::apply({}, RewritePhase::request, "api.example.com", "/", "GET", message));
}

TEST(RewriteEngineSelection, LaterRulesSeeEarlierResults) {
  auto first = ruleWith({req(Target::header, Op::set, "X-Step", "one")});
  // The second rule matches every host and finds the header the first rule added, so rules run in
  // list order on the message as it changes.
  auto second = ruleWith({req(Target::header, Op::replace, "X-Step", "two", "one")}, "*");
  auto result = RewriteEngine::apply({first, second}, RewritePhase::request, "api.example.com", "/",
                                     "GET", parseHTTP(kRequest));
  ASSERT_TRUE(result);
  // header() finds the name without regard to letter case.
  EXPECT_EQ(result->header("x-step"), "two");
}

TEST(RewriteEngineSelection, NeedsBodyLooksAtActiveBodyActionsOfThePhase) {
  auto removeResponseBody = res(Target::body, Op::remove, "", "");
  auto requestBody = req(Target::body, Op::set, "", "x");
  auto headerOnly = res(Target::header, Op::set, "A", "1");
  auto disabledBody = removeResponseBody;
  disabledBody.enabled = false;
  // needsBody takes no message; it answers from the rules, phase, host, path and method alone.
  auto needs = [](std::vector<RewriteAction> actions, RewritePhase phase,
                  std::string method = "GET") {
    return RewriteEngine::needsBody({ruleWith(std::move(actions))}, phase, "api.example.com", "/",
                                    method);
  };
  // The answer is true only when an enabled body action of the asked phase sits in a rule that
  // matches. Header actions, body actions of the other phase, disabled actions and a rule for
  // another method do not count.
  EXPECT_TRUE(needs({headerOnly, removeResponseBody}, RewritePhase::response));
  EXPECT_FALSE(needs({requestBody, headerOnly}, RewritePhase::response));
  EXPECT_TRUE(needs({requestBody}, RewritePhase::request));
  EXPECT_FALSE(needs({disabledBody}, RewritePhase::response));
  EXPECT_FALSE(RewriteEngine::needsBody({}, RewritePhase::request, "a", "/", "GET"));
  EXPECT_FALSE(RewriteEngine::needsBody({ruleWith({requestBody}, "api.example.com", "PUT")},
                                        RewritePhase::request, "api.example.com", "/", "GET"));
}

TEST(RewriteEngineSelection, HostMayRewriteIsACheapOverApproximation) {
  auto enabled = req(Target::header, Op::set, "A", "1");
  auto disabled = enabled;
  disabled.enabled = false;
  // Only the host part of a pattern is checked, with port and letter case ignored. The pattern's
  // path and the rule's method are not consulted. The check can say true where apply would change
  // nothing, but it says false for a disabled rule or one without an enabled action.
  auto may = [](RewriteRule rule, const char* host) {
    return RewriteEngine::hostMayRewrite({std::move(rule)}, host);
  };
  EXPECT_TRUE(may(ruleWith({enabled}, "api.example.com"), "API.example.com:8443"));
  EXPECT_TRUE(may(ruleWith({enabled}, "example.com/x"), "cdn.example.com"));
  EXPECT_FALSE(may(ruleWith({enabled}, "example.com"), "example.org"));
  EXPECT_TRUE(may(ruleWith({enabled}, ""), "anything.test"));  // empty host part passes
  EXPECT_TRUE(may(ruleWith({enabled}, "/only/a/path"), "anything.test"));
  EXPECT_TRUE(may(ruleWith({enabled}, "*"), "anything.test"));
  EXPECT_TRUE(may(ruleWith({enabled}, "*", "PUT"), "anything.test"));  // method not consulted
  EXPECT_FALSE(may(ruleWith({disabled}, "*"), "anything.test"));
  EXPECT_FALSE(may(ruleWith({}, "*"), "anything.test"));
  auto off = ruleWith({enabled}, "*");
  off.enabled = false;
  EXPECT_FALSE(may(off, "anything.test"));
  EXPECT_FALSE(RewriteEngine::hostMayRewrite({}, "a"));
}

// ---- Regular expressions ----

TEST(RewriteEngineRegex, CatastrophicPatternOnALongBodyEndsWithNoMatch) {
  // A 100 KiB run of a followed by b. The nested-quantifier patterns below take exponential time
  // to fail on it under backtracking.
  RewriteMessage message{.method = "POST",
                         .uri = "/",
                         .statusCode = 0,
                         .headers = {{"Content-Type", "text/plain"}},
                         .body = std::string(100 * 1024, 'a') + "b"};
  for (const char* pattern : {"(a+)+$", "(a|aa)+$", "(a|a)*c", "(?:a*)*b$x", "((a+)*)+z"}) {
    // The header action after the regex shows that a search cut short does not stop the rest of
    // the rule.
    auto rule = ruleWith({req(Target::body, Op::replace, "", "X", pattern, true),
                          req(Target::header, Op::set, "X-After", "ran")});
    auto result = RewriteEngine::apply({rule}, RewritePhase::request, "api.example.com", "/",
                                       "POST", message);
    // A result exists because X-After was added, even though the body stayed as it was.
    ASSERT_TRUE(result) << pattern;
    EXPECT_EQ(result->body, message.body) << pattern;  // no match: the body is untouched
    EXPECT_EQ(result->header("X-After"), "ran") << pattern;
  }
}

TEST(RewriteEngineRegex, ASearchThatRunsIntoItsBoundsAbandonsTheWholeReplacement) {
  // The first match is cheap; the search after it is not. Nothing is half-replaced.
  std::string subject = "x" + std::string(100 * 1024, 'a') + "b";
  // x matches at once at the start, but the search that follows it over the run of a hits the time
  // budget.
  auto regex = RewriteRegex::compile("x|(a+)+$");
  ASSERT_TRUE(regex);
  auto abandoned = regex->replaceAll(subject, "y");
  // On failure text is empty and failure says why, so no partly replaced text is returned.
  EXPECT_FALSE(abandoned.text);
  EXPECT_EQ(abandoned.failure, RewriteRegex::Failure::timeBudget);
  // The same compiled regex still works on small input afterwards.
  EXPECT_EQ(regex->replaceAll("xx", "y").text, "yy");
}

TEST(RewriteEngineRegex, AReplacementThatWouldExhaustMemoryIsSkipped) {
  // 20 KiB of a. The first action would swap each a for 1000 b, about 20 MB, and is skipped. The
  // second then replaces each pair aa with c, leaving 10 KiB of c.
  RewriteMessage message{.method = "POST",
                         .uri = "/",
                         .statusCode = 0,
                         .headers = {},
                         .body = std::string(20 * 1024, 'a')};
  // Both the literal and the regex path must skip the oversized replacement.
  for (bool useRegex : {false, true}) {
    auto rule = ruleWith({req(Target::body, Op::replace, "", std::string(1000, 'b'), "a", useRegex),
                          req(Target::body, Op::replace, "", "c", "aa", useRegex)});
    auto result = RewriteEngine::apply({rule}, RewritePhase::request, "api.example.com", "/",
                                       "POST", message);
    ASSERT_TRUE(result);  // the second, modest action still ran
    EXPECT_EQ(result->body, std::string(10 * 1024, 'c')) << useRegex;
  }
}

TEST(RewriteEngineRegex, FollowsThePlatformRegexSemantics) {
  // Each row replaces every match in the subject with a template. $ with digits names a group,
  // taking two digits only when that many groups exist. A missing or unmatched group gives empty
  // text, and a $ without a digit stays itself. A backslash escapes the next character, and a
  // trailing backslash is dropped. Matching is case-sensitive, dot stops at line breaks, ^ anchors
  // only at the start, and $ also matches before a final line break.
  struct RegexCase {
    const char* what;
    std::string subject;
    const char* pattern;
    const char* templ;
    std::optional<std::string> expected;  // absent: the template is refused, nothing is replaced
  } cases[] = {
      {"whole match", "abc", "b", "[$0]", "a[b]c"},
      {"groups", "2024-05-06", R"((\d+)-(\d+)-(\d+))", "$3/$2/$1", "06/05/2024"},
      {"extra digits are text", "ab", "(a)", "$10", "a0b"},
      {"a group the pattern lacks is empty", "ab", "(a)", "<$7>", "<>b"},
      {"unmatched group is empty", "b", "(a)?b", "<$1>", "<>"},
      {"dollar without digit is itself", "a", "a", "$x$", "$x$"},
      {"a template that is not UTF-8 is refused", "a", "a", "\xFF", std::nullopt},
      {"escaped dollar", "a", "(a)", R"(\$1)", "$1"},
      {"escaped backslash", "a", "a", R"(\\)", "\\"},
      {"trailing backslash dropped", "a", "a", "x\\", "x"},
      {"two-digit groups when there are ten", "abcdefghij", "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)",
       "$10$1", "ja"},
      {"empty matches between characters", "baaac", "a*", "-", "-b--c-"},
      // After an empty match the search goes on from the next character; a longer match at the
      // same place is not tried.
      {"lazy empty match is not retried longer", "abc", "b??", "_", "_a_b_c_"},
      {"empty alternative wins at its place", "abc", "(?=b)|b", "_", "a_bc"},
      {"end anchor before a final CR LF, not inside it", "a\r\n", "$", "!", "a!\r\n!"},
      {"a match may start at the LF of a CR LF", "a\r\nb", R"(\s\w)", "_", "a\r_"},
      {"empty matches step whole code points", "é😀", "", "_", "_é_😀_"},
      {"a lookahead before a run of another letter", "ba", "(?=b)a*b", "_", "_a"},
      {"an empty alternative before a lazy run", "a", "(a|)a*a+?", "_", "_"},
      {"dot stops at line breaks", "a\nb", "a.b", "X", "a\nb"},
      {"dot stops at Unicode line separators", "a\u2028b", "a.b", "X", "a\u2028b"},
      {"caret anchors at the text start only", "x\nx", "^x", "Y", "Y\nx"},
      {"case-sensitive", "Aa", "a", "b", "Ab"},
      {"word characters of any script", "né ü", R"(\w+)", "w", "w w"},
      {"hash and blanks are ordinary", "a #b", "a #b", "ok", "ok"},
      {"empty match at the end of a multibyte text", "éé", "$", "!", "éé!"},
  };
  // When expected is empty the template was refused, and failure must say badTemplate.
  for (const auto& c : cases) {
    auto regex = RewriteRegex::compile(c.pattern);
    ASSERT_TRUE(regex) << c.what;
    auto replaced = regex->replaceAll(c.subject, c.templ);
    EXPECT_EQ(replaced.text, c.expected) << c.what;
    if (!c.expected) {
      EXPECT_EQ(replaced.failure, RewriteRegex::Failure::badTemplate) << c.what;
    }
  }
  // Syntax errors, such as an unclosed group or a repeat range whose minimum exceeds its maximum,
  // fail at compile time.
  EXPECT_FALSE(RewriteRegex::compile("(unclosed"));
  EXPECT_FALSE(RewriteRegex::compile("a{2,1}"));
  // A subject that is not UTF-8 is left alone rather than matched byte-wise.
  EXPECT_FALSE(RewriteRegex::compile("a")->replaceAll("a\xFF", "b").text);
}

// Tokens allow letters, digits and the listed punctuation. They reject blanks, separators such as
// colon, quote, parentheses and slash, controls and non-ASCII. A field value bars CR, LF and NUL
// but allows tab and non-ASCII. A request target bars empty text, blanks, controls and DEL. Status
// codes run from 100 to 599 inclusive.
TEST(HTTPSyntaxChecks, TokensValuesTargetsAndStatusCodes) {
  EXPECT_TRUE(HTTPSyntax::isToken("X-Custom_1!#$%&'*+.^`|~"));
  for (const char* bad : {"", "a b", "a:b", "a\r", "é", "a\"b", "(x)", "a/b"}) {
    EXPECT_FALSE(HTTPSyntax::isToken(bad)) << bad;
  }
  EXPECT_TRUE(HTTPSyntax::isSafeFieldValue("text/html; q=0.9 \t é"));
  EXPECT_FALSE(HTTPSyntax::isSafeFieldValue("a\rb"));
  EXPECT_FALSE(HTTPSyntax::isSafeFieldValue("a\nb"));
  EXPECT_FALSE(HTTPSyntax::isSafeFieldValue(std::string("a\0b", 3)));
  EXPECT_TRUE(HTTPSyntax::isSafeRequestTarget("/a/b?c=d%20e"));
  for (const std::string& bad :
       std::vector<std::string>{"", "/a b", "/a\tb", "/a\r\n", std::string("/\0", 2), "/\x7f"}) {
    EXPECT_FALSE(HTTPSyntax::isSafeRequestTarget(bad));
  }
  EXPECT_TRUE(HTTPSyntax::isValidStatusCode(100));
  EXPECT_TRUE(HTTPSyntax::isValidStatusCode(599));
  EXPECT_FALSE(HTTPSyntax::isValidStatusCode(99));
  EXPECT_FALSE(HTTPSyntax::isValidStatusCode(600));
}

}  // namespace
}  // namespace wirelark
