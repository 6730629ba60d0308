/*
 * Converts one header pair to and from a JSON object with "name" and "value" members; fromJSON
 * checks both before building anything, so a half-valid object yields no header rather than one
 * with an empty field.
 */
#include "shared/documents/bp_header.h"

namespace wirelark {

json::Value BPHeader::toJSON() const {
  json::Value object = json::Value::object();
  object["name"] = name;
  object["value"] = value;
  return object;
}

std::optional<BPHeader> BPHeader::fromJSON(const json::Value& object) {
  if (!object.is_object()) return std::nullopt;
  auto name = object.find("name");
  auto value = object.find("value");
  if (name == object.end() || !name->is_string()) return std::nullopt;
  if (value == object.end() || !value->is_string()) return std::nullopt;
  return BPHeader(name->get<std::string>(), value->get<std::string>());
}

}  // namespace wirelark
