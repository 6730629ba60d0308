// The rules document ("config.json"), and its rewrite rules applied to a message: patterns,
// regular expressions and replacement templates all come from the document.
#include "fuzz_support.h"
#include "shared/rules/capture_rules.h"
#include "shared/rules/rewrite_engine.h"

using namespace wirelark;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto rules = CaptureRules::decode(fuzz::text(data, size));
  if (!rules) return 0;
  rules->breakpointTimeout();
  // What reads writes, and reads back the same (JSON numbers are finite).
  FUZZ_CHECK(CaptureRules::decode(rules->encoded()) == rules);

  RewriteMessage message;
  message.method = "POST";
  message.uri = "/api/v1/items?id=7&name=a%20b&id=8";
  message.statusCode = 200;
  message.headers = {{"Host", "api.example.com"},
                     {"Content-Type", "application/json; charset=utf-8"},
                     {"Cookie", "a=1; b=2"},
                     {"X-Trace", "\xc3\xa9t\xc3\xa9"}};
  message.body = R"({"name":"Wirelark","items":[1,2,3],"nested":{"k":"v"}})";
  const auto& rewrites = rules->rewriteRules;
  RewriteEngine::hostMayRewrite(rewrites, "api.example.com");
  for (auto phase : {RewritePhase::request, RewritePhase::response}) {
    RewriteEngine::needsBody(rewrites, phase, "api.example.com", message.uri, message.method);
    RewriteEngine::apply(rewrites, phase, "api.example.com:8443", message.uri, message.method,
                         message);
  }
  return 0;
}
