/*
 * Writes each message to syslog under the user facility, at the level its method names.
 */
#include "system/system_log.h"

#include <syslog.h>

namespace wirelark {

void SystemLog::info(std::string_view message) const { write(LOG_INFO, message); }
void SystemLog::notice(std::string_view message) const { write(LOG_NOTICE, message); }
void SystemLog::error(std::string_view message) const { write(LOG_ERR, message); }

// %.*s with an explicit length prints the view without needing a terminating null.
void SystemLog::write(int priority, std::string_view message) const {
  ::syslog(LOG_USER | priority, "[%s] %s: %.*s", subsystem_.c_str(), category_.c_str(),
           static_cast<int>(message.size()), message.data());
}

}  // namespace wirelark
