#!/usr/bin/env bash
# The engine's benchmark: HTTP/1.1 keep-alive GETs of 1 KiB and 1 MiB over 32 connections, against
# a local nginx directly, through Wirelark with capture off and on, and through mitmdump; then the
# memory of idle proxied connections; then HTTPS intercepted through CONNECT (1 KiB keep-alive over
# 32 connections against direct TLS and mitmdump) and the added time of a new host's first
# handshake. Every figure is a ratio within this one run (these machines are shared and noisy),
# and the end lists each target with its figure and whether it is met.
#
#   bench/engine_bench.sh [--duration S] [--rounds N] [--build DIR] [--no-store-ceiling] [--quick]
#                         [--http-only]
#
# Needs nginx, wrk and mitmproxy (scripts/install-deps.sh bench). Each case runs once per round,
# the rounds in different orders, and the medians are reported: other work on the machine then
# weighs on every case alike. Besides the saturated runs, paced runs give every path the same
# offered load, which is what "added latency" compares. Every run checks that each answer was the
# whole file (bench/lib.sh). The capture store's own benchmark runs last (shortened) for the sink's
# ceiling. --quick is a smoke run (short, one round, 50 idle connections) that only checks the
# pieces fit together. --http-only stops after the plain HTTP cases and the sink's figures (no idle
# connections, HTTPS or HTTP/2).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source bench/lib.sh

benchDuration=10
rounds=3
build=build/release
idle=1000
quick=0
storeCeiling=1
storeExchanges=10000
httpOnly=0
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) benchDuration=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --no-store-ceiling) storeCeiling=0; shift ;;
    --quick) quick=1; benchDuration=2; rounds=1; idle=50; storeExchanges=2000; shift ;;
    --http-only) httpOnly=1; shift ;;
    *) echo "usage: $0 [--duration S] [--rounds N] [--build DIR] [--no-store-ceiling] [--quick] [--http-only]" >&2; exit 64 ;;
  esac
done

engine="$build/tools/wirelark-engine"
idleClient="$build/bench/idle_connections"
storeBench="$build/bench/capture_store_bench"
for tool in "$engine" "$idleClient" "$storeBench" "$build/bench/https_load"; do
  [ -x "$tool" ] || { echo "bench: $tool is not built (cmake --build $build)" >&2; exit 2; }
done
benchRequire nginx wrk mitmdump curl

# 1000 idle connections need about 3000 descriptors across client, proxy and origin.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" || true

work="$root/$build/bench-run"
rm -rf "$work"
mkdir -p "$work/home" "$work/mitm"
trap benchCleanup EXIT
benchStartOrigin
benchWriteWrkScript

echo "machine: $(nproc) cores, load average $(benchLoad) at the start"

# The verdicts, printed together at the end: "<what>|<figure>|<relation>|<target>|<unit>".
verdicts=()
verdict() { verdicts+=("$1|$2|$3|$4|${5:-}"); }
printVerdicts() {
  local line what figure relation target unit
  echo
  echo "targets (figure, target, verdict):"
  [ -s "$work/faults" ] && echo "  (runs failed their checks, see FAULTS below: those figures are not valid)"
  for line in "${verdicts[@]}"; do
    IFS='|' read -r what figure relation target unit <<<"$line"
    benchVerdict "$what" "$figure" "$relation" "$target" "$unit"
  done
}

# Every case runs in every round, each round in another order, against peers that all stay up;
# the figures are the medians over the rounds.
benchStartEngine off "$engine" --no-capture
benchStartEngine on "$engine"
# The relays alone again, with the rules of benchWriteRules.
benchWriteRules nomatch nomatch
benchStartEngine nomatch "$engine" --no-capture
benchWriteRules rewrite rewrite
benchStartEngine rewrite "$engine" --no-capture
mitmPort=$(benchFreePort)
mitmdump -q --listen-host 127.0.0.1 -p "$mitmPort" --set confdir="$work/mitm" >"$work/mitm.log" 2>&1 &
benchPids+=($!)
benchWaitPort "$mitmPort" || benchFail "mitmdump did not start"
portOf[mitm]=$mitmPort
portOf[direct]=$originPort
declare -A proxiedOf=([direct]=0 [off]=1 [on]=1 [mitm]=1 [nomatch]=1 [rewrite]=1)
for c in off on mitm nomatch rewrite; do benchCheckPath "$c" "${portOf[$c]}" 1; done

