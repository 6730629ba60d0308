#!/usr/bin/env bash
# Installs the Debian packages Wirelark builds, runs and tests with. Nothing comes from anywhere else.
# Idempotent: quiet and quick when everything is already there.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang-format ccache mold
  # engine libraries
  libasio-dev node-llhttp libnghttp2-dev libssl-dev libsqlite3-dev libicu-dev nlohmann-json3-dev
  zlib1g-dev libbrotli-dev libcurl4-openssl-dev libjavascriptcoregtk-4.1-dev
  # window: Qt Widgets, the SVG icon fallback, the platform plugins (offscreen for tests, xcb under
  # Xvfb for screenshots), the fonts and icon theme the window is drawn with
  qt6-base-dev libqt6svg6 qt6-svg-dev qt6-qpa-plugins fonts-dejavu-core adwaita-icon-theme
  # the other monospaced families the window's fit checks draw code in
  fonts-noto-mono fonts-liberation2
  # the inspector's image previews (WebP, TIFF and others beside Qt's own PNG, JPEG and GIF)
  qt6-image-formats-plugins
  # desktop integration
  libglib2.0-bin gsettings-desktop-schemas libnss3-tools
  # tests
  libgtest-dev libgmock-dev curl nghttp2-client nghttp2-server xvfb xauth openssl sqlite3 python3 procps
  # the small-screen screenshots: a window manager that frames the window and its sheets
  openbox
  # the window's tests build a decimal-comma locale (de_DE.UTF-8) of their own with localedef
  locales
  # packet-stack tests: a network namespace with a TUN link, a capture, and the fuzzer (clang)
  iproute2 tshark clang libclang-rt-dev
  # tunnel engine tests: DNS queries and a UDP echo inside the namespaces
  bind9-dnsutils socat
  # generated code snippets are run for real: Python with requests, JavaScript with node
  python3-requests nodejs
  # WebSocket end-to-end tests: origin and client that negotiate permessage-deflate
  python3-websockets
  # HTTP/2 clients and origins that send their frames in orders curl and nghttp never do, and a
  # client that keeps one session open across a rules reload
  python3-h2
  # HAR exports are checked with the HAR schema validator Debian packages for node
  node-har-validator
  # a real browser through the proxy, trusting our root through its NSS database
  chromium
  # Debian's own browser, which keeps a certificate database in each of its profiles
  firefox-esr
)
# `install-deps.sh bench`: also the peers of the engine benchmark (origin, load generator, the
# proxy it is compared with). Not needed to build or test.
if [ "${1:-}" = "bench" ]; then
  packages+=(nginx wrk mitmproxy)
fi

# Each name checked with dpkg-query, all in one call (one call per name took twenty seconds on a
# busy machine); a name dpkg does not know is missing too.
declare -A installed=()
while read -r name status; do
  [ "$status" = "install ok installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Package lists may be absent or stale on a fresh machine; one update is enough.
if ! "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >"$log" 2>&1; then
  "${sudo_cmd[@]}" apt-get update -q >/dev/null
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >"$log" 2>&1 ||
    { cat "$log" >&2; exit 1; }
fi
