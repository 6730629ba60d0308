#pragma once

#include "core/capture/flow_capture.h"
#include "core/tap/http_tap.h"

namespace wirelark {

// Both relays record what their tap reads into the flow's capture row the same way. The capture
// must outlive the tap (each relay owns both and drops the tap first).
inline void recordTapInto(HTTPTap& tap, FlowCapture& capture) {
  tap.onRequestHead = [&capture](const RequestHead& head) { capture.requestHead(head); };
  tap.onRequestBody = [&capture](std::string_view bytes) { capture.requestBody(bytes); };
  tap.onRequestEnd = [&capture] { capture.requestEnd(); };
  tap.onResponseHead = [&capture](const ResponseHead& head) { capture.responseHead(head); };
  tap.onResponseBody = [&capture](std::string_view bytes) { capture.responseBody(bytes); };
  tap.onResponseBodyPages = [&capture](UniqueFd pages, std::size_t count) {
    capture.responseBodyPages(std::move(pages), count);
  };
  tap.onResponseEnd = [&capture] { capture.responseEnd(); };
  tap.onWebSocketUpgrade = [&capture] { capture.webSocketUpgrade(); };
  tap.onWebSocketFrame = [&capture](bool fromClient, const std::string& opcode,
                                    std::string_view payload,
                                    std::optional<std::uint64_t> fullSize) {
    capture.webSocketFrame(fromClient, opcode, payload, fullSize);
  };
}

}  // namespace wirelark
