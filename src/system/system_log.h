#pragma once

#include <string>
#include <string_view>

namespace wirelark {

// One logging category of the desktop integration. Lines go to syslog (journald on desktops) with
// the subsystem and category in front; callers never pass secrets.
class SystemLog {
 public:
  // The subsystem every category of the desktop integration logs under.
  static constexpr std::string_view desktopSubsystem = "com.quorbix.wirelark.mac";

  SystemLog(std::string_view subsystem, std::string_view category)
      : subsystem_(subsystem), category_(category) {}

  void info(std::string_view message) const;
  // The unified log's "default" level.
  void notice(std::string_view message) const;
  void error(std::string_view message) const;

 private:
  void write(int priority, std::string_view message) const;

  std::string subsystem_;
  std::string category_;
};

}  // namespace wirelark
