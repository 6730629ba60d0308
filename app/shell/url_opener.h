#pragma once

#include <QUrl>
#include <functional>

namespace wirelark {

// Every URL the window hands to the desktop (a web page to the browser, a folder to the file
// manager) goes through here. The desktop's own handler (QDesktopServices, xdg-open behind it) is
// the default; a test program replaces it with a recorder so no test ever starts a browser.
class UrlOpener {
 public:
  using Handler = std::function<bool(const QUrl& url)>;

  UrlOpener() = delete;

  // Opens `url` through the current handler; whether it was handed over.
  static bool open(const QUrl& url);
  // Replaces the handler for the whole process; an empty one restores the desktop's.
  static void setHandler(Handler handler);
};

}  // namespace wirelark
