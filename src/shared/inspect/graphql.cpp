/*
 * Recognises GraphQL operations in captured HTTP requests, responses and WebSocket frames, and
 * turns them into display records. request() branches on the method. GET reads the query string.
 * Other methods take the body as a raw document when the media type says so; otherwise they read
 * it as a JSON object or batch array, falling back to the raw document when the path looks like an
 * endpoint. Every route ends in parseOperation, whose DocumentScanner walks code points to find
 * the first operation's kind and name, while prettyJSON and plainText render variables, extensions
 * and payloads. No state is kept between calls.
 */
#include "shared/inspect/graphql.h"

#include <map>

#include "shared/base/characters.h"
#include "shared/base/text.h"
#include "shared/http/query_string.h"

namespace wirelark {

namespace {

// Strict reading: only an object or an array may stand at the top level. json::parse also refuses
// nesting beyond its depth limit, so a hostile body cannot exhaust the stack.
std::optional<json::Value> parseStrict(std::string_view bytes) {
  auto value = json::parse(bytes);
  // Scalars parse but are refused: a body of "x" or 42 gives nullopt, so callers treat it like
  // unparsable text.
  if (!value || !(value->is_object() || value->is_array())) return std::nullopt;
  return value;
}

// How a scalar reads in a path, a location or a top-level pretty value.
std::string plainText(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::string:
      return value.get<std::string>();
    case json::Value::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case json::Value::value_t::null:
      return "null";
    // Numbers (and any object or array handed in) go through the compact writer with sorted keys,
    // so 3 gives "3"; a write failure yields an empty string instead of propagating.
    default:
      try {
        return json::write(value, {.pretty = false, .sortedKeys = true, .escapeSlashes = false});
      } catch (const json::WriteError&) {
        return "";
      }
  }
}

// A null pointer or a non-array gives false, but an empty array gives true because the loop never
// runs; callers that need at least one element must check that themselves.
bool isArrayOfObjects(const json::Value* value) {
  if (!value || !value->is_array()) return false;
  for (const auto& element : *value) {
    if (!element.is_object()) return false;
  }
  return true;
}

// Non-objects, arrays included, give null, so a lookup can be made on any value without a type
// check first.
const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> stringMember(const json::Value& object, std::string_view key) {
  auto* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// An error whose message is missing or not a string is shown as "Unknown error".
std::string messageOf(const json::Value& error) {
  return stringMember(error, "message").value_or("Unknown error");
}

// A substring test on the lower-cased header, so "Application/GraphQL; charset=utf-8" matches.
bool isGraphQLMediaType(std::optional<std::string_view> contentType) {
  return contentType &&
         text::lowercased(*contentType).find("application/graphql") != std::string::npos;
}

// Only kind, name and document text are filled; variables and extensions stay absent because a raw
// document carries none.
GraphQLRequest rawDocumentRequest(std::string_view body) {
  GraphQLRequest request;
  request.query = GraphQL::stringBody(body);
  auto operation = GraphQL::parseOperation(request.query);
  request.kind = operation.kind;
  request.operationName = operation.name;
  return request;
}

// One non-object entry drops the whole list, because isArrayOfObjects checks every element. A path
// of ["user", 0, "name"] becomes "user.0.name", and locations [{"line":3,"column":5},{"line":4}]
// become "3:5, 4:?".
std::vector<GraphQLResponseError> responseErrorsIn(const json::Value& value) {
  std::vector<GraphQLResponseError> errors;
  auto* list = member(value, "errors");
  if (!isArrayOfObjects(list)) return errors;
  for (const auto& entry : *list) {
    GraphQLResponseError error{messageOf(entry), std::nullopt, std::nullopt};
    if (auto* path = member(entry, "path"); path && path->is_array()) {
      std::string joined;
      for (size_t i = 0; i < path->size(); ++i) {
        if (i > 0) joined += '.';
        joined += plainText((*path)[i]);
      }
      error.path = joined;
    }
    if (auto* locations = member(entry, "locations"); isArrayOfObjects(locations)) {
      std::string joined;
      for (const auto& location : *locations) {
        auto part = [&](std::string_view key) {
          auto* number = member(location, key);
          // A missing or null coordinate prints "?" so the pair keeps its shape.
          return number && !number->is_null() ? plainText(*number) : std::string("?");
        };
        if (!joined.empty()) joined += ", ";
        joined += part("line") + ":" + part("column");
      }
      // An empty locations array leaves the field absent rather than an empty string.
      if (!joined.empty()) error.locations = joined;
    }
    errors.push_back(std::move(error));
  }
  return errors;
}

// Only messages are read; path and locations stay absent in WebSocket errors.
std::vector<GraphQLResponseError> messageOnlyErrors(const json::Value& list) {
  std::vector<GraphQLResponseError> errors;
  for (const auto& entry : list) errors.push_back({messageOf(entry), std::nullopt, std::nullopt});
  return errors;
}

// The operation scan over code points.
class DocumentScanner {
 public:
  // The document is decoded to code points once, so position_ counts characters, not bytes.
  explicit DocumentScanner(std::string_view document) : points_(text::decode(document)) {}

  bool atEnd() const { return position_ >= points_.size(); }
  // Precondition: !atEnd(); every caller checks it first.
  char32_t current() const { return points_[position_]; }
  void advance() { ++position_; }

  void skipTrivia() {
    while (!atEnd()) {
      char32_t c = current();
      // Commas and the byte order mark are skipped like white space.
      if (c == U'\t' || c == U'\n' || c == U'\r' || c == U' ' || c == U',' || c == 0xFEFF) {
        advance();
      } else if (c == U'#') {
        // A comment ends at a line feed only; a lone carriage return does not end it.
        while (!atEnd() && current() != U'\n') advance();
      } else {
        return;
      }
    }
  }

  // Returns nullopt without moving when the next code point cannot start a name (a digit, "(" or
  // "{"), so callers must advance themselves. "query2" reads whole; "2x" reads nothing.
  std::optional<std::string> readName() {
    skipTrivia();
    size_t start = position_;
    auto isLetter = [](char32_t c) {
      return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || c == U'_';
    };
    while (!atEnd()) {
      char32_t c = current();
      bool digit = c >= U'0' && c <= U'9';
      // A digit is accepted only after the first character.
      if (!(isLetter(c) || (digit && position_ > start))) break;
      advance();
    }
    if (position_ == start) return std::nullopt;
    return text::encode(std::u32string_view(points_).substr(start, position_ - start));
  }

  // From a "{" past its matching "}", ignoring strings and comments; stops at the end if unmatched.
  void skipBraceBlock() {
    // The first "{" raises depth to 1, and the matching "}" is consumed before returning.
    size_t depth = 0;
    while (!atEnd()) {
      char32_t c = current();
      advance();
      if (c == U'{') {
        ++depth;
      } else if (c == U'}') {
        // The guard keeps a stray "}" from wrapping depth below zero.
        if (depth > 0) --depth;
        if (depth == 0) return;
      }
    }
  }

 private:
  std::u32string points_;
  size_t position_ = 0;
};

}  // namespace

// The switch covers every enumerator; the trailing return only serves values cast into the enum
// from outside its range.
std::string_view rawValue(GraphQLKind kind) {
  switch (kind) {
    case GraphQLKind::query:
      return "query";
    case GraphQLKind::mutation:
      return "mutation";
    case GraphQLKind::subscription:
      return "subscription";
  }
  return "query";
}

std::optional<GraphQLKind> graphQLKind(std::string_view raw) {
  for (auto kind : allGraphQLKinds) {
    if (rawValue(kind) == raw) return kind;
  }
  return std::nullopt;
}

// Kind mutation with name "AddUser" gives "mutation AddUser"; no kind and an empty name gives
// "operation"; a batch reads "batch × 3" whatever its first operation is.
std::string GraphQLRequest::label() const {
  if (isBatch) return "batch \u00D7 " + std::to_string(batchCount);
  std::string text = kind ? std::string(rawValue(*kind)) : "operation";
  if (operationName && !operationName->empty()) text += " " + *operationName;
  return text;
}

// Exact, case-sensitive comparison; types such as "subscribe" or "next" are not keep-alive.
bool GraphQLWSMessage::isKeepAlive() const {
  static constexpr std::array<std::string_view, 7> keepAliveTypes{"ping",
                                                                  "pong",
                                                                  "ka",
                                                                  "connection_init",
                                                                  "connection_ack",
                                                                  "connection_terminate",
                                                                  "connection_keep_alive"};
  for (auto keepAlive : keepAliveTypes) {
    if (type == keepAlive) return true;
  }
  return false;
}

// The method is ignored. A matching media type wins before the path is looked at.
// "/api/GraphQL?x=1" matches through "graphql"; "/v1/gql" matches through the suffix; "/gqlx" does
// not.
bool GraphQL::looksLikeEndpoint(std::string_view, std::string_view path,
                                std::optional<std::string_view> contentType) {
  if (isGraphQLMediaType(contentType)) return true;
  auto pieces = text::splitOmittingEmpty(path, '?', 1);
  // A path of only "?" splits into no pieces and falls back to the whole path.
  auto beforeQuery = text::lowercased(pieces.empty() ? path : pieces.front());
  return beforeQuery.find("graphql") != std::string::npos || beforeQuery.ends_with("/gql");
}

std::optional<GraphQLRequest> GraphQL::request(std::string_view method, std::string_view path,
                                               std::optional<std::string_view> contentType,
                                               std::optional<std::string_view> body) {
  // The method is compared case-insensitively, and a GET never looks at its body.
  if (text::uppercased(method) == "GET") {
    return requestFromQueryString(path, looksLikeEndpoint(method, path, contentType));
  }
  if (!body || body->empty()) return std::nullopt;
  // Such a body is never parsed as JSON, even when it looks like JSON.
  if (isGraphQLMediaType(contentType)) return rawDocumentRequest(*body);
  auto parsed = parseStrict(*body);
  if (!parsed) {
    // Text that is not a JSON object or array counts as a document only at a GraphQL-looking
    // endpoint, such as plain text posted to /graphql.
    if (looksLikeEndpoint(method, path, contentType)) return rawDocumentRequest(*body);
    return std::nullopt;
  }
  if (parsed->is_object()) return requestFromJSON(*parsed);
  // A batch needs at least one element, and every element must be an object: [{"query":"{a}"}, 5]
  // is rejected.
  if (parsed->empty() || !isArrayOfObjects(&*parsed)) return std::nullopt;
  // The inspector shows the first operation of a batch; the others are only counted.
  auto first = requestFromJSON(parsed->front());
  // Only the first element decides whether the batch is GraphQL; later elements are just counted.
  if (!first) return std::nullopt;
  first->isBatch = true;
  first->batchCount = static_cast<int64_t>(parsed->size());
  return first;
}

std::optional<GraphQLRequest> GraphQL::requestFromQueryString(std::string_view path,
                                                              bool endpointLooksGraphQL) {
  auto pieces = text::splitOmittingEmpty(path, '?', 1);
  // Without a query string there is nothing to read.
  if (pieces.size() < 2) return std::nullopt;
  std::map<std::string, std::string, std::less<>> entries;
  for (auto pair : text::splitOmittingEmpty(pieces[1], '&')) {
    // The split is at the first "=" only, so values may contain "="; a bare "flag" maps to an
    // empty string.
    auto keyAndValue = text::splitOmittingEmpty(pair, '=', 1);
    if (keyAndValue.empty()) continue;
    auto key = QueryString::decodeComponent(keyAndValue[0]);
    auto value =
        keyAndValue.size() > 1 ? QueryString::decodeComponent(keyAndValue[1]) : std::string();
    // A repeated key keeps its last value.
    entries[key] = std::move(value);
  }
  auto query = entries.find("query");
  if (query == entries.end() || query->second.empty()) return std::nullopt;
  auto operation = parseOperation(query->second);
  bool hasVariables = entries.contains("variables");
  bool hasExtensions = entries.contains("extensions");
  // A query parameter alone is not enough. The endpoint must look like GraphQL, the document must
  // start with a known operation, or variables or extensions must be present.
  // "/search?query=shoes" fails every test, since "shoes" is not a kind.
  if (!(endpointLooksGraphQL || operation.kind || hasVariables || hasExtensions)) {
    return std::nullopt;
  }
  GraphQLRequest request;
  request.kind = operation.kind;
  request.query = query->second;
  auto name = entries.find("operationName");
  // A non-empty operationName parameter beats the name parsed from the document.
  request.operationName =
      name != entries.end() && !name->second.empty() ? name->second : operation.name;
  // Empty, malformed or scalar variables leave the field absent rather than showing raw text.
  if (hasVariables) request.prettyVariables = prettyJSONString(entries["variables"]);
  if (hasExtensions) request.prettyExtensions = prettyJSONString(entries["extensions"]);
  return request;
}

std::optional<GraphQLRequest> GraphQL::requestFromJSON(const json::Value& object) {
  if (!object.is_object()) return std::nullopt;
  std::string query = stringMember(object, "query").value_or("");
  // A persisted query sends no document: its extensions, or at least an operation name, must
  // show that this is GraphQL at all.
  if (query.empty() && !member(object, "extensions") && !stringMember(object, "operationName")) {
    return std::nullopt;
  }
  // With an empty query the scan finds nothing, so only the operationName field can supply a name.
  auto operation = parseOperation(query);
  GraphQLRequest request;
  request.kind = operation.kind;
  auto name = stringMember(object, "operationName");
  // An empty operationName string falls back to the document's name.
  request.operationName = name && !name->empty() ? name : operation.name;
  request.query = std::move(query);
  // Missing, null, {} and [] all give absent.
  request.prettyVariables = prettyJSON(member(object, "variables"));
  request.prettyExtensions = prettyJSON(member(object, "extensions"));
  return request;
}

// "{ me }" gives query with no name; "mutation AddUser($x: Int) {...}" gives mutation "AddUser";
// "query { a }" gives query with no name, since readName stops at "{". "fragment F on User { id }
// query Q {...}" skips the fragment and gives query "Q". Matching is case-sensitive, so "Query"
// gives nothing.
GraphQL::Operation GraphQL::parseOperation(std::string_view document) {
  DocumentScanner scanner(document);
  while (!scanner.atEnd()) {
    scanner.skipTrivia();
    if (scanner.atEnd()) break;
    if (scanner.current() == U'{') return {GraphQLKind::query, std::nullopt};
    auto word = scanner.readName();
    // A character that cannot start a name, such as "(" or a digit, is stepped over one code point
    // at a time, so the loop always advances.
    if (!word) {
      scanner.advance();
      continue;
    }
    if (auto kind = graphQLKind(*word)) return {kind, scanner.readName()};
    if (*word == "fragment") {
      // On malformed text these reads may return nothing; the fragment is skipped all the same.
      scanner.readName();  // fragment name
      scanner.readName();  // "on"
      scanner.readName();  // type condition
      scanner.skipTrivia();
      // Without a block, scanning carries on from where the names stopped.
      if (!scanner.atEnd() && scanner.current() == U'{') scanner.skipBraceBlock();
      continue;
    }
    // A first word that is neither a kind nor "fragment" means the text is not an operation.
    return {};
  }
  return {};
}

// Scalars are shown plainly: the string "abc" without quotes, 5 as "5", true as "true".
std::optional<std::string> GraphQL::prettyJSON(const json::Value* value) {
  if (!value || value->is_null()) return std::nullopt;
  if (value->is_object() || value->is_array()) {
    // {} and [] give absent, so empty variables are not shown.
    if (value->empty()) return std::nullopt;
    try {
      return json::write(*value, {.pretty = true,
                                  .sortedKeys = true,
                                  .escapeSlashes = false,
                                  .maxIndentLevels = json::displayIndentLevels,
                                  .maxBytes = json::displayMaxBytes});
    } catch (const json::OutputTooLarge&) {
      // Too large to pretty-print: the compact form, which is no longer than the document.
      return plainText(*value);
    } catch (const json::WriteError&) {
      // Any other write failure hides the value.
      return std::nullopt;
    }
  }
  return plainText(*value);
}

// Stricter than prettyJSON: parseStrict refuses a scalar such as "5", so it gives absent here.
std::optional<std::string> GraphQL::prettyJSONString(std::string_view jsonText) {
  auto trimmed = text::trimWhitespaceAndNewlines(jsonText);
  if (trimmed.empty()) return std::nullopt;
  auto parsed = parseStrict(trimmed);
  if (!parsed) return std::nullopt;
  return prettyJSON(&*parsed);
}

// Invalid UTF-8 is repaired, so later code-point decoding does not fail on raw bytes.
std::string GraphQL::stringBody(std::string_view bytes) { return text::repairUTF8(bytes); }

// The content type is ignored. For an array body each element's errors are appended in order;
// non-object elements add none, because member returns null for them.
std::vector<GraphQLResponseError> GraphQL::responseErrors(std::optional<std::string_view>,
                                                          std::optional<std::string_view> body) {
  if (!body || body->empty()) return {};
  auto parsed = parseStrict(*body);
  if (!parsed) return {};
  if (!parsed->is_array()) return responseErrorsIn(*parsed);
  std::vector<GraphQLResponseError> errors;
  for (const auto& result : *parsed) {
    auto more = responseErrorsIn(result);
    errors.insert(errors.end(), more.begin(), more.end());
  }
  return errors;
}

// The frame must be a JSON object with a string "type". Unknown types still yield a message with
// type and id, which isKeepAlive then judges.
std::optional<GraphQLWSMessage> GraphQL::webSocketMessage(std::string_view frameText) {
  auto parsed = parseStrict(frameText);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto type = stringMember(*parsed, "type");
  if (!type) return std::nullopt;
  GraphQLWSMessage message;
  message.type = *type;
  message.id = stringMember(*parsed, "id");
  const json::Value* payload = member(*parsed, "payload");
  bool payloadIsObject = payload && payload->is_object();

  // requestFromJSON may still return absent for a payload that does not look like GraphQL.
  if (*type == "subscribe" || *type == "start") {
    if (payloadIsObject) message.operation = requestFromJSON(*payload);
  } else if (*type == "next" || *type == "data") {
    if (payloadIsObject) {
      if (auto* errors = member(*payload, "errors"); isArrayOfObjects(errors)) {
        message.errors = messageOnlyErrors(*errors);
      }
    }
    // Result payloads are pretty-printed even when they carry errors.
    message.prettyPayload = prettyJSON(payload);
  } else if (*type == "error") {
    if (isArrayOfObjects(payload)) {
      message.errors = messageOnlyErrors(*payload);
    } else if (auto* errors = payloadIsObject ? member(*payload, "errors") : nullptr;
               isArrayOfObjects(errors)) {
      message.errors = messageOnlyErrors(*errors);
    } else if (auto text = payloadIsObject ? stringMember(*payload, "message") : std::nullopt) {
      message.errors.push_back({*text, std::nullopt, std::nullopt});
    }
  }
  return message;
}

}  // namespace wirelark
