/*
 * Sends URLs through one process-wide replaceable handler, and uses QDesktopServices when none is
 * set.
 */
#include "app/shell/url_opener.h"

#include <QDesktopServices>

namespace wirelark {

namespace {

UrlOpener::Handler& handler() {
  static UrlOpener::Handler current;
  return current;
}

}  // namespace

bool UrlOpener::open(const QUrl& url) {
  // An empty std::function tests false, so setting an empty handler falls back to the desktop.
  if (handler()) return handler()(url);
  return QDesktopServices::openUrl(url);
}

void UrlOpener::setHandler(Handler replacement) { handler() = std::move(replacement); }

}  // namespace wirelark
