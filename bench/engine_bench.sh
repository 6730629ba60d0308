#!/usr/bin/env bash
# The engine's benchmark: HTTP/1.1 keep-alive GETs of 1 KiB and 1 MiB over 32 connections, against
# a local nginx directly, through Wirelark with capture off and on, and through mitmdump; then the
# memory of idle proxied connections; then HTTPS intercepted through CONNECT (1 KiB keep-alive over
# 32 connections against direct TLS and mitmdump) and the added time of a new host's first
# handshake. Every figure is a ratio within this one run (these machines
# are shared and noisy).
#
#   bench/engine_bench.sh [--duration S] [--rounds N] [--build DIR] [--no-store-ceiling] [--quick]
#                         [--http-only]
#
# Needs nginx, wrk and mitmproxy (scripts/install-deps.sh bench). Each case runs once per round,
# the rounds in different orders, and the medians are reported: other work on the machine then
# weighs on every case alike. Besides the saturated runs, paced runs give every path the same
# offered load, which is what "added latency" compares. The capture store's own benchmark runs
# last (shortened) for the sink's ceiling. --quick is a smoke run (short, one round, 50 idle
# connections) that only checks the pieces fit together. --http-only stops after the plain HTTP
# cases and the sink's figures (no idle connections, HTTPS or HTTP/2).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

duration=10
rounds=3
build=build/release
idle=1000
quick=0
storeCeiling=1
storeExchanges=10000
httpOnly=0
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) duration=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --no-store-ceiling) storeCeiling=0; shift ;;
    --quick) quick=1; duration=2; rounds=1; idle=50; storeExchanges=2000; shift ;;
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
for tool in nginx wrk mitmdump; do
  command -v "$tool" >/dev/null || { echo "bench: $tool missing: bash scripts/install-deps.sh bench" >&2; exit 2; }
done

# 1000 idle connections need about 3000 descriptors across client, proxy and origin.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" || true

