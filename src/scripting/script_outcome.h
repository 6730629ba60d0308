#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shared/rules/rewrite_message.h"

namespace wirelark {

// The result of one script run.
struct ScriptOutcome {
  // The message after all scripts, only when at least one of them changed it: the request in the
  // request phase, the response in the response phase.
  std::optional<RewriteMessage> message;
  // The first error of the run; later ones are not kept here.
  std::optional<std::string> error;
  // The lines logged during the run, in order, at most 200.
  std::vector<std::string> logs;

  bool operator==(const ScriptOutcome&) const = default;
};

}  // namespace wirelark
