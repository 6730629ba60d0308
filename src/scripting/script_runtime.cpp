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
    : timeout_(timeout),
      logSink_(std::move(log)),
      watchdog_(std::make_unique<SerialQueue>("watchdog")),
      queue_(std::make_unique<SerialQueue>("scripting")) {}

ScriptRuntime::~ScriptRuntime() {
  // The context's values must go on the run thread, after whatever is still queued there.
  queue_->async([this] { dropContext(); });
  queue_.reset();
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
  queue_->async([this, work, once] { perform(*work, once); });
}

void ScriptRuntime::timeOut(const std::shared_ptr<OnceBox>& once) {
  if (!once->fire(errorOutcome(timedOutText(timeout_)))) return;
  {
    std::lock_guard guard(poisonLock_);
    poisoned_ = true;
  }
  if (logSink_) logSink_(std::string(timedOutLogLine));
}

void ScriptRuntime::validate(const ScriptRule& rule, ValidationCompletion completion) {
  queue_->async([this, source = rule.source, completion = std::move(completion)] {
    ScriptContext* context = ensureContext();
    if (!context) {
      if (completion) completion(std::string(noContextText));
      return;
    }
    // Parsed as a function body on its own: nothing of it runs, and text that would close the
    // wrapper early is a syntax error rather than code outside it.
    auto result = context->compileFunctionBody(source);
    std::optional<std::string> error;
    if (result.failed()) error = context->exceptionText(result.exception).value_or("syntax error");
    if (completion) completion(std::move(error));
  });
}

void ScriptRuntime::shutdown() {
  queue_->async([this] {
    dropContext();
    std::lock_guard guard(poisonLock_);
    poisoned_ = false;
  });
}

ScriptContext* ScriptRuntime::ensureContext() {
  if (context_ && context_->terminated()) dropContext();
  if (context_) return context_.get();
  context_ = ScriptContext::create(timeout_);
  return context_.get();
}

void ScriptRuntime::dropContext() {
  // Protected values are released while their context still exists.
  loaded_.clear();
  context_.reset();
}

JSValueRef ScriptRuntime::hookObject(const ScriptRule& rule,
                                     std::optional<std::string>& firstError) {
  auto cached = loaded_.find(rule.id);
  if (cached != loaded_.end() && cached->second.source == rule.source) {
    return cached->second.hooks.get();
  }

  JSContextRef context = context_->get();
  std::string body = rule.source;
  body += '\n';
  body += hookObjectTail;
  auto compiled = context_->compileFunctionBody(body);
  ScriptContext::Result result = compiled;
  if (!compiled.failed()) result = context_->call(compiled.value, nullptr, {});

  JSValueRef value = nullptr;
  if (result.exception) {
    if (logSink_ && !context_->terminated()) {
      logSink_(rule.displayName() + ": " +
               context_->exceptionText(result.exception).value_or("syntax error"));
    }
    loaded_.erase(rule.id);
  } else if (!js::isNullOrUndefined(context, result.value)) {
    value = result.value;
    loaded_.insert_or_assign(rule.id, LoadedScript{rule.source, ProtectedValue(context, value)});
  }
  if (!value && !firstError) firstError = rule.displayName() + ": failed to load";
  return value;
}

void ScriptRuntime::perform(const Work& work, const std::shared_ptr<OnceBox>& once) {
  bool poisoned;
  {
    std::lock_guard guard(poisonLock_);
    poisoned = std::exchange(poisoned_, false);
  }
  if (poisoned) dropContext();

  ScriptContext* scriptContext = ensureContext();
  if (!scriptContext) {
    once->fire(errorOutcome(std::string(noContextText)));
    return;
  }
  JSContextRef context = scriptContext->get();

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
    JSValueRef hooks = hookObject(rule, firstError);
    if (scriptContext->terminated()) {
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
    if (scriptContext->terminated()) {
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
      bool decoded =
          ScriptBridge::decode(context, result.value, copy, RewritePhase::request, bridgedRequest);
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
                               *bridgedResponse)) {
        response = std::move(copy);
        changed = true;
      }
    }
  }

  std::vector<std::string> lines = collector->take();
  if (logSink_) {
    for (const auto& line : lines) logSink_(line);
  }

  if (terminated) {
    // The engine ended a script at the time limit. The context is not trusted again, and the
    // caller hears the same outcome as from the watchdog, whichever of the two comes first.
    dropContext();
    if (once->fire(errorOutcome(timedOutText(timeout_))) && logSink_) {
      logSink_(std::string(timedOutLogLine));
    }
    return;
  }

  ScriptOutcome outcome;
  if (changed) outcome.message = requestPhase ? request : response;
  outcome.error = std::move(firstError);
  outcome.logs = std::move(lines);
  once->fire(std::move(outcome));
}

}  // namespace wirelark
