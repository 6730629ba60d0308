# Load generation shared by the engine benchmarks (engine_bench.sh, engine_ab.sh): the local nginx
# origin, the engines under test, wrk runs that check every answer, the engine's CPU time and the
# capture sink's counters, medians and the verdict lines. Sourced, not run: the caller sets `work`
# (a folder of its own, emptied by the caller) and `benchDuration` (seconds per wrk run) first.
#
# Every run is checked: wrk counts the answers, their bytes and their errors, and a run whose
# answers were not all the file asked for (an error page, a short body, a socket error) is listed
# as a fault; the caller prints the faults and fails. Before the runs, every path gets one curl per
# size whose body must equal the file byte for byte.

benchPids=()
benchCleanup() {
  for pid in "${benchPids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}

benchFail() {
  echo "bench: $*" >&2
  exit 1
}

benchRequire() { # <tool>...
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || {
      echo "bench: $tool missing: bash scripts/install-deps.sh bench" >&2
      exit 2
    }
  done
}

benchFreePort() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
benchWaitPort() {
  for _ in $(seq 200); do
    (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}
benchLoad() { cut -d' ' -f1-3 /proc/loadavg; }

# --- the origin ----------------------------------------------------------------------------------

# benchMakeOriginCertificate <dir> <subjectAltName>: a CA of this run ($dir/ca.pem, which clients
# and engines are told to trust) and the origin's certificate and key ($dir/origin.pem, origin.key).
benchMakeOriginCertificate() {
  local dir=$1 san=$2
  mkdir -p "$dir"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Bench Origin CA" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$dir/origin.key" \
    -out "$dir/origin.csr" >/dev/null 2>&1
  printf 'subjectAltName=%s\n' "$san" >"$dir/san.ext"
  openssl x509 -req -in "$dir/origin.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -days 2 -extfile "$dir/san.ext" -out "$dir/origin.pem" >/dev/null 2>&1
}

# benchStartOrigin: nginx on a free port (originPort) serving $work/www/1k and $work/www/1m.
benchStartOrigin() {
  mkdir -p "$work/www"
  # The small answer is JSON text (the shape of the capture store benchmark's bodies, so the
  # sink's figure compares with the store's ceiling); the large one random bytes.
  python3 -c '
import json, sys
items, n = [], 0
while len(json.dumps({"items": items + [{"id": n, "name": f"item {n}", "tags": ["alpha", "beta"], "price": n * 7 % 100}]})) <= 1024:
    items.append({"id": n, "name": f"item {n}", "tags": ["alpha", "beta"], "price": n * 7 % 100})
    n += 1
sys.stdout.write(json.dumps({"items": items}).ljust(1024))' >"$work/www/1k"
  head -c 1048576 /dev/urandom >"$work/www/1m"
  # nginx's workers run as an unprivileged user when it is started as root: the files and every
  # folder above them must be readable by others, or every answer is a 403 of 150 bytes.
  chmod 755 "$work" "$work/www"
  chmod 644 "$work/www/1k" "$work/www/1m"
  originPort=$(benchFreePort)
  cat >"$work/nginx.conf" <<CONF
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
  default_type application/octet-stream;
  client_body_temp_path $work/nginx-body;
  proxy_temp_path $work/nginx-proxy;
  fastcgi_temp_path $work/nginx-fastcgi;
  uwsgi_temp_path $work/nginx-uwsgi;
  scgi_temp_path $work/nginx-scgi;
  server {
    listen 127.0.0.1:$originPort;
    root $work/www;
    # The small answer is indexed as text, as the capture store benchmark's bodies are; the large
    # one is binary (random bytes taken for text would fill the search index with noise).
    location = /1k { default_type application/json; }
  }
}
CONF
  nginx -c "$work/nginx.conf" -p "$work" &
  benchPids+=($!)
  benchWaitPort "$originPort" || { cat "$work/nginx-error.log" >&2; benchFail "nginx did not start"; }
  benchCheckPath direct "$originPort" 0
}

# benchStartTlsOrigin <subjectAltName> [h2]: a second nginx (tlsPort) serving the same files over
# TLS with a certificate from a CA of this run ($tls/ca.pem, for the clients and engines to trust);
# with h2, HTTP/2 is offered by ALPN as well.
benchStartTlsOrigin() {
  local san=$1 listen=ssl limits=""
  if [ "${2:-}" = h2 ]; then
    listen="ssl http2"
    limits="http2_max_requests 100000000;"
  fi
  tls="$work/tls"
  benchMakeOriginCertificate "$tls" "$san"
  tlsPort=$(benchFreePort)
  cat >"$tls/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $tls/nginx.pid;
error_log $tls/nginx-error.log;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  $limits
  client_body_temp_path $tls/body;
  proxy_temp_path $tls/proxy;
  fastcgi_temp_path $tls/fastcgi;
  uwsgi_temp_path $tls/uwsgi;
  scgi_temp_path $tls/scgi;
  server {
    listen 127.0.0.1:$tlsPort $listen;
    ssl_certificate $tls/origin.pem;
    ssl_certificate_key $tls/origin.key;
    root $work/www;
    location = /1k { default_type application/json; }
  }
}
CONF
  nginx -c "$tls/nginx.conf" -p "$tls" 2>/dev/null &
  benchPids+=($!)
  benchWaitPort "$tlsPort" || { cat "$tls/nginx-error.log" >&2; benchFail "TLS nginx did not start"; }
}

