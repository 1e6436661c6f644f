#!/usr/bin/env bash
# Request-body throughput of the service binary, measured side by side with wrk against a
# baseline in the same run: JSON bodies of each size whose large member no field takes (or, with
# BENCH_BODY=key, whose one key is that member: decoded, hashed and repeated in the answer), POSTed
# to /calculate/uidnumber (hash uid numbers: nothing is stored) over a number of connections. The
# baseline is BENCH_BASELINE, another build of the service (say, of an earlier commit), when it
# is set; else the same binary answering the same request without its large member, so the
# ratio says what reading the large body costs. Both servers are pinned to the same cores, wrk
# to other cores; runs are interleaved in pairs, the baseline first in odd pairs and the service
# first in even ones, so that neither gains from going first. For each size
# it prints the requests/s, the server's processor time and page faults per request of every run, the
# min/median/max of the per-pair ratios service/baseline of both (processor time per request is
# the steadier figure on a machine that is not idle), and the service's peak resident memory.
#
#   bench/body/run.sh
#
# Settings (environment): BENCH_BODY (padding or key; default padding), BENCH_SIZES (body sizes in bytes; default "16384 65536 262144 1048576
# 1100000 4000000 16000000 20000000 40000000": both sides of every size threshold of the body path),
# BENCH_CONNECTIONS (default 16), BENCH_PAIRS (default 3), BENCH_DURATION (default 10s),
# BENCH_SERVER_CPUS (default 0-3), BENCH_CLIENT_CPUS (default 4-7), BENCH_PORTIX (the binary;
# default <build>/bin/portix), BENCH_BASELINE (the baseline binary), PORTIX_BUILD_DIR. The machine
# should be otherwise idle: the load average is printed before and after.
#
# Installs wrk only when missing; starts the throwaway MariaDB and Redis through
# scripts/services (and stops them again only when it started them).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${PORTIX_BUILD_DIR:-$root/build}
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
sizes=${BENCH_SIZES:-16384 65536 262144 1048576 1100000 4000000 16000000 20000000 40000000}
connections=${BENCH_CONNECTIONS:-16}
pairs=${BENCH_PAIRS:-3}
duration=${BENCH_DURATION:-10s}
server_cpus=${BENCH_SERVER_CPUS:-0-3}
client_cpus=${BENCH_CLIENT_CPUS:-4-7}
portix_bin=${BENCH_PORTIX:-$build/bin/portix}
baseline_bin=${BENCH_BASELINE:-}
body_kind=${BENCH_BODY:-padding}
case $body_kind in
  padding | key) ;;
  *) echo "BENCH_BODY is padding or key, not $body_kind" >&2; exit 2 ;;
esac

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v taskset >/dev/null || need+=(util-linux)
bench_install ${need[@]+"${need[@]}"}

bench_build_portix "$portix_bin"

bench_services

tmp=$(mktemp -d /tmp/portix-bench-body-XXXXXX)
pids=()
cleanup() {
  # Every step runs whatever the one before returned, so nothing is left behind.
  set +e
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  [ "$started_services" = 1 ] && "$root/scripts/services" stop >/dev/null 2>&1
  rm -rf "$tmp"
}
trap cleanup EXIT

bench_start_service "$portix_bin" service "uidnumber_calcute_type: 2"
portix_pid=$started_pid
portix_port=$started_port
if [ -n "$baseline_bin" ]; then
  bench_start_service "$baseline_bin" baseline "uidnumber_calcute_type: 2"
  base_pid=$started_pid
  base_port=$started_port
  base_name="baseline"
else
  base_pid=$portix_pid
  base_port=$portix_port
  base_name="small body"
fi
url="http://127.0.0.1:$portix_port/calculate/uidnumber"
base_url="http://127.0.0.1:$base_port/calculate/uidnumber"

# A JSON body of exactly `size` bytes: one key, and a member no field takes that fills the rest
# (BENCH_BODY=key: one key that fills it).
write_body() {
  local size=$1 file=$2
  python3 - "$size" "$file" "$body_kind" <<'PY'
import sys
size, path, kind = int(sys.argv[1]), sys.argv[2], sys.argv[3]
head, tail = '{"keys":["bench"],"padding":"', '"}'
if kind == "key":
    head, tail = '{"keys":["bench', '"]}'
open(path, "w").write(head + "x" * max(0, size - len(head) - len(tail)) + tail)
PY
}

# A wrk script that POSTs the file's bytes as JSON.
write_script() {
  local body=$1 script=$2
  cat >"$script" <<LUA
local f = assert(io.open("$body", "rb"))
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
LUA
}

check_answer() {
  local target=$1 body=$2 answer
  curl -sf -H 'Content-Type: application/json' --data-binary "@$body" -o "$tmp/answer" "$target"
  answer=$(head -c 200 "$tmp/answer")
  case $answer in
    *'"code":0'*) ;;
    *) echo "unexpected answer from $target: $answer" >&2; exit 1 ;;
  esac
}

