#!/usr/bin/env bash
# Screenshots of the real window under Xvfb (the xcb platform, DejaVu fonts, the Adwaita icon
# theme), with real traffic through the engine: the first launch's sheets, capturing, the editor
# screens, idle, the stranded-proxy banner; a returning user's empty screen idle, capturing with
# the trust banner before the root is installed, and capturing trusted, the certificate, Map Local
# and Breakpoints screens at the minimum size, completed, blocked, failed and pinned rows, the
# failed TLS row in the inspector, the rewrite sheet; the Scripts screen, the script editor's panes
# and the Sessions screen after two runs; the inspector.
#   scripts/screenshots.sh [output folder]      (default: build/screenshots)
# The window runs in a private desktop (temporary HOME and XDG folders, keyfile gsettings), so the
# user's own proxy settings are never touched. Nothing opens a browser or a file manager: the
# programs record what the window would open, and the desktop's openers on PATH are stand-ins that
# only log their arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=${1:-$root/build/screenshots}
build=${WIRELARK_BUILD_DIR:-$root/build}
bash scripts/install-deps.sh
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
fi
cmake --build "$build" --target app_screenshot_tour app_window_states_screenshots \
  app_scripts_screenshots app_inspector_test wirelark
mkdir -p "$out"
stubs=$(mktemp -d)
trap 'rm -rf "$stubs"' EXIT
for opener in xdg-open gio gnome-open kde-open sensible-browser x-www-browser www-browser \
  firefox firefox-esr chromium google-chrome nautilus; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/opened.log"\n' "$opener" "$stubs" >"$stubs/$opener"
  chmod +x "$stubs/$opener"
done
export PATH="$stubs:$PATH"
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1600x1000x24" \
  "$build/tests/app/app_screenshot_tour" "$out"
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1600x1000x24" \
  "$build/tests/app/app_window_states_screenshots" "$out"
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1600x1000x24" \
  "$build/tests/app/app_scripts_screenshots" "$out"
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
