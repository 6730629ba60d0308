#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scripting/script_outcome.h"
#include "scripting/script_thread.h"
#include "shared/documents/bp_header.h"
#include "shared/rules/rewrite_message.h"
#include "shared/rules/rewrite_rule.h"
#include "shared/rules/script_rule.h"

namespace wirelark {

class ScriptContext;
class SerialQueue;

// Runs the user scripts that apply to one buffered message, one after another, in a JavaScript
// context that lives on the runtime's own thread and is kept between runs. A watchdog ends the
// caller's wait after the time-out. Each run has one time budget, the time-out, for everything it
// does in the engine (loading scripts, calling hooks, reading back what they returned); when it is
// spent the engine ends the script, so the runtime's thread is free again, and the context is
// rebuilt before the next run. Should a script still not come back, its thread is left behind and
// a new one serves the runs after it.
//
// The runtime must not be destroyed from inside one of its own completions. Destroying it lets the
// work already queued run, each item within its time-out and grace period, and never waits longer.
class ScriptRuntime {
 public:
  using LogSink = std::function<void(const std::string& line)>;
  using Completion = std::function<void(ScriptOutcome)>;
  using ValidationCompletion = std::function<void(std::optional<std::string> error)>;

  static constexpr double defaultTimeout = 2.0;

  struct Options {
    // A script the engine cannot stop (native work that never checks the time limit) would hold
    // the run thread for good, and every later run, validation and the destructor with it. A run
    // still going this many seconds after its time-out is left behind on its thread; a new thread
    // with a fresh context takes the work queued after it.
    double abandonAfter = 1.0;
  };

  // The log sink is called from the run thread, the watchdog thread and the destroying thread.
  explicit ScriptRuntime(double timeout = defaultTimeout, LogSink log = nullptr);
  ScriptRuntime(double timeout, LogSink log, Options options);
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
  void post(ScriptThread::Task task);
  std::unique_ptr<ScriptThread> newThread() const;
  void timeOut(const std::shared_ptr<OnceBox>& once);
  // Leaves a thread behind whose task has run past its time-out and the grace period.
  void replaceStuckThread();
  std::chrono::steady_clock::duration stuckAfter() const;

  // Run thread only. They touch nothing of the runtime, which may be gone by the time a task that
  // was left behind comes back.
  static void perform(ScriptThread::Session& session, const Work& work, OnceBox& once);
  static JSValueRef hookObject(ScriptThread::Session& session, const ScriptRule& rule,
                               std::optional<std::string>& firstError);

  const double timeout_;
  const LogSink logSink_;
  const Options options_;

  std::mutex threadLock_;
  std::unique_ptr<ScriptThread> thread_;  // guarded by threadLock_
  bool closing_ = false;                  // guarded by threadLock_

  // Declared last: destroyed first, so its thread is gone before the state it uses.
  std::unique_ptr<SerialQueue> watchdog_;
};

}  // namespace wirelark
