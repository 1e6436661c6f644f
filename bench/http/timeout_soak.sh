#!/usr/bin/env bash
# Request time-outs under a long run: the test-only server of test/support (the product's HTTP
# host with a route whose handler sleeps as long as it is asked) with `-timeout`, clients whose
# requests straddle it (bench/http/timeout_soak.py: alone, two in one packet, one sent while the
# one before it runs, the same followed by a third while both wait, one whose first bytes come
# well before the rest), and wrk on /ping meanwhile so that serving threads are busy when requests
# arrive. Prints, per case, how many time-out answers (503) came before the time-out had passed
# since the first byte of their request and how many answers 200 came well after it (the goal is
# none of either) and how late the 503s came; then the same for the access lines' latency.
#
#   bench/http/timeout_soak.sh
#
# Settings (environment): BENCH_SOAK_SECONDS (default 600), BENCH_CONNECTIONS (soak clients;
# default 32), BENCH_WRK_CONNECTIONS (default 16; 0: no wrk), BENCH_TIMEOUT_MS (default 2000),
# BENCH_SERVER_CPUS (default 0-1), BENCH_CLIENT_CPUS (default 4-7), BENCH_TEST_SERVER (the
# binary; default <build>/bin/portix_test_server), BENCH_SEED (default 1), PORTIX_BUILD_DIR.
#
# Installs wrk only when missing. Needs no database.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${PORTIX_BUILD_DIR:-$root/build}
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
seconds=${BENCH_SOAK_SECONDS:-600}
connections=${BENCH_CONNECTIONS:-32}
wrk_connections=${BENCH_WRK_CONNECTIONS:-16}
timeout_ms=${BENCH_TIMEOUT_MS:-2000}
server_cpus=${BENCH_SERVER_CPUS:-0-1}
client_cpus=${BENCH_CLIENT_CPUS:-4-7}
server_bin=${BENCH_TEST_SERVER:-$build/bin/portix_test_server}
seed=${BENCH_SEED:-1}

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v taskset >/dev/null || need+=(util-linux)
bench_install ${need[@]+"${need[@]}"}

if [ ! -x "$server_bin" ]; then
  export CCACHE_NOHASHDIR=1 CCACHE_BASEDIR="$root"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target portix_test_server
fi

tmp=$(mktemp -d /tmp/portix-bench-timeouts-XXXXXX)
pid=
wrk_pid=
cleanup() {
  set +e
  [ -n "$wrk_pid" ] && kill "$wrk_pid" 2>/dev/null && wait "$wrk_pid" 2>/dev/null
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# Standard output keeps only the serving message and the lines of 503 answers (the /ping lines of
# a long run would fill the disk).
(cd "$tmp" && exec taskset -c "$server_cpus" "$server_bin" -listen 127.0.0.1:0 \
  -timeout "${timeout_ms}ms" 2>"$tmp/server.err") \
  > >(taskset -c "$client_cpus" grep --line-buffered -e 'http server started' -e '"status":503' \
    >"$tmp/server.log") &
pid=$!
address=
for _ in $(seq 1 200); do
  address=$(sed -n 's/^⇨ http server started on //p' "$tmp/server.log" 2>/dev/null | head -1)
  [ -n "$address" ] && break
  sleep 0.05
done
[ -n "$address" ] || { cat "$tmp/server.err"; exit 1; }

echo "server:      $server_bin on cores $server_cpus, -timeout ${timeout_ms}ms"
echo "clients:     $connections soak connections, $wrk_connections wrk connections on /ping, on $client_cpus"
echo "duration:    ${seconds}s"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$wrk_connections" -gt 0 ]; then
  taskset -c "$client_cpus" wrk -t2 -c"$wrk_connections" -d"$((seconds + 5))s" \
    "http://$address/ping" >"$tmp/wrk.out" &
  wrk_pid=$!
fi
taskset -c "$client_cpus" python3 "$root/bench/http/timeout_soak.py" "$address" "$seconds" \
  "$connections" "$timeout_ms" "$seed"
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"
# The access lines of the time-out answers: their latency counts from the request's arrival.
python3 - "$tmp/server.log" "$timeout_ms" <<'PY'
import json, sys
timeout_ns = int(sys.argv[2]) * 1_000_000
lat = []
for line in open(sys.argv[1], errors="replace"):
    try:
        j = json.loads(line)
    except ValueError:
        continue
    if isinstance(j, dict) and j.get("status") == 503 and j.get("uri", "").startswith("/slow"):
        lat.append(j["latency"] - timeout_ns)
lat.sort()
early = [x for x in lat if x < 0]
if lat:
    print(f"access lines of 503 answers: {len(lat)}, {len(early)} with a latency under the time-out; "
          f"latency past it (ms) p50 {lat[len(lat) // 2] / 1e6:.2f} "
          f"p99 {lat[min(len(lat) - 1, len(lat) * 99 // 100)] / 1e6:.2f} max {lat[-1] / 1e6:.2f}")
PY
