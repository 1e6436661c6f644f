#!/usr/bin/env bash
# Resident memory of the service binary under a long run of mixed request bodies: JSON bodies of
# sizes from 64 KB to 4 MB, each request's size drawn at random, POSTed to /calculate/uidnumber
# (hash uid numbers: nothing is stored) over a number of connections. Prints the resident memory
# every interval while the load runs, then once more after it, and the last samples' spread (the
# plateau it settles at).
#
#   bench/body/soak.sh
#
# Settings (environment): BENCH_SOAK_SECONDS (default 600), BENCH_SOAK_INTERVAL (seconds between
# samples; default 30), BENCH_CONNECTIONS (default 64), BENCH_SIZES (default "65536 131072 262144
# 524288 1048576 1100000 2000000 4000000"), BENCH_SERVER_CPUS (default 0-3), BENCH_CLIENT_CPUS
# (default 4-7), BENCH_PORTIX (the binary; default <build>/bin/portix), PORTIX_BUILD_DIR.
#
# Installs wrk only when missing; starts the throwaway MariaDB and Redis through
# scripts/services (and stops them again only when it started them).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${PORTIX_BUILD_DIR:-$root/build}
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
seconds=${BENCH_SOAK_SECONDS:-600}
interval=${BENCH_SOAK_INTERVAL:-30}
connections=${BENCH_CONNECTIONS:-64}
sizes=${BENCH_SIZES:-65536 131072 262144 524288 1048576 1100000 2000000 4000000}
server_cpus=${BENCH_SERVER_CPUS:-0-3}
client_cpus=${BENCH_CLIENT_CPUS:-4-7}
portix_bin=${BENCH_PORTIX:-$build/bin/portix}

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v taskset >/dev/null || need+=(util-linux)
bench_install ${need[@]+"${need[@]}"}

bench_services

tmp=$(mktemp -d /tmp/portix-bench-soak-XXXXXX)
pid=
wrk_pid=
cleanup() {
  set +e
  [ -n "$wrk_pid" ] && kill "$wrk_pid" 2>/dev/null && wait "$wrk_pid" 2>/dev/null
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  [ "$started_services" = 1 ] && "$root/scripts/services" stop >/dev/null 2>&1
  rm -rf "$tmp"
}
trap cleanup EXIT

pids=()
bench_start_service "$portix_bin" portix "uidnumber_calcute_type: 2"
pid=$started_pid
port=$started_port

# Every body in memory once; each request takes one at random.
cat >"$tmp/mixed.lua" <<LUA
local sizes = { $(echo "$sizes" | tr ' ' ',') }
local bodies = {}
init = function(args)
  math.randomseed(os.time() + tonumber(tostring({}):sub(8), 16) % 100000)
  local head, tail = '{"keys":["soak"],"padding":"', '"}'
  for i, size in ipairs(sizes) do
    bodies[i] = wrk.format("POST", "/calculate/uidnumber", { ["Content-Type"] = "application/json" },
      head .. string.rep("x", size - #head - #tail) .. tail)
  end
end
request = function()
  return bodies[math.random(#sizes)]
end
LUA

rss() { awk '/^VmRSS:/ { print int($2 / 1024) }' "/proc/$pid/status"; }
echo "sizes:       $sizes bytes, at random; $connections connections, ${seconds}s"
echo "servers:     cores $server_cpus; wrk on $client_cpus"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "resident before: $(rss) MiB"
taskset -c "$client_cpus" wrk -t2 -c"$connections" -d"${seconds}s" -s "$tmp/mixed.lua" \
  "http://127.0.0.1:$port" >"$tmp/wrk.out" 2>&1 &
wrk_pid=$!
: >"$tmp/samples"
start=$(date +%s)
while kill -0 "$wrk_pid" 2>/dev/null; do
  sleep "$interval"
  kill -0 "$wrk_pid" 2>/dev/null || break
  r=$(rss)
  echo "$r" >>"$tmp/samples"
  printf '  %4ds: resident %4d MiB  (load %s)\n' "$(($(date +%s) - start))" "$r" \
    "$(cut -d' ' -f1 /proc/loadavg)"
done
wait "$wrk_pid" || true
wrk_pid=
grep -E "requests in|Requests/sec|Non-2xx|Socket errors" "$tmp/wrk.out" | sed 's/^/  wrk: /'
echo "resident after the load: $(rss) MiB"
echo "plateau (last third of the samples, min max): $(tail -n $(( ($(wc -l <"$tmp/samples") + 2) / 3 )) "$tmp/samples" | sort -n | awk '{ v[NR] = $1 } END { print v[1], v[NR] }') MiB"
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"
