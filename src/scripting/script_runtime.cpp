#include "scripting/script_runtime.h"

#include <array>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <utility>

#include "scripting/log_collector.h"
#include "scripting/script_bridge.h"
#include "scripting/script_context.h"
#include "scripting/serial_queue.h"
#include "shared/base/diag_log.h"

namespace wirelark {

namespace {

constexpr std::string_view timedOutLogLine =
    "script timed out \xE2\x80\x94 runtime will be rebuilt";
constexpr std::string_view abandonedLogLine =
    "script did not stop \xE2\x80\x94 its thread is left behind and a new runtime takes over";
constexpr std::string_view noContextText = "Could not create a JavaScript context";
constexpr std::string_view notFinishedText = "Script did not finish in time";

// The script's source runs inside a function so that its top-level declarations stay its own; the
// function hands back the hooks it found.
constexpr std::string_view hookObjectTail =
    "return {\n"
    "  onRequest: (typeof onRequest === 'function') ? onRequest : null,\n"
    "  onResponse: (typeof onResponse === 'function') ? onResponse : null\n"
    "};";

ScriptOutcome errorOutcome(std::string error) { return ScriptOutcome{{}, std::move(error), {}}; }

RewriteMessage defaultResponse() {
  RewriteMessage response;
  response.method = "GET";
  response.uri = "/";
  response.statusCode = 200;
  return response;
}

std::chrono::steady_clock::duration seconds(double value) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(value));
}

}  // namespace

// Delivers exactly one of the outcomes offered to it: whichever of the work item and the time-out
// comes first.
class ScriptRuntime::OnceBox {
 public:
  explicit OnceBox(Completion body) : body_(std::move(body)) {}

  // True when this outcome was the one delivered.
  bool fire(ScriptOutcome outcome) {
    {
      std::lock_guard guard(lock_);
      if (fired_) return false;
      fired_ = true;
    }
    if (body_) body_(std::move(outcome));
    body_ = nullptr;
    return true;
  }

 private:
  std::mutex lock_;
  bool fired_ = false;
  Completion body_;
};

struct ScriptRuntime::Work {
  std::vector<ScriptRule> rules;
  RewritePhase phase;
  std::string url;
  RewriteMessage request;
  std::optional<RewriteMessage> response;
};

ScriptRuntime::ScriptRuntime(double timeout, LogSink log)
    : ScriptRuntime(timeout, std::move(log), Options{}) {}

ScriptRuntime::ScriptRuntime(double timeout, LogSink log, Options options)
    : timeout_(timeout),
      logSink_(std::move(log)),
      options_(options),
      thread_(newThread()),
      watchdog_(std::make_unique<SerialQueue>("watchdog")) {}

ScriptRuntime::~ScriptRuntime() {
  std::unique_ptr<ScriptThread> thread;
  {
    std::lock_guard guard(threadLock_);
    closing_ = true;
    thread = std::move(thread_);
  }
  // The work already queued still runs, so every completion is called. Each item ends within its
  // time-out; one that does not come back in time is left behind with its thread, and what was
  // queued after it runs on a new one.
  thread->finish();
  constexpr auto pollInterval = std::chrono::milliseconds(20);
  while (!thread->waitUntilEnded(std::chrono::steady_clock::now() + pollInterval)) {
    auto busy = thread->busyFor();
    if (!busy || *busy < stuckAfter()) continue;
    auto pending = thread->abandon();
    if (logSink_) logSink_(std::string(abandonedLogLine));
    thread = newThread();
    for (auto& task : pending) thread->async(std::move(task));
    thread->finish();
  }
  watchdog_.reset();
}

ScriptRuntime::LogSink ScriptRuntime::diagnosticsLog() {
  return [](const std::string& line) { DiagLog::log("script", line); };
}

std::string ScriptRuntime::timedOutText(double timeout) {
  std::array<char, 64> digits{};
  auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), timeout,
                                    std::chars_format::fixed, 1);
  std::string number = error == std::errc() ? std::string(digits.data(), end) : "?";
  return "Script timed out after " + number + "s";
}

std::vector<ScriptRule> ScriptRuntime::declaring(RewritePhase phase,
                                                 const std::vector<ScriptRule>& scripts) const {
  std::vector<ScriptRule> kept;
  for (const auto& rule : scripts) {
    if (rule.declares(phase)) kept.push_back(rule);
  }
  return kept;
}

void ScriptRuntime::run(RewritePhase phase, const std::vector<ScriptRule>& scripts, std::string url,
                        RewriteMessage request, std::optional<RewriteMessage> response,
                        Completion completion) {
  auto rules = declaring(phase, scripts);
  if (rules.empty()) {
    if (completion) completion(ScriptOutcome{});
    return;
  }
  auto once = std::make_shared<OnceBox>(std::move(completion));
  schedule(std::move(rules), phase, std::move(url), std::move(request), std::move(response),
           std::move(once));
}

