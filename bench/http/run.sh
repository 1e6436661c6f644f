#!/usr/bin/env bash
# The service's HTTP host against a reference answering the same request, measured side by side
# with wrk: both servers pinned to the same cores, wrk pinned to other cores, both access logs on
# and written to regular files, runs interleaved in pairs. The reference is BENCH_BASELINE,
# another build of the service (say, of the commit before a change), when it is set: then the
# baseline goes first in odd pairs and the service in even ones, so that neither gains from going
# first (goal: requests/s >= 0.97 of the baseline). Else it is nginx answering the same bytes from
# memory (`return 200`) with as many workers as the server cores (goals: requests/s >= 0.9,
# p99 <= 1.5). For each number of connections it prints the requests/s, 99th-percentile latency
# and server processor time per request of every run, the min/median/max of the per-pair ratios
# service/reference, plus the service's thread count after its runs (goal: within server
# cores + 16) and, with BENCH_BASELINE, the baseline's: an instance that has more serving threads
# than the other (added while a lane's threads were all held) answers later at the 99th
# percentile, whatever its build, so compare p99s only between instances with as many threads.
#
#   bench/http/run.sh
#
# Settings (environment): BENCH_SERVER_CPUS (default 0-3), BENCH_CLIENT_CPUS (default 4-7),
# BENCH_CONNECTIONS (default "1 64 1024"), BENCH_PAIRS (default 3), BENCH_DURATION (default 10s),
# BENCH_PATH (default /version), BENCH_PORTIX (the binary; default <build>/bin/portix),
# BENCH_BASELINE (the baseline binary), PORTIX_BUILD_DIR. The machine should be otherwise idle:
# the load average is printed before and after.
#
# Installs wrk and nginx only when missing; starts the throwaway MariaDB and Redis through
# scripts/services (and stops them again only when it started them).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${PORTIX_BUILD_DIR:-$root/build}
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
server_cpus=${BENCH_SERVER_CPUS:-0-3}
client_cpus=${BENCH_CLIENT_CPUS:-4-7}
connection_list=${BENCH_CONNECTIONS:-1 64 1024}
pairs=${BENCH_PAIRS:-3}
duration=${BENCH_DURATION:-10s}
route=${BENCH_PATH:-/version}
portix_bin=${BENCH_PORTIX:-$build/bin/portix}
baseline_bin=${BENCH_BASELINE:-}

need=()
command -v wrk >/dev/null || need+=(wrk)
[ -n "$baseline_bin" ] || command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] ||
  need+=(nginx-light)
command -v taskset >/dev/null || need+=(util-linux)
bench_install ${need[@]+"${need[@]}"}
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
if [ -n "$baseline_bin" ] && [ ! -x "$baseline_bin" ]; then
  echo "BENCH_BASELINE is not an executable: $baseline_bin" >&2
  exit 1
fi

bench_build_portix "$portix_bin"