# benchSampleKept <key> <engine> <pid> <numbered before>: after a capture-on run, adds the run's
# exchanges numbered, rows kept, rows kept with their bodies and the engine's peak RSS (MiB) to
# samples[<key>-numbered|kept|keptbodies|peakrss].
benchSampleKept() {
  local key=$1 engine=$2 pid=$3 before=$4 numbered kept keptBodies
  read -r numbered kept keptBodies < <(benchCaptureKept "$engine")
  samples[$key-numbered]+="$((numbered - before)) "
  samples[$key-kept]+="$kept "
  samples[$key-keptbodies]+="$keptBodies "
  samples[$key-peakrss]+="$(($(benchPeakRss "$pid") / 1024)) "
}

# benchCheckPath <label> <port> <proxied 0|1>: one GET of each size through the path must answer
# 200 with the file's bytes.
benchCheckPath() {
  local label=$1 port=$2 proxied=$3 size status url args
  for size in 1k 1m; do
    args=(-s -o "$work/check.body" -w '%{http_code}' --max-time 60)
    if [ "$proxied" = 1 ]; then
      args+=(--proxy "http://127.0.0.1:$port")
      url="http://127.0.0.1:$originPort/$size"
    else
      args+=(--noproxy '*')
      url="http://127.0.0.1:$port/$size"
    fi
    status=$(curl "${args[@]}" "$url") || status="no answer (curl $?)"
    if [ "$status" != 200 ] || ! cmp -s "$work/check.body" "$work/www/$size"; then
      tail -3 "$work/nginx-error.log" >&2 2>/dev/null || true
      benchFail "$label: GET /$size answered $status, $(stat -c %s "$work/check.body" 2>/dev/null || echo 0) bytes; expected 200 with the file's $(stat -c %s "$work/www/$size") bytes"
    fi
  done
  rm -f "$work/check.body"
}

# --- engines -------------------------------------------------------------------------------------

declare -A pidOf portOf logOf

