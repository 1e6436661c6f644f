#!/usr/bin/env bash
# System calls of the service per request on one path, counted with strace: one client sends
# sequential requests over one kept-open connection, either one new key each to POST
# /calculate/uidnumber (self-incrementing numbers: the lock's two Redis commands and six SQL
# statements per key) or one new organization each to PUT /organizations/batch-upsert. The
# service runs on the test MariaDB and Redis with its standard output (log and access lines) on
# a pipe, as under a supervisor; it is warmed up first, and strace is attached only for the
# counted requests. Prints `strace -f -c` per request, then the same calls by thread.
#
#   bench/syscalls/run.sh [uid|org] [requests=300]
#
# Settings (environment): BENCH_PORTIX (the binary; default <build>/bin/portix), PORTIX_BUILD_DIR.
# Starts the throwaway servers through scripts/services when they are not running (and stops
# them again only then). Needs strace and curl (installed when missing).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${PORTIX_BUILD_DIR:-$root/build}
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
portix_bin=${BENCH_PORTIX:-$build/bin/portix}
kind=${1:-uid}
requests=${2:-300}
case $kind in uid | org) ;; *) echo "usage: $0 [uid|org] [requests]" >&2; exit 2 ;; esac

need=()
command -v strace >/dev/null || need+=(strace)
command -v curl >/dev/null || need+=(curl)
bench_install ${need[@]+"${need[@]}"}

bench_services

tmp=$(mktemp -d /tmp/portix-bench-syscalls-XXXXXX)
database="bench_syscalls_$$"
mariadb_cmd=(mariadb -h "$PORTIX_TEST_MYSQL_HOST" -P "$PORTIX_TEST_MYSQL_PORT"
  -u "$PORTIX_TEST_MYSQL_USER" "-p$PORTIX_TEST_MYSQL_PASSWORD")
portix_pid=
strace_pid=
cleanup() {
  # Every step runs whatever the one before returned, so nothing is left behind.
  set +e
  [ -n "$strace_pid" ] && kill -INT "$strace_pid" 2>/dev/null && wait "$strace_pid" 2>/dev/null
  [ -n "$portix_pid" ] && kill -TERM "$portix_pid" 2>/dev/null
  wait 2>/dev/null
  "${mariadb_cmd[@]}" -e "DROP DATABASE IF EXISTS $database" 2>/dev/null
  [ "$started_services" = 1 ] && "$root/scripts/services" stop >/dev/null 2>&1
  rm -rf "$tmp"
}
trap cleanup EXIT

"${mariadb_cmd[@]}" -e "CREATE DATABASE $database"
cat "$root"/scripts/schema/*.sql | "${mariadb_cmd[@]}" "$database"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$tmp/portix.yaml" <<YAML
listen_on: "127.0.0.1:$port"
url_prefix: /portix
log:
  level: error
  output: stdout
  format: json
database:
  driver: mysql
  host: "$PORTIX_TEST_MYSQL_HOST"
  port: $PORTIX_TEST_MYSQL_PORT
  database: $database
  username: $PORTIX_TEST_MYSQL_USER
  password: "$PORTIX_TEST_MYSQL_PASSWORD"
redis:
  host: "$PORTIX_TEST_REDIS_ADDR"
locker:
  redisKeyPrefix: "bench-syscalls-$$:"
application:
  user:
    password_key: bench-key
    init_password: "$(bench_init_password)"
YAML
# Standard output on a pipe, read by cat.
(cd "$tmp" && sh -c 'echo $$ >pid; exec "$0" -f "$1" 2>portix.err' "$portix_bin" \
  "$tmp/portix.yaml" | cat >"$tmp/stdout") &
for _ in $(seq 1 200); do
  [ -s "$tmp/pid" ] && curl -sf "http://127.0.0.1:$port/portix/version" >/dev/null && break
  sleep 0.05
done
portix_pid=$(cat "$tmp/pid")

# A curl configuration sending `n` requests named after `tag` over one connection.
requests_config() {
  local n=$1 tag=$2 i
  for ((i = 0; i < n; i++)); do
    [ "$i" -gt 0 ] && echo next
    if [ "$kind" = uid ]; then
      echo "url = \"http://127.0.0.1:$port/portix/calculate/uidnumber\""
      echo "data = \"{\\\"keys\\\":[\\\"$tag-$i\\\"]}\""
    else
      echo "url = \"http://127.0.0.1:$port/portix/organizations/batch-upsert\""
      echo "request = PUT"
      echo "data = \"{\\\"orgs\\\":[{\\\"name\\\":\\\"$tag $i\\\",\\\"outer_id\\\":\\\"$tag-$i\\\",\\\"parent_outer_id\\\":\\\"1\\\"}]}\""
    fi
    echo "header = \"Content-Type: application/json\""
    echo "silent"
    echo "output = /dev/null"
    echo "write-out = \"%{response_code}\\n\""
  done
}
send() {
  local answers
  answers=$(curl -K "$tmp/$1.curl")
  if [ "$(grep -c '^200$' <<<"$answers")" != "$2" ]; then
    echo "some requests failed:" >&2
    sort <<<"$answers" | uniq -c >&2
    exit 1
  fi
}
requests_config 50 warm >"$tmp/warm.curl"
send warm 50

# One run for the summary, one for the calls by thread, each over fresh keys.
count() {
  local mode=$1 tag=$2
  requests_config "$requests" "$tag" >"$tmp/$tag.curl"
  if [ "$mode" = summary ]; then
    strace -f -c -p "$portix_pid" -o "$tmp/$tag.out" 2>"$tmp/$tag.err" &
  else
    strace -f -p "$portix_pid" -o "$tmp/$tag.out" 2>"$tmp/$tag.err" &
  fi
  strace_pid=$!
  for _ in $(seq 1 200); do grep -q attached "$tmp/$tag.err" 2>/dev/null && break; sleep 0.05; done
  send "$tag" "$requests"
  for t in /proc/"$portix_pid"/task/*; do echo "${t##*/} $(cat "$t/comm")"; done >"$tmp/threads"
  kill -INT "$strace_pid"
  wait "$strace_pid" || true
  strace_pid=
}

count summary "c$$"
echo "strace -f -c of the service, $requests $kind requests (calls per request):"
awk -v n="$requests" '$1 ~ /^[0-9.]+$/ && NF >= 5 { printf "  %-16s %8.2f\n", $NF, $4 / n }' \
  "$tmp/c$$.out"

count threads "t$$"
echo "the same calls by thread (per request):"
awk -v n="$requests" '
  NR == FNR { name[$1] = $2; next }
  /resumed>/ || / \+\+\+ / || / --- / { next }
  { call = $2; sub(/\(.*/, "", call); who = name[$1]; if (who == "") who = "(ended thread)"
    c[who " " call]++ }
  END { for (k in c) { split(k, a, " "); printf "  %-16s %-16s %8.2f\n", a[1], a[2], c[k] / n } }
' "$tmp/threads" "$tmp/t$$.out" | sort
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
