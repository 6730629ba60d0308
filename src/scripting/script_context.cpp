#include "scripting/script_context.h"

#include <jsc/jsc.h>

#include <csignal>
#include <cstdlib>
#include <vector>

#include "scripting/js_value.h"
#include "scripting/jsc_execution_limit.h"
#include "shared/base/c_handle.h"

// Exported by JavaScriptCore on Linux, declared only in a header it does not install: the signal
// its collector stops threads with. It fails once JavaScriptCore has initialised.
extern "C" bool JSConfigureSignalForGC(int signal);

namespace wirelark {

namespace {

// JavaScriptCore's collector stops the threads that ran scripts with a signal, SIGUSR1 unless it
// is told another before it first initialises. SIGUSR1 is the engine runner's (it prints the
// capture counters on it): JavaScriptCore would take it over, and a SIGUSR1 that reaches its
// handler outside a collection crashes the process. So the collector gets SIGUSR2, which nothing
// else in either program uses; through the call rather than the environment variable
// JavaScriptCore reads (JSC_SIGNAL_FOR_GC), which it also takes for an option and complains
// about, and which could not be set safely once other threads run. A signal named in that
// variable is the user's and stays.
bool moveCollectorSignal() {
  if (std::getenv("JSC_SIGNAL_FOR_GC")) return false;
  return JSConfigureSignalForGC(SIGUSR2);
}

// The engine stops a script at its time limit through traps. By default it plants them by
// patching code from another thread, which never reaches code that its optimising compilers
// produced: a loop that ran warm first then runs on for good. Polling traps make compiled loops
// check for them. The option must be set before the first virtual machine exists; a setting made
// in the environment (JSC_usePollingTraps) is the user's and stays.
bool enablePollingTraps() {
  if (std::getenv("JSC_usePollingTraps")) return false;
  return jsc_options_set_boolean("usePollingTraps", TRUE) != FALSE;
}

// Both before JavaScriptCore first initialises, once per process, whichever thread comes first;
// the signal first, as setting an option initialises JavaScriptCore.
void prepareJavaScriptCore() {
  static const bool prepared = [] {
    bool moved = moveCollectorSignal();
    bool polling = enablePollingTraps();
    return moved && polling;
  }();
  (void)prepared;
}

}  // namespace

std::unique_ptr<ScriptContext> ScriptContext::create() {
  prepareJavaScriptCore();
  CHandle<const OpaqueJSContextGroup, JSContextGroupRelease> group(JSContextGroupCreate());
  if (!group) return nullptr;
  CHandle<OpaqueJSContext, JSGlobalContextRelease> context(
      JSGlobalContextCreateInGroup(group.get(), nullptr));
  if (!context) return nullptr;
  // The allocation comes first, so the handles are only given up once it succeeded.
  std::unique_ptr<ScriptContext> created(new ScriptContext(group.release(), context.release()));
  // The engine's own limit counts from each entry into it, so it serves only as a clock here: at
  // every interval it asks onCheck whether the run's one budget is spent.
  JSContextGroupSetExecutionTimeLimit(created->group_, checkInterval, &ScriptContext::onCheck,
                                      created.get());
  return created;
}

ScriptContext::ScriptContext(JSContextGroupRef group, JSGlobalContextRef context)
    : group_(group), context_(context) {}

ScriptContext::~ScriptContext() {
  // The engine's watchdog keeps a pointer to this object: take it away before the object goes.
  JSContextGroupClearExecutionTimeLimit(group_);
  JSGlobalContextRelease(context_);
  JSContextGroupRelease(group_);
}

bool ScriptContext::onCheck(JSContextRef, void* self) noexcept {
  auto* context = static_cast<ScriptContext*>(self);
  if (Clock::now() < context->deadline_.load()) {
    // Not yet. The engine does not call again on its own after a false answer; setting the limit
    // anew (allowed from here) starts the next period.
    JSContextGroupSetExecutionTimeLimit(context->group_, checkInterval, &ScriptContext::onCheck,
                                        context);
    return false;
  }
  context->terminated_.store(true);
  return true;
}

void ScriptContext::startBudget(double seconds) {
  deadline_.store(seconds > 0 ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds))
                              : Clock::time_point::max());
}

bool ScriptContext::outOfTime() const {
  return terminated_.load() || Clock::now() >= deadline_.load();
}

JSObjectRef ScriptContext::globalObject() const { return JSContextGetGlobalObject(context_); }

ScriptContext::Result ScriptContext::evaluate(std::string_view source) {
  JSText script(source);
  Result result;
  result.value = JSEvaluateScript(context_, script.get(), nullptr, nullptr, 1, &result.exception);
  if (result.exception) result.value = nullptr;
  return result;
}

ScriptContext::Result ScriptContext::compileFunctionBody(std::string_view body) {
  JSText text(body);
  Result result;
  JSObjectRef function = JSObjectMakeFunction(context_, nullptr, 0, nullptr, text.get(), nullptr, 1,
                                              &result.exception);
  result.value = result.exception ? nullptr : function;
  return result;
}

ScriptContext::Result ScriptContext::call(JSValueRef function, JSValueRef thisObject,
                                          std::span<const JSValueRef> arguments) {
  Result result;
  if (!function || !JSValueIsObject(context_, function)) return result;
  JSObjectRef callee = JSValueToObject(context_, function, &result.exception);
  if (result.exception || !callee || !JSObjectIsFunction(context_, callee)) return result;
  JSObjectRef receiver = nullptr;
  if (thisObject && JSValueIsObject(context_, thisObject)) {
    receiver = JSValueToObject(context_, thisObject, nullptr);
  }
  std::vector<JSValueRef> argv(arguments.begin(), arguments.end());
  result.value = JSObjectCallAsFunction(context_, callee, receiver, argv.size(), argv.data(),
                                        &result.exception);
  if (result.exception) result.value = nullptr;
  return result;
}

std::optional<std::string> ScriptContext::exceptionText(JSValueRef exception) const {
  if (!exception) return std::nullopt;
  return js::toText(context_, exception);
}

}  // namespace wirelark
