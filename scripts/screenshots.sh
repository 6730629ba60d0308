#!/usr/bin/env bash
# Screenshots of the real window under Xvfb (the xcb platform, DejaVu fonts, the Adwaita icon
# theme), with real traffic through the engine: idle, capturing, the stranded-proxy banner; the
# Scripts screen, the script editor's panes and the Sessions screen; the inspector.
#   scripts/screenshots.sh [output folder]      (default: build/screenshots)
# The window runs in a private desktop (temporary HOME and XDG folders, keyfile gsettings), so the
# user's own proxy settings are never touched.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=${1:-$root/build/screenshots}
build=${WIRELARK_BUILD_DIR:-$root/build}
bash scripts/install-deps.sh
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
fi
cmake --build "$build" --target app_screenshot_tour app_scripts_screenshots app_inspector_test \
  wirelark
mkdir -p "$out"
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1600x1000x24" \
  "$build/tests/app/app_screenshot_tour" "$out"
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1600x1000x24" \
  "$build/tests/app/app_scripts_screenshots" "$out"
# The inspector on real exchanges (JSON pretty and tree, hex, connection notices, GraphQL,
# WebSocket, both placements), from its own test, into "$out/inspector".
WIRELARK_SCREENSHOTS_DIR="$out" QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1600x1000x24" \
  "$build/tests/app/app_inspector_test"
ls -l "$out"/*.png "$out"/inspector/*.png
