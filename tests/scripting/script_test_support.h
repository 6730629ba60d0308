#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "scripting/script_runtime.h"
#include "shared/rules/rewrite_message.h"
#include "shared/rules/script_rule.h"

namespace wirelark::testing {

// The time-out for runtimes whose runs must all succeed: far beyond what a busy machine or a
// sanitizer build needs, so such a test never counts on normal work beating a short time-out.
constexpr double generousTimeout = 30.0;

inline ScriptRule scriptRule(std::string id, std::string source, bool handlesRequest = true,
                             bool handlesResponse = true, std::string name = "") {
  ScriptRule rule;
  rule.id = std::move(id);
  rule.name = std::move(name);
  rule.pattern = "*";
  rule.method = "*";
  rule.enabled = true;
  rule.source = std::move(source);
  rule.handlesRequest = handlesRequest;
  rule.handlesResponse = handlesResponse;
  return rule;
}

inline RewriteMessage message(std::string method, std::string uri, int64_t status,
                              std::vector<BPHeader> headers, std::string body) {
  RewriteMessage m;
  m.method = std::move(method);
  m.uri = std::move(uri);
  m.statusCode = status;
  m.headers = std::move(headers);
  m.body = std::move(body);
  return m;
}

inline RewriteMessage getRequest(std::string uri = "/", std::vector<BPHeader> headers = {}) {
  return message("GET", std::move(uri), 0, std::move(headers), "");
}

inline RewriteMessage response(int64_t status, std::vector<BPHeader> headers, std::string body) {
  return message("GET", "/", status, std::move(headers), std::move(body));
}

// Collects what a runtime passes to its log sink, from whichever thread.
class SinkLines {
 public:
  ScriptRuntime::LogSink sink() {
    return [this](const std::string& line) {
      std::lock_guard guard(lock_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard guard(lock_);
    return lines_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace wirelark::testing
