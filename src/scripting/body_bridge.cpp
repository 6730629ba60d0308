/*
 * Converts message bodies between bytes and the forms a script sees. encode picks empty, JSON,
 * UTF-8 text or Base64, trying them in that order. decode turns the script's returned body and
 * bodyBase64 back into bytes, or gives absent to keep the original body.
 */
#include "scripting/body_bridge.h"

#include "scripting/js_value.h"
#include "shared/base/base64.h"
#include "shared/base/json.h"
#include "shared/base/text.h"

namespace wirelark {

bool BodyBridge::parsesAsJSON(std::string_view bytes) { return json::isValid(bytes); }

BodyBridge::Encoded BodyBridge::encode(std::string_view body,
                                       std::optional<std::string_view> contentType) {
  if (body.empty()) return {Encoded::Kind::empty, {}};
  // The test is a case-insensitive substring match, so "application/problem+JSON" qualifies.
  bool mayBeJSON =
      !contentType || text::asciiLowercased(*contentType).find("json") != std::string::npos;
  if (mayBeJSON && parsesAsJSON(body)) return {Encoded::Kind::json, std::string(body)};
  return encodeWithoutJSON(body);
}

BodyBridge::Encoded BodyBridge::encodeWithoutJSON(std::string_view body) {
  if (body.empty()) return {Encoded::Kind::empty, {}};
  if (text::isValidUTF8(body)) return {Encoded::Kind::text, std::string(body)};
  return {Encoded::Kind::base64, base64::encode(body)};
}

std::optional<std::string> BodyBridge::decode(JSContextRef context, JSValueRef value,
                                              JSValueRef base64,
                                              std::optional<std::string_view> /*contentType*/) {
  if (!value || JSValueIsUndefined(context, value)) return std::nullopt;
  if (JSValueIsNull(context, value)) {
    if (js::isString(context, base64)) {
      // A base64 value that is not a string, or that fails to decode, gives an empty body rather
      // than an absent one.
      if (auto bytes = base64::decode(js::toText(context, base64).value_or(""))) return bytes;
    }
    return std::string();
  }
  // A string is taken as its UTF-8 text, and is absent only when its conversion throws.
  if (JSValueIsString(context, value)) return js::toText(context, value);
  if (JSValueIsObject(context, value)) {
    JSValueRef exception = nullptr;
    JSText json = JSText::adopt(JSValueCreateJSONString(context, value, 0, &exception));
    // A cycle, a BigInt, or a value JSON cannot hold (a function): the body stays as it was.
    if (exception || !json) return std::nullopt;
    return json.utf8();
  }
  if (JSValueIsNumber(context, value) || JSValueIsBoolean(context, value)) {
    // These become their script text: 3 gives "3" and true gives "true".
    return js::toText(context, value);
  }
  // Any remaining kind of value leaves the body unchanged.
  return std::nullopt;
}

}  // namespace wirelark
