#!/usr/bin/env bash
# Capture on against capture off and direct, for one workload, for engine builds compared in one
# invocation (so a change is measured against the same machine load): 1 KiB answers over 32
# connections, saturated.
#
#   bench/capture_ab.sh WORKLOAD [--rounds N] [--duration S] [--build DIR] [--streams M]
#                       [--perf DIR] NAME=ENGINE...
#
# WORKLOAD: http (wrk, keep-alive GETs through the proxy), https (bench's https_load, keep-alive
# GETs through CONNECT, decrypted by the engine) or h2 (h2load, M concurrent streams per
# connection, default 10, through CONNECT by bench's connect_tunnel; the direct run goes through
# the same tunnel). The origin is a local nginx (TLS with a CA of this run for https and h2, which
# the engines trust through SSL_CERT_FILE). --build names the build whose https_load and
# connect_tunnel are used (default build/release).
#
# Per engine and capture setting: requests per second and its ratio to direct, the engine's CPU
# time per request; for capture on also what the user finds after the run: exchanges numbered,
# rows kept, rows kept with every body on disk, and the engine's peak resident memory during the
# run and its drain. The cases of a round run in a rotating order; medians over the rounds.
# --perf DIR records each engine run of the first round with perf (call graphs), into
# DIR/<name>-<off|on>.data, and its hottest symbols into DIR/<name>-<off|on>.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source bench/lib.sh

[ $# -gt 0 ] || { echo "usage: $0 http|https|h2 [--rounds N] [--duration S] [--build DIR] [--streams M] NAME=ENGINE..." >&2; exit 64; }
workload=$1
shift
case $workload in http | https | h2) ;; *) echo "bench: unknown workload $workload" >&2; exit 64 ;; esac
rounds=3
benchDuration=8
build=build/release
streams=10
perfDir=""
engines=()
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --duration) benchDuration=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --streams) streams=$2; shift 2 ;;
    --perf) perfDir=$(realpath -m "$2"); shift 2 ;;
    *=*) engines+=("$1"); shift ;;
    *) echo "bench: unknown argument $1" >&2; exit 64 ;;
  esac
done
[ ${#engines[@]} -gt 0 ] || { echo "bench: name at least one engine" >&2; exit 64; }
benchRequire nginx curl openssl
case $workload in
  http) benchRequire wrk ;;
  https) [ -x "$build/bench/https_load" ] || benchFail "$build/bench/https_load is not built" ;;
  h2)
    benchRequire h2load
    [ -x "$build/bench/connect_tunnel" ] || benchFail "$build/bench/connect_tunnel is not built"
    ;;
esac

mkdir -p "$root/build"
work=$(mktemp -d "$root/build/capture-ab.XXXXXX")
trap benchCleanup EXIT
benchStartOrigin
benchWriteWrkScript

if [ "$workload" != http ]; then
  # The TLS origin: the same files, a certificate from a CA of this run, HTTP/2 offered by ALPN.
  benchStartTlsOrigin DNS:localhost,IP:127.0.0.1 h2
  export SSL_CERT_FILE="$tls/ca.pem"
fi

