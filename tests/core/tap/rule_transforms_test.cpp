// The rule transforms as the router wires them into a decrypted flow's plan: which messages are
// held for the rewrite rules, and the headers that must follow a change of the body.
#include "core/tap/rule_transforms.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/http1/http1_encoder.h"
#include "core/routing/flow_router.h"
#include "shared/base/limits.h"

namespace wirelark {
namespace {

// Builds one enabled, non-regex action. Its id joins name and value, so the two actions these
// tests make, "a-X-Tag1" and "a-rewritten", get distinct ids.
RewriteAction action(RewritePhase phase, RewriteTarget target, RewriteOperation operation,
                     std::string name, std::string value, std::string match = "") {
  return RewriteAction{.id = "a-" + name + value,
                       .enabled = true,
                       .phase = phase,
                       .target = target,
                       .operation = operation,
                       .name = std::move(name),
                       .value = std::move(value),
                       .match = std::move(match),
                       .useRegex = false};
}

// A body replacement in `phase` on api.test, or with `headerOnly` a header set there.
CaptureRules rulesWith(RewritePhase phase, bool headerOnly) {
  CaptureRules rules;
  // A header-only rule sets X-Tag to 1. Otherwise the rule replaces "original" with "rewritten" in
  // the body, which turns "the original text" into "the rewritten text" in the tests below.
  RewriteAction one =
      headerOnly ? action(phase, RewriteTarget::header, RewriteOperation::set, "X-Tag", "1")
                 : action(phase, RewriteTarget::body, RewriteOperation::replace, "", "rewritten",
                          "original");
  // One enabled rule whose pattern is the host "api.test" and whose method "*" takes any method;
  // it carries the single action.
  rules.rewriteRules = {RewriteRule{.id = "r",
                                    .name = "r",
                                    .pattern = "api.test",
                                    .method = "*",
                                    .enabled = true,
                                    .actions = {one}}};
  return rules;
}

// The plan the router gives a flow to api.test under `rules`. The router is gone once the plan
// is made, so its hooks answer from the flow's own snapshot of these rules.
InterceptionPlan planFor(const CaptureRules& rules) {
  auto router = std::make_shared<FlowRouter>(true, false);
  // Asks for the plan of an https flow to api.test on port 443, the host named by the rule's
  // pattern.
  return router->fullPlan(rules, "api.test", "https", 443);
}

// The tests treat a null result as the header being absent, and otherwise read the value it points
// to.
const std::string* header(const std::vector<HeaderPair>& headers, std::string_view name) {
  return HTTP1Encoder::headerValue(headers, name);
}

// Only a response rule that replaces the body causes the request to be held so that its
// Accept-Encoding can be stripped. A header-only response rule, or a request with no
// Accept-Encoding, is not held.
TEST(RuleTransforms, AcceptEncodingGoesOnlyWhenAResponseRuleReadsTheBody) {
  // X-K is there to show that the edit removes only Accept-Encoding and keeps the headers around
  // it.
  const RequestHead compressible{
      "GET", "/data", 1, 1, {{"Host", "api.test"}, {"Accept-Encoding", "gzip, br"}, {"X-K", "v"}}};
  const RequestHead plain{"GET", "/data", 1, 1, {{"Host", "api.test"}}};
  struct Case {
    const char* what;
    bool headerOnly;
    RequestHead head;
    bool held;
  } cases[] = {
      {"a response body rule", false, compressible, true},
      {"a response header rule", true, compressible, false},
      {"no Accept-Encoding to strip", false, plain, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The rule is always in the response phase, so any request edit seen here is not a request
    // rule's own rewrite.
    auto plan = planFor(rulesWith(RewritePhase::response, c.headerOnly));
    ASSERT_EQ(plan.shouldTransformRequest(c.head), c.held);
    // A case that is not held is fully checked by shouldTransformRequest, so it never reaches
    // transformRequest.
    if (!c.held) continue;
    std::optional<RequestEdit> edit;
    // The empty string is the request body. The callback stores the edit, and ASSERT_TRUE(edit)
    // then fails unless transformRequest called it before returning.
    plan.transformRequest(c.head, "", [&](std::optional<RequestEdit> got) { edit = got; });
    ASSERT_TRUE(edit);
    EXPECT_TRUE(edit->changed);
    EXPECT_EQ(header(edit->head.headers, "Accept-Encoding"), nullptr);
    ASSERT_NE(header(edit->head.headers, "X-K"), nullptr) << "the other headers stay";
    EXPECT_EQ(*header(edit->head.headers, "X-K"), "v");
  }
}

TEST(RuleTransforms, AResponseIsHeldForTheRulesOnlyWithinTheHeldMessageBound) {
  auto plan = planFor(rulesWith(RewritePhase::response, false));
  const RequestHead request{"GET", "/data", 1, 1, {{"Host", "api.test"}}};
  auto announcing = [](std::optional<std::string> length) {
    ResponseHead head{1, 1, 200, "OK", {{"Content-Type", "text/plain"}}};
    if (length) head.headers.push_back({"Content-Length", *length});
    return head;
  };
  // bound equals limits::heldMessageBytes and past is one byte more. The two checks pin the edge:
  // a Content-Length equal to the bound is held, and one above it is not.
  const std::string bound = std::to_string(limits::heldMessageBytes);
  const std::string past = std::to_string(limits::heldMessageBytes + 1);
  EXPECT_TRUE(plan.shouldTransformResponse(request, announcing(bound)));
  EXPECT_FALSE(plan.shouldTransformResponse(request, announcing(past)));
  EXPECT_TRUE(plan.shouldTransformResponse(request, announcing(std::nullopt)))
      << "a body of unknown length is held up to the bound as it comes";
  // With no request for the response to answer, the response is not held, even when its length is
  // within the bound.
  EXPECT_FALSE(plan.shouldTransformResponse(std::nullopt, announcing(bound)))
      << "an answer to no request the tap read";
}

// In both phases a body rewrite drops a Content-Encoding of gzip, but keeps one of identity. A
// header-only rule keeps any coding.
TEST(RuleTransforms, AChangedBodyLosesTheContentCodingItNoLongerHas) {
  struct Case {
    const char* what;
    bool headerOnly;
    std::string coding;
    bool codingKept;
  } cases[] = {
      {"body rewritten under gzip", false, "gzip", false},
      {"body rewritten under identity", false, "identity", true},
      {"only a header set", true, "gzip", true},
  };
  // One POST serves both as the request that gets edited and as the request that the response
  // answers.
  const RequestHead request{"POST", "/data", 1, 1, {{"Host", "api.test"}}};
  for (RewritePhase phase : {RewritePhase::request, RewritePhase::response}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << c.what << (phase == RewritePhase::request ? ", request" : ", response"));
      auto plan = planFor(rulesWith(phase, c.headerOnly));
      std::vector<HeaderPair> headers;
      std::string body;
      if (phase == RewritePhase::request) {
        RequestHead head = request;
        head.headers.push_back({"Content-Encoding", c.coding});
        // All three cases must be held, even the header-only one, because the rule sits in the
        // same phase as the message.
        ASSERT_TRUE(plan.shouldTransformRequest(head));
        std::optional<RequestEdit> edit;
        plan.transformRequest(head, "the original text",
                              [&](std::optional<RequestEdit> got) { edit = got; });
        ASSERT_TRUE(edit);
        headers = edit->head.headers;
        body = edit->body;
      } else {
        ResponseHead head{1, 1, 200, "OK", {{"Content-Encoding", c.coding}}};
        ASSERT_TRUE(plan.shouldTransformResponse(request, head));
        std::optional<ResponseEdit> edit;
        plan.transformResponse(request, head, "the original text",
                               [&](std::optional<ResponseEdit> got) { edit = got; });
        ASSERT_TRUE(edit);
        headers = edit->head.headers;
        body = edit->body;
      }
      // A body rule turns "the original text" into "the rewritten text"; a header rule leaves the
      // body alone.
      EXPECT_EQ(body, c.headerOnly ? "the original text" : "the rewritten text");
      const std::string* coding = header(headers, "Content-Encoding");
      // Content-Encoding must be present exactly when codingKept is true, and when present it
      // keeps the coding it had.
      EXPECT_EQ(coding != nullptr, c.codingKept);
      if (coding) {
        EXPECT_EQ(*coding, c.coding);
      }
    }
  }
}

}  // namespace
}  // namespace wirelark
