#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/http1/http_head.h"
#include "core/tap/interception_plan.h"
#include "shared/rules/compiled_rules.h"
#include "shared/rules/rewrite_message.h"

namespace wirelark {

class ScriptRuntime;

// Decides whether the rewrite rules and the scripts of the rules in force apply to an HTTP/1
// message, and applies them to a message held whole: rewrite rules first, then the matching
// scripts. Stateless; any thread. Completions run at once when no script runs, else on the script
// runtime's thread.
struct RuleTransforms {
  struct Context {
    std::string scheme;        // for the URL given to scripts
    std::string fallbackHost;  // when a request has no "Host" header
    std::function<std::shared_ptr<const CompiledRules>()> currentRules;
    std::function<std::shared_ptr<ScriptRuntime>()> runtime;
  };

  static bool shouldTransformRequest(const RequestHead& head, const Context& context);
  static bool shouldTransformResponse(const std::optional<RequestHead>& request,
                                      const ResponseHead& response, const Context& context,
                                      std::size_t bodyLimit);
  // Whether the request must go out without "Accept-Encoding", so that a response rule or
  // script that reads the body sees it uncompressed.
  static bool needsIdentityEncoding(const RequestHead& head, const Context& context);
  static void transformRequest(const RequestHead& head, const std::string& body,
                               const Context& context,
                               std::function<void(std::optional<RequestEdit>)> completion);
  static void transformResponse(const std::optional<RequestHead>& request,
                                const ResponseHead& response, const std::string& body,
                                const Context& context,
                                std::function<void(std::optional<ResponseEdit>)> completion);

  static RewriteMessage message(const RequestHead& head, const std::string& body);
  static RewriteMessage message(const ResponseHead& head, const std::string& body);
  // Pairs with a blank name are dropped.
  static std::vector<HeaderPair> headers(const std::vector<BPHeader>& headers);
};

}  // namespace wirelark
