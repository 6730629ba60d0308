/*
 * Each call returns a new QSettings, owned by the caller, on the user-scope INI file named after
 * organization and application "Wirelark".
 */
#include "app/shell/user_defaults.h"

namespace wirelark {

std::unique_ptr<QSettings> userDefaults() {
  return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, "Wirelark",
                                     "Wirelark");
}

}  // namespace wirelark