work="$root/$build/bench-run"
rm -rf "$work"
mkdir -p "$work/www" "$work/data" "$work/home" "$work/mitm"
head -c 1024 /dev/urandom > "$work/www/1k"
head -c 1048576 /dev/urandom > "$work/www/1m"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
waitport() { for _ in $(seq 200); do (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

originPort=$(freeport)
cat > "$work/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  sendfile on;
  client_body_temp_path $work/nginx-body;
  proxy_temp_path $work/nginx-proxy;
  fastcgi_temp_path $work/nginx-fastcgi;
  uwsgi_temp_path $work/nginx-uwsgi;
  scgi_temp_path $work/nginx-scgi;
  server { listen 127.0.0.1:$originPort; root $work/www; }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
waitport "$originPort" || { echo "bench: nginx did not start" >&2; cat "$work/nginx-error.log" >&2; exit 1; }

startEngine() { # <log> <flags...>; sets enginePid and enginePort
  local log=$1
  shift
  enginePort=$(freeport)
  XDG_DATA_HOME="$work/data-$(basename "$log" .log)" HOME="$work/home" \
    "$engine" --port "$enginePort" "$@" >"$log" 2>&1 &
  enginePid=$!
  pids+=("$enginePid")
  for _ in $(seq 200); do grep -q "listening on" "$log" 2>/dev/null && break; sleep 0.05; done
  enginePort=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$log" | head -1)
  [ -n "$enginePort" ] || { echo "bench: engine did not listen" >&2; cat "$log" >&2; exit 1; }
  sleep 0.5  # capture store open
}
stopEngine() { kill -INT "$1"; wait "$1" 2>/dev/null || true; }

cat > "$work/proxy.lua" <<'LUA'
-- Requests in absolute form to the origin, sent to whatever address wrk connects to (the proxy).
-- BENCH_PACE_MS > 0: each connection waits that long between requests, so every case sees the
-- same offered load and the latencies compare the paths rather than their throughput.
local target = os.getenv("BENCH_TARGET")
local host = os.getenv("BENCH_HOST")
local pace = tonumber(os.getenv("BENCH_PACE_MS") or "0")
if target ~= "" then
  wrk.path = target
  wrk.headers["Host"] = host
end
if pace > 0 then
  function delay() return pace end
end
LUA

# A latency line of wrk's distribution in milliseconds.
milliseconds='$1==q {v=$2; if (v ~ /us$/) {sub("us","",v); v=v/1000} else if (v ~ /ms$/) {sub("ms","",v)} else if (v ~ /s$/) {sub("s","",v); v=v*1000}; print v}'

# run <size> <connect-port> <proxied 0|1> <pace-ms>: prints "rps p99ms requests p50ms"
run() {
  local size=$1 port=$2 proxied=$3 pace=$4 out target="" host=""
  if [ "$proxied" = 1 ]; then
    target="http://127.0.0.1:$originPort/$size"
    host="127.0.0.1:$originPort"
  fi
  out=$(BENCH_TARGET="$target" BENCH_HOST="$host" BENCH_PACE_MS="$pace" \
    wrk -t4 -c32 -d"${duration}s" --timeout 10s --latency -s "$work/proxy.lua" \
      "http://127.0.0.1:$port/$size")
  echo "$out" >> "$work/wrk.log"
  local rps p50 p99 requests errors
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p50=$(echo "$out" | awk -v q=50% "$milliseconds")
  p99=$(echo "$out" | awk -v q=99% "$milliseconds")
  requests=$(echo "$out" | awk '/requests in/ {print $1}')
  errors=$(echo "$out" | awk '/Non-2xx|Socket errors/ {print}' | tr '\n' ' ')
  [ -n "$errors" ] && echo "  ($errors)" >&2
  echo "$rps $p99 $requests $p50"
}

# The capture sink's counters from the runner (SIGUSR1 prints them): "written dropped pending
# busy_ms unindexed".
sinkCounters() { # <pid> <log>
  local before
  before=$(grep -c '^capture:' "$2" || true)
  kill -USR1 "$1"
  for _ in $(seq 100); do
    [ "$(grep -c '^capture:' "$2" || true)" -gt "$before" ] && break
    sleep 0.02
  done
  grep '^capture:' "$2" | tail -1 | awk '{print $3, $5, $9, $11, $7}'
}
# Waits until the sink has written its backlog (nothing pending, nothing written for 1 s).
sinkDrained() { # <pid> <log>
  local last=-1 w d p b
  for _ in $(seq 120); do
    read -r w d p b < <(sinkCounters "$1" "$2")
    [ "$p" = 0 ] && [ "$w" = "$last" ] && return 0
    last=$w
    sleep 1
  done
}

load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "machine: $(nproc) cores, load average $(load) at the start"

# writeRules <engine name> <nomatch|rewrite>: the rules document of that engine (startEngine gives
# each engine the data folder named after its log). "nomatch" has 20 rules of each kind for other
# hosts, none matching the benchmarked origin; "rewrite" adds one rewrite rule that matches it (a
# response header set on every answer, so each answer is held whole and transformed).
writeRules() {
  local folder="$work/data-$1/Wirelark"
  mkdir -p "$folder" && chmod 700 "$work/data-$1" "$folder"
  python3 - "$2" "$folder/config.json" <<'PY'
import json, sys
kind, path = sys.argv[1], sys.argv[2]
hosts = [f"other-{i}.bench.test" for i in range(20)]
action = lambda i, phase: {"id": f"a{i}{phase}", "enabled": True, "phase": phase, "target": "header",
                           "operation": "set", "name": "X-Bench", "value": "1", "match": "",
                           "useRegex": False}
rules = {
    "blockList": [f"{h}/blocked" for h in hosts],
    "noCacheList": hosts,
    "breakpointRequestList": hosts,
    "breakpointResponseList": hosts,
    "sslProxyingList": hosts,
    "mapLocalRules": [{"id": f"ml{i}", "pattern": f"{h}/local", "method": "*", "statusCode": 200,
                       "contentType": "text/plain", "bodyText": "local", "enabled": True,
                       "headers": []} for i, h in enumerate(hosts)],
    "mapRemoteRules": [{"id": f"mr{i}", "pattern": h, "method": "*", "enabled": True,
                        "destination": "http://127.0.0.1:9", "preservePath": True,
                        "preserveQuery": True, "preserveHostHeader": False}
                       for i, h in enumerate(hosts)],
    "rewriteRules": [{"id": f"rw{i}", "name": "", "pattern": h, "method": "*", "enabled": True,
                      "actions": [action(i, "request"), action(i, "response")]}
                     for i, h in enumerate(hosts)],
    "scripts": [{"id": f"s{i}", "name": "", "pattern": h, "method": "*", "enabled": True,
                 "source": "function onRequest(c, u, r) { return r; }", "handlesRequest": True,
                 "handlesResponse": False} for i, h in enumerate(hosts)],
}
if kind == "rewrite":
    rules["rewriteRules"].append({"id": "match", "name": "", "pattern": "127.0.0.1", "method": "*",
                                  "enabled": True, "actions": [action(99, "response")]})
with open(path, "w") as f:
    json.dump(rules, f)
PY
}

# Every case runs in every round, each round in another order, against peers that all stay up;
# the figures are the medians over the rounds.
startEngine "$work/off.log" --no-capture
offPid=$enginePid offPort=$enginePort
startEngine "$work/on.log"
onPid=$enginePid onPort=$enginePort
# The relays alone again, with the rules of writeRules.
writeRules nomatch nomatch
startEngine "$work/nomatch.log" --no-capture
nomatchPort=$enginePort nomatchPid=$enginePid
writeRules rewrite rewrite
startEngine "$work/rewrite.log" --no-capture
rewritePort=$enginePort rewritePid=$enginePid
mitmPort=$(freeport)
mitmdump -q --listen-host 127.0.0.1 -p "$mitmPort" --set confdir="$work/mitm" >"$work/mitm.log" 2>&1 &
pids+=($!)
waitport "$mitmPort" || { echo "bench: mitmdump did not start" >&2; exit 1; }

declare -A portOf=([direct]=$originPort [off]=$offPort [on]=$onPort [mitm]=$mitmPort
                   [nomatch]=$nomatchPort [rewrite]=$rewritePort)
declare -A proxiedOf=([direct]=0 [off]=1 [on]=1 [mitm]=1 [nomatch]=1 [rewrite]=1)
# The engine's own CPU time per request (user + system, from /proc): unlike req/s it hardly
# depends on what else the machine runs, so it compares the engines' work per request.
declare -A pidOf=([off]=$offPid [on]=$onPid [nomatch]=$nomatchPid [rewrite]=$rewritePid)
ticksPerSecond=$(getconf CLK_TCK)
cpuTicks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Paced runs: 32 connections at one request per pace interval each; mitmdump cannot keep up with
# that, so it has no paced case.
declare -A paceOf=([1k]=10 [1m]=100)
cases=()
for size in 1k 1m; do
  for c in direct off on mitm nomatch rewrite; do cases+=("$c $size 0"); done
  for c in direct off on; do cases+=("$c $size ${paceOf[$size]}"); done
done

declare -A samples
declare -A sinkRates=([1k]="" [1m]="") sinkUnindexed=([1k]="" [1m]="")
sinkDrops=0
sinkRequests=0
for round in $(seq "$rounds"); do
  n=${#cases[@]}
  for i in $(seq 0 $((n - 1))); do
    # Rotate and reverse on alternate rounds so no case always follows the same one.
    j=$(((i + round * 3) % n))
    [ $((round % 2)) = 0 ] && j=$((n - 1 - j))
    read -r c size pace <<<"${cases[$j]}"
    if [ "$c" = on ] && [ "$pace" = 0 ]; then
      # Body files of earlier cases (gigabytes after the 1 MiB ones) still being written back
      # would hold the database's checkpoint syncs: the sink is measured, not that writeback.
      sync
      read -r w0 d0 _ b0 u0 < <(sinkCounters "$onPid" "$work/on.log")
    fi
    [ -n "${pidOf[$c]:-}" ] && t0=$(cpuTicks "${pidOf[$c]}")
    read -r r p q m < <(run "$size" "${portOf[$c]}" "${proxiedOf[$c]}" "$pace")
    key="$c-$size-$pace"
    if [ -n "${pidOf[$c]:-}" ] && [ "${q:-0}" -gt 0 ]; then
      t1=$(cpuTicks "${pidOf[$c]}")
      samples[$key-cpu]+="$(python3 -c "import sys; t,h,q=map(float,sys.argv[1:]); print(f'{t*1e6/h/q:.1f}')" "$((t1 - t0))" "$ticksPerSecond" "$q") "
    fi
    samples[$key-rps]+="$r "
    samples[$key-p99]+="$p "
    samples[$key-p50]+="$m "
    if [ "$c" = on ] && [ "$pace" = 0 ]; then
      # The sink works through its backlog; the next case starts without one.
      sinkDrained "$onPid" "$work/on.log"
      read -r w1 d1 _ b1 u1 < <(sinkCounters "$onPid" "$work/on.log")
      sinkUnindexed[$size]+="$(python3 -c "import sys; w=int(sys.argv[2])-int(sys.argv[1]); u=int(sys.argv[4])-int(sys.argv[3]); print(f'{u/w:.2f}' if w else 0)" "$w0" "$w1" "$u0" "$u1") "
      sinkRates[$size]+="$(python3 -c "import sys; w=int(sys.argv[2])-int(sys.argv[1]); b=int(sys.argv[4])-int(sys.argv[3]); print(f'{w*1000/b:.0f}' if b else 0)" "$w0" "$w1" "$b0" "$b1") "
      sinkDrops=$((sinkDrops + d1 - d0))
      sinkRequests=$((sinkRequests + q))
    fi
  done
  echo "round $round done, load average $(load)"
done

median() { python3 -c "import sys, statistics; v=[float(x) for x in sys.argv[1:]]; print(f'{statistics.median(v):.2f}' if v else '-')" $1; }
ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print(f'{a/b:.2f}' if b else '-')" "$1" "$2"; }
declare -A rps p99 p50 cpu
for key in "${!samples[@]}"; do
  case $key in
    *-cpu) cpu[${key%-cpu}]=$(median "${samples[$key]}") ;;
    *-rps) rps[${key%-rps}]=$(median "${samples[$key]}") ;;
    *-p99) p99[${key%-p99}]=$(median "${samples[$key]}") ;;
    *-p50) p50[${key%-p50}]=$(median "${samples[$key]}") ;;
  esac
