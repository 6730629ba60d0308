#include "shared/base/log.h"

#include <syslog.h>

#include <cstdlib>
#include <mutex>

namespace wirelark {

namespace {

int priorityOf(Log::Level level) {
  switch (level) {
    case Log::Level::debug:
      return LOG_DEBUG;
    case Log::Level::info:
      return LOG_INFO;
    case Log::Level::notice:
      return LOG_NOTICE;
    case Log::Level::error:
      return LOG_ERR;
  }
  return LOG_NOTICE;
}

void openOnce() {
  static std::once_flag opened;
  // The ident is a literal: syslog keeps the pointer, not a copy.
  std::call_once(opened, [] { ::openlog("wirelark", LOG_PID, LOG_USER); });
}

// Debug lines are kept only when asked for, as the desktop's own log does: the engine writes some
// for every exchange, and each syslog(3) call takes libc's one process-wide lock (and, with no
// /dev/log, opens and closes a socket), which serialised the relay loops under load.
bool debugLinesWanted() {
  static const bool wanted = [] {
    const char* value = std::getenv("WIRELARK_DEBUG_LOG");
    return value != nullptr && *value != '\0' && std::string_view(value) != "0";
  }();
  return wanted;
}

}  // namespace

bool Log::writes(Level level) { return level != Level::debug || debugLinesWanted(); }

std::string Log::line(std::optional<std::uint64_t> flowID, std::string_view message) const {
  std::string text = subsystem_;
  text += " [";
  text += category_;
  text += "] ";
  if (flowID) {
    text += "flow ";
    text += std::to_string(*flowID);
    text += ": ";
  }
  text += message;
  return text;
}

void Log::write(Level level, std::optional<std::uint64_t> flowID, std::string_view message) const {
  if (!writes(level)) return;
  openOnce();
  ::syslog(LOG_USER | priorityOf(level), "%s", line(flowID, message).c_str());
}

}  // namespace wirelark