ScriptOutcome ScriptRuntime::runSync(RewritePhase phase, const std::vector<ScriptRule>& scripts,
                                     std::string url, RewriteMessage request,
                                     std::optional<RewriteMessage> response) {
  auto rules = declaring(phase, scripts);
  if (rules.empty()) return ScriptOutcome{};

  // Shared with the completion, which may still arrive after this call has given up waiting.
  struct ResultBox {
    std::mutex lock;
    std::condition_variable ready;
    std::optional<ScriptOutcome> value;
  };
  auto box = std::make_shared<ResultBox>();
  auto once = std::make_shared<OnceBox>([box](ScriptOutcome outcome) {
    {
      std::lock_guard guard(box->lock);
      box->value = std::move(outcome);
    }
    box->ready.notify_all();
  });
  schedule(std::move(rules), phase, std::move(url), std::move(request), std::move(response),
           std::move(once));

  auto deadline = std::chrono::steady_clock::now() + seconds(timeout_ + 1.0);
  std::unique_lock guard(box->lock);
  box->ready.wait_until(guard, deadline, [&] { return box->value.has_value(); });
  if (box->value) return std::move(*box->value);
  return errorOutcome(std::string(notFinishedText));
}

void ScriptRuntime::schedule(std::vector<ScriptRule> rules, RewritePhase phase, std::string url,
                             RewriteMessage request, std::optional<RewriteMessage> response,
                             std::shared_ptr<OnceBox> once) {
  watchdog_->asyncAfter(std::chrono::steady_clock::now() + seconds(timeout_),
                        [this, once] { timeOut(once); });
  auto work = std::make_shared<Work>(
      Work{std::move(rules), phase, std::move(url), std::move(request), std::move(response)});
  post([work, once](ScriptThread::Session& session) { perform(session, *work, *once); });
}

void ScriptRuntime::post(ScriptThread::Task task) {
  std::lock_guard guard(threadLock_);
  thread_->async(std::move(task));
}

std::unique_ptr<ScriptThread> ScriptRuntime::newThread() const {
  return std::make_unique<ScriptThread>("scripting", timeout_, logSink_);
}

std::chrono::steady_clock::duration ScriptRuntime::stuckAfter() const {
  return seconds(timeout_ + options_.abandonAfter);
}

void ScriptRuntime::timeOut(const std::shared_ptr<OnceBox>& once) {
  if (!once->fire(errorOutcome(timedOutText(timeout_)))) return;
  {
    std::lock_guard guard(threadLock_);
    if (thread_) thread_->spoil();
  }
  if (logSink_) logSink_(std::string(timedOutLogLine));
  // The engine ends the script at its budget. Should it not come back even so, the thread is
  // given up once the grace period is over.
  watchdog_->asyncAfter(std::chrono::steady_clock::now() + seconds(options_.abandonAfter),
                        [this] { replaceStuckThread(); });
}

void ScriptRuntime::replaceStuckThread() {
  std::unique_ptr<ScriptThread> stuck;
  {
    std::lock_guard guard(threadLock_);
    if (closing_ || !thread_) return;
    auto busy = thread_->busyFor();
    if (!busy) return;
    if (*busy < stuckAfter()) {
      // A later run holds the thread now: look again when its own grace period is over.
      watchdog_->asyncAfter(std::chrono::steady_clock::now() + (stuckAfter() - *busy),
                            [this] { replaceStuckThread(); });
      return;
    }
    auto pending = thread_->abandon();
    stuck = std::move(thread_);
    thread_ = newThread();
    for (auto& task : pending) thread_->async(std::move(task));
  }
  // Lets the old thread go without waiting for it.
  stuck.reset();
  if (logSink_) logSink_(std::string(abandonedLogLine));
}

void ScriptRuntime::validate(const ScriptRule& rule, ValidationCompletion completion) {
  post([source = rule.source, completion = std::move(completion)](ScriptThread::Session& session) {
    ScriptContext* context = session.context();
    if (!context) {
      if (completion) completion(std::string(noContextText));
      return;
    }
    context->startBudget(session.timeout());
    // Parsed as a function body on its own: nothing of it runs, and text that would close the
    // wrapper early is a syntax error rather than code outside it.
    auto result = context->compileFunctionBody(source);
    std::optional<std::string> error;
    if (result.failed()) error = context->exceptionText(result.exception).value_or("syntax error");
    if (completion) completion(std::move(error));
  });
}

void ScriptRuntime::shutdown() {
  post([](ScriptThread::Session& session) {
    session.reset();
    session.takeSpoiled();
  });
}

