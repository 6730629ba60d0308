#include "shared/documents/pending_breakpoint.h"

#include <array>
#include <cmath>

#include "shared/base/json_fields.h"
#include "shared/base/raw_value.h"
#include "shared/base/uuid.h"

namespace wirelark {

std::string_view PendingBreakpoint::rawValue(Direction direction) {
  return direction == Direction::request ? "request" : "response";
}

std::optional<PendingBreakpoint::Direction> PendingBreakpoint::fromRaw(std::string_view raw) {
  static constexpr std::array allDirections{Direction::request, Direction::response};
  return fromRawValue(allDirections, raw, rawValue);
}

double PendingBreakpoint::referenceTime(std::chrono::system_clock::time_point time) {
  auto unix = std::chrono::duration<double>(time.time_since_epoch()).count();
  return unix - referenceDateUnixOffset;
}

std::optional<std::chrono::system_clock::time_point> PendingBreakpoint::timePoint(
    double referenceSeconds) {
  using Clock = std::chrono::system_clock;
  auto unix = std::chrono::duration<double>(referenceSeconds + referenceDateUnixOffset);
  // The clock counts in 64-bit ticks (about 292 years either side of 1970); a number beyond that
  // would overflow the conversion. The bound stays a little inside, clear of rounding.
  static const double limit = std::chrono::duration<double>(Clock::duration::max()).count() * 0.999;
  if (!(std::fabs(unix.count()) < limit)) return std::nullopt;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(unix));
}

std::string PendingBreakpoint::newID() { return makeUUID(); }

json::Value PendingBreakpoint::toJSON() const {
  json::Value object = json::Value::object();
  object["id"] = id;
  object["direction"] = std::string(rawValue(direction));
  object["createdAt"] = createdAt;
  object["method"] = method;
  object["host"] = host;
  object["path"] = path;
  if (statusCode) object["statusCode"] = *statusCode;
  json::Value list = json::Value::array();
  for (const auto& header : headers) list.push_back(header.toJSON());
  object["headers"] = std::move(list);
  if (bodyBase64) object["bodyBase64"] = *bodyBase64;
  return object;
}

std::optional<PendingBreakpoint> PendingBreakpoint::fromJSON(const json::Value& object) {
  if (!object.is_object()) return std::nullopt;
  try {
    PendingBreakpoint record;
    record.id = jsonfields::requiredString(object, "id");
    auto direction = fromRaw(jsonfields::requiredString(object, "direction"));
    if (!direction) return std::nullopt;
    record.direction = *direction;
    record.method = jsonfields::requiredString(object, "method");
    record.host = jsonfields::requiredString(object, "host");
    record.path = jsonfields::requiredString(object, "path");
    record.createdAt = jsonfields::requiredNumber(object, "createdAt");
    // A whole number written with a fraction ("200.0") still names an integer.
    record.statusCode = jsonfields::optionalInteger(object, "statusCode");
    for (const auto& element : jsonfields::requiredArray(object, "headers")) {
      auto header = BPHeader::fromJSON(element);
      if (!header) return std::nullopt;
      record.headers.push_back(std::move(*header));
    }
    record.bodyBase64 = jsonfields::optionalString(object, "bodyBase64");
    return record;
  } catch (const jsonfields::Mismatch&) {
    return std::nullopt;
  }
}

}  // namespace wirelark
