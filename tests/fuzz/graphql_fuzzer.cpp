// GraphQL detection: a request's method, target, media type and body, a response's errors and a
// WebSocket frame's text.
#include "fuzz_support.h"
#include "shared/inspect/graphql.h"

using namespace wirelark;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Pieces input(data, size);
  uint8_t flags = input.choice();
  auto method = input.next();
  auto path = input.next();
  auto contentType = input.next();
  auto body = input.rest();
  std::optional<std::string_view> mediaType;
  if (flags & 1) mediaType = contentType;
  std::optional<std::string_view> bodyText;
  if (flags & 2) bodyText = body;
  GraphQL::looksLikeEndpoint(method, path, mediaType);
  GraphQL::request(method, path, mediaType, bodyText);
  GraphQL::responseErrors(mediaType, bodyText);
  GraphQL::webSocketMessage(body);
  GraphQL::parseOperation(body);
  return 0;
}
