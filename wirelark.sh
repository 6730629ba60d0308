#!/usr/bin/env bash
# Wirelark's two commands:
#   ./wirelark.sh run    install what is missing, build (Release), start Wirelark
#   ./wirelark.sh test   install what is missing, build, run every test
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

configure() { # <build dir> <build type> [extra cmake args]
  local dir=$1 type=$2
  shift 2
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
}

case "${1:-}" in
  run)
    bash scripts/install-deps.sh
    configure build/release Release -DWIRELARK_TESTS=OFF
    cmake --build build/release -j "$jobs"
    if [ -x build/release/app/wirelark ]; then
      exec build/release/app/wirelark "${@:2}"
    elif [ -x build/release/tools/wirelark-engine ]; then
      exec build/release/tools/wirelark-engine "${@:2}"
    fi
    echo "wirelark: the proxy engine is not built yet; nothing to run." >&2
    exit 2
    ;;
  test)
    bash scripts/install-deps.sh
    werror=OFF
    [ "${CI:-}" = "true" ] && werror=ON
    configure build/test Debug -DWIRELARK_WERROR="$werror"
    cmake --build build/test -j "$jobs"
    # Tests must not touch the desktop: each gets private runtime and config folders from its fixtures,
    # and nothing here may reach a session bus.
    cd build/test
    exec ctest --output-on-failure -j "$jobs" --timeout 300
    ;;
  *)
    echo "usage: $0 run|test" >&2
    exit 64
    ;;
esac
