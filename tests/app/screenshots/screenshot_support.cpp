/*
 * Helpers for the screenshot programs: reading the single output-folder argument, applying the
 * dark look with fallback icons, and saving grabs. Each save first waits a fixed time, then prints
 * "wrote" or "FAILED". Window shots use the X server's picture of the window and fall back to the
 * widget's own rendering when that is null. Screen shots grab window id 0, the whole screen, so a
 * sheet and the window beneath it land in one image.
 */
#include "app/screenshots/screenshot_support.h"

#include <QPixmap>
#include <QScreen>
#include <QtTest>
#include <cstdio>

#include "app/kit/symbol_icons.h"
#include "app/kit/theme.h"

namespace wirelark::testing {

std::optional<QString> screenshotFolder(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return std::nullopt;
  }
  return QString::fromLocal8Bit(argv[1]);
}

void prepareScreenshotLook(QApplication& application) {
  applyDarkAppearance(application);
  SymbolIcons::useFallbackThemeWhenUnset();
}

bool saveWindowShot(QWidget& window, const QString& path) {
  QTest::qWait(700);  // let the window settle and redraw
  QPixmap shot = window.screen()->grabWindow(window.winId());
  if (shot.isNull()) shot = window.grab();
  bool saved = shot.save(path);
  std::printf("%s %s\n", saved ? "wrote" : "FAILED", qPrintable(path));
  return saved;
}

bool saveScreenShot(QWidget& sheet, const QString& path) {
  QTest::qWait(900);  // the sheet settles and its spinners turn
  QPixmap shot = sheet.screen()->grabWindow(0);
  bool saved = !shot.isNull() && shot.save(path);
  std::printf("%s %s\n", saved ? "wrote" : "FAILED", qPrintable(path));
  return saved;
}

}  // namespace wirelark::testing
