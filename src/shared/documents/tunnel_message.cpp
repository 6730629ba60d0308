/*
 * Maps TunnelMessage's command variant to and from its one-member JSON object. Encoding takes the
 * key from the variant's index into the name table and builds the payload from the alternative
 * held; decoding finds which single command key is present and rebuilds the alternative from that
 * position. The variant's order, the name table and the case numbers in decodeCommand must stay in
 * step, so adding or moving a command means changing all three together.
 */
#include "shared/documents/tunnel_message.h"

#include <array>

#include "shared/documents/tunnel_coding_error.h"

namespace wirelark {

namespace {

using Kind = TunnelCodingError::Kind;

// Command keys in declaration order: the variant's index is the position here.
constexpr std::array<std::string_view, 7> commandNames{
    "getStatus",    "reloadConfig",     "flushBuffers",  "setCaptureEnabled",
    "clearCapture", "resumeBreakpoint", "dropBreakpoint"};

// Commands without data get an empty object, e.g. {"getStatus":{}}; SetCaptureEnabled stores its
// flag under "_0", and absent ResumeBreakpoint members are left out.
json::Value payloadOf(const TunnelMessage::Command& command) {
  json::Value payload = json::Value::object();
  if (auto* set = std::get_if<TunnelMessage::SetCaptureEnabled>(&command)) {
    payload["_0"] = set->enabled;
  } else if (auto* resume = std::get_if<TunnelMessage::ResumeBreakpoint>(&command)) {
    payload["id"] = resume->id;
    if (resume->headers) {
      json::Value headers = json::Value::array();
      for (const auto& header : *resume->headers) headers.push_back(header.toJSON());
      payload["headers"] = std::move(headers);
    }
    if (resume->bodyBase64) payload["bodyBase64"] = *resume->bodyBase64;
    if (resume->method) payload["method"] = *resume->method;
    if (resume->path) payload["path"] = *resume->path;
    if (resume->statusCode) payload["statusCode"] = *resume->statusCode;
  } else if (auto* drop = std::get_if<TunnelMessage::DropBreakpoint>(&command)) {
    payload["id"] = drop->id;
  }
  return payload;
}

std::optional<std::vector<BPHeader>> readHeaders(const json::Value& payload) {
  auto it = payload.find("headers");
  // Missing or null headers give no list, which stays distinct from an empty array, which gives an
  // empty list.
  if (it == payload.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) {
    throw TunnelCodingError(Kind::typeMismatch,
                            "Expected to decode Array<BPHeader> but found another type instead "
                            "(key \"headers\").");
  }
  std::vector<BPHeader> headers;
  for (const auto& element : *it) {
    // Each element must be an object with string "name" and "value"; any other shape throws and
    // fails the whole message.
    const auto& header = tunnel_json::object(element, "headers");
    headers.emplace_back(tunnel_json::requiredString(header, "name"),
                         tunnel_json::requiredString(header, "value"));
  }
  return headers;
}

TunnelMessage::Command decodeCommand(size_t index, const json::Value& payload) {
  switch (index) {
    case 0:
      return TunnelMessage::GetStatus{};
    case 1:
      return TunnelMessage::ReloadConfig{};
    case 2:
      return TunnelMessage::FlushBuffers{};
    case 3:
      return TunnelMessage::SetCaptureEnabled{tunnel_json::requiredBool(payload, "_0")};
    case 4:
      return TunnelMessage::ClearCapture{};
    case 5: {
      TunnelMessage::ResumeBreakpoint resume;
      resume.id = tunnel_json::requiredString(payload, "id");
      resume.headers = readHeaders(payload);
      resume.bodyBase64 = tunnel_json::optionalString(payload, "bodyBase64");
      resume.method = tunnel_json::optionalString(payload, "method");
      resume.path = tunnel_json::optionalString(payload, "path");
      resume.statusCode = tunnel_json::optionalInt64(payload, "statusCode");
      return resume;
    }
    default:
      // Index 6 is the only value left after the checks in decode, and it names DropBreakpoint.
      return TunnelMessage::DropBreakpoint{tunnel_json::requiredString(payload, "id")};
  }
}

}  // namespace

// Example: a SetCaptureEnabled command has index 3 and so names itself "setCaptureEnabled".
std::string_view TunnelMessage::name() const { return commandNames[command.index()]; }

std::string TunnelMessage::encoded() const {
  json::Value object = json::Value::object();
  object[std::string(name())] = payloadOf(command);
  return tunnel_json::write(object);
}

TunnelMessage TunnelMessage::decode(std::string_view bytes) {
  auto object = tunnel_json::parseObject(bytes);
  // Members other than the seven command keys are ignored; exactly one command must be present.
  std::optional<size_t> found;
  size_t count = 0;
  for (size_t i = 0; i < commandNames.size(); ++i) {
    if (object.contains(commandNames[i])) {
      found = i;
      ++count;
    }
  }
  // Example: {"getStatus":{},"flushBuffers":{}} counts two and {"status":{}} counts none, so both
  // throw, while {"getStatus":{},"extra":1} decodes as getStatus.
  if (count != 1) {
    throw TunnelCodingError(Kind::typeMismatch, "Invalid number of keys found, expected one.");
  }
  const auto& payload =
      tunnel_json::object(object[std::string(commandNames[*found])], commandNames[*found]);
  return {decodeCommand(*found, payload)};
}

}  // namespace wirelark