# Paced runs: 32 connections at one request per pace interval each; mitmdump cannot keep up with
# that, so it has no paced case.
declare -A paceOf=([1k]=10 [1m]=100)
cases=()
for size in 1k 1m; do
  for c in direct off on mitm nomatch rewrite; do cases+=("$c $size 0"); done
  for c in direct off on; do cases+=("$c $size ${paceOf[$size]}"); done
done

declare -A samples
for round in $(seq "$rounds"); do
  n=${#cases[@]}
  for i in $(seq 0 $((n - 1))); do
    # Rotate and reverse on alternate rounds so no case always follows the same one.
    j=$(((i + round * 3) % n))
    [ $((round % 2)) = 0 ] && j=$((n - 1 - j))
    read -r c size pace <<<"${cases[$j]}"
    key="$c-$size-$pace"
    if [ "$c" = on ]; then
      # The sink's figures of a case are its own: the backlog of the case before (1 MiB bodies
      # take far longer per row) is written first, and body files of earlier cases still being
      # written back would hold the database's checkpoint syncs.
      benchSinkDrained on
      sync
      read -r w0 d0 _ b0 u0 f0 c0 < <(benchSinkCounters on)
      n0=$(benchSinkNumbered on)
      benchResetPeakRss "${pidOf[on]}"
    fi
    pid=${pidOf[$c]:-}
    [ -n "$pid" ] && t0=$(benchCpuTicks "$pid")
    read -r r p50 p99 q < <(benchWrk "$c" "$size" "${portOf[$c]}" "${proxiedOf[$c]}" "$pace")
    if [ -n "$pid" ] && [ "${q:-0}" -gt 0 ]; then
      samples[$key-cpu]+="$(benchCpuPerRequest "$(($(benchCpuTicks "$pid") - t0))" "$q") "
    fi
    samples[$key-rps]+="$r "
    samples[$key-p99]+="$p99 "
    samples[$key-p50]+="$p50 "
    if [ "$c" = on ]; then
      # The sink works through its backlog; what it wrote for this case and how long it took.
      benchSinkDrained on
      read -r w1 d1 _ b1 u1 f1 c1 < <(benchSinkCounters on)
      samples[$key-requests]+="$q "
      samples[$key-written]+="$((w1 - w0)) "
      samples[$key-dropped]+="$((d1 - d0)) "
      samples[$key-failed]+="$((f1 - f0)) "
      samples[$key-busy]+="$((b1 - b0)) "
      samples[$key-sinkrate]+="$(python3 -c "import sys; w,b=map(int,sys.argv[1:]); print(f'{w*1000/b:.0f}' if b else '-')" "$((w1 - w0))" "$((b1 - b0))") "
      samples[$key-sinkcpurate]+="$(python3 -c "import sys; w,b=map(int,sys.argv[1:]); print(f'{w*1000/b:.0f}' if b else '-')" "$((w1 - w0))" "$((c1 - c0))") "
      samples[$key-unindexed]+="$(python3 -c "import sys; w,u=map(int,sys.argv[1:]); print(f'{u/w:.2f}' if w else 0)" "$((w1 - w0))" "$((u1 - u0))") "
      # What the user finds afterwards: rows kept, and kept with their bodies.
      read -r n1 k1 kb1 < <(benchCaptureKept on)
      samples[$key-numbered]+="$((n1 - n0)) "
      samples[$key-kept]+="$k1 "
      samples[$key-keptbodies]+="$kb1 "
      samples[$key-peakrss]+="$(($(benchPeakRss "${pidOf[on]}") / 1024)) "
    fi
  done
  echo "round $round done, load average $(benchLoad)"
done

m() { benchMedian "${samples[$1]:-}"; }

echo
echo "saturated: 32 connections as fast as each path answers (medians of $rounds rounds of ${benchDuration}s)"
printf "%-26s %10s %10s %9s %10s %11s\n" "case" "req/s" "p99 ms" "/direct" "/mitmdump" "p99 added"
for size in 1k 1m; do
  for c in direct off on mitm; do
    label="direct $size"
    case $c in off) label="wirelark capture off $size";; on) label="wirelark capture on $size";; mitm) label="mitmdump $size";; esac
    k="$c-$size-0"
    printf "%-26s %10s %10s %9s %10s %11s\n" "$label" "$(m "$k-rps")" "$(m "$k-p99")" \
      "$(benchRatio "$(m "$k-rps")" "$(m "direct-$size-0-rps")")" \
      "$(benchRatio "$(m "$k-rps")" "$(m "mitm-$size-0-rps")")" \
      "$(benchMinus "$(m "$k-p99")" "$(m "direct-$size-0-p99")")"
  done
