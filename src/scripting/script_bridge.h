#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scripting/js_value.h"
#include "shared/documents/bp_header.h"
#include "shared/rules/rewrite_message.h"
#include "shared/rules/rewrite_rule.h"

namespace wirelark {

class LogCollector;

// The conversions between a RewriteMessage and the objects that user scripts see, and the logging
// functions scripts call. Run thread only: every call takes the runtime's context.
struct ScriptBridge {
  // When a run's time budget ends. Reading back what a hook returned may run more of the script
  // (getters, toString), so those reads stop there too.
  using Deadline = std::chrono::steady_clock::time_point;
  // A header value as a script left it: its text form, and whether it was a string at all.
  struct HeaderValue {
    bool isString = true;
    std::string text;

    bool operator==(const HeaderValue&) const = default;
  };
  using HeaderMap = std::map<std::string, HeaderValue>;

  struct Bridged {
    ProtectedValue object;
    // The headers as handed over: one entry per name, the last value of a repeated name.
    HeaderMap headers;
    // The body read back from the fresh object: what a hook that leaves the body alone returns.
    std::optional<std::string> baseline;
  };

  struct RewrittenURL {
    std::string absolute;
    std::string uri;

    bool operator==(const RewrittenURL&) const = default;
  };

  static Bridged encode(const RewriteMessage& message, RewritePhase phase, const std::string& url,
                        JSContextRef context);
  // Reads a hook's returned value into `message`; true when the message changed. Past the
  // deadline it reads no further.
  static bool decode(JSContextRef context, JSValueRef value, RewriteMessage& message,
                     RewritePhase phase, const Bridged& bridged,
                     Deadline deadline = Deadline::max());
  static std::optional<RewrittenURL> rewrittenURL(JSContextRef context, JSValueRef value,
                                                  std::string_view current);
  static std::optional<RewrittenURL> rewrittenURL(const std::optional<std::string>& url,
                                                  std::string_view current);
  // The message's headers as the script's header map leaves them. With `handedOver` (the map the
  // script was given), a name whose value the script left as it was keeps every occurrence of the
  // message, so repeated headers such as Set-Cookie survive a script that changed another header.
  static std::vector<BPHeader> mergeHeaders(const std::vector<BPHeader>& original,
                                            const HeaderMap& from,
                                            const HeaderMap* handedOver = nullptr);
  // Text form of a script value: nothing or undefined gives "", a string itself, anything else
  // the engine's string conversion.
  static std::string stringify(JSContextRef context, JSValueRef value);
  // Reads a script's headers object; absent when the value is not an object, or when the deadline
  // passed before every property was read.
  static std::optional<HeaderMap> headerMap(JSContextRef context, JSValueRef value,
                                            Deadline deadline = Deadline::max());

  static void installConsole(JSContextRef context, const std::shared_ptr<LogCollector>& collector);
  static JSObjectRef makeContextObject(JSContextRef context,
                                       const std::shared_ptr<LogCollector>& collector);
};

}  // namespace wirelark
