#!/usr/bin/env bash
# The engine's benchmark: HTTP/1.1 keep-alive GETs of 1 KiB and 1 MiB over 32 connections, against
# a local nginx directly, through Wirelark with capture off and on, and through mitmdump; then the
# memory of idle proxied connections; then HTTPS intercepted through CONNECT (1 KiB keep-alive over
# 32 connections against direct TLS and mitmdump) and the added time of a new host's first
# handshake. Every figure is a ratio within this one run (these machines
# are shared and noisy).
#
#   bench/engine_bench.sh [--duration S] [--build DIR] [--quick]
#
# Needs nginx, wrk and mitmproxy (scripts/install-deps.sh bench). --quick is a smoke run (short,
# 50 idle connections) that only checks the pieces fit together.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

duration=10
build=build/release
idle=1000
quick=0
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) duration=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --quick) quick=1; duration=2; idle=50; shift ;;
    *) echo "usage: $0 [--duration S] [--build DIR] [--quick]" >&2; exit 64 ;;
  esac
done

engine="$build/tools/wirelark-engine"
idleClient="$build/bench/idle_connections"
for tool in "$engine" "$idleClient" "$build/bench/https_load"; do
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

startEngine() { # <flags...>; sets enginePid and enginePort
  local log="$work/engine-$RANDOM.log"
  enginePort=$(freeport)
  XDG_DATA_HOME="$work/data" HOME="$work/home" "$engine" --port "$enginePort" "$@" >"$log" 2>&1 &
  enginePid=$!
  pids+=("$enginePid")
  for _ in $(seq 200); do grep -q "listening on" "$log" 2>/dev/null && break; sleep 0.05; done
  enginePort=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$log" | head -1)
  [ -n "$enginePort" ] || { echo "bench: engine did not listen" >&2; cat "$log" >&2; exit 1; }
  sleep 0.5  # capture store open
}
stopEngine() { kill -INT "$enginePid"; wait "$enginePid" 2>/dev/null || true; }

cat > "$work/proxy.lua" <<'LUA'
-- Requests in absolute form to the origin, sent to whatever address wrk connects to (the proxy).
local target = os.getenv("BENCH_TARGET")
local host = os.getenv("BENCH_HOST")
wrk.path = target
wrk.headers["Host"] = host
LUA

# run <label> <size> <connect-port> <proxied 0|1>: prints "rps p99ms"
run() {
  local size=$1 port=$2 proxied=$3 out
  if [ "$proxied" = 1 ]; then
    out=$(BENCH_TARGET="http://127.0.0.1:$originPort/$size" BENCH_HOST="127.0.0.1:$originPort" \
      wrk -t4 -c32 -d"${duration}s" --latency -s "$work/proxy.lua" "http://127.0.0.1:$port/")
  else
    out=$(wrk -t4 -c32 -d"${duration}s" --latency "http://127.0.0.1:$port/$size")
  fi
  echo "$out" >> "$work/wrk.log"
  local rps p99
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p99=$(echo "$out" | awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub("us","",v); v=v/1000} else if (v ~ /ms$/) {sub("ms","",v)} else if (v ~ /s$/) {sub("s","",v); v=v*1000}; print v}')
  local errors
  errors=$(echo "$out" | awk '/Non-2xx|Socket errors/ {print}' | tr '\n' ' ')
  [ -n "$errors" ] && echo "  ($errors)" >&2
  echo "$rps $p99"
}

declare -A rps p99
measure() { # <case> <size> <port> <proxied>
  read -r r p < <(run "$2" "$3" "$4")
  rps[$1-$2]=$r
  p99[$1-$2]=$p
}

for size in 1k 1m; do measure direct "$size" "$originPort" 0; done

startEngine --no-capture
for size in 1k 1m; do measure off "$size" "$enginePort" 1; done
stopEngine

startEngine
for size in 1k 1m; do measure on "$size" "$enginePort" 1; done
rows=$(python3 -c "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute('select count(*) from txn').fetchone()[0])" "$work/data/Wirelark/capture.sqlite" 2>/dev/null || echo "?")
stopEngine