done
echo
echo "rules, capture off (medians; ratio to the same relays without rules):"
for size in 1k 1m; do
  printf "  %-38s %10s %9s\n" "20 of each kind, none matching $size" "$(m "nomatch-$size-0-rps")" \
    "$(benchRatio "$(m "nomatch-$size-0-rps")" "$(m "off-$size-0-rps")")"
  printf "  %-38s %10s %9s\n" "one matching rewrite $size" "$(m "rewrite-$size-0-rps")" \
    "$(benchRatio "$(m "rewrite-$size-0-rps")" "$(m "off-$size-0-rps")")"
done
echo "engine CPU per request, microseconds (medians; capture on includes what the sink wrote for the run):"
for size in 1k 1m; do
  printf "  %-6s no rules %8s  20 of each none matching %8s (%s)  rewrite %8s  capture on %8s\n" "$size" \
    "$(m "off-$size-0-cpu")" "$(m "nomatch-$size-0-cpu")" \
    "$(benchRatio "$(m "nomatch-$size-0-cpu")" "$(m "off-$size-0-cpu")")" \
    "$(m "rewrite-$size-0-cpu")" "$(m "on-$size-0-cpu")"
done
echo
echo "paced: the same offered load on every path (1k: one request per 10 ms per connection; 1m: per 100 ms)"
printf "%-26s %10s %10s %11s %10s %11s\n" "case" "req/s" "p50 ms" "p50 added" "p99 ms" "p99 added"
for size in 1k 1m; do
  for c in direct off on; do
    label="direct $size"
    case $c in off) label="wirelark capture off $size";; on) label="wirelark capture on $size";; esac
    k="$c-$size-${paceOf[$size]}"
    d="direct-$size-${paceOf[$size]}"
    printf "%-26s %10s %10s %11s %10s %11s\n" "$label" "$(m "$k-rps")" "$(m "$k-p50")" \
      "$(benchMinus "$(m "$k-p50")" "$(m "$d-p50")")" "$(m "$k-p99")" \
      "$(benchMinus "$(m "$k-p99")" "$(m "$d-p99")")"
  done
done

echo
echo "capture sink, per capture-on run (medians; the backlog is written before and after each run):"
printf "  %-14s %10s %10s %10s %8s %10s %12s %12s %10s\n" case answered written dropped failed "busy ms" "rows/busy s" "rows/cpu s" unindexed
for size in 1k 1m; do
  for pace in 0 "${paceOf[$size]}"; do
    k="on-$size-$pace"
    label="$size saturated"
    [ "$pace" = 0 ] || label="$size paced"
    printf "  %-14s %10s %10s %10s %8s %10s %12s %12s %10s\n" "$label" "$(m "$k-requests")" "$(m "$k-written")" \
      "$(m "$k-dropped")" "$(m "$k-failed")" "$(m "$k-busy")" "$(m "$k-sinkrate")" "$(m "$k-sinkcpurate")" "$(m "$k-unindexed")"
  done