# benchWriteRules <engine name> <nomatch|rewrite>: the rules document of that engine (its data
# folder is benchStartEngine's). "nomatch" has 20 rules of each kind for other hosts, none matching
# the benchmarked origin; "rewrite" adds one rewrite rule that matches it (a response header set on
# every answer, so each answer is held whole and transformed).
benchWriteRules() {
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

# benchStartEngine <name> <engine executable> [flags...]: starts it on a free port with its own
# data folder ($work/data-<name>) and log ($work/<name>.log); sets pidOf, portOf and logOf. An
# environment given before the call (SSL_CERT_FILE=...) reaches the engine.
benchStartEngine() {
  local name=$1 engine=$2 port log
  shift 2
  [ -x "$engine" ] || benchFail "$engine is not an executable"
  port=$(benchFreePort)
  log="$work/$name.log"
  XDG_DATA_HOME="$work/data-$name" HOME="$work/home" "$engine" --port "$port" "$@" >"$log" 2>&1 &
  pidOf[$name]=$!
  benchPids+=($!)
  logOf[$name]=$log
  for _ in $(seq 200); do
    grep -q "listening on" "$log" 2>/dev/null && break
    sleep 0.05
  done
  portOf[$name]=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$log" | head -1)
  [ -n "${portOf[$name]}" ] || { cat "$log" >&2; benchFail "$name did not listen"; }
  sleep 0.5 # capture store open
}

benchStopEngine() { # <name>
  kill -INT "${pidOf[$1]}" 2>/dev/null || true
  wait "${pidOf[$1]}" 2>/dev/null || true
}

# The engine's own CPU time (user + system clock ticks, from /proc): unlike req/s it hardly
# depends on what else the machine runs.
benchTicksPerSecond=$(getconf CLK_TCK)
benchCpuTicks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# benchCpuPerRequest <ticks> <requests>: microseconds per request
benchCpuPerRequest() {
  python3 -c "import sys; t,h,q=map(float,sys.argv[1:]); print(f'{t*1e6/h/q:.1f}' if q else '-')" \
    "$1" "$benchTicksPerSecond" "$2"
}

# benchSinkCounters <name>: the capture sink's counters from the runner (SIGUSR1 prints
# "capture: written N dropped N unindexed N pending N busy_ms N failed N busy_cpu_ms N") as
# "written dropped pending busy_ms unindexed failed busy_cpu_ms".
benchSinkCounters() {
  local log=${logOf[$1]} before
  before=$(grep -c '^capture:' "$log" || true)
  kill -USR1 "${pidOf[$1]}"
  for _ in $(seq 250); do
    [ "$(grep -c '^capture:' "$log" || true)" -gt "$before" ] && break
    sleep 0.02
  done
  grep '^capture:' "$log" | tail -1 |
    awk '{for (i = 2; i < NF; i += 2) v[$i] = $(i + 1);
          print v["written"], v["dropped"], v["pending"], v["busy_ms"], v["unindexed"], v["failed"] + 0,
                v["busy_cpu_ms"] + 0}'
}

# benchSinkDrained <name>: waits until the sink has written its backlog (nothing pending, nothing
# written for 1 s), at most two minutes.
benchSinkDrained() {
  local last=-1 w d p
  for _ in $(seq 120); do
    read -r w d p _ < <(benchSinkCounters "$1")
    [ "$p" = 0 ] && [ "$w" = "$last" ] && return 0
    last=$w
    sleep 1
  done
}

# benchSinkNumbered <name>: the exchanges the engine's capture session has numbered, from the last
# counters line (read after benchSinkCounters or benchSinkDrained).
benchSinkNumbered() {
  { grep '^capture:' "${logOf[$1]}" || true; } | tail -1 |
    awk '{for (i = 2; i < NF; i += 2) if ($i == "numbered") print $(i + 1)}'
}

# benchCaptureKept <name>: what engine <name>'s capture kept, "numbered kept withBodies"
# (bench/capture_kept.py): exchanges numbered, rows the store keeps, rows with every body whole.
benchCaptureKept() {
  python3 "$root/bench/capture_kept.py" "$work/data-$1" "$(benchSinkNumbered "$1")"
}

# benchResetPeakRss <pid> starts the process's peak resident memory afresh; benchPeakRss <pid>
# reads it (VmHWM, KiB).
benchResetPeakRss() { echo 5 >"/proc/$1/clear_refs" 2>/dev/null || true; }
benchPeakRss() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }

# --- load ----------------------------------------------------------------------------------------

# The wrk script: requests in absolute form to the origin, sent to whatever address wrk connects
# to (the proxy). BENCH_PACE_MS > 0: each connection waits that long between requests, so every
# path sees the same offered load and the latencies compare the paths rather than their
# throughput. At the end it prints what the run checks: answers, bytes, errors, percentiles.
benchWriteWrkScript() {
  cat >"$work/proxy.lua" <<'LUA'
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
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "check: requests %.0f bytes %.0f duration_us %.0f status %.0f connect %.0f read %.0f write %.0f timeout %.0f p50_us %.0f p99_us %.0f\n",
    summary.requests, summary.bytes, summary.duration, e.status, e.connect, e.read, e.write,
    e.timeout, latency:percentile(50), latency:percentile(99)))
end
LUA
}

