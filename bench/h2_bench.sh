#!/usr/bin/env bash
# The HTTP/2 part of the engine benchmark: h2load (4 connections x 100 concurrent streams, 1 KiB
# responses) against nghttpd directly, through Wirelark with capture off and on, and through
# mitmdump. h2load cannot use a proxy, so every run goes through the same local CONNECT tunnel
# (bench/connect_tunnel; straight to the origin for the direct run), and all pay its cost alike.
# Every figure is a ratio within this one run.
#
#   bench/h2_bench.sh [--duration S] [--build DIR] [--quick]
#
# Needs nghttpd and h2load (nghttp2-server, nghttp2-client) and mitmproxy
# (scripts/install-deps.sh bench).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

duration=10
build=build/release
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) duration=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --quick) duration=2; shift ;;
    *) echo "usage: $0 [--duration S] [--build DIR] [--quick]" >&2; exit 64 ;;
  esac
done

engine="$build/tools/wirelark-engine"
tunnel="$build/bench/connect_tunnel"
for tool in "$engine" "$tunnel"; do
  [ -x "$tool" ] || { echo "h2 bench: $tool is not built (cmake --build $build)" >&2; exit 2; }
done
for tool in nghttpd h2load mitmdump openssl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "h2 bench: $tool missing: bash scripts/install-deps.sh bench" >&2; exit 2; }
done
nghttpd=$(command -v nghttpd || echo /usr/sbin/nghttpd)

