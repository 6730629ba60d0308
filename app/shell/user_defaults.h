#pragma once

#include <QSettings>
#include <memory>

namespace wirelark {

// The user defaults: one INI file, ~/.config/Wirelark/Wirelark.ini ($XDG_CONFIG_HOME), keys exactly
// as the window's parts name them ("mac.inspectorPlacement", "telemetry.consent.granted", …).
// Every QSettings on the same file shares one cache in the process, so readers see writes at once.
std::unique_ptr<QSettings> userDefaults();

}  // namespace wirelark