done
echo "  (rows/busy s: row versions written per second of the sink's writing (save and prune), wall"
echo "   clock; rows/cpu s: per second of the sink thread's processor time in it, which leaves out"
echo "   waiting for a processor. A row is written while active and again when final. dropped: rows"
echo "   past the 5000 kept, never written)"
echo
echo "capture kept, per capture-on run (medians): exchanges the run numbered, rows the store keeps"
echo "(the newest 5000, over every run so far), those with every body whole on disk, and the"
echo "engine's peak resident memory during the run and its drain:"
printf "  %-14s %10s %8s %12s %14s\n" case numbered kept "with bodies" "peak RSS MiB"
for size in 1k 1m; do
  for pace in 0 "${paceOf[$size]}"; do
    k="on-$size-$pace"
    label="$size saturated"
    [ "$pace" = 0 ] || label="$size paced"
    printf "  %-14s %10s %8s %12s %14s\n" "$label" "$(m "$k-numbered")" "$(m "$k-kept")" \
      "$(m "$k-keptbodies")" "$(m "$k-peakrss")"
  done
done
verdict "1 KiB saturated, rows kept with their bodies, share" \
  "$(benchRatio "$(m on-1k-0-keptbodies)" "$(m on-1k-0-kept)")" ">=" 1.00
stopEngine() { benchStopEngine "$1"; }
stopEngine off
stopEngine on

verdict "capture off 1 KiB, share of direct" "$(benchRatio "$(m off-1k-0-rps)" "$(m direct-1k-0-rps)")" ">=" 0.40
verdict "capture off 1 MiB, share of direct" "$(benchRatio "$(m off-1m-0-rps)" "$(m direct-1m-0-rps)")" ">=" 0.50
verdict "capture on 1 KiB, times mitmdump" "$(benchRatio "$(m on-1k-0-rps)" "$(m mitm-1k-0-rps)")" ">=" 4
verdict "capture on 1 MiB, times mitmdump" "$(benchRatio "$(m on-1m-0-rps)" "$(m mitm-1m-0-rps)")" ">=" 4
for size in 1k 1m; do
  d="direct-$size-${paceOf[$size]}"
  for c in off on; do
    verdict "p99 added, paced $size, capture $c" \
      "$(benchMinus "$(m "$c-$size-${paceOf[$size]}-p99")" "$(m "$d-p99")")" "<" 5 " ms"
  done
done
# Saturated, each of the 32 connections sends its next request as soon as the last is answered, so
# a request takes 32 / throughput on average: a path allowed half of direct's throughput (the 1 MiB
# target) adds as much as direct's whole latency by construction. Added latency is therefore
# judged at equal offered load (the paced runs above); the saturated figures are shown, not judged.
for size in 1k 1m; do
  for c in off on; do
    printf "  %-50s %12s   (saturated: shown, not a target)\n" "p99 added, saturated $size, capture $c" \
      "$(benchMinus "$(m "$c-$size-0-p99")" "$(m "direct-$size-0-p99")") ms"
  done
done
for size in 1k 1m; do
  verdict "rows the sink dropped, paced $size (most in a run)" \
    "$(python3 -c "import sys; v=[int(x) for x in sys.argv[1:]]; print(max(v) if v else '-')" ${samples[on-$size-${paceOf[$size]}-dropped]:-})" "<" 1
done

if [ "$storeCeiling" = 1 ]; then
  # The capture store's own ceiling on this machine, now: its benchmark, shortened.
  "$storeBench" --exchanges "$storeExchanges" --dir "$work/store-bench" >"$work/store-bench.log" 2>&1
  perSecond() { awk -v pattern="$1" '$0 ~ pattern {for (i = 1; i < NF; i++) if ($(i + 1) == "exchanges/s") print $i}' "$work/store-bench.log" | head -1; }
  withBodies=$(perSecond "with bodies, sink.s share")
  withoutBodies=$(perSecond "^  without bodies")
  sinkRate=$(m on-1k-0-sinkrate)
  sinkCpuRate=$(m on-1k-0-sinkcpurate)
  echo
  echo "capture store ceiling now: $withBodies exchanges/s with 1 KiB text bodies indexed, $withoutBodies without body text"
  # Past its per-flush bound the sink saves rows without body text: the ceiling for the sink's own
  # mix of rows weighs the two store figures by that share.
  share=$(m on-1k-0-unindexed)
  mixed=$(python3 -c "import sys; u,a,b=map(float,sys.argv[1:]); print(f'{1/((1-u)/a+u/b):.0f}')" "$share" "$withBodies" "$withoutBodies")
  echo "  the sink's mix (1k saturated): $share of rows saved without body text; ceiling for that mix: $mixed exchanges/s"
  echo "  sink (1k saturated) / ceiling: $(benchRatio "$sinkRate" "$mixed") (its mix), $(benchRatio "$sinkRate" "$withBodies") (all with bodies), $(benchRatio "$sinkRate" "$withoutBodies") (none)"
  echo "  the same by the sink's processor time: $(benchRatio "$sinkCpuRate" "$mixed") (its mix)"
  verdict "sink rows per busy second (wall), share of the store's ceiling" "$(benchRatio "$sinkRate" "$mixed")" ">=" 0.80
  verdict "sink rows per processor second, share of the ceiling" "$(benchRatio "$sinkCpuRate" "$mixed")" ">=" 0.80
