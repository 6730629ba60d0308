/*
 * Builds, writes and reads MapLocalRule values. wireHeaders turns the stored headers and
 * contentType into the ordered pairs a response carries, dropping names and values that could
 * break the header block. fromJSON reads the keys toJSON writes, turning any missing or mistyped
 * key into an absent result.
 */
#include "shared/rules/map_local_rule.h"

#include "shared/http/http_syntax.h"
#include "shared/base/json_fields.h"
#include "shared/base/text.h"

namespace wirelark {

MapLocalRule::MapLocalRule(std::string id, std::string pattern, std::string method,
                           int64_t statusCode, std::string contentType, std::string bodyText,
                           bool enabled, std::vector<BPHeader> headers)
    : id(std::move(id)),
      pattern(std::move(pattern)),
      method(std::move(method)),
      statusCode(statusCode),
      contentType(std::move(contentType)),
      bodyText(std::move(bodyText)),
      enabled(enabled),
      headers(std::move(headers)) {}

std::vector<std::pair<std::string, std::string>> MapLocalRule::wireHeaders() const {
  std::vector<std::pair<std::string, std::string>> pairs;
  bool hasContentType = false;
  for (const auto& header : headers) {
    // Only the name is trimmed, so " X-A " is sent as "X-A" while the value goes out unchanged.
    std::string name = text::trimBlanks(header.name);
    if (name.empty()) continue;
    if (!HTTPSyntax::isToken(name) || !HTTPSyntax::isSafeFieldValue(header.value)) continue;
    // Compared without case, so a stored "content-type" header suppresses the contentType field.
    if (text::asciiEqualsIgnoringCase(name, "content-type")) hasContentType = true;
    pairs.emplace_back(std::move(name), header.value);
  }
  if (!hasContentType && !contentType.empty() && HTTPSyntax::isSafeFieldValue(contentType)) {
    // Put in front: headers [X-A: 1] with contentType "text/plain" give [(Content-Type,
    // text/plain), (X-A, 1)]; an unsafe contentType is dropped without notice.
    pairs.insert(pairs.begin(), {"Content-Type", contentType});
  }
  return pairs;
}

json::Value MapLocalRule::toJSON() const {
  json::Value object = json::Value::object();
  object["id"] = id;
  object["pattern"] = pattern;
  object["method"] = method;
  object["statusCode"] = statusCode;
  object["contentType"] = contentType;
  object["bodyText"] = bodyText;
  object["enabled"] = enabled;
  json::Value list = json::Value::array();
  for (const auto& header : headers) list.push_back(header.toJSON());
  object["headers"] = std::move(list);
  return object;
}

namespace {

MapLocalRule readRule(const json::Value& object) {
  using namespace jsonfields;
  requireObject(object, "mapLocalRules");
  MapLocalRule rule;
  rule.id = requiredString(object, "id");
  rule.pattern = requiredString(object, "pattern");
  // A missing method keeps the default "*".
  if (auto value = optionalString(object, "method")) rule.method = *value;
  rule.statusCode = requiredInteger(object, "statusCode");
  rule.contentType = requiredString(object, "contentType");
  rule.bodyText = requiredString(object, "bodyText");
  rule.enabled = requiredBool(object, "enabled");
  // The headers key is optional, but one malformed element rejects the whole rule.
  if (const json::Value* list = optionalArray(object, "headers")) {
    for (const auto& element : *list) {
      auto header = BPHeader::fromJSON(element);
      if (!header) throw Mismatch("headers");
      rule.headers.push_back(std::move(*header));
    }
  }
  return rule;
}

}  // namespace

std::optional<MapLocalRule> MapLocalRule::fromJSON(const json::Value& object) {
  // Only jsonfields::Mismatch is turned into an absent result; other exceptions propagate.
  try {
    return readRule(object);
  } catch (const jsonfields::Mismatch&) {
    return std::nullopt;
  }
}

}  // namespace wirelark
