#pragma once

#include <QApplication>
#include <QString>
#include <QWidget>
#include <optional>

namespace wirelark::testing {

// What the screenshot programs share (scripts/screenshots.sh runs them under Xvfb).

// The output folder, the one argument; absent (the usage printed) otherwise.
std::optional<QString> screenshotFolder(int argc, char** argv);
// The window's look as people see it: the dark appearance and icons from a theme.
void prepareScreenshotLook(QApplication& application);
// Saves what the X server shows of `window` (its own rendering when the server gives nothing),
// after it settled; prints "wrote" or "FAILED" with the path.
bool saveWindowShot(QWidget& window, const QString& path);
// Saves the whole screen, for a sheet: a window of its own over the main window, both shown.
bool saveScreenShot(QWidget& sheet, const QString& path);

}  // namespace wirelark::testing
