#pragma once

#include <cstddef>

// Where limits live.
//
// Every limit that stops hostile or broken input is a member of one options struct per component,
// `<Component>::Options`, with its default and a comment naming what it stops. The component takes
// the struct by value in its constructor and reads no limit from anywhere else, so a test shrinks a
// limit by passing a smaller one, and a reader finds every bound of a component in one place.
// Constants that describe a format rather than bound an input (a file name, a schema version) are
// not limits and stay where they are.
//
//   struct Options {
//     // A client that never ends its head cannot grow the buffer without end.
//     std::size_t maxHeadBytes = limits::requestHeadBytes;
//   };
//   // A nested struct with member defaults cannot be a default argument inside its own class
//   // (GCC), so the defaults come through a second constructor.
//   explicit CertServer(RootCA ca) : CertServer(std::move(ca), Options{}) {}
//   CertServer(RootCA ca, Options options);
//
// The defaults several components must agree on are named once, here.
namespace wirelark::limits {

// A request or response head: a peer that never ends its head cannot grow our buffer without end.
inline constexpr std::size_t requestHeadBytes = 16 * 1024;

// A whole message held for a transform, a map-remote fetch or a breakpoint: a huge body is
// relayed as it comes instead of being held in memory.
inline constexpr std::size_t heldMessageBytes = 4 * 1024 * 1024;

// Bytes taken from one peer and not yet accepted by the other, per direction of a relay: a slow or
// throttled reader slows its writer instead of making the engine buffer a whole body.
inline constexpr std::size_t bytesInFlightPerDirection = 256 * 1024;

}  // namespace wirelark::limits
