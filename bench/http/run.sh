#!/usr/bin/env bash
# Throughput of the service's HTTP host against nginx serving the same answer bytes, both on
# loopback with their access logs on, measured with wrk in the same run. Prints requests/s of
# both, the ratio (goal >= 0.8) and the service's resident memory idle and under load.
#
#   bench/http/run.sh            (PORTIX_BUILD_DIR, BENCH_CONNECTIONS, BENCH_THREADS,
#                                 BENCH_DURATION, BENCH_PATH adjust it)
#
# Installs wrk and nginx only when missing; starts the throwaway MariaDB and Redis through
# scripts/services (and stops them again only when it started them).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${PORTIX_BUILD_DIR:-$root/build}
connections=${BENCH_CONNECTIONS:-64}
threads=${BENCH_THREADS:-4}
duration=${BENCH_DURATION:-10s}
route=${BENCH_PATH:-/version}  # the service's cheapest route

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -q \
    --no-install-recommends "${need[@]}"
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

if [ ! -x "$build/bin/portix" ]; then
  export CCACHE_NOHASHDIR=1 CCACHE_BASEDIR="$root"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target portix
fi

env_file=$build/test-services.env
started_services=0
if [ ! -f "$env_file" ] || ! "$root/scripts/services" status >/dev/null 2>&1; then
  "$root/scripts/services" start >/dev/null
  started_services=1
fi
set -a
. "$env_file"
set +a

tmp=$(mktemp -d /tmp/portix-bench-http-XXXXXX)
portix_pid=
nginx_started=0
cleanup() {
  # Every step runs whatever the one before returned, so nothing is left behind.
  set +e
  [ -n "$portix_pid" ] && kill -TERM "$portix_pid" 2>/dev/null && wait "$portix_pid" 2>/dev/null
  [ "$nginx_started" = 1 ] && "$nginx_bin" -p "$tmp" -c "$tmp/nginx.conf" -s stop 2>/dev/null
  [ "$started_services" = 1 ] && "$root/scripts/services" stop >/dev/null 2>&1
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# The service; its health route, when measured, answers from the last check (one an hour).
port=$(free_port)
cat >"$tmp/portix.yaml" <<YAML
listen_on: "127.0.0.1:$port"
log:
  level: warn
database:
  driver: mysql
  host: 127.0.0.1
  port: $PORTIX_TEST_MYSQL_PORT
  database: $PORTIX_TEST_MYSQL_DATABASE
  username: $PORTIX_TEST_MYSQL_USER
  password: "$PORTIX_TEST_MYSQL_PASSWORD"
redis:
  host: "$PORTIX_TEST_REDIS_ADDR"
health_checker:
  check_interval: 1h
application:
  user:
    password_key: bench-key
    init_password: "$(printf 'dev-pass' | openssl enc -aes-128-ecb -nosalt \
      -K "$(printf '%-32s' "$(printf 'bench-key' | xxd -p)" | tr ' ' 0)" | xxd -p | tr -d '\n' |
      base64 -w0)"
YAML
(cd "$tmp" && exec "$build/bin/portix" -f "$tmp/portix.yaml" >"$tmp/portix-access.log" \
  2>"$tmp/portix.err") &
portix_pid=$!
for _ in $(seq 1 200); do
  grep -q "http server started" "$tmp/portix-access.log" 2>/dev/null && break
  sleep 0.05
done
url="http://127.0.0.1:$port$route"
mkdir -p "$tmp/www"
chmod 755 "$tmp" "$tmp/www"  # nginx workers may run as another user
curl -sf "$url" >"$tmp/www/answer" || { cat "$tmp/portix.err"; exit 1; }
chmod 644 "$tmp/www/answer"
sleep 1
idle_rss=$(rss_kb "$portix_pid")

# nginx: the same bytes with the same content type, access log on.
nport=$(free_port)
mkdir -p "$tmp/logs"
cat >"$tmp/nginx.conf" <<CONF
worker_processes auto;
daemon on;
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log;
events { worker_connections 4096; }
http {
  access_log $tmp/logs/access.log;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  server {
    listen 127.0.0.1:$nport;
    root $tmp/www;
    location = $route { default_type "application/json; charset=UTF-8"; alias $tmp/www/answer; }
  }
}
CONF
"$nginx_bin" -p "$tmp" -c "$tmp/nginx.conf"
nginx_started=1
nurl="http://127.0.0.1:$nport$route"
cmp -s <(curl -sf "$nurl") "$tmp/www/answer" || {
  echo "nginx answers differently:"; curl -si "$nurl"; cat "$tmp/logs/error.log"; exit 1
}

run_wrk() { wrk -t"$threads" -c"$connections" -d"$duration" "$1" | awk '/Requests\/sec/ {print $2}'; }

# Warm both, then measure; the service's memory is sampled while it is under load.
wrk -t"$threads" -c"$connections" -d2s "$nurl" >/dev/null
wrk -t"$threads" -c"$connections" -d2s "$url" >/dev/null
nginx_rps=$(run_wrk "$nurl")
peak_rss=0
( while kill -0 "$portix_pid" 2>/dev/null; do
    r=$(rss_kb "$portix_pid" || echo 0); echo "$r"; sleep 0.2
  done ) >"$tmp/rss.samples" &
sampler=$!
portix_rps=$(run_wrk "$url")
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
peak_rss=$(sort -n "$tmp/rss.samples" | tail -1)

echo "answer:           $(wc -c <"$tmp/www/answer") bytes from GET $route"
echo "wrk:              $threads threads, $connections connections, $duration"
echo "nginx:            $nginx_rps requests/s"
echo "portix:           $portix_rps requests/s"
awk -v a="$portix_rps" -v b="$nginx_rps" 'BEGIN { printf "ratio:            %.2f (goal >= 0.8)\n", a / b }'
echo "portix RSS idle:  $idle_rss kB"
echo "portix RSS load:  $peak_rss kB (peak of samples)"