# Processor time (user and system) process `pid` has used, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
ticks_per_second=$(getconf CLK_TCK)

# Page faults process `pid` has taken (minor and major): a large request whose memory is not
# reused faults in a fresh page for every 4 KiB of it.
faults() { awk '{ print $10 + $12 }' "/proc/$1/stat"; }

# One wrk run against the server `pid`: "<requests/s> <its processor microseconds a request>
# <its page faults a request>".
run_wrk() {
  local target=$1 script=$2 seconds=$3 pid=$4 t=4 before after faults_before faults_after
  [ "$connections" -lt "$t" ] && t=$connections
  before=$(cpu_ticks "$pid")
  faults_before=$(faults "$pid")
  # wrk waits up to a minute for an answer: at its default of 2 s, a large body on a loaded
  # machine would be given up on and sent again, and its work counted as nothing.
  taskset -c "$client_cpus" wrk -t"$t" -c"$connections" -d"$seconds" --timeout 60s -s "$script" \
    "$target" >"$tmp/wrk.out"
  after=$(cpu_ticks "$pid")
  faults_after=$(faults "$pid")
  awk -v ticks=$((after - before)) -v hz="$ticks_per_second" \
    -v faults=$((faults_after - faults_before)) '
    / requests in / { n = $1 }
    /Requests\/sec/ { rps = $2 }
    END { printf "%s %.1f %.0f\n", rps, (n > 0 ? ticks / hz * 1e6 / n : 0), (n > 0 ? faults / n : 0) }' \
    "$tmp/wrk.out"
}

# min median max of the numbers on standard input.
stats() { sort -g | awk '{ v[NR] = $1 } END { printf "%.2f %.2f %.2f", v[1], v[int((NR + 1) / 2)], v[NR] }'; }

peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

write_body 40 "$tmp/small.json"
write_script "$tmp/small.json" "$tmp/small.lua"
echo "route:       POST /calculate/uidnumber, JSON bodies ($body_kind), $connections connections"
echo "baseline:    ${baseline_bin:-the same binary with a body of $(wc -c <"$tmp/small.json") bytes}"
echo "servers:     cores $server_cpus; wrk on $client_cpus"
echo "runs:        $pairs interleaved pairs of $duration per size (baseline first in odd pairs)"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for size in $sizes; do
  write_body "$size" "$tmp/body.json"
  write_script "$tmp/body.json" "$tmp/body.lua"
  if [ -n "$baseline_bin" ]; then
    base_script=$tmp/body.lua
    check_answer "$base_url" "$tmp/body.json"
  else
    base_script=$tmp/small.lua
  fi
  check_answer "$url" "$tmp/body.json"
  run_wrk "$base_url" "$base_script" 2s "$base_pid" >/dev/null
  run_wrk "$url" "$tmp/body.lua" 2s "$portix_pid" >/dev/null
  : >"$tmp/ratios"
  : >"$tmp/cpu.ratios"
  echo
  echo "$size bytes:"
  for pair in $(seq 1 "$pairs"); do
    if [ $((pair % 2)) = 1 ]; then
      read -r b b_cpu b_faults < <(run_wrk "$base_url" "$base_script" "$duration" "$base_pid")
      read -r p p_cpu p_faults < <(run_wrk "$url" "$tmp/body.lua" "$duration" "$portix_pid")
    else
      read -r p p_cpu p_faults < <(run_wrk "$url" "$tmp/body.lua" "$duration" "$portix_pid")
      read -r b b_cpu b_faults < <(run_wrk "$base_url" "$base_script" "$duration" "$base_pid")
    fi
    awk -v a="$p" -v b="$b" 'BEGIN { printf "%.4f\n", a / b }' >>"$tmp/ratios"
    awk -v a="$p_cpu" -v b="$b_cpu" 'BEGIN { printf "%.4f\n", (a > 0 ? b / a : 0) }' \
      >>"$tmp/cpu.ratios"
    printf '  pair %d: %s %8.0f req/s %8.1f us/req %6d faults/req | service %8.0f req/s %8.1f us/req %6d faults/req (load %s)\n' \
      "$pair" "$base_name" "$b" "$b_cpu" "$b_faults" "$p" "$p_cpu" "$p_faults" \
      "$(cut -d' ' -f1 /proc/loadavg)"
  done
  echo "  requests/s ratio service/$base_name (min median max):            $(stats <"$tmp/ratios")"
  echo "  processor time ratio $base_name/service a request (min median max): $(stats <"$tmp/cpu.ratios")"
  echo "  service peak resident memory: $(peak_kib "$portix_pid") KiB"
done
echo
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"