# benchWrk <label> <size> <connect port> <proxied 0|1> <pace ms>: 32 connections for
# benchDuration seconds; prints "rps p50_ms p99_ms requests". A run whose answers were not all
# whole files goes to $work/faults.
benchWrk() {
  local label=$1 size=$2 port=$3 proxied=$4 pace=$5 out target="" host="" check fault
  if [ "$proxied" = 1 ]; then
    target="http://127.0.0.1:$originPort/$size"
    host="127.0.0.1:$originPort"
  fi
  out=$(BENCH_TARGET="$target" BENCH_HOST="$host" BENCH_PACE_MS="$pace" \
    wrk -t4 -c32 -d"${benchDuration}s" --timeout 10s -s "$work/proxy.lua" \
    "http://127.0.0.1:$port/$size")
  echo "$label $size $pace: $out" >>"$work/wrk.log"
  check=$(echo "$out" | grep '^check:' | tail -1)
  local -a v
  read -r -a v <<<"$(echo "$check" | awk '{for (i = 3; i <= NF; i += 2) printf "%s ", $i}')"
  # requests bytes duration_us status connect read write timeout p50_us p99_us
  [ "${#v[@]}" = 10 ] || v=(0 0 1 0 0 0 0 0 0 0)
  fault=$(python3 - "$size" "$(stat -c %s "$work/www/$size")" "${v[@]}" <<'PY'
import sys
size, fileBytes = sys.argv[1], int(sys.argv[2])
requests, got, _, status, connect, read, write, timeout = (int(float(x)) for x in sys.argv[3:11])
faults = []
if requests == 0:
    faults.append("no answers")
if status:
    faults.append(f"{status} answers with status 400 or above")
for name, count in (("connect", connect), ("read", read), ("write", write), ("timeout", timeout)):
    if count:
        faults.append(f"{count} socket {name} errors")
# Each answer is the whole file plus a head of a few hundred bytes; the runs in flight at the end
# may add up to one answer per connection.
if requests and got < requests * fileBytes:
    faults.append(f"{got / requests:.0f} bytes per answer, fewer than the file's {fileBytes}")
elif requests and got > (requests + 32) * (fileBytes + 2048):
    faults.append(f"{got / requests:.0f} bytes per answer, far more than the file's {fileBytes}")
print("; ".join(faults))
PY
  )
  if [ -n "$fault" ]; then
    echo "  fault: $label $size pace $pace: $fault" >&2
    echo "$label $size pace $pace: $fault" >>"$work/faults"
  fi
  python3 -c "import sys; q,d,p50,p99=map(float,sys.argv[1:]); print(f'{q*1e6/d:.2f} {p50/1000:.3f} {p99/1000:.3f} {q:.0f}')" \
    "${v[0]}" "${v[2]}" "${v[8]}" "${v[9]}"
}

# benchReportFaults: lists the runs that failed their checks; returns 1 when there were any.
benchReportFaults() {
  [ -s "$work/faults" ] || return 0
  echo
  echo "FAULTS: these runs' answers were not the files asked for; their figures are not valid:"
  sed 's/^/  /' "$work/faults"
  return 1
}

# --- figures -------------------------------------------------------------------------------------

benchMedian() { python3 -c "import sys, statistics; v=[float(x) for x in sys.argv[1:] if x not in ('', '-')]; print(f'{statistics.median(v):.2f}' if v else '-')" $1; }
benchRatio() { python3 -c "import sys; a,b=sys.argv[1],sys.argv[2]; print(f'{float(a)/float(b):.2f}' if a not in ('','-') and b not in ('','-') and float(b) else '-')" "$1" "$2"; }
benchMinus() { python3 -c "import sys; a,b=sys.argv[1],sys.argv[2]; print(f'{float(a)-float(b):.2f}' if a not in ('','-') and b not in ('','-') else '-')" "$1" "$2"; }

# benchVerdict <what> <figure> <">="|"<"> <target> [unit]: "what  figure  (target >= X)  met"
benchVerdict() {
  local what=$1 figure=$2 relation=$3 target=$4 unit=${5:-} verdict
  verdict=$(python3 -c "
import sys
f, r, t = sys.argv[1:]
if f in ('', '-'):
    print('not measured')
else:
    ok = float(f) >= float(t) if r == '>=' else float(f) < float(t)
    print('met' if ok else 'NOT MET')" "$figure" "$relation" "$target")
  printf "  %-50s %12s   target %-2s %-10s %s\n" "$what" "$figure$unit" "$relation" "$target$unit" "$verdict"
}
