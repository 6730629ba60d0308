#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wirelark {

// How a paused message continues. `drop` false with everything else absent resumes it unchanged.
struct PauseResolution {
  bool drop = false;
  // Replaces all headers when present.
  std::optional<std::vector<std::pair<std::string, std::string>>> headers;
  std::optional<std::string> body;
  std::optional<std::string> method;
  std::optional<std::string> uri;
  std::optional<int> statusCode;

  bool operator==(const PauseResolution&) const = default;
};

}  // namespace wirelark