fi
echo "load average at the end of the throughput runs: $(benchLoad)"
if [ "$httpOnly" = 1 ]; then
  printVerdicts
  benchReportFaults
  exit
fi

# Idle connections: RSS of the engine before and after, and whether it holds them.
benchStartEngine idle-engine "$engine" --no-capture
rss() { awk '/VmRSS/ {print $2}' "/proc/${pidOf[idle-engine]}/status"; }
sleep 0.5
before=$(rss)
"$idleClient" "${portOf[idle-engine]}" "http://127.0.0.1:$originPort/1k" "$idle" 5 >"$work/idle.log" 2>&1 &
idlePid=$!
for _ in $(seq 600); do grep -q "^ready" "$work/idle.log" && break; sleep 0.1; done
sleep 1
after=$(rss)
wait "$idlePid" || true
stopEngine idle-engine
ready=$(sed -n 's/^ready //p' "$work/idle.log")
held=$(sed -n 's/^held //p' "$work/idle.log")
perConnection=$(python3 -c "import sys; print(f'{(int(sys.argv[2])-int(sys.argv[1]))/int(sys.argv[3]):.1f}')" "$before" "$after" "$idle")
echo
echo "idle connections: $idle opened, ${ready:-0} answered, ${held:-0} still open after 5 s"
echo "engine RSS: ${before} KiB before, ${after} KiB with them open: ${perConnection} KiB per idle connection (target < 64)"
verdict "memory per idle proxied connection" "$perConnection" "<" 64 " KiB"
verdict "idle connections held of $idle" "${held:-0}" ">=" "$idle"

# --- HTTPS intercepted through CONNECT -------------------------------------------------------
# A second nginx serves TLS with a certificate from a CA of this run; the engine trusts that CA
# through SSL_CERT_FILE (it verifies every origin), mitmdump through its upstream CA option.
# Keep-alive GETs of 1 KiB over 32 connections: direct TLS, through Wirelark with capture off and
# on, through mitmdump. Then the time of a first handshake to server names never seen before
# (each a new leaf), direct and through Wirelark.
httpsLoad="$build/bench/https_load"
benchStartTlsOrigin DNS:localhost,DNS:*.bench.test,IP:127.0.0.1

declare -A trps tp99
httpsMeasure() { # <case> <cafile> [--proxy 127.0.0.1:PORT]
  local name=$1 ca=$2 out
  shift 2
  out=$("$httpsLoad" load --target "127.0.0.1:$tlsPort" --sni localhost --cafile "$ca" \
    --connections 32 --duration "$benchDuration" --path /1k "$@")
  echo "$name: $out" >> "$work/https.log"
  trps[$name]=$(echo "$out" | awk '{print $2}')
  tp99[$name]=$(echo "$out" | awk '{print $4}')
}
firstHandshake() { # <first host number> <cafile> [--proxy ...]: median ms
  local first=$1 ca=$2
  shift 2
  "$httpsLoad" handshake --target "127.0.0.1:$tlsPort" --sni-pattern "h%d.bench.test" \
    --cafile "$ca" --hosts "$handshakes" --first "$first" --path /1k "$@" | awk '{print $2}'
}
handshakes=40
[ "$quick" = 1 ] && handshakes=5

httpsMeasure direct "$tls/ca.pem"
directFirst=$(firstHandshake 1 "$tls/ca.pem")

