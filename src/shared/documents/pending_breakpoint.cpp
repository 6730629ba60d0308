/*
 * Gives PendingBreakpoint its JSON form and converts between the system clock and its "createdAt"
 * seconds. toJSON writes every field, leaving out an absent status code or body. fromJSON reads
 * the same shape back, checking each known key's type and refusing the whole record at the first
 * bad one, so a record never comes back half filled. Keys it does not know are ignored.
 */
#include "shared/documents/pending_breakpoint.h"

#include <cmath>

#include "shared/base/uuid.h"

namespace wirelark {

std::string_view PendingBreakpoint::rawValue(Direction direction) {
  // Only two directions exist, so anything that is not request is written as "response".
  return direction == Direction::request ? "request" : "response";
}

std::optional<PendingBreakpoint::Direction> PendingBreakpoint::directionFromRaw(
    std::string_view raw) {
  if (raw == "request") return Direction::request;
  if (raw == "response") return Direction::response;
  return std::nullopt;
}

double PendingBreakpoint::referenceTime(std::chrono::system_clock::time_point time) {
  auto unix = std::chrono::duration<double>(time.time_since_epoch()).count();
  // Example: a time 60 seconds after Unix time 978307200 gives 60; times before 2001 give negative
  // numbers.
  return unix - referenceDateUnixOffset;
}

std::optional<std::chrono::system_clock::time_point> PendingBreakpoint::timePoint(
    double referenceSeconds) {
  using Clock = std::chrono::system_clock;
  auto unix = std::chrono::duration<double>(referenceSeconds + referenceDateUnixOffset);
  // The clock counts in 64-bit ticks (about 292 years either side of 1970); a number beyond that
  // would overflow the conversion. The bound stays a little inside, clear of rounding.
  static const double limit = std::chrono::duration<double>(Clock::duration::max()).count() * 0.999;
  // Written as a negated less-than so that NaN, for which every comparison is false, also gives no
  // time; infinities fail the bound.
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
  // An absent status code or body is left out, not written as null; fromJSON accepts either form
  // back.
  if (statusCode) object["statusCode"] = *statusCode;
  json::Value list = json::Value::array();
  for (const auto& header : headers) list.push_back(header.toJSON());
  object["headers"] = std::move(list);
  if (bodyBase64) object["bodyBase64"] = *bodyBase64;
  return object;
}

namespace {

const json::Value* member(const json::Value& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> requiredString(const json::Value& object, const char* key) {
  auto* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

std::optional<PendingBreakpoint> PendingBreakpoint::fromJSON(const json::Value& object) {
  if (!object.is_object()) return std::nullopt;
  PendingBreakpoint record;
  auto id = requiredString(object, "id");
  auto direction = requiredString(object, "direction");
  auto method = requiredString(object, "method");
  auto host = requiredString(object, "host");
  auto path = requiredString(object, "path");
  // All five strings are checked before any is stored, so a missing one leaves nothing assigned.
  if (!id || !direction || !method || !host || !path) return std::nullopt;
  auto parsedDirection = directionFromRaw(*direction);
  if (!parsedDirection) return std::nullopt;
  record.id = *id;
  record.direction = *parsedDirection;
  record.method = *method;
  record.host = *host;
  record.path = *path;

  auto* createdAt = member(object, "createdAt");
  // Any JSON number, integer or not, is taken as seconds; a missing or non-number value refuses
  // the record.
  if (!createdAt || !createdAt->is_number()) return std::nullopt;
  record.createdAt = createdAt->get<double>();

  if (auto* status = member(object, "statusCode"); status && !status->is_null()) {
    if (status->is_number_integer()) {
      // Checked while the value is still unsigned, so anything above INT64_MAX refuses the record
      // instead of being read as int64.
      if (status->is_number_unsigned() &&
          status->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        return std::nullopt;
      }
      record.statusCode = status->get<int64_t>();
    } else if (status->is_number_float()) {
      // A whole number written with a fraction ("200.0") still names an integer.
      double number = status->get<double>();
      // Example: 200.0 gives 200, while 200.5, an infinity or a magnitude above 9.0e15 refuses the
      // record.
      if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > 9.0e15) {
        return std::nullopt;
      }
      record.statusCode = static_cast<int64_t>(number);
    } else {
      // Any other type, such as the string "200", refuses the record.
      return std::nullopt;
    }
  }

  auto* headers = member(object, "headers");
  if (!headers || !headers->is_array()) return std::nullopt;
  for (const auto& element : *headers) {
    auto header = BPHeader::fromJSON(element);
    // One damaged header refuses the whole record.
    if (!header) return std::nullopt;
    record.headers.push_back(std::move(*header));
  }

  if (auto* body = member(object, "bodyBase64"); body && !body->is_null()) {
    if (!body->is_string()) return std::nullopt;
    record.bodyBase64 = body->get<std::string>();
  }
  return record;
}

}  // namespace wirelark