# "0-3" or "0,2,4-5" -> how many CPUs.
cpu_count() {
  local n=0 part
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then
      n=$((n + ${part#*-} - ${part%-*} + 1))
    else
      n=$((n + 1))
    fi
  done
  echo "$n"
}
server_cores=$(cpu_count "$server_cpus")
client_cores=$(cpu_count "$client_cpus")

bench_services

tmp=$(mktemp -d /tmp/portix-bench-http-XXXXXX)
pids=()
nginx_started=0
cleanup() {
  # Every step runs whatever the one before returned, so nothing is left behind.
  set +e
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  [ "$nginx_started" = 1 ] && "$nginx_bin" -p "$tmp" -c "$tmp/nginx.conf" -s stop 2>/dev/null
  [ "$started_services" = 1 ] && "$root/scripts/services" stop >/dev/null 2>&1
  rm -rf "$tmp"
}
trap cleanup EXIT

bench_start_service "$portix_bin" service
portix_pid=$started_pid
port=$started_port
url="http://127.0.0.1:$port$route"
curl -sf "$url" >"$tmp/answer" || { cat "$tmp/service.err"; exit 1; }
# Threads of process `pid` (the service's by default).
threads() { awk '/^Threads:/ {print $2}' "/proc/${1:-$portix_pid}/status"; }

if [ -n "$baseline_bin" ]; then
  bench_start_service "$baseline_bin" baseline
  ref_pid=$started_pid
  ref_name=baseline
  nurl="http://127.0.0.1:$started_port$route"
  curl -sf "$nurl" >/dev/null || { cat "$tmp/baseline.err"; exit 1; }
else
  # nginx: the same bytes and content type from memory, one worker per server core, access log on.
  nport=$(bench_free_port)
  mkdir -p "$tmp/logs"
  chmod 755 "$tmp"  # nginx workers may run as another user
  body=$(sed -e 's/\\/\\\\/g' -e "s/'/\\\\'/g" "$tmp/answer")
  newline=
  [ "$(tail -c1 "$tmp/answer" | xxd -p)" = 0a ] && newline='\n'
  cat >"$tmp/nginx.conf" <<CONF
worker_processes $server_cores;
daemon on;
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log;
events { worker_connections 8192; }
worker_rlimit_nofile 20000;
http {
  access_log $tmp/logs/access.log;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  server {
    listen 127.0.0.1:$nport;
    location = $route {
      default_type "application/json; charset=UTF-8";
      return 200 '$body$newline';
    }
  }
}
CONF
  taskset -c "$server_cpus" "$nginx_bin" -p "$tmp" -c "$tmp/nginx.conf"
  nginx_started=1
  nurl="http://127.0.0.1:$nport$route"
  cmp -s <(curl -sf "$nurl") "$tmp/answer" || {
    echo "nginx answers differently:"; curl -si "$nurl"; cat "$tmp/logs/error.log"; exit 1
  }
  ref_pid=
  ref_name=nginx
fi

# Processor time (user and system) process `pid` has used, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
ticks_per_second=$(getconf CLK_TCK)

# One wrk run: "<requests/s> <p99 in ms> <processor microseconds a request>" (the last 0 when
# `pid` is empty: nginx's workers are not one process).
run_wrk() {
  local url=$1 connections=$2 seconds=$3 pid=${4:-} t=$client_cores before=0 after=0
  [ "$connections" -lt "$t" ] && t=$connections
  [ -n "$pid" ] && before=$(cpu_ticks "$pid")
  taskset -c "$client_cpus" wrk --latency -t"$t" -c"$connections" -d"$seconds" "$url" \
    >"$tmp/wrk.out"
  [ -n "$pid" ] && after=$(cpu_ticks "$pid")
  awk -v ticks=$((after - before)) -v hz="$ticks_per_second" '
      function ms(v) {
        if (v ~ /us$/) return v / 1000
        if (v ~ /ms$/) return v + 0
        if (v ~ /s$/) return v * 1000
        return v
      }
      / requests in / { n = $1 }
      /Requests\/sec/ { rps = $2 }
      $1 == "99%" { p99 = ms($2) }
      END { printf "%s %s %.2f\n", rps, p99, (n > 0 ? ticks / hz * 1e6 / n : 0) }' "$tmp/wrk.out"
}

# min median max of the numbers on standard input.
stats() { sort -g | awk '{ v[NR] = $1 } END { printf "%.2f %.2f %.2f", v[1], v[int((NR + 1) / 2)], v[NR] }'; }

if [ -n "$baseline_bin" ]; then
  rps_goal=">= 0.97"
  p99_goal="for information"
else
  rps_goal=">= 0.9"
  p99_goal="<= 1.5"
fi
echo "answer:      $(wc -c <"$tmp/answer") bytes from GET $route"
echo "reference:   ${baseline_bin:-nginx}"
echo "servers:     cores $server_cpus ($server_cores); wrk on $client_cpus"
echo "runs:        $pairs interleaved pairs of $duration per number of connections"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for connections in $connection_list; do
  run_wrk "$nurl" "$connections" 2s "$ref_pid" >/dev/null
  run_wrk "$url" "$connections" 2s "$portix_pid" >/dev/null
  : >"$tmp/rps.ratios"
  : >"$tmp/p99.ratios"
  : >"$tmp/cpu.ratios"
  echo
  echo "$connections connections:"
  for pair in $(seq 1 "$pairs"); do
    if [ -z "$baseline_bin" ] || [ $((pair % 2)) = 1 ]; then
      read -r n_rps n_p99 n_cpu < <(run_wrk "$nurl" "$connections" "$duration" "$ref_pid")
      read -r p_rps p_p99 p_cpu < <(run_wrk "$url" "$connections" "$duration" "$portix_pid")
    else
      read -r p_rps p_p99 p_cpu < <(run_wrk "$url" "$connections" "$duration" "$portix_pid")
      read -r n_rps n_p99 n_cpu < <(run_wrk "$nurl" "$connections" "$duration" "$ref_pid")
    fi
    t=$(threads)
    # The baseline's too: one instance with more threads than the other (serving threads the
    # watchdog added) answers later at the 99th percentile whatever the build.
    [ -n "$ref_pid" ] && t="$t (baseline $(threads "$ref_pid"))"
    awk -v a="$p_rps" -v b="$n_rps" 'BEGIN { printf "%.4f\n", a / b }' >>"$tmp/rps.ratios"
    awk -v a="$p_p99" -v b="$n_p99" 'BEGIN { printf "%.4f\n", (b > 0 ? a / b : 0) }' >>"$tmp/p99.ratios"
    awk -v a="$p_cpu" -v b="$n_cpu" 'BEGIN { printf "%.4f\n", (a > 0 ? b / a : 0) }' >>"$tmp/cpu.ratios"
    printf '  pair %d: %s %10.0f req/s p99 %8.2f ms %6.2f us/req | portix %10.0f req/s p99 %8.2f ms %6.2f us/req, %s threads (load %s)\n' \
      "$pair" "$ref_name" "$n_rps" "$n_p99" "$n_cpu" "$p_rps" "$p_p99" "$p_cpu" "$t" \
      "$(cut -d' ' -f1 /proc/loadavg)"
  done
  echo "  requests/s ratio portix/$ref_name (min median max): $(stats <"$tmp/rps.ratios")  (goal $rps_goal)"
  echo "  p99 ratio portix/$ref_name (min median max):        $(stats <"$tmp/p99.ratios")  ($p99_goal)"
  if [ -n "$baseline_bin" ]; then
    echo "  processor time ratio $ref_name/portix a request (min median max): $(stats <"$tmp/cpu.ratios")"
  fi
  echo "  portix threads after the runs: $(threads)  (goal <= $((server_cores + 16)))$(
    [ -n "$ref_pid" ] && echo "; baseline: $(threads "$ref_pid")")"
done
echo
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"
