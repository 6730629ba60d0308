#!/usr/bin/env bash
# Screenshots of the real window under Xvfb (the xcb platform, DejaVu fonts, the Adwaita icon
# theme), with real traffic through the engine: the first launch's sheets, capturing, the editor
# screens, idle, the stranded-proxy banner; a returning user's empty screen idle, capturing with
# the trust banner before the root is installed, and capturing trusted, the certificate, Map Local
# and Breakpoints screens at the minimum size, completed, blocked, failed and pinned rows, the
# failed TLS row in the inspector, the rewrite sheet; the Scripts screen, the script editor's panes
# and the Sessions screen after two runs; a new user's first launch on small screens, 1040 x 600
# and 1366 x 768, under a window manager (openbox) that frames the window and its sheets: the
# consent sheet, the setup assistant, capturing with a row selected and the Sessions screen right
# after Stop, as small-<width>x<height>-<what>.png; the inspector.
#   scripts/screenshots.sh [output folder]      (default: build/screenshots)
#   scripts/screenshots.sh --small [output folder]      (the small screens' shots only)
# The window runs in a private desktop (temporary HOME and XDG folders, keyfile gsettings), so the
# user's own proxy settings are never touched. Nothing opens a browser or a file manager: the
# programs record what the window would open, and the desktop's openers on PATH are stand-ins that
# only log their arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
only_small=
if [ "${1:-}" = "--small" ]; then
  only_small=1
  shift
fi
out=${1:-$root/build/screenshots}
out=$(mkdir -p "$out" && cd "$out" && pwd)
build=${WIRELARK_BUILD_DIR:-$root/build}
bash scripts/install-deps.sh
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
fi
cmake --build "$build" --target app_screenshot_tour app_window_states_screenshots \
  app_scripts_screenshots app_small_screen_screenshots app_inspector_test wirelark
mkdir -p "$out"
stubs=$(mktemp -d)
trap 'rm -rf "$stubs"' EXIT
for opener in xdg-open gio gnome-open kde-open sensible-browser x-www-browser www-browser \
  firefox firefox-esr chromium google-chrome nautilus; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/opened.log"\n' "$opener" "$stubs" >"$stubs/$opener"
  chmod +x "$stubs/$opener"
done
export PATH="$stubs:$PATH"
# One screen size, a window manager on it and the program: the window manager frames the window
# and its sheets as on a desktop, and places them.
small_screen() {
  local size=$1
  QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 ${size}x24" sh -c '
    openbox --sm-disable >/dev/null 2>&1 &
    manager=$!
    sleep 1
    "$0" "$1"
    status=$?
    kill "$manager" 2>/dev/null
    exit $status' "$build/tests/app/app_small_screen_screenshots" "$out"
}
if [ -n "$only_small" ]; then
  small_screen 1040x600
  small_screen 1366x768
  ls -l "$out"/small-*.png
  exit 0
fi
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1600x1000x24" \
  "$build/tests/app/app_screenshot_tour" "$out"
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1600x1000x24" \
  "$build/tests/app/app_window_states_screenshots" "$out"
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1600x1000x24" \
  "$build/tests/app/app_scripts_screenshots" "$out"
small_screen 1040x600
small_screen 1366x768
# The inspector on real exchanges (JSON pretty and tree, hex, connection notices, GraphQL,
# WebSocket, both placements), from its own test, into "$out/inspector".
WIRELARK_SCREENSHOTS_DIR="$out" QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1600x1000x24" \
  "$build/tests/app/app_inspector_test"
# Named as the review folder names them: inspector/<name>.png is inspector-<name>.png.
for shot in "$out"/inspector/*.png; do
  cp "$shot" "$out/inspector-$(basename "$shot")"
done
ls -l "$out"/*.png
if [ -s "$stubs/opened.log" ]; then
  echo "asked the desktop to open (not opened):" >&2
  cat "$stubs/opened.log" >&2
fi
