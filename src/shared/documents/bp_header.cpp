#include "shared/documents/bp_header.h"

#include "shared/base/json_fields.h"

namespace wirelark {

json::Value BPHeader::toJSON() const {
  json::Value object = json::Value::object();
  object["name"] = name;
  object["value"] = value;
  return object;
}

std::optional<BPHeader> BPHeader::fromJSON(const json::Value& object) {
  if (!object.is_object()) return std::nullopt;
  try {
    return BPHeader(jsonfields::requiredString(object, "name"),
                    jsonfields::requiredString(object, "value"));
  } catch (const jsonfields::Mismatch&) {
    return std::nullopt;
  }
}

}  // namespace wirelark
