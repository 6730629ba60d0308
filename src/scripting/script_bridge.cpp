#include "scripting/script_bridge.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "scripting/body_bridge.h"
#include "scripting/log_collector.h"
#include "shared/base/c_handle.h"
#include "shared/base/json.h"
#include "shared/base/text.h"

namespace wirelark {

namespace {

// ---- The logging function shared by `console` and the per-call context object ----

using CollectorHandle = std::shared_ptr<LogCollector>;

// Called by the engine from inside the script: nothing may unwind through its frames. A line that
// cannot be kept (out of memory) is dropped.
JSValueRef logCall(JSContextRef context, JSObjectRef function, JSObjectRef, size_t argumentCount,
                   const JSValueRef arguments[], JSValueRef* exception) noexcept {
  auto* collector = static_cast<CollectorHandle*>(JSObjectGetPrivate(function));
  try {
    std::string line = "undefined";
    if (argumentCount > 0) {
      JSText text = JSText::adopt(JSValueToStringCopy(context, arguments[0], exception));
      // A value whose conversion throws hands the exception to the script that logged it.
      if (!text) return JSValueMakeUndefined(context);
      line = text.utf8();
    }
    if (collector && *collector) (*collector)->append(std::move(line));
  } catch (...) {
  }
  return JSValueMakeUndefined(context);
}

void logFinalize(JSObjectRef function) noexcept {
  // Adopts the handle that makeLogFunction gave to the engine.
  std::unique_ptr<CollectorHandle> handle(
      static_cast<CollectorHandle*>(JSObjectGetPrivate(function)));
}

JSClassRef logFunctionClass() {
  static JSClassRef cls = [] {
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.className = "log";
    definition.callAsFunction = logCall;
    definition.finalize = logFinalize;
    return JSClassCreate(&definition);
  }();
  return cls;
}

JSObjectRef makeLogFunction(JSContextRef context, const CollectorHandle& collector) {
  auto handle = std::make_unique<CollectorHandle>(collector);
  // The engine owns the handle from here on and frees it in logFinalize.
  JSObjectRef function = JSObjectMake(context, logFunctionClass(), handle.release());
  // Scripts pass logging functions around with call, apply and bind.
  JSValueRef functionPrototype = js::property(
      context, js::property(context, JSContextGetGlobalObject(context), "Function"), "prototype");
  if (JSValueIsObject(context, functionPrototype)) {
    JSObjectSetPrototype(context, function, functionPrototype);
  }
  return function;
}

// ---- Headers ----

bool sameName(std::string_view a, std::string_view b) {
  return text::asciiEqualsIgnoringCase(a, b);
}

// Built from JSON text, whose members always become the object's own properties. Assigned one by
// one, a header named "__proto__" would go to the prototype setter and be lost (and a setter a
// script put on Object.prototype would run for any other name).
JSObjectRef headerObject(JSContextRef context, const std::vector<BPHeader>& headers,
                         ScriptBridge::HeaderMap& handedOver) {
  std::string text = "{";
  for (const auto& header : headers) {
    // As the script reads it back, so that a value it did not touch compares equal.
    std::string value = text::repairUTF8(header.value);
    if (text.size() > 1) text += ',';
    text += json::write(json::Value(text::repairUTF8(header.name)));
    text += ':';
    text += json::write(json::Value(value));
    // A repeated name: the last value wins, as in the object.
    handedOver[header.name] = {true, std::move(value)};
  }
  text += '}';
  JSText source(text);
  JSValueRef parsed = JSValueMakeFromJSONString(context, source.get());
  if (parsed && JSValueIsObject(context, parsed)) {
    if (JSObjectRef object = JSValueToObject(context, parsed, nullptr)) return object;
  }
  return JSObjectMake(context, nullptr, nullptr);
}

bool startsWithIgnoringCase(std::string_view textValue, std::string_view prefix) {
  return textValue.size() >= prefix.size() &&
         text::asciiEqualsIgnoringCase(textValue.substr(0, prefix.size()), prefix);
}

}  // namespace

void ScriptBridge::installConsole(JSContextRef context,
                                  const std::shared_ptr<LogCollector>& collector) {
  JSObjectRef log = makeLogFunction(context, collector);
  JSObjectRef console = JSObjectMake(context, nullptr, nullptr);
  for (std::string_view name : {"log", "info", "warn", "error", "debug"}) {
    js::setProperty(context, console, name, log);
  }
  js::setProperty(context, JSContextGetGlobalObject(context), "console", console);
}

JSObjectRef ScriptBridge::makeContextObject(JSContextRef context,
                                            const std::shared_ptr<LogCollector>& collector) {
  JSObjectRef log = makeLogFunction(context, collector);
  JSObjectRef object = JSObjectMake(context, nullptr, nullptr);
  js::setProperty(context, object, "log", log);
  js::setProperty(context, object, "info", log);
  return object;
}

ScriptBridge::Bridged ScriptBridge::encode(const RewriteMessage& message, RewritePhase phase,
                                           const std::string& url, JSContextRef context) {
  Bridged bridged;
  JSObjectRef object = JSObjectMake(context, nullptr, nullptr);
  bridged.object = ProtectedValue(context, object);

  js::setProperty(context, object, "headers",
                  headerObject(context, message.headers, bridged.headers));
  if (phase == RewritePhase::request) {
    js::setProperty(context, object, "method", js::makeString(context, message.method));
    js::setProperty(context, object, "url", js::makeString(context, url));
    js::setProperty(context, object, "path", js::makeString(context, message.uri));
  } else {
    js::setProperty(context, object, "statusCode",
                    JSValueMakeNumber(context, static_cast<double>(message.statusCode)));
  }

  auto body = BodyBridge::encode(message.body, message.header("Content-Type"));
  JSValueRef bodyValue = nullptr;
  if (body.kind == BodyBridge::Encoded::Kind::json) {
    JSText json(body.text);
    bodyValue = JSValueMakeFromJSONString(context, json.get());
    // JSON that the engine refuses (a byte-order mark, say) crosses as text instead.
    if (!bodyValue) body = BodyBridge::encodeWithoutJSON(message.body);
  }
  switch (body.kind) {
    case BodyBridge::Encoded::Kind::empty:
      bodyValue = JSValueMakeNull(context);
      break;
    case BodyBridge::Encoded::Kind::json:
      break;
    case BodyBridge::Encoded::Kind::text:
      bodyValue = js::makeString(context, body.text);
      break;
    case BodyBridge::Encoded::Kind::base64:
      bodyValue = JSValueMakeNull(context);
      break;
  }
  js::setProperty(context, object, "body", bodyValue);
  if (body.kind == BodyBridge::Encoded::Kind::base64) {
    js::setProperty(context, object, "bodyBase64", js::makeString(context, body.text));
  }

  bridged.baseline = BodyBridge::decode(context, js::property(context, object, "body"),
                                        js::property(context, object, "bodyBase64"),
                                        message.header("Content-Type"));
  return bridged;
}

std::string ScriptBridge::stringify(JSContextRef context, JSValueRef value) {
  if (!value || JSValueIsUndefined(context, value)) return {};
  return js::toText(context, value).value_or("");
}

std::optional<ScriptBridge::HeaderMap> ScriptBridge::headerMap(JSContextRef context,
                                                               JSValueRef value,
                                                               Deadline deadline) {
  if (!value || !JSValueIsObject(context, value)) return std::nullopt;
  JSObjectRef object = JSValueToObject(context, value, nullptr);
  if (!object) return std::nullopt;
  HeaderMap map;
  CHandle<OpaqueJSPropertyNameArray, JSPropertyNameArrayRelease> names(
      JSObjectCopyPropertyNames(context, object));
  size_t count = JSPropertyNameArrayGetCount(names.get());
  for (size_t i = 0; i < count; ++i) {
    // Every property may run a getter and a conversion of the script's: however many there are,
    // they share the run's budget.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    JSStringRef nameRef = JSPropertyNameArrayGetNameAtIndex(names.get(), i);
    JSValueRef exception = nullptr;
    JSValueRef entry = JSObjectGetProperty(context, object, nameRef, &exception);
    if (exception) entry = JSValueMakeUndefined(context);
    JSText name = JSText::adopt(JSStringRetain(nameRef));
    map[name.utf8()] = {js::isString(context, entry), stringify(context, entry)};
  }
  return map;
}

std::vector<BPHeader> ScriptBridge::mergeHeaders(const std::vector<BPHeader>& original,
                                                 const HeaderMap& from,
                                                 const HeaderMap* handedOver) {
  HeaderMap remaining = from;
  std::vector<BPHeader> result;
  // Names (any letter case) the script left as they were: every occurrence stays.
  std::vector<std::string> untouched;

  auto isUntouched = [&](const std::string& name, const HeaderValue& value) {
    if (!handedOver) return false;
    auto seen = handedOver->find(name);
    return seen != handedOver->end() && value.isString && value.text == seen->second.text;
  };

  for (const auto& header : original) {
    std::vector<HeaderMap::iterator> candidates;
    for (auto it = remaining.begin(); it != remaining.end(); ++it) {
      if (sameName(it->first, header.name)) candidates.push_back(it);
    }
    if (candidates.empty()) {
      bool keep = std::any_of(untouched.begin(), untouched.end(),
                              [&](const std::string& name) { return sameName(name, header.name); });
      if (keep) result.push_back(header);
      continue;
    }

    // The name as the message writes it first; a value the script changed beats one it left alone.
    auto chosen = candidates.front();
    for (auto it : candidates) {
      if (it->first == header.name) {
        chosen = it;
        break;
      }
    }
    if (handedOver && isUntouched(chosen->first, chosen->second)) {
      for (auto it : candidates) {
        if (!isUntouched(it->first, it->second)) {
          chosen = it;
          break;
        }
      }
    }

    if (isUntouched(chosen->first, chosen->second)) {
      result.push_back(header);
      untouched.push_back(header.name);
      remaining.erase(chosen);
      continue;
    }
    result.emplace_back(header.name, chosen->second.text);
    if (handedOver) {
      // Other spellings that still hold what the script was given are the message's own
      // headers, not new ones: they go with the header the script changed.
      for (auto it : candidates) {
        if (it != chosen && isUntouched(it->first, it->second)) remaining.erase(it);
      }
    }
    remaining.erase(chosen);
  }
  for (const auto& [name, value] : remaining) result.emplace_back(name, value.text);
  return result;
}

bool ScriptBridge::decode(JSContextRef context, JSValueRef value, RewriteMessage& message,
                          RewritePhase phase, const Bridged& bridged, Deadline deadline) {
  bool changed = false;

  if (phase == RewritePhase::request) {
    JSValueRef method = js::property(context, value, "method");
    if (js::isString(context, method)) {
      std::string text = stringify(context, method);
      if (!text.empty() && text != message.method) {
        message.method = std::move(text);
        changed = true;
      }
    }
  } else {
    JSValueRef status = js::property(context, value, "statusCode");
    if (status && JSValueIsNumber(context, status)) {
      int32_t code = js::toInt32(JSValueToNumber(context, status, nullptr));
      if (code >= 100 && code <= 599 && code != message.statusCode) {
        message.statusCode = code;
        changed = true;
      }
    }
  }

  if (auto map = headerMap(context, js::property(context, value, "headers"), deadline)) {
    if (*map != bridged.headers) {
      auto merged = mergeHeaders(message.headers, *map, &bridged.headers);
      if (merged != message.headers) {
        message.headers = std::move(merged);
        changed = true;
      }
    }
  }

  // Out of time: the run is over, and what was read so far counts for nothing.
  if (std::chrono::steady_clock::now() >= deadline) return changed;
  auto body = BodyBridge::decode(context, js::property(context, value, "body"),
                                 js::property(context, value, "bodyBase64"),
                                 message.header("Content-Type"));
  bool keepBody =
      !body || (bridged.baseline && *body == *bridged.baseline) || *body == message.body;
  if (!keepBody) {
    message.body = std::move(*body);
    changed = true;
    if (!message.header("Content-Type") && !message.body.empty() &&
        BodyBridge::parsesAsJSON(message.body)) {
      message.setHeader("Content-Type", "application/json");
    }
  }
  return changed;
}

std::optional<ScriptBridge::RewrittenURL> ScriptBridge::rewrittenURL(JSContextRef context,
                                                                     JSValueRef value,
                                                                     std::string_view current) {
  JSValueRef url = js::property(context, value, "url");
  if (!js::isString(context, url)) return std::nullopt;
  return rewrittenURL(js::toText(context, url), current);
}

std::optional<ScriptBridge::RewrittenURL> ScriptBridge::rewrittenURL(
    const std::optional<std::string>& url, std::string_view current) {
  if (!url || url->empty() || *url == current) return std::nullopt;
  const std::string& target = *url;
  if (startsWithIgnoringCase(target, "http://") || startsWithIgnoringCase(target, "https://")) {
    size_t afterScheme = target.find("://") + 3;
    size_t slash = target.find('/', afterScheme);
    return RewrittenURL{target, slash == std::string::npos ? "/" : target.substr(slash)};
  }
  std::string path = target.front() == '/' ? target : "/" + target;
  size_t separator = current.find("://");
  if (separator == std::string_view::npos) return RewrittenURL{path, path};
  size_t authorityEnd = current.find('/', separator + 3);
  std::string origin(
      current.substr(0, authorityEnd == std::string_view::npos ? current.size() : authorityEnd));
  return RewrittenURL{origin + path, path};
}

}  // namespace wirelark
