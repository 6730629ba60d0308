#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/http1/http_head.h"
#include "core/tap/pause_resolution.h"
#include "core/tap/throttle_settings.h"

namespace wirelark {

// An answer the proxy makes itself (map local, map-remote fetch results, the tap's own errors).
struct MappedResponse {
  int statusCode = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool operator==(const MappedResponse&) const = default;
};

// The in-place form of a map-remote rule for one request.
struct MapRemoteRewrite {
  std::string uri;
  std::optional<std::string> hostHeader;
  std::string displayURL;
  bool operator==(const MapRemoteRewrite&) const = default;
};

// The result of transforming a held request; `drop` ends the connection's tap. `notes` says what
// a rule could not do although it applied (for the exchange's rule notes); an edit that only
// carries notes has `changed` false and leaves the message as it was.
struct RequestEdit {
  RequestHead head;
  std::string body;
  bool drop = false;
  std::vector<std::string> notes;
  bool changed = true;
};

// The result of transforming a held response.
struct ResponseEdit {
  ResponseHead head;
  std::string body;
  bool drop = false;
  std::vector<std::string> notes;
  bool changed = true;
};

// What the router hands to a relay for one flow: which rule kinds may apply (cheap host-only
// pre-tests decided once per flow), the pacing, whether HTTP/2 may be offered, and the hooks
// through which the relay's HTTP tap asks the rules about each message. The hooks read the
// router's rules as they are at that message. The flags only decide whether a flow needs a tap
// at all: a relay that reads the messages anyway asks every hook of each, so a rule saved while
// the connection is open applies to its next message. Every field has a default, and a missing
// question answers no; the default pause hooks never complete, so a relay only asks them when
// `mayBreakpoint` is set. Immutable once built; relays copy it.
struct InterceptionPlan {
  using PauseCompletion = std::function<void(PauseResolution)>;

  bool mayBlock = false;
  bool enableRewrite = false;
  bool mayMapLocal = false;
  bool mayBreakpoint = false;
  bool mayMapRemote = false;
  bool mayTransform = false;
  std::optional<ThrottleSettings> throttle;
  bool allowsHTTP2 = false;

  // The block reason, when the request is blocked.
  std::function<std::optional<std::string>(const RequestHead&)> shouldBlockRequest =
      [](const RequestHead&) { return std::optional<std::string>(); };
  std::function<bool(const RequestHead&)> shouldRewriteRequest = [](const RequestHead&) {
    return false;
  };
  std::function<std::optional<MappedResponse>(const RequestHead&)> mapLocalResponse =
      [](const RequestHead&) { return std::optional<MappedResponse>(); };
  std::function<bool(const RequestHead&)> shouldPauseRequest = [](const RequestHead&) {
    return false;
  };
  std::function<bool(const ResponseHead&)> shouldPauseResponse = [](const ResponseHead&) {
    return false;
  };
  std::function<void(const RequestHead&, const std::string& body, PauseCompletion)>
      onRequestPaused = [](const RequestHead&, const std::string&, PauseCompletion) {};
  std::function<void(const ResponseHead&, const std::string& body, PauseCompletion)>
      onResponsePaused = [](const ResponseHead&, const std::string&, PauseCompletion) {};
  std::function<std::optional<MapRemoteRewrite>(const RequestHead&)> mapRemoteInPlace =
      [](const RequestHead&) { return std::optional<MapRemoteRewrite>(); };
  std::function<std::optional<std::string>(const RequestHead&)> mapRemoteFetchTarget =
      [](const RequestHead&) { return std::optional<std::string>(); };
  std::function<void(const RequestHead&, const std::string& body,
                     std::function<void(std::optional<MappedResponse>)>)>
      mapRemoteFetch = [](const RequestHead&, const std::string&,
                          std::function<void(std::optional<MappedResponse>)> completion) {
        completion(std::nullopt);
      };
  std::function<bool(const RequestHead&)> shouldTransformRequest = [](const RequestHead&) {
    return false;
  };
  std::function<void(const RequestHead&, const std::string& body,
                     std::function<void(std::optional<RequestEdit>)>)>
      transformRequest = [](const RequestHead&, const std::string&,
                            std::function<void(std::optional<RequestEdit>)> completion) {
        completion(std::nullopt);
      };
  std::function<bool(const std::optional<RequestHead>&, const ResponseHead&)>
      shouldTransformResponse =
          [](const std::optional<RequestHead>&, const ResponseHead&) { return false; };
  std::function<void(const std::optional<RequestHead>&, const ResponseHead&,
                     const std::string& body, std::function<void(std::optional<ResponseEdit>)>)>
      transformResponse = [](const std::optional<RequestHead>&, const ResponseHead&,
                             const std::string&,
                             std::function<void(std::optional<ResponseEdit>)> completion) {
        completion(std::nullopt);
      };

  // Whether any flag asks the relay to read the HTTP messages.
  bool anyRuleFlag() const {
    return mayBlock || enableRewrite || mayMapLocal || mayBreakpoint || mayMapRemote ||
           mayTransform;
  }
};

}  // namespace wirelark
