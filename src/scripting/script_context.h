#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wirelark {

// One JavaScriptCore virtual machine (context group) with one global context in it. Used on one
// thread only. Each run gets one time budget for everything it does in the engine: once the budget
// is spent, the engine ends whatever script is running (at its next check, within
// `checkInterval`), so the thread that called it gets control back.
class ScriptContext {
 public:
  using Clock = std::chrono::steady_clock;

  struct Result {
    JSValueRef value = nullptr;      // null when an exception was raised
    JSValueRef exception = nullptr;  // null when none was raised

    bool failed() const { return exception != nullptr || value == nullptr; }
  };

  // How often the engine compares a running script against its budget; the most a spent budget
  // is overrun by one entry into the engine.
  static constexpr double checkInterval = 0.05;

  // Absent when the engine cannot create a context.
  static std::unique_ptr<ScriptContext> create();
  ~ScriptContext();
  ScriptContext(const ScriptContext&) = delete;
  ScriptContext& operator=(const ScriptContext&) = delete;

  JSGlobalContextRef get() const { return context_; }
  JSObjectRef globalObject() const;

  // Starts a budget of `seconds` for every entry into the engine from now on (loading scripts,
  // calling hooks, reading back what they returned). Zero or less sets no budget.
  void startBudget(double seconds);
  // When the budget ends; Clock::time_point::max() when there is none.
  Clock::time_point deadline() const { return deadline_.load(); }
  // Whether the budget is spent, or the engine ended a script for it.
  bool outOfTime() const;
  // Whether the engine ended a script here. Such a context is not reused: the script may have left
  // its state half done.
  bool terminated() const { return terminated_.load(); }

  // Evaluates a program in the global scope.
  Result evaluate(std::string_view source);
  // Parses `body` on its own as the body of a function without parameters and returns that function
  // without calling it. Text that would close the function early is a syntax error, never code.
  Result compileFunctionBody(std::string_view body);
  Result call(JSValueRef function, JSValueRef thisObject, std::span<const JSValueRef> arguments);

  // The exception's string conversion; absent when it has none.
  std::optional<std::string> exceptionText(JSValueRef exception) const;

 private:
  ScriptContext(JSContextGroupRef group, JSGlobalContextRef context);
  static bool onCheck(JSContextRef, void* self) noexcept;

  JSContextGroupRef group_ = nullptr;
  JSGlobalContextRef context_ = nullptr;
  // Written on the context's thread; read there and by the engine's check, which runs on the same
  // thread, and by the owner's diagnostics.
  std::atomic<Clock::time_point> deadline_ = Clock::time_point::max();
  std::atomic<bool> terminated_ = false;
};

}  // namespace wirelark