# Each engine makes its own root in its own data folder (benchStartEngine's).
rootOf() { echo "$work/data-$1/Wirelark/certificates/wirelark-ca.pem"; }
waitRoot() { for _ in $(seq 100); do [ -s "$1" ] && break; sleep 0.1; done; sleep 0.5; }

SSL_CERT_FILE="$tls/ca.pem" benchStartEngine https-off "$engine" --no-capture
enginePort=${portOf[https-off]}
ourRoot=$(rootOf https-off)
waitRoot "$ourRoot"  # root CA loaded, leaf key made
newHostFirst=$(firstHandshake 1000 "$ourRoot" --proxy "127.0.0.1:$enginePort")
knownHostFirst=$(firstHandshake 1000 "$ourRoot" --proxy "127.0.0.1:$enginePort")
httpsMeasure off "$ourRoot" --proxy "127.0.0.1:$enginePort"
stopEngine https-off

SSL_CERT_FILE="$tls/ca.pem" benchStartEngine https-on "$engine"
enginePort=${portOf[https-on]}
ourRoot=$(rootOf https-on)
waitRoot "$ourRoot"
benchResetPeakRss "${pidOf[https-on]}"
httpsMeasure on "$ourRoot" --proxy "127.0.0.1:$enginePort"
benchSinkDrained https-on
read -r httpsNumbered httpsKept httpsKeptBodies < <(benchCaptureKept https-on)
httpsPeak=$(($(benchPeakRss "${pidOf[https-on]}") / 1024))
stopEngine https-on

mitmTLSPort=$(benchFreePort)
mitmdump -q --listen-host 127.0.0.1 -p "$mitmTLSPort" --set confdir="$work/mitm" \
  --set ssl_verify_upstream_trusted_ca="$tls/ca.pem" >"$work/mitm-tls.log" 2>&1 &
benchPids+=($!)
benchWaitPort "$mitmTLSPort" || benchFail "mitmdump did not start"
httpsMeasure mitm "$work/mitm/mitmproxy-ca-cert.pem" --proxy "127.0.0.1:$mitmTLSPort"

echo
printf "%-30s %12s %10s %10s %10s\n" "HTTPS via CONNECT, 1 KiB" "req/s" "p99 ms" "/direct" "/mitmdump"
for c in direct off on mitm; do
  case $c in direct) label="direct TLS";; off) label="wirelark capture off";;
    on) label="wirelark capture on";; mitm) label="mitmdump";; esac
  printf "%-30s %12s %10s %10s %10s\n" "$label" "${trps[$c]}" "${tp99[$c]}" \
    "$(benchRatio "${trps[$c]}" "${trps[direct]}")" "$(benchRatio "${trps[$c]}" "${trps[mitm]}")"
done
added=$(python3 -c "import sys; print(f'{float(sys.argv[1])-float(sys.argv[2]):.2f}')" "$newHostFirst" "$directFirst")
echo "capture on: $httpsNumbered exchanges numbered, $httpsKept rows kept, $httpsKeptBodies with their bodies; engine peak RSS $httpsPeak MiB"
verdict "HTTPS 1 KiB saturated, rows kept with their bodies, share" \
  "$(benchRatio "$httpsKeptBodies" "$httpsKept")" ">=" 1.00
echo "first handshake (connect, TLS, one GET; median of $handshakes new server names):"
echo "  direct ${directFirst} ms, through wirelark ${newHostFirst} ms (new host), ${knownHostFirst} ms (known host): adds ${added} ms"
verdict "HTTPS capture off, share of direct TLS" "$(benchRatio "${trps[off]}" "${trps[direct]}")" ">=" 0.30
verdict "HTTPS capture on, times mitmdump" "$(benchRatio "${trps[on]}" "${trps[mitm]}")" ">=" 4
verdict "a new host's first handshake, added" "$added" "<" 5 " ms"

# HTTP/2: h2load (4 connections x 100 streams, 1 KiB) against nghttpd, through the engine with
# capture off and on, and through mitmdump.
echo
"$root/bench/h2_bench.sh" --build "$build" --duration "$benchDuration"

printVerdicts
benchReportFaults
