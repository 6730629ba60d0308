#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http1/http_head.h"
#include "core/http2/h2_session.h"

namespace wirelark {

// Translation between HTTP/2 header blocks and the HTTP/1-style heads that the relays, the
// capture and the rule hooks use. HTTP/2 heads become version 2.0 heads with ":authority" as
// "Host" (first), split "cookie" fields joined with "; "; heads going to HTTP/2 lose the
// connection-specific fields (HTTP/2 forbids them), get lower-case names, and "Host" becomes
// ":authority".
namespace h2headers {

// A request head from a stream's HEADERS; nothing when a pseudo-header is missing or unknown.
std::optional<RequestHead> requestHead(const std::vector<H2Field>& fields);
std::optional<ResponseHead> responseHead(const std::vector<H2Field>& fields);

// The HEADERS of a request for an origin stream.
std::vector<H2Field> requestFields(const RequestHead& head, std::string_view scheme);
std::vector<H2Field> responseFields(const ResponseHead& head);

// Whether an HTTP/1 field must not cross into HTTP/2 ("te" only with "trailers").
bool isConnectionSpecific(std::string_view lowerName, std::string_view value);

}  // namespace h2headers

}  // namespace wirelark
