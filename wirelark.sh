#!/usr/bin/env bash
# Wirelark's two commands:
#   ./wirelark.sh run    install what is missing, build (Release), start Wirelark
#   ./wirelark.sh test   install what is missing, build, run every test
# Environment: WIRELARK_JOBS caps parallel builds and tests (default: every core);
# SANITIZE=address,undefined makes `test` build everything with clang and those sanitizers.
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
jobs=${WIRELARK_JOBS:-$(nproc 2>/dev/null || echo 2)}
# Nested builds (the sanitized fuzz targets, the packet fuzzer) follow the same cap.
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs

# A compiler cache shared by every clone: paths under the clone are hashed relative to it, so a
# fresh clone in another folder reuses what an earlier one compiled.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
  # Units built on a precompiled header are cached only when the cache ignores the header's time
  # stamps and the macros it cannot see through the precompiled form.
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  # The hashes of headers every unit includes (the standard library, Qt, Asio, a precompiled header)
  # kept by inode, size and time stamps, rather than read again for each of some 300 units.
  export CCACHE_INODECACHE=true
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

cache_report() { # how much of the build the compiler cache served
  [ ${#launcher[@]} -gt 0 ] || return 0
  ccache --print-stats | awk '/^(direct|preprocessed)_cache_hit\t/ {hit += $2} /^cache_miss\t/ {miss = $2}
    END {all = hit + miss; if (all > 0) printf "compiler cache: %d of %d compilations reused (%.0f%%)\n", hit, all, 100 * hit / all}'
}

configure() { # <build dir> <build type> [extra cmake args]
  local dir=$1 type=$2
  shift 2
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "${launcher[@]}" "$@" >/dev/null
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
    dir=build/test
    # The ordinary build replays the fuzz seeds, and a nested clang build fuzzes every target for
    # a few seconds with the address and undefined-behaviour sanitizers.
    extra=(-DWIRELARK_SANITIZED_FUZZ=ON)
    if [ -n "${SANITIZE:-}" ]; then
      # Everything with the sanitizers (e.g. SANITIZE=address,undefined), and the fuzz targets,
      # which need clang's libFuzzer: ctest then fuzzes each of them for a few seconds.
      dir=build/sanitize
      extra=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
             -DWIRELARK_SANITIZE="$SANITIZE" -DWIRELARK_FUZZ=ON)
    fi
    # Sources compiled in batches (a third of the processor time of a build from nothing), and
    # debug information of lines only: backtraces and sanitizer reports still name file and line.
    configure "$dir" Debug -DWIRELARK_WERROR="$werror" -DWIRELARK_UNITY=ON \
      -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 "${extra[@]}"
    [ ${#launcher[@]} -eq 0 ] || ccache --zero-stats >/dev/null
    cmake --build "$dir" -j "$jobs"
    cache_report
    # Tests must not touch the desktop: each gets private runtime and config folders from its fixtures,
    # and nothing here may reach a session bus.
    cd "$dir"
    exec ctest --output-on-failure -j "$((jobs * 2))" --timeout 300 # tests/schedule: why twice
    ;;
  *)
    echo "usage: $0 run|test" >&2
    exit 64
    ;;
esac
