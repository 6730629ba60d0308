#!/usr/bin/env bash
# What one client's many held connections cost a new connection, and what stalled TLS handshakes
# cost the engine: the engine's own targets for attribution and handshake time-outs.
#
#   bench/held_connections.sh [--build DIR] [--held N] [--stalled N] [--quick]
#
# 1. Latency: new connections (connect, one GET of 1 KiB, close) directly to a local origin and
#    through the engine, medians, first with nothing held and then while this one client holds N
#    (10,000) answered keep-alive connections through the engine. The figure is the added time
#    with them held (target < 5 ms), beside the added time with none held.
# 2. Stalled handshakes: N (1,500) clients CONNECT to a local TLS origin (its CA made here and
#    trusted by the engine), send a real ClientHello and stop. The engine's RSS before and with them held gives the memory per stalled
#    handshake (target < 64 KiB); after the engine's handshake time-out they must all be closed.
# Needs only a build (held_connections and wirelark-engine); the origins are the tool's own.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source bench/lib.sh

build=build/release
held=10000
stalledCount=1500
probes=200
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --held) held=$2; shift 2 ;;
    --stalled) stalledCount=$2; shift 2 ;;
    --quick) held=500; stalledCount=100; probes=20; shift ;;
    *) echo "usage: $0 [--build DIR] [--held N] [--stalled N] [--quick]" >&2; exit 64 ;;
  esac
done

engine="$build/tools/wirelark-engine"
tool="$build/bench/held_connections"
for t in "$engine" "$tool"; do
  [ -x "$t" ] || { echo "bench: $t is not built (cmake --build $build)" >&2; exit 2; }
done
# Each held connection is a descriptor in the client, two in the engine and one in the origin.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" || true

work="$root/$build/held-run"
rm -rf "$work"
mkdir -p "$work/home"
trap benchCleanup EXIT
declare -A pidOf portOf logOf
echo "machine: $(nproc) cores, load average $(benchLoad) at the start"

# --- 1. a new connection while one client holds many ----------------------------------------------
benchStartEngine held "$engine" --no-capture
"$tool" latency "${portOf[held]}" "$held" "$probes" >"$work/latency.log" 2>&1 || true
benchStopEngine held
cat "$work/latency.log"
field() { sed -n "s/^latency held=$1 .*$2=\([-0-9.]*\).*/\1/p" "$work/latency.log"; }
addedNone=$(field 0 added)
addedHeld=$(field "$held" added)

# --- 2. stalled handshakes --------------------------------------------------------------------------
tls="$work/tls"
benchMakeOriginCertificate "$tls" DNS:localhost,IP:127.0.0.1
SSL_CERT_FILE="$tls/ca.pem" benchStartEngine stalled "$engine" --no-capture
for _ in $(seq 100); do [ -s "$work/data-stalled/Wirelark/certificates/wirelark-ca.pem" ] && break; sleep 0.1; done
sleep 1
rss() { awk '/VmRSS/ {print $2}' "/proc/${pidOf[stalled]}/status"; }
before=$(rss)
# Held past the engine's handshake time-out (10 s), so every one should be closed by then.
"$tool" stalled "${portOf[stalled]}" "$stalledCount" 15 "$tls/origin.pem" "$tls/origin.key" \
  >"$work/stalled.log" 2>&1 &
stalledPid=$!
for _ in $(seq 600); do grep -q "^stalled" "$work/stalled.log" && break; sleep 0.1; done
sleep 1
after=$(rss)
wait "$stalledPid" || true
benchStopEngine stalled
cat "$work/stalled.log"
opened=$(sed -n 's/^stalled //p' "$work/stalled.log")
closed=$(sed -n 's/^closed //p' "$work/stalled.log")
perHandshake=$(python3 -c "import sys; print(f'{(int(sys.argv[2])-int(sys.argv[1]))/max(int(sys.argv[3]),1):.1f}')" "$before" "$after" "${opened:-0}")
echo "engine RSS: ${before} KiB before, ${after} KiB with ${opened:-0} stalled handshakes: ${perHandshake} KiB each"

echo
echo "targets (figure, target, verdict):"
benchVerdict "new connection added, none held" "${addedNone:--}" "<" 5 " ms"
benchVerdict "new connection added, $held held by one client" "${addedHeld:--}" "<" 5 " ms"
benchVerdict "memory per stalled handshake" "$perHandshake" "<" 64 " KiB"
benchVerdict "stalled handshakes closed after the time-out, of ${opened:-0}" "${closed:-0}" ">=" "${opened:-0}"
