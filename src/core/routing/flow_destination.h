#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/attribution/client_app.h"

namespace wirelark {

// Where a flow wants to go and who opened it: the second argument of FlowRouter::open.
struct FlowDestination {
  // Where the relay connects to reach the origin: a host name or an address literal (an IPv6
  // literal keeps its brackets).
  std::string host;
  std::uint16_t port = 0;
  // The name under which the flow is judged and shown: rules, pinned keys, logs, records, the
  // portal check and the SNI fallback all use it.
  std::string displayHost;
  // The client's address as text, copied into every record of the flow.
  std::string clientAddress;
  std::optional<ClientApp> clientApp;
  // Plain HTTP/1.x from the first byte; false for a tunnel expected to carry TLS.
  bool isPlainHTTP = false;
  // Where the flow came from ("via proxy", "dst=10.0.0.1"), for the router's diagnostics line.
  std::string diagnostic;
};

}  // namespace wirelark