paths=(direct)
for spec in "${engines[@]}"; do
  name=${spec%%=*}
  engine=${spec#*=}
  benchStartEngine "$name-off" "$engine" --no-capture
  benchStartEngine "$name-on" "$engine"
  paths+=("$name-off" "$name-on")
done
rootOf() { echo "$work/data-$1/Wirelark/certificates/wirelark-ca.pem"; }
for p in "${paths[@]}"; do
  [ "$p" = direct ] && continue
  if [ "$workload" = http ]; then
    benchCheckPath "$p" "${portOf[$p]}" 1
  else
    for _ in $(seq 100); do [ -s "$(rootOf "$p")" ] && break; sleep 0.1; done
    status=$(curl -s -o "$work/check.body" -w '%{http_code}' --max-time 60 --cacert "$(rootOf "$p")" \
      --proxy "http://127.0.0.1:${portOf[$p]}" "https://localhost:$tlsPort/1k") || status="no answer"
    [ "$status" = 200 ] && cmp -s "$work/check.body" "$work/www/1k" ||
      benchFail "$p: GET https://localhost/1k answered $status"
  fi
done

# run <path>: prints "rps requests"; a run with failed requests goes to $work/faults.
run() {
  local p=$1 out rate done failed tunnelPid tunnelPort
  case $workload in
    http)
      local proxied=1
      [ "$p" = direct ] && proxied=0
      local port=${portOf[$p]:-$originPort}
      read -r rate _ _ done < <(benchWrk "$p" 1k "$port" "$proxied" 0)
      ;;
    https)
      local args=(--cafile "$tls/ca.pem")
      [ "$p" = direct ] || args=(--cafile "$(rootOf "$p")" --proxy "127.0.0.1:${portOf[$p]}")
      out=$("$build/bench/https_load" load --target "127.0.0.1:$tlsPort" --sni localhost \
        --connections 32 --duration "$benchDuration" --path /1k "${args[@]}" 2>&1 || true)
      echo "$p: $out" >>"$work/https.log"
      rate=$(echo "$out" | awk '$1 == "rps" {print $2}')
      done=$(python3 -c "import sys; print(round(float(sys.argv[1] or 0) * float(sys.argv[2])))" \
        "${rate:-0}" "$benchDuration")
      [ -n "$rate" ] || echo "$p: no figures: $out" >>"$work/faults"
      ;;
    h2)
      tunnelPort=$(benchFreePort)
      "$build/bench/connect_tunnel" "$tunnelPort" "${portOf[$p]:-0}" localhost "$tlsPort" \
        >"$work/tunnel.log" 2>&1 &
      tunnelPid=$!
      benchWaitPort "$tunnelPort" || benchFail "tunnel did not start"
      out=$(h2load -c 32 -m "$streams" -D "$benchDuration" --warm-up-time=1 \
        "https://localhost:$tunnelPort/1k" 2>&1 || true)
      kill "$tunnelPid" 2>/dev/null || true
      wait "$tunnelPid" 2>/dev/null || true
      echo "$p: $out" >>"$work/h2load.log"
      rate=$(echo "$out" | sed -n 's/^finished in [^,]*, \([0-9.]*\) req\/s.*/\1/p')
      done=$(echo "$out" | sed -n 's/^requests: .* \([0-9]*\) succeeded.*/\1/p')
      failed=$(echo "$out" | sed -n 's/^requests: .* \([0-9]*\) failed.*/\1/p')
      [ "${failed:-1}" = 0 ] || echo "$p: ${failed:-?} requests failed" >>"$work/faults"
      ;;
  esac
  echo "${rate:-0} ${done:-0}"
}

declare -A samples
cases=("${paths[@]}")
echo "workload $workload, machine: $(nproc) cores, load average $(benchLoad) at the start"
for round in $(seq "$rounds"); do
  n=${#cases[@]}
  for i in $(seq 0 $((n - 1))); do
    j=$(((i + round) % n))
    [ $((round % 2)) = 0 ] && j=$((n - 1 - j))
    p=${cases[$j]}
    pid=${pidOf[$p]:-}
    [ -n "$pid" ] && t0=$(benchCpuTicks "$pid")
    if [[ $p == *-on ]]; then
      benchSinkDrained "$p"
      benchSinkCounters "$p" >/dev/null
      n0=$(benchSinkNumbered "$p")
      benchResetPeakRss "$pid"
    fi
    perfPid=""
    if [ -n "$perfDir" ] && [ "$round" = 1 ] && [ -n "$pid" ]; then
      mkdir -p "$perfDir"
      perf record -q -F 499 --call-graph dwarf,16384 -p "$pid" -o "$perfDir/$p.data" \
        -- sleep "$benchDuration" >/dev/null 2>&1 &
      perfPid=$!
    fi
    read -r r q < <(run "$p")
    if [ -n "$perfPid" ]; then
      wait "$perfPid" || true
      perf report -i "$perfDir/$p.data" --no-children --sort symbol --stdio -g none 2>/dev/null |
        grep -v '^#' | grep -v '^$' | sed 's/  *-  *-  *$//' | head -40 >"$perfDir/$p.txt" || true
    fi
    samples[$p-rps]+="$r "
    if [ -n "$pid" ] && [ "${q:-0}" -gt 0 ]; then
      samples[$p-cpu]+="$(benchCpuPerRequest "$(($(benchCpuTicks "$pid") - t0))" "$q") "
    fi
    if [[ $p == *-on ]]; then
      benchSinkDrained "$p"
      benchSampleKept "$p" "$p" "$pid" "$n0"
    fi
  done
  echo "round $round done, load average $(benchLoad)"
done

m() { benchMedian "${samples[$1]:-}"; }
echo
label=$workload
[ "$workload" = h2 ] && label="h2 ($streams streams per connection)"
echo "$label, 1 KiB, 32 connections, medians of $rounds rounds of ${benchDuration}s:"
printf "  %-14s %10s %8s %11s %10s %8s %12s %9s\n" case req/s /direct "cpu us/req" numbered kept "with bodies" "peak MiB"
d=$(m direct-rps)
for p in "${paths[@]}"; do
  printf "  %-14s %10s %8s %11s %10s %8s %12s %9s\n" "$p" "$(m "$p-rps")" "$(benchRatio "$(m "$p-rps")" "$d")" \
    "$(m "$p-cpu")" "$(m "$p-numbered")" "$(m "$p-kept")" "$(m "$p-keptbodies")" "$(m "$p-peakrss")"
done
echo "load average at the end: $(benchLoad)"
rm -rf "$work/www"
benchReportFaults
