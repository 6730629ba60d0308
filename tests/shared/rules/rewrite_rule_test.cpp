/*
 * Tests the rewrite rule model. It checks that phase, target and operation are read only from
 * exact raw values, which targets and operations each phase offers, and the labels and summaries
 * shown for actions. Further tests cover which actions count as active, the display-name fallback,
 * the JSON round trip with its defaults and rejections, and how RewriteMessage edits headers
 * regardless of case. The helper builds enabled, non-regex request actions with id "a", which each
 * test then adjusts.
 */
#include "shared/rules/rewrite_rule.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "shared/rules/rewrite_message.h"

namespace wirelark {
namespace {

using Op = RewriteOperation;
using Target = RewriteTarget;

RewriteAction action(Target target, Op operation, std::string name = "", std::string value = "",
                     std::string match = "") {
  return RewriteAction{.id = "a",
                       .enabled = true,
                       .phase = RewritePhase::request,
                       .target = target,
                       .operation = operation,
                       .name = std::move(name),
                       .value = std::move(value),
                       .match = std::move(match),
                       .useRegex = false};
}

// fromRaw is case-sensitive and gives nothing for unknown or empty text.
TEST(RewriteModel, EnumerationsReadOnlyExactRawValues) {
  EXPECT_EQ(RewritePhase::fromRaw("response"), RewritePhase::response);
  EXPECT_FALSE(RewritePhase::fromRaw("Request"));
  EXPECT_EQ(RewriteTarget::fromRaw("url"), RewriteTarget::url);
  EXPECT_FALSE(RewriteTarget::fromRaw("URL"));
  EXPECT_EQ(RewriteOperation::fromRaw("replace"), RewriteOperation::replace);
  EXPECT_FALSE(RewriteOperation::fromRaw(""));
  // The set drops duplicates, so a size of 5 shows allCases lists five distinct targets.
  std::unordered_set<RewriteTarget> targets(Target::allCases.begin(), Target::allCases.end());
  EXPECT_EQ(targets.size(), 5u);
}

// Compared as vectors, so order counts: status exists only for responses, while query and URL
// exist only for requests.
TEST(RewriteModel, TargetsAndOperationsPerPhase) {
  EXPECT_EQ(Target::available(RewritePhase::request),
            (std::vector<Target>{Target::header, Target::body, Target::query, Target::url}));
  EXPECT_EQ(Target::available(RewritePhase::response),
            (std::vector<Target>{Target::header, Target::body, Target::status}));
  EXPECT_EQ(Target(Target::body).operations(), (std::vector<Op>{Op::set, Op::replace, Op::remove}));
  EXPECT_EQ(Target(Target::url).operations(), (std::vector<Op>{Op::replace, Op::set}));
  EXPECT_EQ(Target(Target::status).operations(), (std::vector<Op>{Op::set}));
  EXPECT_TRUE(Target(Target::query).usesName(Op::remove));
  EXPECT_FALSE(Target(Target::body).usesName(Op::set));
}

// One operation takes different titles by target: set is "Set" for a header, "Replace the whole
// body" for the body, and "Set the path" for the URL; streaming both values names the failing
// pair.
TEST(RewriteModel, OperationLabelsDependOnTarget) {
  struct Case {
    Op operation;
    Target target;
    std::string_view title;
  } cases[] = {
      {Op::set, Target::header, "Set"},
      {Op::modify, Target::query, "Modify if present"},
      {Op::set, Target::body, "Replace the whole body"},
      {Op::remove, Target::body, "Empty the body"},
      {Op::replace, Target::body, "Find & replace"},
      {Op::set, Target::status, "Set the status code"},
      {Op::remove, Target::status, "Remove"},
      {Op::set, Target::url, "Set the path"},
      {Op::modify, Target::url, "Modify if present"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RewriteOperation(c.operation).title(c.target), c.title)
        << c.operation << "/" << c.target;
  }
}

// Traced: the match in the clustered case is a flag, an accented letter and 29 'z', which is 32
// user-perceived characters. The summary shows the first 30, namely the flag, the letter and 28
// 'z', and then an ellipsis. An empty name or value is shown as an em dash. Status and URL
// summaries read as a set, whatever operation is stored.
TEST(RewriteModel, Summaries) {
  auto longMatch = std::string(40, 'x');
  auto withMatch = action(Target::body, Op::replace, "", "y", longMatch);
  // Thirty user-perceived characters: a flag (two code points) and an accented letter written
  // with a combining mark each count as one.
  auto clusters = std::string("\U0001F1E9\U0001F1EA") + "e\u0301" + std::string(29, 'z');
  auto clustered = action(Target::url, Op::replace, "", "", clusters);
  struct Case {
    RewriteAction action;
    std::string summary;
  } cases[] = {
      {action(Target::header, Op::set, "X-A", ""), "Set header X-A to \"\""},
      {action(Target::header, Op::modify, "X-A", "1"), "If header X-A exists, set it to \"1\""},
      {action(Target::header, Op::remove, ""), "Remove header \u2014"},
      {action(Target::header, Op::replace, "H", "b", "a"), "In header H, replace \"a\" with \"b\""},
      {action(Target::query, Op::set, "q", "v"), "Set query parameter q to \"v\""},
      {action(Target::query, Op::modify, "q", "v"), "If query q exists, set it to \"v\""},
      {action(Target::query, Op::remove, "q"), "Remove query parameter q"},
      {action(Target::query, Op::replace, "q", "b", "a"), "In query q, replace \"a\" with \"b\""},
      {action(Target::body, Op::set, "", "anything"), "Replace the whole body"},
      {action(Target::body, Op::modify), "Replace the whole body"},
      {action(Target::body, Op::remove), "Empty the body"},
      {withMatch, "In the body, replace \"" + std::string(30, 'x') + "\u2026\" with \"y\""},
      {action(Target::status, Op::remove, "", "404"), "Set status code to 404"},
      {action(Target::status, Op::set), "Set status code to \u2014"},
      {action(Target::url, Op::remove, "", "/p"), "Set the URL path to \"/p\""},
      {clustered, "In the URL, replace \"" + std::string("\U0001F1E9\U0001F1EA") + "e\u0301" +
                      std::string(28, 'z') + "\u2026\" with \"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.action.summary(), c.summary);
  // Exactly thirty characters are shown whole.
  EXPECT_EQ(action(Target::body, Op::replace, "", "", std::string(30, 'x')).summary(),
            "In the body, replace \"" + std::string(30, 'x') + "\" with \"\"");
}

// Kept actions must be enabled, belong to the phase, and have a target that phase offers, so a
// status action in a request is dropped. The order is kept, and the rule's own enabled flag plays
// no part here.
TEST(RewriteModel, ActiveActionsKeepEnabledActionsOfThePhaseWhoseTargetExists) {
  auto keepA = action(Target::header, Op::set, "A");
  auto response = action(Target::header, Op::set, "B");
  response.phase = RewritePhase::response;
  auto disabled = action(Target::body, Op::remove);
  disabled.enabled = false;
  auto statusInRequest = action(Target::status, Op::set, "", "200");
  auto keepB = action(Target::query, Op::remove, "q");
  RewriteRule rule{.id = "r",
                   .name = "",
                   .pattern = "*",
                   .method = "*",
                   .enabled = false,
                   .actions = {keepA, response, disabled, statusInRequest, keepB}};
  EXPECT_EQ(rule.activeActions(RewritePhase::request), (std::vector<RewriteAction>{keepA, keepB}));
  EXPECT_EQ(rule.activeActions(RewritePhase::response), (std::vector<RewriteAction>{response}));
}

// Tabs and U+3000 are trimmed but a newline is not; a name that is blank after trimming falls back
// to the pattern, which is returned with its spaces.
TEST(RewriteModel, DisplayNameFallsBackToPatternAsStored) {
  RewriteRule rule{.id = "r", .name = "   ", .pattern = " api.example.com/* ", .actions = {}};
  EXPECT_EQ(rule.displayName(), " api.example.com/* ");
  rule.name = "\t Mine \u3000";
  EXPECT_EQ(rule.displayName(), "Mine");
  rule.name = "\nMine";  // line breaks are not blanks
  EXPECT_EQ(rule.displayName(), "\nMine");
}

// Every key is written, even when empty or false, in field order; reading that back must give an
// equal rule.
TEST(RewriteModelJSON, WritesEveryKeyInFieldOrderAndReadsItBack) {
  auto a = action(Target::status, Op::replace, "", "", "");
  a.enabled = false;
  a.phase = RewritePhase::response;
  RewriteRule rule{
      .id = "R", .name = "", .pattern = "*", .method = "*", .enabled = true, .actions = {a}};
  EXPECT_EQ(json::write(rule.toJSON()),
            R"({"id":"R","name":"","pattern":"*","method":"*","enabled":true,"actions":[)"
            R"({"id":"a","enabled":false,"phase":"response","target":"status",)"
            R"("operation":"replace","name":"","value":"","match":"","useRegex":false}]})");
  EXPECT_EQ(RewriteRule::fromJSON(rule.toJSON()), rule);
}

// Traced: a missing method becomes "*", a missing enabled becomes true, a null name becomes "",
// the unknown "extra" key is ignored, and an action with only an id takes every default.
TEST(RewriteModelJSON, AbsentAndNullKeysTakeDefaults) {
  auto rule = RewriteRule::fromJSON(
      *json::parse(R"({"id":"R","pattern":"p","name":null,"extra":1,"actions":[{"id":"only"}]})"));
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->method, "*");
  EXPECT_TRUE(rule->enabled);
  EXPECT_EQ(rule->name, "");
  ASSERT_EQ(rule->actions.size(), 1u);
  RewriteAction expected{.id = "only",
                         .enabled = true,
                         .phase = RewritePhase::request,
                         .target = Target::header,
                         .operation = Op::set,
                         .name = "",
                         .value = "",
                         .match = "",
                         .useRegex = false};
  EXPECT_EQ(rule->actions[0], expected);
}

// Each text fails for one reason: a missing id or pattern, a value of the wrong type, actions that
// are not an array, an action without an id, an unknown or wrongly cased raw value, or a top-level
// array.
TEST(RewriteModelJSON, UnreadableElements) {
  const char* bad[] = {
      R"({"pattern":"p"})",
      R"({"id":"R"})",
      R"({"id":"R","pattern":"p","enabled":"yes"})",
      R"({"id":"R","pattern":"p","actions":{}})",
      R"({"id":"R","pattern":"p","actions":[{"enabled":true}]})",
      R"({"id":"R","pattern":"p","actions":[{"id":"a","phase":"Request"}]})",
      R"({"id":"R","pattern":"p","actions":[{"id":"a","target":"cookie"}]})",
      R"({"id":"R","pattern":"p","actions":[{"id":"a","operation":"add"}]})",
      R"({"id":"R","pattern":"p","actions":[{"id":"a","useRegex":1}]})",
      R"({"id":"R","pattern":"p","actions":[{"id":"a","value":404}]})",
      R"(["id","R"])",
  };
  for (const char* text : bad) EXPECT_FALSE(RewriteRule::fromJSON(*json::parse(text))) << text;
}

// Lookup ignores case and returns the first match. setHeader rewrites the first match with the
// given spelling, drops later duplicates, and appends when the header is absent.
TEST(RewriteMessageHeaders, SetKeepsOneHeaderAtTheFirstPlaceWithTheGivenCase) {
  RewriteMessage message{.method = "GET",
                         .uri = "/",
                         .statusCode = 0,
                         .headers = {{"A", "1"}, {"x-token", "old"}, {"B", "2"}, {"X-Token", "o2"}},
                         .body = ""};
  EXPECT_EQ(message.header("X-TOKEN"), "old");
  message.setHeader("X-Token", "new");
  EXPECT_EQ(message.headers, (std::vector<BPHeader>{{"A", "1"}, {"X-Token", "new"}, {"B", "2"}}));
  message.setHeader(message.headers[0].name, message.headers[0].value);  // aliasing is safe
  EXPECT_EQ(message.headers[0], BPHeader("A", "1"));
  message.setHeader("C", "3");
  EXPECT_EQ(message.headers.back(), BPHeader("C", "3"));
  message.removeHeader("x-token");
  EXPECT_FALSE(message.header("X-Token"));
  EXPECT_EQ(message.headers.size(), 3u);
}

}  // namespace
}  // namespace wirelark
