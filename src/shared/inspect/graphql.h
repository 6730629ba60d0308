#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/base/json.h"

namespace wirelark {

enum class GraphQLKind { query, mutation, subscription };

inline constexpr std::array<GraphQLKind, 3> allGraphQLKinds{
    GraphQLKind::query, GraphQLKind::mutation, GraphQLKind::subscription};
std::string_view rawValue(GraphQLKind kind);
// Exact, case-sensitive match of a raw value.
std::optional<GraphQLKind> graphQLKind(std::string_view rawValue);

// One GraphQL operation as the inspector shows it.
struct GraphQLRequest {
  std::optional<GraphQLKind> kind;
  std::optional<std::string> operationName;
  std::string query;
  std::optional<std::string> prettyVariables;
  std::optional<std::string> prettyExtensions;
  bool isBatch = false;
  int64_t batchCount = 1;

  // "query GetUser", "mutation", "operation", or "batch × 3".
  std::string label() const;
  bool operator==(const GraphQLRequest&) const = default;
};

struct GraphQLResponseError {
  std::string message;
  std::optional<std::string> path;       // path elements joined by "."
  std::optional<std::string> locations;  // "line:column" pairs joined by ", "
  bool operator==(const GraphQLResponseError&) const = default;
};

// One text frame of a GraphQL-over-WebSocket connection.
struct GraphQLWSMessage {
  std::string type;
  std::optional<std::string> id;
  std::optional<GraphQLRequest> operation;
  std::vector<GraphQLResponseError> errors;
  std::optional<std::string> prettyPayload;

  // Protocol chatter the frames tab shows dimmed.
  bool isKeepAlive() const;
  bool operator==(const GraphQLWSMessage&) const = default;
};

// Recognises GraphQL traffic. Pure functions: whatever is not recognised gives an absent result,
// an empty list or false; nothing throws.
class GraphQL {
 public:
  GraphQL() = delete;

  static bool looksLikeEndpoint(std::string_view method, std::string_view path,
                                std::optional<std::string_view> contentType);
  static std::optional<GraphQLRequest> request(std::string_view method, std::string_view path,
                                               std::optional<std::string_view> contentType,
                                               std::optional<std::string_view> body);
  static std::vector<GraphQLResponseError> responseErrors(
      std::optional<std::string_view> contentType, std::optional<std::string_view> body);
  static std::optional<GraphQLWSMessage> webSocketMessage(std::string_view frameText);

  struct Operation {
    std::optional<GraphQLKind> kind;
    std::optional<std::string> name;
  };
  // The kind and name of the first operation of a document.
  static Operation parseOperation(std::string_view document);
  static std::optional<GraphQLRequest> requestFromQueryString(std::string_view path,
                                                              bool endpointLooksGraphQL);
  // `object` must be a JSON object.
  static std::optional<GraphQLRequest> requestFromJSON(const json::Value& object);
  static std::optional<std::string> prettyJSON(const json::Value* value);
  static std::optional<std::string> prettyJSONString(std::string_view jsonText);
  static std::string stringBody(std::string_view bytes);
};

}  // namespace wirelark
