#pragma once

#include <iterator>
#include <optional>
#include <string_view>
#include <type_traits>

namespace wirelark {

// The one way an enumeration has a text form (a stored key, a header value, a log word):
//
//   enum class State { active, completed };
//   static constexpr std::array allStates{State::active, State::completed};
//   // A switch over every case, so the compiler names a case that has no text.
//   static std::string_view rawValue(State state);
//   // Any other text names no case.
//   static std::optional<State> fromRaw(std::string_view raw) {
//     return fromRawValue(allStates, raw, rawValue);
//   }
//
// Wrapper types with a member `rawValue()` work the same way through a lambda.
template <typename Cases, typename RawValue>
auto fromRawValue(const Cases& cases, std::string_view raw, RawValue rawValue)
    -> std::optional<std::decay_t<decltype(*std::begin(cases))>> {
  for (const auto& value : cases) {
    if (rawValue(value) == raw) return value;
  }
  return std::nullopt;
}

}  // namespace wirelark