work="$root/$build/bench-h2"
rm -rf "$work"
mkdir -p "$work/www" "$work/data" "$work/home" "$work/mitm"
head -c 1024 /dev/urandom > "$work/www/1k"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
waitport() { for _ in $(seq 200); do (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

# The origin's own CA, which the engine is told to trust (and mitmdump not to check).
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" -days 2 \
  -subj "/CN=bench origin CA" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$work/leaf.key" -out "$work/leaf.csr" \
  -subj "/CN=localhost" 2>/dev/null
printf "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n" > "$work/leaf.ext"
openssl x509 -req -in "$work/leaf.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -out "$work/leaf.pem" -days 2 -extfile "$work/leaf.ext" 2>/dev/null

originPort=$(freeport)
"$nghttpd" --address=127.0.0.1 -n 2 -d "$work/www" "$originPort" "$work/leaf.key" "$work/leaf.pem" \
  >"$work/nghttpd.log" 2>&1 &
pids+=($!)
waitport "$originPort" || { echo "h2 bench: nghttpd did not start" >&2; exit 1; }

startTunnel() { # <proxy-port|0>; sets tunnelPid and tunnelPort
  tunnelPort=$(freeport)
  "$tunnel" "$tunnelPort" "$1" localhost "$originPort" >"$work/tunnel-$tunnelPort.log" 2>&1 &
  tunnelPid=$!
  pids+=("$tunnelPid")
  waitport "$tunnelPort" || { echo "h2 bench: tunnel did not start" >&2; exit 1; }
}
stopTunnel() { kill "$tunnelPid" 2>/dev/null || true; wait "$tunnelPid" 2>/dev/null || true; }

startEngine() { # <flags...>; sets enginePid, enginePort and engineLog
  local log="$work/engine-$RANDOM.log"
  engineLog=$log
  enginePort=$(freeport)
  SSL_CERT_FILE="$work/ca.pem" XDG_DATA_HOME="$work/data" HOME="$work/home" \
    "$engine" --port "$enginePort" "$@" >"$log" 2>&1 &
  enginePid=$!
  pids+=("$enginePid")
  for _ in $(seq 200); do grep -q "listening on" "$log" 2>/dev/null && break; sleep 0.05; done
  grep -q "listening on" "$log" || { echo "h2 bench: engine did not listen" >&2; cat "$log" >&2; exit 1; }
  sleep 1  # capture store and root CA ready
}
stopEngine() { kill -INT "$enginePid"; wait "$enginePid" 2>/dev/null || true; }

# run <via-port|0>: prints "req/s succeeded"
run() {
  startTunnel "$1"
  local out
  out=$(h2load -c 4 -m 100 -D "$duration" --warm-up-time=1 "https://localhost:$tunnelPort/1k" 2>&1 || true)
  stopTunnel
  echo "$out" >> "$work/h2load.log"
  local rate done
  rate=$(echo "$out" | sed -n 's/^finished in [^,]*, \([0-9.]*\) req\/s.*/\1/p')
  done=$(echo "$out" | sed -n 's/^requests: .* \([0-9]*\) succeeded.*/\1/p')
  echo "${rate:-0} ${done:-0}"
}

declare -A rate done
read -r rate[direct] done[direct] < <(run 0)

startEngine --no-capture
read -r rate[off] done[off] < <(run "$enginePort")
stopEngine

# sinkDrained: waits until the engine's capture has written its backlog (nothing pending, nothing
# written for 1 s), at most two minutes; leaves the counters line last in the engine's log.
sinkDrained() {
  local last=-1 line written pending
  for _ in $(seq 120); do
    kill -USR1 "$enginePid"
    sleep 1
    line=$(grep '^capture:' "$engineLog" | tail -1 || true)
    written=$(echo "$line" | awk '{for (i = 2; i < NF; i += 2) if ($i == "written") print $(i + 1)}')
    pending=$(echo "$line" | awk '{for (i = 2; i < NF; i += 2) if ($i == "pending") print $(i + 1)}')
    [ "$pending" = 0 ] && [ "$written" = "$last" ] && return 0
    last=$written
  done
}

startEngine
read -r rate[on] done[on] < <(run "$enginePort")
sinkDrained
numbered=$(grep '^capture:' "$engineLog" | tail -1 |
  awk '{for (i = 2; i < NF; i += 2) if ($i == "numbered") print $(i + 1)}' || true)
read -r numbered kept keptBodies < <(python3 "$root/bench/capture_kept.py" "$work/data" "$numbered")
peakRss=$(($(awk '/VmHWM/ {print $2}' "/proc/$enginePid/status") / 1024))
rows=$(python3 -c "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute('select count(*) from txn').fetchone()[0])" "$work/data/Wirelark/capture.sqlite" 2>/dev/null || echo "?")
h2rows=$(python3 -c "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute(\"select count(*) from txn where httpVersion='2'\").fetchone()[0])" "$work/data/Wirelark/capture.sqlite" 2>/dev/null || echo "?")
stopEngine

mitmPort=$(freeport)
mitmdump -q --listen-host 127.0.0.1 -p "$mitmPort" --set confdir="$work/mitm" \
  --set ssl_insecure=true >"$work/mitm.log" 2>&1 &
pids+=($!)
waitport "$mitmPort" || { echo "h2 bench: mitmdump did not start" >&2; exit 1; }
read -r rate[mitm] done[mitm] < <(run "$mitmPort")

ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print(f'{a/b:.2f}' if b else '-')" "$1" "$2"; }
echo
echo "HTTP/2: h2load -c 4 -m 100, 1 KiB, ${duration} s, through one CONNECT tunnel each"
printf "%-28s %12s %12s %10s %10s\n" "case" "req/s" "succeeded" "/direct" "/mitmdump"
for c in direct off on mitm; do
  case $c in
    direct) label="direct (nghttpd)";; off) label="wirelark capture off";;
    on) label="wirelark capture on";; mitm) label="mitmdump";;
  esac
  printf "%-28s %12s %12s %10s %10s\n" "$label" "${rate[$c]}" "${done[$c]}" \
    "$(ratio "${rate[$c]}" "${rate[direct]}")" "$(ratio "${rate[$c]}" "${rate[mitm]}")"
done
echo "rows in the capture database after the capture-on run: $rows ($h2rows with HTTP version 2; it keeps the newest 5000)"
echo "capture on: $numbered exchanges numbered, $kept rows kept, $keptBodies with their bodies; engine peak RSS $peakRss MiB"
echo "targets: capture off >= 0.30 of direct; capture on >= 4x mitmdump (or at the capture store's ceiling)"
