#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/command_runner.h"

namespace wirelark {

// Does this machine trust the proxy's root for TLS server authentication? Answered the way a TLS
// client would, once for each of the user's browser certificate stores (the shared NSS database and
// every Firefox profile's): a throw-away leaf for a reserved host name is verified against the
// system bundle plus the authorities that store trusts for TLS servers. Trusted only when every
// store trusts it: one browser refusing the root is enough for its pages to fail.
class TrustCheck {
 public:
  enum class State { noCA, untrusted, trusted };
  static constexpr std::string_view probeHost = "trust-probe.wirelark.invalid";

  static std::string_view rawValue(State state);
  // Exact, case-sensitive.
  static std::optional<State> fromRaw(std::string_view text);

  struct Report {
    State state = State::noCA;
    // The names of the stores that do not trust the root (see TrustStore::name), in the order the
    // stores are found; empty unless the state is untrusted.
    std::vector<std::string> untrustedStores;
    // Some store holds the root, trusted or not, or trusts it. False for a root that was never
    // installed anywhere (or was removed from everywhere): untrusted then means "not installed
    // yet", not "installed but refused".
    bool installed = false;
  };

  // Never throw; report every failure through their result.
  static State evaluate();
  static State evaluate(CommandRunner& runner);
  static Report check();
  static Report check(CommandRunner& runner);
};

}  // namespace wirelark