done

echo
echo "saturated: 32 connections as fast as each path answers (medians of $rounds rounds)"
printf "%-26s %10s %10s %9s %10s %11s\n" "case" "req/s" "p99 ms" "/direct" "/mitmdump" "p99 added"
for size in 1k 1m; do
  for c in direct off on mitm; do
    label="direct $size"
    case $c in off) label="wirelark capture off $size";; on) label="wirelark capture on $size";; mitm) label="mitmdump $size";; esac
    k="$c-$size-0"
    added=$(python3 -c "import sys; print(f'{float(sys.argv[1])-float(sys.argv[2]):.2f}')" "${p99[$k]}" "${p99[direct-$size-0]}")
    printf "%-26s %10s %10s %9s %10s %11s\n" "$label" "${rps[$k]}" "${p99[$k]}" \
      "$(ratio "${rps[$k]}" "${rps[direct-$size-0]}")" "$(ratio "${rps[$k]}" "${rps[mitm-$size-0]}")" "$added"
  done
done
echo
echo "rules, capture off (medians; ratio to the same relays without rules):"
for size in 1k 1m; do
  printf "  %-38s %10s %9s\n" "20 of each kind, none matching $size" "${rps[nomatch-$size-0]}" \
    "$(ratio "${rps[nomatch-$size-0]}" "${rps[off-$size-0]}")"
  printf "  %-38s %10s %9s\n" "one matching rewrite $size" "${rps[rewrite-$size-0]}" \
    "$(ratio "${rps[rewrite-$size-0]}" "${rps[off-$size-0]}")"
