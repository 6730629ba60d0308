#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wirelark {

// One JavaScriptCore virtual machine (context group) with one global context in it. Used on one
// thread only. A script that runs longer than the time limit from one entry into the engine is
// ended by the engine itself, so the thread that called it gets control back.
class ScriptContext {
 public:
  struct Result {
    JSValueRef value = nullptr;      // null when an exception was raised
    JSValueRef exception = nullptr;  // null when none was raised

    bool failed() const { return exception != nullptr || value == nullptr; }
  };

  // Absent when the engine cannot create a context. A time limit of zero or less sets none.
  static std::unique_ptr<ScriptContext> create(double timeLimitSeconds);
  ~ScriptContext();
  ScriptContext(const ScriptContext&) = delete;
  ScriptContext& operator=(const ScriptContext&) = delete;

  JSGlobalContextRef get() const { return context_; }
  JSObjectRef globalObject() const;

  // Evaluates a program in the global scope.
  Result evaluate(std::string_view source);
  // Parses `body` on its own as the body of a function without parameters and returns that function
  // without calling it. Text that would close the function early is a syntax error, never code.
  Result compileFunctionBody(std::string_view body);
  Result call(JSValueRef function, JSValueRef thisObject, std::span<const JSValueRef> arguments);

  // The exception's string conversion; absent when it has none.
  std::optional<std::string> exceptionText(JSValueRef exception) const;

  // Whether the time limit has ended a script in this context. Such a context is not reused.
  bool terminated() const { return terminated_.load(); }

 private:
  ScriptContext(JSContextGroupRef group, JSGlobalContextRef context);
  static bool onTimeLimit(JSContextRef, void* self);

  JSContextGroupRef group_ = nullptr;
  JSGlobalContextRef context_ = nullptr;
  std::atomic<bool> terminated_ = false;
};

}  // namespace wirelark
