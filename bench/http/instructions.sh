#!/usr/bin/env bash
# Instructions the service's serving threads execute for one plain request, counted by callgrind,
# side by side with a baseline build: a figure that, unlike requests/s, does not move with the
# machine's load or its other tenants, so a few percent of added work shows where the timed
# benchmarks (bench/http/run.sh) swing by more. Each binary runs under callgrind twice, collecting
# only inside the serving threads' loop (so neither the time-driven threads, say the allocator's
# return thread, nor start and stop count), and answers BENCH_REQUESTS more requests in its second
# run than in its first, one at a time over one keep-alive connection; the difference of the two
# counts over BENCH_REQUESTS is what a request costs. The ratio baseline/service says how much less
# the service executes (above 1: less). Instructions are not time (a cache miss costs no
# instruction), so read it beside the timed figures, not in place of them.
#
#   BENCH_BASELINE=/path/to/portix-of-an-earlier-commit bench/http/instructions.sh
#
# Settings (environment): BENCH_BASELINE (the baseline binary; without it, the service alone),
# BENCH_REQUESTS (default 10000), BENCH_WARMUP (requests of the first run; default 2000),
# BENCH_REPEATS (counts per binary, the median reported; default 3), BENCH_PATH (default
# /version), BENCH_PORTIX (the binary; default <build>/bin/portix), PORTIX_BUILD_DIR.
#
# Installs valgrind only when missing; starts the throwaway MariaDB and Redis through
# scripts/services (and stops them again only when it started them).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${PORTIX_BUILD_DIR:-$root/build}
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
requests=${BENCH_REQUESTS:-10000}
warmup=${BENCH_WARMUP:-2000}
repeats=${BENCH_REPEATS:-3}
route=${BENCH_PATH:-/version}
portix_bin=${BENCH_PORTIX:-$build/bin/portix}
baseline_bin=${BENCH_BASELINE:-}

need=()
command -v valgrind >/dev/null || need+=(valgrind)
bench_install ${need[@]+"${need[@]}"}

bench_build_portix "$portix_bin"

bench_services

tmp=$(mktemp -d /tmp/portix-bench-instructions-XXXXXX)
pids=()
cleanup() {
  set +e
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  [ "$started_services" = 1 ] && "$root/scripts/services" stop >/dev/null 2>&1
  rm -rf "$tmp"
}
trap cleanup EXIT

# Sends `count` requests for $route to 127.0.0.1:`port`, each once the answer before it is whole,
# and fails on any answer but 200.
cat >"$tmp/client.py" <<'PY'
import socket, sys
port, count, route = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
request = f"GET {route} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()
sock = socket.create_connection(("127.0.0.1", port))
buf = b""
for _ in range(count):
    sock.sendall(request)
    while True:
        end = buf.find(b"\r\n\r\n")
        if end >= 0:
            head = buf[:end].decode("latin-1")
            length = 0
            for line in head.split("\r\n")[1:]:
                name, value = line.split(":", 1)
                if name.strip().lower() == "content-length":
                    length = int(value)
            if len(buf) >= end + 4 + length:
                if not head.startswith("HTTP/1.1 200"):
                    sys.exit("answer: " + head.split("\r\n")[0])
                buf = buf[end + 4 + length:]
                break
        data = sock.recv(65536)
        if not data:
            sys.exit("connection closed")
        buf += data
PY

# Instructions of the serving threads of binary `bin` while it answers `count` requests.
count_instructions() {
  local bin=$1 count=$2 name=$3 pid port
  port=$(bench_free_port)
  bench_config "$tmp/$name.yaml" "$port"
  mkdir -p "$tmp/$name"
  (cd "$tmp/$name" && exec valgrind --tool=callgrind --collect-atstart=no \
    "--toggle-collect=portix::serverutil::transport_detail::Shared::Loop*" \
    --callgrind-out-file="$tmp/$name.out" "$bin" -f "$tmp/$name.yaml" \
    >"$tmp/$name.log" 2>"$tmp/$name.err") &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 1 1200); do
    grep -q "http server started" "$tmp/$name.log" 2>/dev/null && break
    sleep 0.1
  done
  python3 "$tmp/client.py" "$port" "$count" "$route"
  kill -TERM "$pid"
  wait "$pid" || true
  awk '/^summary:/ {print $2}' "$tmp/$name.out"
}

# Sets `median` to the median over the repeats of the instructions per request of binary `bin`,
# printing each count's figure.
per_request() {
  local bin=$1 label=$2 r low high figures=()
  for r in $(seq 1 "$repeats"); do
    low=$(count_instructions "$bin" "$warmup" "$label-$r-low")
    high=$(count_instructions "$bin" $((warmup + requests)) "$label-$r-high")
    figures+=("$(((high - low) / requests))")
    echo "  $label run $r: ${figures[-1]} instructions a request"
  done
  median=$(printf '%s\n' "${figures[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
}

echo "request:  GET $route, $requests counted after $warmup, one connection, $repeats counts each"
per_request "$portix_bin" service
service=$median
echo "service:  $service instructions a request (median)"
if [ -n "$baseline_bin" ]; then
  per_request "$baseline_bin" baseline
  echo "baseline: $median instructions a request (median)"
  awk -v b="$median" -v s="$service" \
    'BEGIN {printf "ratio baseline/service: %.3f (above 1: the service executes less)\n", b / s}'
fi