done
echo "  target: none matching >= 0.90 of no rules"
echo "engine CPU per request, microseconds (medians; capture on includes what the sink wrote during the run):"
for size in 1k 1m; do
  printf "  %-6s no rules %8s  20 of each none matching %8s (%s)  rewrite %8s  capture on %8s\n" "$size" \
    "${cpu[off-$size-0]:-}" "${cpu[nomatch-$size-0]:-}" \
    "$(ratio "${cpu[nomatch-$size-0]:-0}" "${cpu[off-$size-0]:-0}")" \
    "${cpu[rewrite-$size-0]:-}" "${cpu[on-$size-0]:-}"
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
    added50=$(python3 -c "import sys; print(f'{float(sys.argv[1])-float(sys.argv[2]):.2f}')" "${p50[$k]}" "${p50[$d]}")
    added=$(python3 -c "import sys; print(f'{float(sys.argv[1])-float(sys.argv[2]):.2f}')" "${p99[$k]}" "${p99[$d]}")
    printf "%-26s %10s %10s %11s %10s %11s\n" "$label" "${rps[$k]}" "${p50[$k]}" "$added50" "${p99[$k]}" "$added"
  done
done

sinkCounters "$onPid" "$work/on.log" >/dev/null
read -r written dropped unindexed < <(grep '^capture:' "$work/on.log" | tail -1 | awk '{print $3, $5, $7}')
echo
echo "capture sink during the saturated capture-on runs, rows written per busy second (median of the rounds):"
echo "  1k: $(median "${sinkRates[1k]}") (${sinkRates[1k]}); 1m: $(median "${sinkRates[1m]}") (${sinkRates[1m]})"
echo "  (1m writes ~1 MiB body files per exchange: the database's checkpoint syncs then wait for that writeback)"
echo "  all runs: $sinkRequests exchanges answered, $written row versions written in all, $dropped dropped unwritten (newer rows already filled the 5000 kept), $unindexed saved without body text"
echo "targets: capture off >= 0.40 (1k) and >= 0.50 (1m) of direct; capture on >= 4x mitmdump; sink >= 0.80 of the store's ceiling; p99 added < 5 ms"
stopEngine "$offPid"
stopEngine "$onPid"

