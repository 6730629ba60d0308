#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <optional>
#include <string>
#include <string_view>

namespace wirelark {

// Owns one JSStringRef.
class JSText {
 public:
  explicit JSText(std::string_view utf8);
  // Adopts a string returned by a "Copy"/"Create" call of the engine (may be null).
  static JSText adopt(JSStringRef string) { return JSText(string); }
  ~JSText();
  JSText(JSText&& other) noexcept : string_(other.string_) { other.string_ = nullptr; }
  JSText& operator=(JSText&& other) noexcept;
  JSText(const JSText&) = delete;
  JSText& operator=(const JSText&) = delete;

  JSStringRef get() const { return string_; }
  explicit operator bool() const { return string_ != nullptr; }
  // UTF-8; unpaired surrogates come out as U+FFFD.
  std::string utf8() const;

 private:
  explicit JSText(JSStringRef string) : string_(string) {}
  JSStringRef string_ = nullptr;
};

// A value kept alive across garbage collections until this object goes. Must be destroyed while its
// context is still alive, on the context's thread.
class ProtectedValue {
 public:
  ProtectedValue() = default;
  ProtectedValue(JSContextRef context, JSValueRef value);
  ~ProtectedValue();
  ProtectedValue(ProtectedValue&& other) noexcept;
  ProtectedValue& operator=(ProtectedValue&& other) noexcept;
  ProtectedValue(const ProtectedValue&) = delete;
  ProtectedValue& operator=(const ProtectedValue&) = delete;

  JSValueRef get() const { return value_; }
  explicit operator bool() const { return value_ != nullptr; }

 private:
  void reset();
  JSContextRef context_ = nullptr;
  JSValueRef value_ = nullptr;
};

namespace js {

// The engine's string conversion of a value (ToString); absent when the conversion throws.
std::optional<std::string> toText(JSContextRef context, JSValueRef value);
JSValueRef makeString(JSContextRef context, std::string_view utf8);
// Property lookup that never throws: a getter that throws reads as undefined.
JSValueRef property(JSContextRef context, JSValueRef object, std::string_view name);
void setProperty(JSContextRef context, JSObjectRef object, std::string_view name, JSValueRef value);
bool isString(JSContextRef context, JSValueRef value);
bool isNullOrUndefined(JSContextRef context, JSValueRef value);
// ECMAScript ToInt32 of a number: fraction dropped, wrapped modulo 2^32, NaN and infinities give 0.
int32_t toInt32(double number);

}  // namespace js

}  // namespace wirelark
