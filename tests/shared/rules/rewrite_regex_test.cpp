/*
 * Tests RewriteRegex, the ICU-backed search and replace that rewrite actions use, and how
 * RewriteEngine reports it when a replacement is given up. A parameterized table checks
 * replacement results that follow ICU's rules for line breaks, empty matches, dot, escapes, case
 * folding and back-references. Further tests check that refused patterns come back with ICU's
 * message, and how `$` and backslash are read in templates. Pathological pattern and body pairs
 * are run through RewriteEngine::apply, which must stop at the time budget, leave the body as it
 * was, still run the next action, and write one note. The last tests set each Options limit on its
 * own and compare the exact note text.
 */
#include "shared/rules/rewrite_regex.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <functional>

#include "shared/rules/rewrite_engine.h"

namespace wirelark {
namespace {

using Failure = RewriteRegex::Failure;

// Processor time of this thread: what the work cost, however long other processes kept it waiting.
std::chrono::nanoseconds threadCPUTime() {
  // A zero-initialised timespec is filled for this thread only; seconds and nanoseconds are added
  // into one duration so two readings can simply be subtracted.
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// ---- What an expression means: ICU's answers, each checked against ICU itself ----

struct SemanticsCase {
  // Label that PrintTo prints and that semanticsName turns into the test name.
  const char* what;
  std::string pattern;
  std::string subject;
  std::string templ;
  std::string expected;  // equal to the subject when nothing matches
};

// gtest finds this overload by argument-dependent lookup, so a failing case is printed by its
// label rather than as raw struct bytes.
void PrintTo(const SemanticsCase& c, std::ostream* os) { *os << c.what; }

class RewriteRegexSemantics : public ::testing::TestWithParam<SemanticsCase> {};

// ASSERT_TRUE on the compile result stops the test before a null regex would be dereferenced; when
// replaceAll gives no text, describe names the Failure it gave instead.
TEST_P(RewriteRegexSemantics, ReplacesAsICUDoes) {
  const auto& c = GetParam();
  std::string error;
  auto regex = RewriteRegex::compile(c.pattern, &error);
  ASSERT_TRUE(regex) << error;
  auto replaced = regex->replaceAll(c.subject, c.templ);
  ASSERT_TRUE(replaced.text) << RewriteRegex::describe(*replaced.failure);
  EXPECT_EQ(*replaced.text, c.expected);
}

// gtest test names may hold only letters, digits and underscores, so every other character is
// dropped: "u escape" becomes "uescape"; the unsigned char cast keeps isalnum defined for bytes
// above 127.
std::string semanticsName(const ::testing::TestParamInfo<SemanticsCase>& info) {
  std::string name;
  for (char c : std::string(info.param.what)) {
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
  }
  return name;
}

// Worked example from the table: "a|" on "a\r\n" first matches "a", then the empty alternative
// matches right after it at position 1, and again before LF and at the end, giving "--\r-\n-".
// "(?m)$" fires before each CRLF and once more at the very end, so "a\r\nb\r\n" gains three "!".
INSTANTIATE_TEST_SUITE_P(
    Table, RewriteRegexSemantics,
    ::testing::Values(
        // Multi-line anchors on CR LF text: a CR LF is one line break.
        SemanticsCase{"multiline caret once per CRLF line", "(?m)^", "line1\r\nline2\r\n", "> ",
                      "> line1\r\n> line2\r\n"},
        SemanticsCase{"multiline leading blanks keep the line endings", R"((?m)^\s+)",
                      "a\r\n  b\r\n", "", "a\r\nb\r\n"},
        SemanticsCase{"multiline empty line is not found inside a CRLF", "(?m)^$", "a\r\nb", "X",
                      "a\r\nb"},
        SemanticsCase{"multiline dollar before each CRLF and at the end", "(?m)$", "a\r\nb\r\n",
                      "!", "a!\r\nb!\r\n!"},
        SemanticsCase{"dollar before a final CRLF and at the end", "$", "a\r\n", "!", "a!\r\n!"},
        // Empty matches: every position is tried, between CR and LF too.
        SemanticsCase{"empty star match at every position", "x*", "a\r\n", "-", "-a-\r-\n-"},
        SemanticsCase{"lookahead before CR and before LF", R"((?=\s))", "a\r\n", "-", "a-\r-\n"},
        SemanticsCase{"empty alternative after a real match", "a|", "a\r\n", "-", "--\r-\n-"},
        SemanticsCase{"lazy optional stays empty", "a??", "a\r\n", "-", "-a-\r-\n-"},
        // Dot: a CR LF is one character when dot matches line breaks.
        SemanticsCase{"dot all takes CRLF whole", "(?s).", "a\r\n", "_", "__"},
        SemanticsCase{"dot stops at CR and LF", ".", "a\r\n", "_", "_\r\n"},
        // ICU-only syntax.
        SemanticsCase{"u escape", R"(\u0041)", "xAx", "_", "x_x"},
        SemanticsCase{"named character", R"(\N{DIGIT ONE})", "a1b", "_", "a_b"},
        SemanticsCase{"octal escape", R"(\0101)", "BAB", "_", "B_B"},
        SemanticsCase{"Unicode word boundaries", R"((?w)\bfoo\b)", "foo.bar foo", "_", "foo.bar _"},
        SemanticsCase{"set difference", "[a-c--b]", "abcd", "_", "_b_d"},
        SemanticsCase{"set intersection", R"([\p{L}&&[^a]])", "abc1", "_", "a__1"},
        // Combining marks and joiners belong to words.
        SemanticsCase{"word characters take combining marks and ZWJ", R"(\w+)", "e\u0301x a\u200Db",
                      "W", "W W"},
        SemanticsCase{"no word boundary before a combining mark", R"(\b)", "e\u0301x", "|",
                      "|e\u0301x|"},
        // Full case folding.
        SemanticsCase{"sharp s folds to SS and ss", "(?i)\u00DF", "SS ss \u00DF", "_", "_ _ _"},
        SemanticsCase{"SS folds to sharp s", "(?i)SS", "\u00DF", "_", "_"},
        SemanticsCase{"template takes digits while they name a group", "(a)", "ab", "$10", "a0b"},
        // Patterns with back-references read the text in chunks; across chunk edges too.
        SemanticsCase{"back-reference", R"((a)\1)", "xaay", "_", "x_y"},
        SemanticsCase{"named back-reference", R"((?<q>["'])(\w+)\k<q>)", "say \"hi\" and 'yo'",
                      "[$2]", "say [hi] and [yo]"},
        SemanticsCase{"back-reference across chunks", R"((\w+)-\1)",
                      std::string(5000, 'a') + "-" + std::string(5000, 'a') + "!", "_", "_!"},
        SemanticsCase{"surrogate pair on a chunk edge", "(\U0001F600)\\1b",
                      std::string(4095, 'a') + "\U0001F600\U0001F600b", "_",
                      std::string(4095, 'a') + "_"}),
    semanticsName);

// Through the engine, "(?m)^$" on "a\r\nb" finds nothing, because the point between CR and LF is
// not a line start; apply must then report no change at all rather than a message equal to the
// input.
TEST(RewriteRegexSemantics, AnEmptyLineThatIsNotThereChangesNothing) {
  RewriteAction action{.id = "a",
                       .enabled = true,
                       .phase = RewritePhase::response,
                       .target = RewriteTarget::body,
                       .operation = RewriteOperation::replace,
                       .name = "",
                       .value = "X",
                       .match = "(?m)^$",
                       .useRegex = true};
  RewriteRule rule{
      .id = "r", .name = "", .pattern = "*", .method = "*", .enabled = true, .actions = {action}};
  RewriteMessage message{
      .method = "GET", .uri = "/", .statusCode = 200, .headers = {}, .body = "a\r\nb"};
  EXPECT_FALSE(RewriteEngine::apply({rule}, RewritePhase::response, "h", "/", "GET", message));
}

// compileError gives ICU's status name with an offset, or std::nullopt for a pattern that
// compiles; cached must give the same text through its out-parameter. In "(unclosed" and "a{2,1}"
// the offset is the pattern length, 9 and 6. A byte 0xFF is never valid UTF-8, so ICU is not
// reached for "a\xFF".
TEST(RewriteRegexSyntax, PatternsICURefusesAreInvalidWithICUsMessage) {
  struct Refused {
    std::string pattern;
    std::string message;
  } cases[] = {
      {"(?U)a+", "U_REGEX_RULE_SYNTAX at offset 3"},  // PCRE's ungreedy switch
      {"a{,2}", "U_REGEX_BAD_INTERVAL at offset 3"},  // PCRE's open lower bound
      {"(unclosed", "U_REGEX_MISMATCHED_PAREN at offset 9"},
      {"a{2,1}", "U_REGEX_MAX_LT_MIN at offset 6"},
      {"a\xFF", "the pattern is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RewriteRegex::compileError(c.pattern), c.message) << c.pattern;
    std::string error;
    EXPECT_FALSE(RewriteRegex::cached(c.pattern, &error)) << c.pattern;
    EXPECT_EQ(error, c.message) << c.pattern;
  }
  EXPECT_EQ(RewriteRegex::compileError(R"((?w)\u0041[a-c--b])"), std::nullopt);
}

// Worked rules from the table: one digit after `$` always names a group, and a group past the
// pattern's count gives empty text. A second digit is taken only if the two-digit number names a
// group. So "$12" with one group is group 1 followed by "2", giving "a2". With twelve groups
// "$12$1" is group 12 then group 1, giving "la". `$` before anything but a digit stays text, and a
// backslash makes the next character literal.
TEST(RewriteRegexTemplates, ADollarThatNamesNoGroupIsText) {
  struct Case {
    const char* what;
    const char* pattern;
    const char* subject;
    const char* templ;
    const char* expected;
  } cases[] = {
      {"a price before a group", R"(price: (\d+))", "price: 5", "price: US$ $1", "price: US$ 5"},
      {"a dollar at the end", "(a)", "a", "$1$", "a$"},
      {"a group past the pattern's is empty", "(a)", "xay", "<$9>", "x<>y"},
      {"digits past the last group are text", "(a)", "a", "$12", "a2"},
      {"two digits when they name a group", "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)", "abcdefghijkl",
       "$12$1", "la"},
      {"an escaped dollar", "(a)", "a", R"(\$1)", "$1"},
      {"an escaped backslash before a group", "(a)", "a", R"(\\$1)", "\\a"},
      {"a backslash escapes any character", "a", "a", R"(\u0042\n)", "u0042n"},
      {"braces are text", "(?<word>a)", "ab", "${word}!", "${word}!b"},
      {"a dollar before a letter", "a", "a", "$x$", "$x$"},
      {"a group that took no part is empty", "(a)?b", "b", "<$1>", "<>"},
      {"the whole match", "b", "abc", "[$0]", "a[b]c"},
      {"a group of an empty match", "(x*)", "a", "<$1>", "<>a<>"},
  };
  // Every case must give text and no failure.
  for (const Case& c : cases) {
    auto regex = RewriteRegex::compile(c.pattern);
    ASSERT_TRUE(regex) << c.what;
    auto replaced = regex->replaceAll(c.subject, c.templ);
    EXPECT_EQ(replaced.text, c.expected) << c.what;
    EXPECT_EQ(replaced.failure, std::nullopt) << c.what;
  }
  // Only a template that is not text abandons the replacement.
  auto replaced = RewriteRegex::compile("a")->replaceAll("a", "\xFF");
  EXPECT_FALSE(replaced.text);
  EXPECT_EQ(replaced.failure, Failure::badTemplate);
}

// ---- Bounds: a hostile body never holds the thread for long ----

RewriteRule bodyRule(std::string pattern) {
  // Builds a rule with two actions: a regex body replace followed by a plain header set. The test
  // can then see that the engine moved on after giving up the body action. Ids come from "act-"
  // plus the name, so the body action is "act-body", as the note check expects.
  auto action = [](RewriteTarget target, RewriteOperation operation, std::string name,
                   std::string value, std::string match, bool useRegex) {
    return RewriteAction{.id = "act-" + name,
                         .enabled = true,
                         .phase = RewritePhase::response,
                         .target = target,
                         .operation = operation,
                         .name = name,
                         .value = std::move(value),
                         .match = std::move(match),
                         .useRegex = useRegex};
  };
  return RewriteRule{.id = "rule-1",
                     .name = "Hostile",
                     .pattern = "*",
                     .method = "*",
                     .enabled = true,
                     .actions = {action(RewriteTarget::body, RewriteOperation::replace, "body", "X",
                                        std::move(pattern), true),
                                 action(RewriteTarget::header, RewriteOperation::set, "X-After",
                                        "ran", "", false)}};
}

// Reserves the full size once so the appends never reallocate; ("ab", 3) gives "ababab".
std::string repeated(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A JSON array of small objects, about `bytes` long.
std::string jsonArray(size_t bytes) {
  std::string out = "[";
  // Each object is 23 bytes plus twice the digits of i, so it stays under 64 bytes. Appending only
  // while 64 bytes are left ends the array between bytes-64 and bytes long.
  for (size_t i = 0; out.size() + 64 < bytes; ++i) {
    out += R"({"id":)" + std::to_string(i) + R"(,"name":"user )" + std::to_string(i) + "\"},";
  }
  // Overwrites the trailing comma of the last object with the closing bracket.
  out.back() = ']';
  return out;
}

// The body is made when the case runs: megabytes made for every case while the test program
// registers its tests would cost every other test in this program that time at its start.
struct HostileCase {
  const char* what;
  std::string pattern;
  // Called inside the test, never at registration; see the comment above the struct.
  std::function<std::string()> body;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.what; }

class RewriteRegexHostile : public ::testing::TestWithParam<HostileCase> {};

// Bodies sized by this are as large as a held message can be.
constexpr size_t heldMessageCap = limits::heldMessageBytes;

TEST_P(RewriteRegexHostile, EndsAtTheBudgetWithTheBodyUnchangedAndSaysSo) {
  const auto& c = GetParam();
  // Kept apart from the message so the result body can be compared with the input.
  const std::string body = c.body();
  RewriteMessage message{.method = "GET",
                         .uri = "/",
                         .statusCode = 200,
                         .headers = {{"Content-Type", "text/plain"}},
                         .body = body};
  std::vector<RewriteNote> notes;
  // Only the apply call is timed, so building the body does not count toward the bound.
  auto started = threadCPUTime();
  auto result = RewriteEngine::apply({bodyRule(c.pattern)}, RewritePhase::response, "h", "/", "GET",
                                     message, &notes);
  auto elapsed = threadCPUTime() - started;

  ASSERT_TRUE(result);  // the header action after it still ran
  EXPECT_EQ(result->header("X-After"), "ran");
  EXPECT_EQ(result->body, body);
  // Exactly one note: the body action gives up and writes one, and the header action adds none.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].ruleID, "rule-1");
  EXPECT_EQ(notes[0].actionID, "act-body");
  EXPECT_NE(notes[0].text.find("the search ran past its 250 ms time budget; the body is "
                               "unchanged"),
            std::string::npos)
      << notes[0].text;
  // The budget is 250 ms of processor time; this bound only has to stay far below the seconds
  // to hours these searches take unbounded. Measured in this thread's processor time too, so a
  // busy machine cannot stretch it.
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

// Each body has no text that lets its pattern succeed: "(a+)+b" sees 95 KiB of 'a' and no 'b', so
// unbounded backtracking would try every way to split the run. The name lambda follows the same
// rule as semanticsName.
INSTANTIATE_TEST_SUITE_P(
    Table, RewriteRegexHostile,
    ::testing::Values(HostileCase{"nested words before the end", R"((\w+\s?)+$)",
                                  [] { return repeated(std::string(18, 'a') + "!", 1000); }},
                      HostileCase{"nested runs before a missing letter", "(a+)+b",
                                  [] { return std::string(95 * 1024, 'a'); }},
                      HostileCase{"twelve greedy runs at the held message cap", "(.*a){12}x",
                                  [] { return std::string(heldMessageCap, 'a'); }},
                      HostileCase{"nested objects of a JSON body at the cap", R"((\{.*\},?)*x)",
                                  [] { return jsonArray(heldMessageCap); }},
                      // Every backtracking step compares a long group: no check point of
                      // ICU's in between.
                      HostileCase{"a back-reference compared after every step", R"((\w+)\1x)",
                                  [] { return std::string(128 * 1024, 'a'); }},
                      // Each start is cheap enough; a quarter million of them are not.
                      HostileCase{"a lookahead scan from every start position", "(?=a*b)",
                                  [] { return std::string(256 * 1024, 'a'); }}),
    [](const ::testing::TestParamInfo<HostileCase>& info) {
      std::string name;
      for (char c : std::string(info.param.what)) {
        if (std::isalnum(static_cast<unsigned char>(c))) name += c;
      }
      return name;
    });

// Each run sets one field of a default Options and expects no text and the matching Failure.
TEST(RewriteRegexLimits, EachLimitAbandonsTheWholeReplacement) {
  auto run = [](const char* pattern, const std::string& subject, const std::string& templ,
                RewriteRegex::Options options) {
    auto regex = RewriteRegex::compile(pattern);
    EXPECT_TRUE(regex) << pattern;
    return regex->replaceAll(subject, templ, options);
  };

  RewriteRegex::Options tinyBudget;
  tinyBudget.budget = std::chrono::milliseconds(1);
  // 4096 'a' with no 'b' cannot finish within 1 ms of budget.
  auto timedOut = run("(a+)+b", std::string(4096, 'a'), "X", tinyBudget);
  EXPECT_FALSE(timedOut.text);
  EXPECT_EQ(timedOut.failure, Failure::timeBudget);

  // A state kept per character: ICU's stack limit ends it long before the budget would.
  RewriteRegex::Options smallStack;
  // Each pass through the group keeps a backtrack state, so 64 KiB of 'a' fills a 64 KiB stack;
  // icuError carries ICU's own status name.
  smallStack.backtrackStackBytes = 64 * 1024;
  auto deep = run("(a|b)*c", std::string(64 * 1024, 'a'), "X", smallStack);
  EXPECT_FALSE(deep.text);
  EXPECT_EQ(deep.failure, Failure::backtrackLimit);
  EXPECT_EQ(deep.icuError, "U_REGEX_STACK_OVERFLOW");

  // Many group references in one template are bounded before ICU expands them.
  RewriteRegex::Options smallResult;
  // Worked limits: "(?s).+" matches all 600 characters once, so "$0$0" would be 1200 bytes, over
  // 1000. Six hundred matches of "a" as "bb" also make 1200. Five hundred make exactly 1000, which
  // is allowed, so the limit includes its bound.
  smallResult.maxResultBytes = 1000;
  auto amplified = run("(?s).+", std::string(600, 'a'), "$0$0", smallResult);
  EXPECT_FALSE(amplified.text);
  EXPECT_EQ(amplified.failure, Failure::resultTooLarge);
  auto manySmall = run("a", std::string(600, 'a'), "bb", smallResult);
  EXPECT_EQ(manySmall.failure, Failure::resultTooLarge);
  EXPECT_EQ(run("a", std::string(500, 'a'), "bb", smallResult).text, std::string(1000, 'b'));

  // 0xC3 starts a two-byte sequence, but '(' is not a continuation byte, so the subject is not
  // UTF-8; the empty braces leave every option at its default.
  auto bytes = run("a", "a\xC3(", "b", {});
  EXPECT_EQ(bytes.failure, Failure::notUTF8);
}

TEST(RewriteRegexLimits, NotesNameTheRuleTheExpressionAndWhatWasLeftAlone) {
  // One request holds four actions, each of which fails in a different way except the URL one.
  RewriteMessage message{.method = "GET",
                         .uri = "/a?q=1",
                         .statusCode = 200,
                         .headers = {{"Accept", "text/html"}},
                         .body = std::string(20 * 1024, 'a')};
  auto make = [](RewriteTarget target, std::string name, std::string value, std::string match,
                 bool useRegex) {
    // Ids come from the target's raw value, such as "a-header", which the expected notes use.
    return RewriteAction{.id = "a-" + std::string(target.rawValue()),
                         .enabled = true,
                         .phase = RewritePhase::request,
                         .target = target,
                         .operation = RewriteOperation::replace,
                         .name = std::move(name),
                         .value = std::move(value),
                         .match = std::move(match),
                         .useRegex = useRegex};
  };
  RewriteRule rule{
      .id = "r-7",
      .name = "  Tidy up ",
      .pattern = "*",
      .method = "*",
      .enabled = true,
      .actions = {make(RewriteTarget::header, "Accept", "x", "(" + std::string(45, 'h'), true),
                  make(RewriteTarget::query, "q", "\xFF", "1", true),
                  make(RewriteTarget::body, "", std::string(1000, 'b'), "a", false),
                  make(RewriteTarget::url, "", "/b", "z|/a", true)}};
  std::vector<RewriteNote> notes;
  auto result =
      RewriteEngine::apply({rule}, RewritePhase::request, "h", "/", "GET", message, &notes);
  ASSERT_TRUE(result);  // only the URL action did its work
  EXPECT_EQ(result->uri, "/b?q=1");
  // Traced: the header pattern is 46 characters, so ICU's offset is 46, and the note quotes its
  // first 40 followed by an ellipsis. The rule name is shown trimmed. Twenty KiB of 'a', each
  // replaced by 1000 bytes, would be 20,480,000 bytes, over 16777216. The URL action succeeds, so
  // it has no note.
  std::vector<RewriteNote> expected{
      {"r-7", "a-header",
       "rule \"Tidy up\": regular expression \"(" + std::string(39, 'h') +
           "\u2026\" in header Accept: ICU refuses the pattern (U_REGEX_MISMATCHED_PAREN at offset "
           "46); header Accept is unchanged"},
      {"r-7", "a-query",
       "rule \"Tidy up\": regular expression \"1\" in query parameter q: the replacement template "
       "is not UTF-8; query parameter q is unchanged"},
      {"r-7", "a-body",
       "rule \"Tidy up\": text \"a\" in the body: the result would pass 16777216 bytes; the body "
       "is unchanged"},
  };
  EXPECT_EQ(notes, expected);

  // Without a list to take them, notes are simply not kept.
  EXPECT_TRUE(RewriteEngine::apply({rule}, RewritePhase::request, "h", "/", "GET", message));
}

}  // namespace
}  // namespace wirelark