if [ "$storeCeiling" = 1 ]; then
  # The capture store's own ceiling on this machine, now: its benchmark, shortened.
  "$storeBench" --exchanges "$storeExchanges" --dir "$work/store-bench" >"$work/store-bench.log" 2>&1
  perSecond() { awk -v pattern="$1" '$0 ~ pattern {for (i = 1; i < NF; i++) if ($(i + 1) == "exchanges/s") print $i}' "$work/store-bench.log" | head -1; }
  withBodies=$(perSecond "with bodies, sink.s share")
  withoutBodies=$(perSecond "^  without bodies")
  sinkRate=$(median "${sinkRates[1k]}")
  echo "capture store ceiling now: $withBodies exchanges/s with 1 KiB text bodies indexed, $withoutBodies without body text"
  # Past its per-flush bound the sink saves rows without body text: the ceiling for the sink's own
  # mix of rows weighs the two store figures by that share.
  share=$(median "${sinkUnindexed[1k]}")
  mixed=$(python3 -c "import sys; u,a,b=map(float,sys.argv[1:]); print(f'{1/((1-u)/a+u/b):.0f}')" "$share" "$withBodies" "$withoutBodies")
  echo "  the sink's mix (1k): $share of rows saved without body text; ceiling for that mix: $mixed exchanges/s"
  echo "  sink (1k) / ceiling: $(ratio "$sinkRate" "$mixed") (its mix), $(ratio "$sinkRate" "$withBodies") (all with bodies), $(ratio "$sinkRate" "$withoutBodies") (none)"
fi
echo "load average at the end of the throughput runs: $(load)"
[ "$httpOnly" = 1 ] && exit 0

# Idle connections: RSS of the engine before and after, and whether it holds them.
startEngine "$work/idle-engine.log" --no-capture
rss() { awk '/VmRSS/ {print $2}' "/proc/$enginePid/status"; }
sleep 0.5
before=$(rss)
"$idleClient" "$enginePort" "http://127.0.0.1:$originPort/1k" "$idle" 5 >"$work/idle.log" 2>&1 &
idlePid=$!
for _ in $(seq 600); do grep -q "^ready" "$work/idle.log" && break; sleep 0.1; done
sleep 1
after=$(rss)
wait "$idlePid" || true
stopEngine "$enginePid"
ready=$(sed -n 's/^ready //p' "$work/idle.log")
held=$(sed -n 's/^held //p' "$work/idle.log")
perConnection=$(python3 -c "import sys; print(f'{(int(sys.argv[2])-int(sys.argv[1]))/int(sys.argv[3]):.1f}')" "$before" "$after" "$idle")
echo
echo "idle connections: $idle opened, $ready answered, $held still open after 5 s"
echo "engine RSS: ${before} KiB before, ${after} KiB with them open: ${perConnection} KiB per idle connection (target < 64)"

# --- HTTPS intercepted through CONNECT -------------------------------------------------------
# A second nginx serves TLS with a certificate from a CA of this run; the engine trusts that CA
# through SSL_CERT_FILE (it verifies every origin), mitmdump through its upstream CA option.
# Keep-alive GETs of 1 KiB over 32 connections: direct TLS, through Wirelark with capture off and
# on, through mitmdump. Then the time of a first handshake to server names never seen before
# (each a new leaf), direct and through Wirelark.
httpsLoad="$build/bench/https_load"
tls="$work/tls"
mkdir -p "$tls"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Bench Origin CA" \
  -keyout "$tls/ca.key" -out "$tls/ca.pem" >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$tls/origin.key" \
  -out "$tls/origin.csr" >/dev/null 2>&1
printf 'subjectAltName=DNS:localhost,DNS:*.bench.test,IP:127.0.0.1\n' > "$tls/san.ext"
openssl x509 -req -in "$tls/origin.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
  -days 2 -extfile "$tls/san.ext" -out "$tls/origin.pem" >/dev/null 2>&1
