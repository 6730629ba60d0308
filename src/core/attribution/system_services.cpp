#include "core/attribution/system_services.h"

namespace wirelark {

bool isSystemProgramPath(std::string_view path) {
  for (std::string_view prefix : {"/usr/lib/", "/usr/libexec/", "/usr/sbin/", "/sbin/", "/lib/"}) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

bool isSystemService(const ProcessFacts& facts) {
  if (facts.entryKeepsOutOfMenus) return *facts.entryKeepsOutOfMenus;
  if (facts.inSystemSlice.value_or(false)) return true;
  if (facts.inUserSession.value_or(false)) return false;
  return isSystemProgramPath(facts.executable);
}

void readSessionFacts(const std::optional<std::string>& cgroup,
                      const std::optional<std::string>& loginUID, ProcessFacts& facts) {
  bool userSlice = false;
  if (cgroup) {
    facts.inSystemSlice = cgroup->find("/system.slice/") != std::string::npos;
    userSlice = cgroup->find("/user.slice/") != std::string::npos;
  }
  // The kernel's "no login" is (uid_t)-1; a process started by a login (a desktop session, an
  // ssh shell) carries the user's uid for life.
  bool loggedIn = false;
  if (loginUID) {
    std::string value = loginUID->substr(0, loginUID->find_first_of("\n "));
    loggedIn = !value.empty() && value != "4294967295";
  }
  if (cgroup || loginUID) facts.inUserSession = userSlice || loggedIn;
}

}  // namespace wirelark
