/*
 * Formats each event as "subsystem [category] message" and sends it to syslog under the user
 * facility, with the three levels mapped to ERR, NOTICE and INFO.
 */
#include "ca/ca_log.h"

#include <syslog.h>

#include <string>

namespace wirelark {

void CALog::write(Level level, std::string_view subsystem, std::string_view category,
                  std::string_view message) {
  int priority = level == Level::error ? LOG_ERR : level == Level::notice ? LOG_NOTICE : LOG_INFO;
  std::string line(subsystem);
  line += " [";
  line += category;
  line += "] ";
  line += message;
  // The line goes through "%s", so a percent sign in the message is printed as text rather than
  // read as a format directive.
  syslog(LOG_USER | priority, "%s", line.c_str());
}

}  // namespace wirelark
