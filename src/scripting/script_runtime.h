#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scripting/js_value.h"
#include "scripting/script_outcome.h"
#include "shared/documents/bp_header.h"
#include "shared/rules/rewrite_message.h"
#include "shared/rules/rewrite_rule.h"
#include "shared/rules/script_rule.h"

namespace wirelark {

class LogCollector;
class ScriptContext;
class SerialQueue;

// Runs the user scripts that apply to one buffered message, one after another, in a JavaScript
// context that lives on the runtime's own thread and is kept between runs. A watchdog ends the
// caller's wait after the time-out, and the engine's own time limit ends a script that never
// returns, so the runtime's thread is free again; the context is then rebuilt before the next run.
//
// The runtime must not be destroyed from inside one of its own completions. Destroying it waits for
// the work already queued (a runaway script ends at the time limit).
class ScriptRuntime {
 public:
  using LogSink = std::function<void(const std::string& line)>;
  using Completion = std::function<void(ScriptOutcome)>;
  using ValidationCompletion = std::function<void(std::optional<std::string> error)>;

  static constexpr double defaultTimeout = 2.0;

  // The log sink is called from the run thread and from the watchdog thread.
  explicit ScriptRuntime(double timeout = defaultTimeout, LogSink log = nullptr);
  ~ScriptRuntime();
  ScriptRuntime(const ScriptRuntime&) = delete;
  ScriptRuntime& operator=(const ScriptRuntime&) = delete;

  double timeout() const { return timeout_; }

  // Returns at once. The completion is called exactly once: before `run` returns when no script
  // declares the phase, otherwise on the run thread or, after the time-out, on the watchdog thread.
  void run(RewritePhase phase, const std::vector<ScriptRule>& scripts, std::string url,
           RewriteMessage request, std::optional<RewriteMessage> response, Completion completion);
  // The same run, waited for: at most the time-out plus one second. Never call it from the run
  // thread.
  ScriptOutcome runSync(RewritePhase phase, const std::vector<ScriptRule>& scripts, std::string url,
                        RewriteMessage request, std::optional<RewriteMessage> response);
  // Parses the rule's source as the body of the loading wrapper without running any of it. The
  // completion (on the run thread) gets no text when it compiles, else the error text.
  void validate(const ScriptRule& rule, ValidationCompletion completion);
  // Returns at once; after the work already queued, the runtime is as a new one.
  void shutdown();

  // A sink that writes every line to "diag.log" under the "script" tag.
  static LogSink diagnosticsLog();
  // "Script timed out after 2.0s": one decimal, whatever the process locale.
  static std::string timedOutText(double timeout);

 private:
  class OnceBox;
  struct Work;

  std::vector<ScriptRule> declaring(RewritePhase phase,
                                    const std::vector<ScriptRule>& scripts) const;
  void schedule(std::vector<ScriptRule> rules, RewritePhase phase, std::string url,
                RewriteMessage request, std::optional<RewriteMessage> response,
                std::shared_ptr<OnceBox> once);
  void timeOut(const std::shared_ptr<OnceBox>& once);
  void perform(const Work& work, const std::shared_ptr<OnceBox>& once);
  // Run thread only.
  ScriptContext* ensureContext();
  void dropContext();
  JSValueRef hookObject(const ScriptRule& rule, std::optional<std::string>& firstError);

  const double timeout_;
  const LogSink logSink_;

  // The hooks a rule's source gave, by rule id, kept while the source stays the same.
  struct LoadedScript {
    std::string source;
    ProtectedValue hooks;
  };

  // Run thread only.
  std::unique_ptr<ScriptContext> context_;
  std::map<std::string, LoadedScript> loaded_;

  std::mutex poisonLock_;
  bool poisoned_ = false;

  // Declared last: destroyed first, so their threads are gone before the state they use.
  std::unique_ptr<SerialQueue> watchdog_;
  std::unique_ptr<SerialQueue> queue_;
};

}  // namespace wirelark
