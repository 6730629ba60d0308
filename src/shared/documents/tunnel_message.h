#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared/documents/bp_header.h"

namespace wirelark {

// A command for the packet-tunnel host: JSON of one object with exactly one member, the command's
// name, whose value is an object holding the payload ({"getStatus":{}},
// {"setCaptureEnabled":{"_0":true}}, {"dropBreakpoint":{"id":…}}, …).
struct TunnelMessage {
  struct GetStatus {
    bool operator==(const GetStatus&) const = default;
  };
  struct ReloadConfig {
    bool operator==(const ReloadConfig&) const = default;
  };
  struct FlushBuffers {
    bool operator==(const FlushBuffers&) const = default;
  };
  struct SetCaptureEnabled {
    bool enabled = false;
    bool operator==(const SetCaptureEnabled&) const = default;
  };
  struct ClearCapture {
    bool operator==(const ClearCapture&) const = default;
  };
  struct ResumeBreakpoint {
    std::string id;
    std::optional<std::vector<BPHeader>> headers;
    std::optional<std::string> bodyBase64;
    std::optional<std::string> method;
    std::optional<std::string> path;
    std::optional<int64_t> statusCode;
    bool operator==(const ResumeBreakpoint&) const = default;
  };
  struct DropBreakpoint {
    std::string id;
    bool operator==(const DropBreakpoint&) const = default;
  };

  using Command = std::variant<GetStatus, ReloadConfig, FlushBuffers, SetCaptureEnabled,
                               ClearCapture, ResumeBreakpoint, DropBreakpoint>;
  Command command;

  // The command's key in the JSON form.
  std::string_view name() const;

  // Compact JSON; absent optional members are left out, never written as null. Throws
  // TunnelCodingError when a value cannot be written.
  std::string encoded() const;
  // Throws TunnelCodingError; never yields a partial value.
  static TunnelMessage decode(std::string_view bytes);

  bool operator==(const TunnelMessage&) const = default;
};

}  // namespace wirelark
