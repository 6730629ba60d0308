#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wirelark {

// A release number as the installed build and the update server write it ("mac-v1.4.2", "v1.4",
// "2"): three non-negative components, missing ones read as 0. 0.0.0 is a development build.
struct ReleaseVersion {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;

  static const ReleaseVersion development;

  // Absent when the text is not a release number. Spaces and tabs around it are trimmed, line
  // breaks are not; at most one of the prefixes "mac-v", "mac-", "v" is removed.
  static std::optional<ReleaseVersion> parse(std::string_view text);

  bool isDevelopment() const { return major == 0 && minor == 0 && patch == 0; }
  std::string description() const;

  auto operator<=>(const ReleaseVersion&) const = default;

  // Whether `candidate`, as the server names it, is offered over `installed`: never to an
  // installation whose version cannot be read or is a development build, never an unreadable,
  // equal or older candidate.
  static bool shouldOffer(std::string_view candidate, std::string_view installed);
};

}  // namespace wirelark
