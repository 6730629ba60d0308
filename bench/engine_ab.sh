#!/usr/bin/env bash
# Compares engine builds in one invocation, so a change is measured against the same machine load:
# HTTP/1.1 keep-alive GETs of 1 KiB (and, with --sizes, 1 MiB) over 32 connections against a
# local nginx, directly and through each engine with capture off and on, saturated and paced (the
# same offered load on every path, which is what "added latency" compares). The cases of a round
# run in a rotating order and the medians over the rounds are reported, with the engine's own CPU
# time per request and, for capture on, what the capture sink wrote and dropped and, for its
# saturated runs, what the user finds afterwards: exchanges numbered, rows kept, rows kept with
# every body on disk, and the engine's peak resident memory. Every run checks
# that each answer was the whole file (bench/lib.sh); a run that fails its check is listed at the
# end and the script exits 1.
#
#   bench/engine_ab.sh [--rounds N] [--duration S] [--sizes "1k 1m"] [--rules] NAME=ENGINE...
#
# ENGINE is a wirelark-engine executable (Release). --rules adds, per engine, the relays with 20
# rules of each kind for other hosts (none matching the benchmarked origin).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source bench/lib.sh

rounds=3
benchDuration=6
sizes="1k"
rules=0
engines=()
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --duration) benchDuration=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --rules) rules=1; shift ;;
    *=*) engines+=("$1"); shift ;;
    *) echo "usage: $0 [--rounds N] [--duration S] [--sizes \"1k 1m\"] [--rules] NAME=ENGINE..." >&2; exit 64 ;;
  esac
