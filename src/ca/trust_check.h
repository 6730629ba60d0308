#pragma once

#include <optional>
#include <string_view>

#include "shared/base/command_runner.h"

namespace wirelark {

// Does this machine trust the proxy's root for TLS server authentication? Answered the way a TLS
// client would: a throw-away leaf for a reserved host name is verified against the system bundle
// plus the authorities the user's NSS database trusts for TLS servers.
class TrustCheck {
 public:
  enum class State { noCA, untrusted, trusted };
  static constexpr std::string_view probeHost = "trust-probe.wirelark.invalid";

  static std::string_view rawValue(State state);
  // Exact, case-sensitive.
  static std::optional<State> fromRawValue(std::string_view text);

  // Never throws; reports every failure through its result.
  static State evaluate();
  static State evaluate(CommandRunner& runner);
};

}  // namespace wirelark
