#pragma once

#include <optional>
#include <string>

#include "shared/base/json.h"

namespace wirelark {

// One header field as a name and value pair. The name keeps the letter case it arrived with;
// the same type carries headers of paused messages, local responses, rewrites and scripts.
struct BPHeader {
  std::string name;
  std::string value;

  BPHeader() = default;
  BPHeader(std::string name, std::string value) : name(std::move(name)), value(std::move(value)) {}

  bool operator==(const BPHeader&) const = default;

  // {"name":…,"value":…}
  json::Value toJSON() const;
  // Both keys are required strings; anything else gives no value. Other keys are ignored.
  static std::optional<BPHeader> fromJSON(const json::Value& object);
};

}  // namespace wirelark
