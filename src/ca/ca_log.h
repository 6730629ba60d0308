#pragma once

#include <string_view>

namespace wirelark {

// The system log of the certificate authority and its trust settings: syslog, one line per event,
// tagged with the subsystem and the category so journald filters them like any other component.
struct CALog {
  enum class Level { info, notice, error };
  static void write(Level level, std::string_view subsystem, std::string_view category,
                    std::string_view message);
};

}  // namespace wirelark