mitmPort=$(freeport)
mitmdump -q --listen-host 127.0.0.1 -p "$mitmPort" --set confdir="$work/mitm" >"$work/mitm.log" 2>&1 &
pids+=($!)
waitport "$mitmPort" || { echo "bench: mitmdump did not start" >&2; exit 1; }
for size in 1k 1m; do measure mitm "$size" "$mitmPort" 1; done

ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print(f'{a/b:.2f}' if b else '-')" "$1" "$2"; }
echo
printf "%-22s %12s %10s %10s %10s %12s\n" "case" "req/s" "p99 ms" "/direct" "/mitmdump" "p99 added"
for size in 1k 1m; do
  for c in direct off on mitm; do
    label="$c $size"
    case $c in off) label="wirelark capture off $size";; on) label="wirelark capture on $size";; mitm) label="mitmdump $size";; esac
    added=$(python3 -c "import sys; print(f'{float(sys.argv[1])-float(sys.argv[2]):.2f}')" "${p99[$c-$size]}" "${p99[direct-$size]}")
    printf "%-22s %12s %10s %10s %10s %12s\n" "$label" "${rps[$c-$size]}" "${p99[$c-$size]}" \
      "$(ratio "${rps[$c-$size]}" "${rps[direct-$size]}")" "$(ratio "${rps[$c-$size]}" "${rps[mitm-$size]}")" "$added"
  done
done
echo "rows in the capture database after the capture-on run: $rows (it keeps the newest 5000)"
echo "targets: capture off >= 0.40 (1k) and >= 0.50 (1m) of direct; capture on >= 4x mitmdump; p99 added < 5 ms"

# Idle connections: RSS of the engine before and after, and whether it holds them.
startEngine --no-capture
rss() { awk '/VmRSS/ {print $2}' "/proc/$enginePid/status"; }
sleep 0.5
before=$(rss)
"$idleClient" "$enginePort" "http://127.0.0.1:$originPort/1k" "$idle" 5 >"$work/idle.log" 2>&1 &
idlePid=$!
for _ in $(seq 600); do grep -q "^ready" "$work/idle.log" && break; sleep 0.1; done
sleep 1
after=$(rss)
wait "$idlePid" || true
stopEngine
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

ourRoot="$work/data/Wirelark/certificates/wirelark-ca.pem"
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

SSL_CERT_FILE="$tls/ca.pem" startEngine --no-capture
for _ in $(seq 100); do [ -s "$ourRoot" ] && break; sleep 0.1; done
sleep 0.5  # root CA loaded, leaf key made
newHostFirst=$(firstHandshake 1000 "$ourRoot" --proxy "127.0.0.1:$enginePort")
knownHostFirst=$(firstHandshake 1000 "$ourRoot" --proxy "127.0.0.1:$enginePort")
httpsMeasure off "$ourRoot" --proxy "127.0.0.1:$enginePort"
stopEngine

SSL_CERT_FILE="$tls/ca.pem" startEngine
sleep 0.5
httpsMeasure on "$ourRoot" --proxy "127.0.0.1:$enginePort"
stopEngine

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
minus() { python3 -c "import sys; print(f'{float(sys.argv[1])-float(sys.argv[2]):.2f}')" "$1" "$2"; }
echo "first handshake (connect, TLS, one GET; median of $handshakes server names):"
echo "  direct ${directFirst} ms; through wirelark ${newHostFirst} ms for a new host, ${knownHostFirst} ms once its leaf is made"
echo "  a new host adds $(minus "$newHostFirst" "$knownHostFirst") ms (leaf and context); interception as a whole adds $(minus "$newHostFirst" "$directFirst") ms (a second handshake, CONNECT, the origin verified first)"
echo "targets: capture off >= 0.30 of direct TLS; capture on >= 4x mitmdump; a new host's first handshake adds < 5 ms"

# HTTP/2: h2load (4 connections x 100 streams, 1 KiB) against nghttpd, through the engine with
# capture off and on, and through mitmdump.
echo
"$root/bench/h2_bench.sh" --build "$build" --duration "$duration"
