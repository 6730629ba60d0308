#include "scripting/script_context.h"

#include <vector>

#include "scripting/js_value.h"
#include "scripting/jsc_execution_limit.h"
#include "shared/base/c_handle.h"

namespace wirelark {

std::unique_ptr<ScriptContext> ScriptContext::create(double timeLimitSeconds) {
  CHandle<const OpaqueJSContextGroup, JSContextGroupRelease> group(JSContextGroupCreate());
  if (!group) return nullptr;
  CHandle<OpaqueJSContext, JSGlobalContextRelease> context(
      JSGlobalContextCreateInGroup(group.get(), nullptr));
  if (!context) return nullptr;
  // The allocation comes first, so the handles are only given up once it succeeded.
  std::unique_ptr<ScriptContext> created(new ScriptContext(group.release(), context.release()));
  if (timeLimitSeconds > 0) {
    JSContextGroupSetExecutionTimeLimit(created->group_, timeLimitSeconds,
                                        &ScriptContext::onTimeLimit, created.get());
  }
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

bool ScriptContext::onTimeLimit(JSContextRef, void* self) {
  static_cast<ScriptContext*>(self)->terminated_.store(true);
  return true;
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