JSValueRef ScriptRuntime::hookObject(ScriptThread::Session& session, const ScriptRule& rule,
                                     std::optional<std::string>& firstError) {
  auto& loaded = session.loaded();
  auto cached = loaded.find(rule.id);
  if (cached != loaded.end() && cached->second.source == rule.source) {
    return cached->second.hooks.get();
  }

  ScriptContext& scriptContext = *session.context();
  JSContextRef context = scriptContext.get();
  std::string body = rule.source;
  body += '\n';
  body += hookObjectTail;
  auto compiled = scriptContext.compileFunctionBody(body);
  ScriptContext::Result result = compiled;
  if (!compiled.failed()) result = scriptContext.call(compiled.value, nullptr, {});

  JSValueRef value = nullptr;
  if (result.exception) {
    if (!scriptContext.outOfTime()) {
      session.log(rule.displayName() + ": " +
                  scriptContext.exceptionText(result.exception).value_or("syntax error"));
    }
    loaded.erase(rule.id);
  } else if (!js::isNullOrUndefined(context, result.value)) {
    value = result.value;
    loaded.insert_or_assign(
        rule.id, ScriptThread::LoadedScript{rule.source, ProtectedValue(context, value)});
  }
  if (!value && !firstError) firstError = rule.displayName() + ": failed to load";
  return value;
}

void ScriptRuntime::perform(ScriptThread::Session& session, const Work& work, OnceBox& once) {
  if (session.takeSpoiled()) session.reset();

  ScriptContext* scriptContext = session.context();
  if (!scriptContext) {
    once.fire(errorOutcome(std::string(noContextText)));
    return;
  }
  JSContextRef context = scriptContext->get();
  // One budget for the whole run: loading, hooks and reading back what they returned. A script
  // must not win itself more time by returning values whose conversion runs more of its code.
  scriptContext->startBudget(session.timeout());

  auto collector = std::make_shared<LogCollector>();
  ScriptBridge::installConsole(context, collector);

  const bool requestPhase = work.phase == RewritePhase::request;
  RewriteMessage request = work.request;
  RewriteMessage response = work.response.value_or(defaultResponse());
  std::string url = work.url;
  bool changed = false;
  bool terminated = false;
  std::optional<std::string> firstError;

  for (const auto& rule : work.rules) {
    if (scriptContext->outOfTime()) {
      terminated = true;
      break;
    }
    JSValueRef hooks = hookObject(session, rule, firstError);
    if (scriptContext->outOfTime()) {
      terminated = true;
      break;
    }
    if (!hooks) continue;
    JSValueRef hook = js::property(context, hooks, requestPhase ? "onRequest" : "onResponse");
    if (js::isNullOrUndefined(context, hook)) continue;

    // Protected: the argument list lives on the heap, where the collector does not look.
    ProtectedValue contextObject(context, ScriptBridge::makeContextObject(context, collector));
    ProtectedValue urlText(context, js::makeString(context, url));
    ScriptBridge::Bridged bridgedRequest =
        ScriptBridge::encode(request, RewritePhase::request, url, context);
    std::optional<ScriptBridge::Bridged> bridgedResponse;
    std::vector<JSValueRef> arguments{contextObject.get(), urlText.get(),
                                      bridgedRequest.object.get()};
    if (!requestPhase) {
      bridgedResponse = ScriptBridge::encode(response, RewritePhase::response, url, context);
      arguments.push_back(bridgedResponse->object.get());
    }

    auto result = scriptContext->call(hook, nullptr, arguments);
    if (scriptContext->outOfTime()) {
      terminated = true;
      break;
    }
    if (result.exception) {
      std::string text = rule.displayName() + ": " +
                         scriptContext->exceptionText(result.exception).value_or("unknown error");
      if (!firstError) firstError = text;
      collector->append(std::move(text));
      continue;
    }
    if (js::isNullOrUndefined(context, result.value)) continue;

    if (requestPhase) {
      RewriteMessage copy = request;
      bool decoded = ScriptBridge::decode(context, result.value, copy, RewritePhase::request,
                                          bridgedRequest, scriptContext->deadline());
      auto rewritten = ScriptBridge::rewrittenURL(context, result.value, url);
      if (rewritten) {
        copy.uri = rewritten->uri;
        url = rewritten->absolute;
      }
      if (decoded || rewritten) {
        request = std::move(copy);
        changed = true;
      }
    } else {
      RewriteMessage copy = response;
      if (ScriptBridge::decode(context, result.value, copy, RewritePhase::response,
                               *bridgedResponse, scriptContext->deadline())) {
        response = std::move(copy);
        changed = true;
      }
    }
    // Reading the returned value back may have run the script's getters and conversions.
    if (scriptContext->outOfTime()) {
      terminated = true;
      break;
    }
  }

  std::vector<std::string> lines = collector->take();
  for (const auto& line : lines) session.log(line);

  if (terminated) {
    // The budget ran out. The context is not trusted again, and the caller hears the same
    // outcome as from the watchdog, whichever of the two comes first.
    session.reset();
    if (once.fire(errorOutcome(timedOutText(session.timeout())))) {
      session.log(std::string(timedOutLogLine));
    }
    return;
  }

  ScriptOutcome outcome;
  if (changed) outcome.message = requestPhase ? request : response;
  outcome.error = std::move(firstError);
  outcome.logs = std::move(lines);
  once.fire(std::move(outcome));
}

}  // namespace wirelark
