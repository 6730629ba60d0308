#!/usr/bin/env bash
# Compares engine builds in one invocation, so a change is measured against the same machine load:
# HTTP/1.1 keep-alive GETs of 1 KiB (and, with --sizes, 1 MiB) over 32 connections against a
# local nginx, directly and through each engine with capture off and on, saturated and paced (the
# same offered load on every path, which is what "added latency" compares). The cases of a round
# run in a rotating order and the medians over the rounds are reported, with the engine's own CPU
# time per request and, for capture on, what the capture sink wrote and dropped.
#
#   bench/engine_ab.sh [--rounds N] [--duration S] [--sizes "1k 1m"] [--rules] NAME=ENGINE...
#
# ENGINE is a wirelark-engine executable (Release). --rules adds, per engine, the relays with 20
# rules of each kind for other hosts (none matching the benchmarked origin).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

rounds=3
duration=6
sizes="1k"
rules=0
engines=()
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --rules) rules=1; shift ;;
    *=*) engines+=("$1"); shift ;;
    *) echo "usage: $0 [--rounds N] [--duration S] [--sizes \"1k 1m\"] [--rules] NAME=ENGINE..." >&2; exit 64 ;;
  esac
done
[ ${#engines[@]} -gt 0 ] || { echo "bench: name at least one engine" >&2; exit 64; }
for tool in nginx wrk; do
  command -v "$tool" >/dev/null || { echo "bench: $tool missing: bash scripts/install-deps.sh bench" >&2; exit 2; }
done

work=$(mktemp -d "$root/build/ab-run.XXXXXX")
mkdir -p "$work/www"
head -c 1024 /dev/urandom > "$work/www/1k"
head -c 1048576 /dev/urandom > "$work/www/1m"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
waitport() { for _ in $(seq 200); do (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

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
waitport "$originPort" || { echo "bench: nginx did not start" >&2; exit 1; }

writeNoMatchRules() { # <data folder>
  mkdir -p "$1/Wirelark" && chmod 700 "$1" "$1/Wirelark"
  python3 - "$1/Wirelark/config.json" <<'PY'
import json, sys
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
with open(sys.argv[1], "w") as f:
    json.dump(rules, f)
PY
}

declare -A portOf pidOf logOf
startEngine() { # <case name> <engine> <flags...>
  local name=$1 engine=$2 port log data
  shift 2
  port=$(freeport)
  log="$work/$name.log"
  data="$work/data-$name"
  [ "$name" = "${name%-nomatch}" ] || writeNoMatchRules "$data"
  XDG_DATA_HOME="$data" HOME="$work" "$engine" --port "$port" "$@" >"$log" 2>&1 &
  pidOf[$name]=$!
  pids+=($!)
  for _ in $(seq 200); do grep -q "listening on" "$log" 2>/dev/null && break; sleep 0.05; done
  portOf[$name]=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$log" | head -1)
  [ -n "${portOf[$name]}" ] || { echo "bench: $name did not listen" >&2; cat "$log" >&2; exit 1; }
  logOf[$name]=$log
}

paths=(direct)
portOf[direct]=$originPort
for spec in "${engines[@]}"; do
  name=${spec%%=*}
  engine=${spec#*=}
  [ -x "$engine" ] || { echo "bench: $engine is not an executable" >&2; exit 2; }
  startEngine "$name-off" "$engine" --no-capture
  startEngine "$name-on" "$engine"
  paths+=("$name-off" "$name-on")
  if [ "$rules" = 1 ]; then
    startEngine "$name-nomatch" "$engine" --no-capture
    paths+=("$name-nomatch")
  fi
done
sleep 1  # capture stores open

cat > "$work/proxy.lua" <<'LUA'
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
milliseconds='$1==q {v=$2; if (v ~ /us$/) {sub("us","",v); v=v/1000} else if (v ~ /ms$/) {sub("ms","",v)} else if (v ~ /s$/) {sub("s","",v); v=v*1000}; print v}'
ticksPerSecond=$(getconf CLK_TCK)
cpuTicks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
sinkLine() { # <case>: "written dropped"
  local before
  before=$(grep -c '^capture:' "${logOf[$1]}" || true)
  kill -USR1 "${pidOf[$1]}"
  for _ in $(seq 100); do
    [ "$(grep -c '^capture:' "${logOf[$1]}" || true)" -gt "$before" ] && break
    sleep 0.02
  done
  grep '^capture:' "${logOf[$1]}" | tail -1 | awk '{print $3, $5}'
}

declare -A paceOf=([1k]=10 [1m]=100)
cases=()
for size in $sizes; do
  for p in "${paths[@]}"; do
    cases+=("$p $size 0")
    case $p in *-nomatch) ;; *) cases+=("$p $size ${paceOf[$size]}") ;; esac
  done
done

declare -A samples
echo "machine: $(nproc) cores, load average $(load) at the start"
for round in $(seq "$rounds"); do
  n=${#cases[@]}
  for i in $(seq 0 $((n - 1))); do
    j=$(((i + round * 3) % n))
    [ $((round % 2)) = 0 ] && j=$((n - 1 - j))
    read -r p size pace <<<"${cases[$j]}"
    target="" host=""
    if [ "$p" != direct ]; then
      target="http://127.0.0.1:$originPort/$size"
      host="127.0.0.1:$originPort"
    fi
    pid=${pidOf[$p]:-}
    [ -n "$pid" ] && t0=$(cpuTicks "$pid")
    [[ $p == *-on ]] && read -r w0 d0 < <(sinkLine "$p")
    out=$(BENCH_TARGET="$target" BENCH_HOST="$host" BENCH_PACE_MS="$pace" \
      wrk -t4 -c32 -d"${duration}s" --timeout 10s --latency -s "$work/proxy.lua" \
        "http://127.0.0.1:${portOf[$p]}/$size")
    echo "$p $size $pace: $out" >> "$work/wrk.log"
    key="$p-$size-$pace"
    q=$(echo "$out" | awk '/requests in/ {print $1}')
    samples[$key-rps]+="$(echo "$out" | awk '/Requests\/sec/ {print $2}') "
    samples[$key-p50]+="$(echo "$out" | awk -v q=50% "$milliseconds") "
    samples[$key-p99]+="$(echo "$out" | awk -v q=99% "$milliseconds") "
    if [ -n "$pid" ] && [ "${q:-0}" -gt 0 ]; then
      t1=$(cpuTicks "$pid")
      samples[$key-cpu]+="$(python3 -c "import sys; t,h,q=map(float,sys.argv[1:]); print(f'{t*1e6/h/q:.1f}')" "$((t1 - t0))" "$ticksPerSecond" "$q") "
    fi
    if [[ $p == *-on ]]; then
      read -r w1 d1 < <(sinkLine "$p")
      samples[$key-written]+="$((w1 - w0)) "
      samples[$key-dropped]+="$((d1 - d0)) "
      samples[$key-requests]+="$q "
    fi
  done
  echo "round $round done, load average $(load)"
done

median() { python3 -c "import sys, statistics; v=[float(x) for x in sys.argv[1:]]; print(f'{statistics.median(v):.2f}' if v else '-')" $1; }
ratio() { python3 -c "import sys; a,b=sys.argv[1],sys.argv[2]; print(f'{float(a)/float(b):.2f}' if a not in ('','-') and b not in ('','-') and float(b) else '-')" "$1" "$2"; }
minus() { python3 -c "import sys; a,b=sys.argv[1],sys.argv[2]; print(f'{float(a)-float(b):.2f}' if a not in ('','-') and b not in ('','-') else '-')" "$1" "$2"; }
m() { median "${samples[$1]:-}"; }

echo
echo "saturated (medians of $rounds rounds of ${duration}s, 32 connections):"
printf "%-22s %10s %9s %10s %11s %12s\n" case req/s /direct "p99 ms" "p99 added" "cpu us/req"
for size in $sizes; do
  d=$(m "direct-$size-0-rps")
  for p in "${paths[@]}"; do
    k="$p-$size-0"
    printf "%-22s %10s %9s %10s %11s %12s\n" "$p $size" "$(m "$k-rps")" "$(ratio "$(m "$k-rps")" "$d")" \
      "$(m "$k-p99")" "$(minus "$(m "$k-p99")" "$(m "direct-$size-0-p99")")" "$(m "$k-cpu")"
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
      "$(minus "$(m "$k-p50")" "$(m "$dk-p50")")" "$(m "$k-p99")" "$(minus "$(m "$k-p99")" "$(m "$dk-p99")")" "$(m "$k-cpu")"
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
if [ "$rules" = 1 ]; then
  echo
  echo "20 rules of each kind for other hosts, capture off (ratio to the same engine without rules):"
  for size in $sizes; do
    for spec in "${engines[@]}"; do
      name=${spec%%=*}
      printf "  %-10s %-4s req/s %10s (%s)  cpu us/req %8s (%s)\n" "$name" "$size" \
        "$(m "$name-nomatch-$size-0-rps")" "$(ratio "$(m "$name-nomatch-$size-0-rps")" "$(m "$name-off-$size-0-rps")")" \
        "$(m "$name-nomatch-$size-0-cpu")" "$(ratio "$(m "$name-nomatch-$size-0-cpu")" "$(m "$name-off-$size-0-cpu")")"
    done
  done
fi
echo "load average at the end: $(load)"
rm -rf "$work/www"