tlsPort=$(freeport)
cat > "$tls/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $tls/nginx.pid;
error_log $tls/nginx-error.log;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  client_body_temp_path $tls/body;
  proxy_temp_path $tls/proxy;
  fastcgi_temp_path $tls/fastcgi;
  uwsgi_temp_path $tls/uwsgi;
  scgi_temp_path $tls/scgi;
  server {
    listen 127.0.0.1:$tlsPort ssl;
    ssl_certificate $tls/origin.pem;
    ssl_certificate_key $tls/origin.key;
    root $work/www;
  }
}
CONF
nginx -c "$tls/nginx.conf" -p "$tls" &
pids+=($!)
waitport "$tlsPort" || { echo "bench: TLS nginx did not start" >&2; cat "$tls/nginx-error.log" >&2; exit 1; }

declare -A trps tp99
httpsMeasure() { # <case> <cafile> [--proxy 127.0.0.1:PORT]
  local name=$1 ca=$2 out
  shift 2
  out=$("$httpsLoad" load --target "127.0.0.1:$tlsPort" --sni localhost --cafile "$ca" \
    --connections 32 --duration "$duration" --path /1k "$@")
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

# Each engine makes its own root in its own data folder (startEngine's).
rootOf() { echo "$work/data-$1/Wirelark/certificates/wirelark-ca.pem"; }
waitRoot() { for _ in $(seq 100); do [ -s "$1" ] && break; sleep 0.1; done; sleep 0.5; }

SSL_CERT_FILE="$tls/ca.pem" startEngine "$work/https-off.log" --no-capture
ourRoot=$(rootOf https-off)
waitRoot "$ourRoot"  # root CA loaded, leaf key made
newHostFirst=$(firstHandshake 1000 "$ourRoot" --proxy "127.0.0.1:$enginePort")
knownHostFirst=$(firstHandshake 1000 "$ourRoot" --proxy "127.0.0.1:$enginePort")
httpsMeasure off "$ourRoot" --proxy "127.0.0.1:$enginePort"
stopEngine "$enginePid"

SSL_CERT_FILE="$tls/ca.pem" startEngine "$work/https-on.log"
ourRoot=$(rootOf https-on)
waitRoot "$ourRoot"
httpsMeasure on "$ourRoot" --proxy "127.0.0.1:$enginePort"
stopEngine "$enginePid"

mitmTLSPort=$(freeport)
mitmdump -q --listen-host 127.0.0.1 -p "$mitmTLSPort" --set confdir="$work/mitm" \
  --set ssl_verify_upstream_trusted_ca="$tls/ca.pem" >"$work/mitm-tls.log" 2>&1 &
pids+=($!)
waitport "$mitmTLSPort" || { echo "bench: mitmdump did not start" >&2; exit 1; }
httpsMeasure mitm "$work/mitm/mitmproxy-ca-cert.pem" --proxy "127.0.0.1:$mitmTLSPort"

echo
printf "%-30s %12s %10s %10s %10s\n" "HTTPS via CONNECT, 1 KiB" "req/s" "p99 ms" "/direct" "/mitmdump"
for c in direct off on mitm; do
  case $c in direct) label="direct TLS";; off) label="wirelark capture off";;
    on) label="wirelark capture on";; mitm) label="mitmdump";; esac
  printf "%-30s %12s %10s %10s %10s\n" "$label" "${trps[$c]}" "${tp99[$c]}" \
    "$(ratio "${trps[$c]}" "${trps[direct]}")" "$(ratio "${trps[$c]}" "${trps[mitm]}")"
done
added=$(python3 -c "import sys; print(f'{float(sys.argv[1])-float(sys.argv[2]):.2f}')" "$newHostFirst" "$directFirst")
echo "first handshake (connect, TLS, one GET; median of $handshakes new server names):"
echo "  direct ${directFirst} ms, through wirelark ${newHostFirst} ms (new host), ${knownHostFirst} ms (known host): adds ${added} ms"
echo "targets: capture off >= 0.30 of direct TLS; capture on >= 4x mitmdump; a new host's first handshake adds < 5 ms"

# HTTP/2: h2load (4 connections x 100 streams, 1 KiB) against nghttpd, through the engine with
# capture off and on, and through mitmdump.
echo
"$root/bench/h2_bench.sh" --build "$build" --duration "$duration"
