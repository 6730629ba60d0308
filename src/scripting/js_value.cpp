/*
 * Glue between UTF-8 text and the JavaScriptCore C API. JSText owns one engine string and converts
 * in both directions. ProtectedValue pins a value against garbage collection while it lives. The
 * js helpers wrap conversion, property access and ToInt32 so that engine exceptions become absent
 * or undefined results.
 */
#include "scripting/js_value.h"

#include <cmath>
#include <vector>

#include "shared/base/text.h"

namespace wirelark {

JSText::JSText(std::string_view utf8) {
  // Built from UTF-16 rather than the engine's C-string constructor, which would stop at the first
  // NUL of a body. Invalid UTF-8 arrives as U+FFFD, as text::repairUTF8 writes it.
  std::u16string units;
  // Never more UTF-16 units than UTF-8 bytes: a 1-byte character takes one unit, and a 4-byte one
  // takes two.
  units.reserve(utf8.size());
  for (char32_t c : text::decode(utf8)) {
    // Characters above U+FFFF are split into a surrogate pair. For U+1F600 the offset is 0xF600,
    // giving 0xD83D followed by 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      units.push_back(char16_t(0xD800 + (c >> 10)));
      units.push_back(char16_t(0xDC00 + (c & 0x3FF)));
    } else {
      units.push_back(char16_t(c));
    }
  }
  string_ =
      JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(units.data()), units.size());
}

JSText::~JSText() {
  if (string_) JSStringRelease(string_);
}

JSText& JSText::operator=(JSText&& other) noexcept {
  // Without the self check, moving an object onto itself would release the string it still needs.
  if (this != &other) {
    if (string_) JSStringRelease(string_);
    string_ = other.string_;
    other.string_ = nullptr;
  }
  return *this;
}

std::string JSText::utf8() const {
  if (!string_) return {};
  // The buffer is sized for the longest possible UTF-8 form, including the terminating NUL.
  size_t capacity = JSStringGetMaximumUTF8CStringSize(string_);
  std::vector<char> buffer(capacity);
  size_t written = JSStringGetUTF8CString(string_, buffer.data(), capacity);
  // `written` counts the terminating NUL.
  return std::string(buffer.data(), written > 0 ? written - 1 : 0);
}

ProtectedValue::ProtectedValue(JSContextRef context, JSValueRef value)
    : context_(context), value_(value) {
  // A null value is not protected, and reset likewise skips unprotecting it, so protect and
  // unprotect stay paired.
  if (value_) JSValueProtect(context_, value_);
}

ProtectedValue::~ProtectedValue() { reset(); }

ProtectedValue::ProtectedValue(ProtectedValue&& other) noexcept
    : context_(other.context_), value_(other.value_) {
  // The source is emptied so that its destructor does not unprotect the value a second time; the
  // one protection moves with the value.
  other.context_ = nullptr;
  other.value_ = nullptr;
}

ProtectedValue& ProtectedValue::operator=(ProtectedValue&& other) noexcept {
  if (this != &other) {
    reset();
    context_ = other.context_;
    value_ = other.value_;
    other.context_ = nullptr;
    other.value_ = nullptr;
  }
  return *this;
}

void ProtectedValue::reset() {
  if (value_) JSValueUnprotect(context_, value_);
  context_ = nullptr;
  value_ = nullptr;
}

namespace js {

std::optional<std::string> toText(JSContextRef context, JSValueRef value) {
  if (!value) return std::nullopt;
  JSValueRef exception = nullptr;
  JSText text = JSText::adopt(JSValueToStringCopy(context, value, &exception));
  // A conversion that throws, or that yields no string, gives absent.
  if (exception || !text) return std::nullopt;
  return text.utf8();
}

JSValueRef makeString(JSContextRef context, std::string_view utf8) {
  JSText text(utf8);
  return JSValueMakeString(context, text.get());
}

JSValueRef property(JSContextRef context, JSValueRef object, std::string_view name) {
  // Primitives are not boxed, so a property read on a string or number gives undefined.
  if (!object || !JSValueIsObject(context, object)) return JSValueMakeUndefined(context);
  JSValueRef exception = nullptr;
  JSObjectRef target = JSValueToObject(context, object, &exception);
  if (exception || !target) return JSValueMakeUndefined(context);
  JSText key(name);
  JSValueRef value = JSObjectGetProperty(context, target, key.get(), &exception);
  if (exception || !value) return JSValueMakeUndefined(context);
  return value;
}

void setProperty(JSContextRef context, JSObjectRef object, std::string_view name,
                 JSValueRef value) {
  JSText key(name);
  // No exception slot is passed, so an exception thrown by a setter is not reported.
  JSObjectSetProperty(context, object, key.get(), value, kJSPropertyAttributeNone, nullptr);
}

bool isString(JSContextRef context, JSValueRef value) {
  return value && JSValueIsString(context, value);
}

bool isNullOrUndefined(JSContextRef context, JSValueRef value) {
  return !value || JSValueIsUndefined(context, value) || JSValueIsNull(context, value);
}

int32_t toInt32(double number) {
  if (!std::isfinite(number)) return 0;
  double truncated = std::trunc(number);
  // Wraps modulo 2^32 into the range 0 to 2^32-1. 3000000000.7 truncates to 3000000000 and ends as
  // -1294967296, and -1.5 becomes -1, then 4294967295, then -1.
  double wrapped = std::fmod(truncated, 4294967296.0);
  if (wrapped < 0) wrapped += 4294967296.0;
  auto bits = static_cast<uint32_t>(wrapped);
  return static_cast<int32_t>(bits);
}

}  // namespace js

}  // namespace wirelark