done
[ ${#engines[@]} -gt 0 ] || { echo "bench: name at least one engine" >&2; exit 64; }
benchRequire nginx wrk curl

mkdir -p "$root/build"
work=$(mktemp -d "$root/build/ab-run.XXXXXX")
trap benchCleanup EXIT
benchStartOrigin
benchWriteWrkScript

paths=(direct)
portOf[direct]=$originPort
for spec in "${engines[@]}"; do
  name=${spec%%=*}
  engine=${spec#*=}
  benchStartEngine "$name-off" "$engine" --no-capture
  benchStartEngine "$name-on" "$engine"
  paths+=("$name-off" "$name-on")
  if [ "$rules" = 1 ]; then
    benchWriteRules "$name-nomatch" nomatch
    benchStartEngine "$name-nomatch" "$engine" --no-capture
    paths+=("$name-nomatch")
  fi
done
for p in "${paths[@]}"; do [ "$p" = direct ] || benchCheckPath "$p" "${portOf[$p]}" 1; done

declare -A paceOf=([1k]=10 [1m]=100)
cases=()
for size in $sizes; do
  for p in "${paths[@]}"; do
    cases+=("$p $size 0")
    case $p in *-nomatch) ;; *) cases+=("$p $size ${paceOf[$size]}") ;; esac
  done
done

declare -A samples
echo "machine: $(nproc) cores, load average $(benchLoad) at the start"
for round in $(seq "$rounds"); do
  n=${#cases[@]}
  for i in $(seq 0 $((n - 1))); do
    j=$(((i + round * 3) % n))
    [ $((round % 2)) = 0 ] && j=$((n - 1 - j))
    read -r p size pace <<<"${cases[$j]}"
    proxied=1
    [ "$p" = direct ] && proxied=0
    pid=${pidOf[$p]:-}
    [ -n "$pid" ] && t0=$(benchCpuTicks "$pid")
    if [[ $p == *-on ]]; then
      # The backlog of the case before is written first, so each run's figures are its own.
      benchSinkDrained "$p"
      read -r w0 d0 _ < <(benchSinkCounters "$p")
      n0=$(benchSinkNumbered "$p")
      benchResetPeakRss "$pid"
    fi
    read -r r p50 p99 q < <(benchWrk "$p" "$size" "${portOf[$p]}" "$proxied" "$pace")
    key="$p-$size-$pace"
    samples[$key-rps]+="$r "
    samples[$key-p50]+="$p50 "
    samples[$key-p99]+="$p99 "
    if [ -n "$pid" ] && [ "${q:-0}" -gt 0 ]; then
      samples[$key-cpu]+="$(benchCpuPerRequest "$(($(benchCpuTicks "$pid") - t0))" "$q") "
    fi
    if [[ $p == *-on ]]; then
      benchSinkDrained "$p"
      read -r w1 d1 _ < <(benchSinkCounters "$p")
      samples[$key-written]+="$((w1 - w0)) "
      samples[$key-dropped]+="$((d1 - d0)) "
      samples[$key-requests]+="$q "
      benchSampleKept "$key" "$p" "$pid" "$n0"
    fi
  done
  echo "round $round done, load average $(benchLoad)"
done

m() { benchMedian "${samples[$1]:-}"; }

echo
echo "saturated (medians of $rounds rounds of ${benchDuration}s, 32 connections):"
printf "%-22s %10s %9s %10s %11s %12s\n" case req/s /direct "p99 ms" "p99 added" "cpu us/req"
for size in $sizes; do
  d=$(m "direct-$size-0-rps")
  for p in "${paths[@]}"; do
    k="$p-$size-0"
    printf "%-22s %10s %9s %10s %11s %12s\n" "$p $size" "$(m "$k-rps")" "$(benchRatio "$(m "$k-rps")" "$d")" \
      "$(m "$k-p99")" "$(benchMinus "$(m "$k-p99")" "$(m "direct-$size-0-p99")")" "$(m "$k-cpu")"
  done
done
echo
echo "paced, the same offered load on every path (1k: a request per 10 ms per connection; 1m: per 100 ms):"
printf "%-22s %10s %9s %11s %10s %11s %12s\n" case req/s "p50 ms" "p50 added" "p99 ms" "p99 added" "cpu us/req"
for size in $sizes; do
  for p in "${paths[@]}"; do
    [[ $p == *-nomatch ]] && continue
    k="$p-$size-${paceOf[$size]}"
    dk="direct-$size-${paceOf[$size]}"
    printf "%-22s %10s %9s %11s %10s %11s %12s\n" "$p $size" "$(m "$k-rps")" "$(m "$k-p50")" \
      "$(benchMinus "$(m "$k-p50")" "$(m "$dk-p50")")" "$(m "$k-p99")" \
      "$(benchMinus "$(m "$k-p99")" "$(m "$dk-p99")")" "$(m "$k-cpu")"
  done
done
echo
echo "capture sink in the saturated capture-on runs (medians per run): exchanges answered, row versions written, dropped unwritten"
for size in $sizes; do
  for p in "${paths[@]}"; do
    [[ $p == *-on ]] || continue
    k="$p-$size-0"
    printf "  %-20s %10s %10s %10s\n" "$p $size" "$(m "$k-requests")" "$(m "$k-written")" "$(m "$k-dropped")"
  done
done
echo
echo "capture kept after the saturated runs (medians): exchanges numbered, rows kept, rows kept with"
echo "every body on disk, the engine's peak resident memory during the run and its drain"
printf "  %-20s %10s %8s %12s %14s\n" case numbered kept "with bodies" "peak RSS MiB"
for size in $sizes; do
  for p in "${paths[@]}"; do
    [[ $p == *-on ]] || continue
    k="$p-$size-0"
    printf "  %-20s %10s %8s %12s %14s\n" "$p $size" "$(m "$k-numbered")" "$(m "$k-kept")" \
      "$(m "$k-keptbodies")" "$(m "$k-peakrss")"
  done
done
if [ "$rules" = 1 ]; then
  echo
  echo "20 rules of each kind for other hosts, capture off (ratio to the same engine without rules):"
  for size in $sizes; do
    for spec in "${engines[@]}"; do
      name=${spec%%=*}
      printf "  %-10s %-4s req/s %10s (%s)  cpu us/req %8s (%s)\n" "$name" "$size" \
        "$(m "$name-nomatch-$size-0-rps")" "$(benchRatio "$(m "$name-nomatch-$size-0-rps")" "$(m "$name-off-$size-0-rps")")" \
        "$(m "$name-nomatch-$size-0-cpu")" "$(benchRatio "$(m "$name-nomatch-$size-0-cpu")" "$(m "$name-off-$size-0-cpu")")"
    done
  done
fi
echo "load average at the end: $(benchLoad)"
rm -rf "$work/www"
benchReportFaults
