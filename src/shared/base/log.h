#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wirelark {

// The process's one logger: one category of a component. Lines go to syslog (journald on desktops)
// under the ident "wirelark", opened once by the first line, and every line has the same form:
//   <subsystem> [<category>] <message>
//   <subsystem> [<category>] flow <id>: <message>      (engine lines about one flow)
// Callers never pass secrets (Authorization, Cookie, proxy passwords). "diag.log" is DiagLog's.
// Debug lines are dropped unless the environment variable WIRELARK_DEBUG_LOG is set (not "0").
class Log {
 public:
  // The engine and the certificate authority.
  static constexpr std::string_view engineSubsystem = "com.quorbix.proxy";
  // The window and the desktop integration.
  static constexpr std::string_view desktopSubsystem = "com.quorbix.wirelark.mac";

  enum class Level { debug, info, notice, error };

  Log(std::string_view subsystem, std::string_view category)
      : subsystem_(subsystem), category_(category) {}

  void debug(std::string_view message) const { write(Level::debug, std::nullopt, message); }
  void info(std::string_view message) const { write(Level::info, std::nullopt, message); }
  // The unified log's "default" level.
  void notice(std::string_view message) const { write(Level::notice, std::nullopt, message); }
  void error(std::string_view message) const { write(Level::error, std::nullopt, message); }

  void write(Level level, std::optional<std::uint64_t> flowID, std::string_view message) const;

  // Whether lines of this level go anywhere (debug lines only when asked for).
  static bool writes(Level level);

  // The line as it goes to syslog.
  std::string line(std::optional<std::uint64_t> flowID, std::string_view message) const;

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace wirelark
