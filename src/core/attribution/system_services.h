#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wirelark {

// What is known of a client process when deciding whether it is the machine's own background
// service or an application of the user's. The engine knows all of it; the window, looking at a
// recorded row, knows only the identifier (a desktop entry's or an executable's path).
struct ProcessFacts {
  // A desktop entry names the process; whether that entry keeps out of menus (a helper or
  // background service). Absent without an entry.
  std::optional<bool> entryKeepsOutOfMenus;
  // systemd runs it in the system slice ("/system.slice/" in /proc/PID/cgroup).
  std::optional<bool> inSystemSlice;
  // It belongs to a user's login session (a user slice or session scope, or a login uid).
  std::optional<bool> inUserSession;
  // The executable's absolute path.
  std::string executable;
};

// One rule for the engine's attribution and the window's "Hide System Services": an application
// with a desktop entry is the user's unless the entry hides itself; a process systemd runs as a
// system service is a service; one running in a user's session is the user's, wherever its
// executable lives (browsers and office suites live under /usr/lib and /opt); only when nothing
// else is known does a system program folder make a service.
bool isSystemService(const ProcessFacts& facts);

// Executables under the system's private program folders (/usr/lib, /usr/libexec, /usr/sbin, ...).
bool isSystemProgramPath(std::string_view path);

// The systemd slice and session facts of a process, from the text of its /proc/PID/cgroup and
// /proc/PID/loginuid (either may be absent).
void readSessionFacts(const std::optional<std::string>& cgroup,
                      const std::optional<std::string>& loginUID, ProcessFacts& facts);

}  // namespace wirelark
