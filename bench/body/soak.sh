#!/usr/bin/env bash
# Resident memory of the service binary under a long run of mixed request bodies, each request's
# body drawn at random, over a number of connections. Prints the resident memory every interval
# while the load runs, then for a while after it (idle), and sums it up: the size before, the
# highest, the rise over the load's last BENCH_SOAK_WINDOW seconds (the plateau's slope by least
# squares, in MiB an hour, of the samples, of each minute's lowest and of each minute's median,
# and of the settled samples), how many settled samples were taken and left out, and the size
# once idle.
#
# What the requests in flight hold comes and goes by hundreds of MiB from sample to sample, so
# the load runs in segments (BENCH_SOAK_SEGMENT seconds each) with a pause between them: the
# settled sample, taken in each pause once no request is in flight, is what the service keeps of
# the load so far, and its slope says whether that still rises. When the clients of a segment
# have ended, the service may still be working on what they sent (a large member is decoded, a
# statement runs, for seconds), so the pause lasts until the service shows no request in flight
# and then BENCH_SOAK_PAUSE seconds more (its allocator gives an idle arena's free memory back within 2 s). What
# the service shows: every request keeps its connection open until its answer is settled and its
# access line written, even when its client has reset the connection meanwhile, so no request is
# in flight once the service holds no client connection (none accepted and not yet closed by it,
# none waiting to be accepted) and its access log stands still. /metrics counts no requests, at
# this commit or at the earlier ones compared, while the connections and the access log are the
# same for every build. (A handler outlived by the service's `timeout`, 5 minutes by default here,
# would run on after its connection: no request of the soak comes near it.) A sample of an
# instance not yet idle for BENCH_SOAK_PAUSE seconds BENCH_SOAK_SETTLE seconds after its clients
# ended is marked with * and left out of the settled figures; the summary counts the samples
# taken and left out.
#
#   bench/body/soak.sh
#
# Three mixes (BENCH_SOAK_BODIES):
#   padding  JSON bodies of each size whose large member no field takes, POSTed to
#            /calculate/uidnumber: only the bodies themselves cost memory.
#   members  bodies in every kind the routes read (JSON, url-encoded form, multipart, XML) whose
#            large members the route decodes: one member as large as the body, the same with
#            escapes in JSON, or sixteen members of a sixteenth each. Most go to
#            /calculate/uidnumber (hash uid numbers: nothing is stored; the answer repeats every
#            key), some to /users/enable (the accounts go to the database in the statement).
#   mixed    what a deployment sees (bench/body/soak_mixed.py): every route, every kind of body,
#            small requests and large members of every size, four in five of them decoded by the
#            route and the fifth skipped, 15% of the requests sent chunked; besides wrk, slow and
#            vanishing clients (bench/body/slow_clients.py, BENCH_SOAK_SLOW of them) that trickle
#            a body in, reset the connection in the middle of a body, or before the answer.
#
# With BENCH_BASELINE (another build, say of an earlier commit) both binaries run at once on
# cores of their own, each with a wrk of its own on other cores, so that both see the same
# machine; the summary is given for each. BENCH_SOAK_BINARIES="name=binary name=binary ..." runs
# any number of binaries side by side the same way (in place of BENCH_PORTIX and BENCH_BASELINE),
# with BENCH_SOAK_CPUS="server-cores:client-cores ..." for each (for three: 0-1, 2-3 and 4-5,
# their wrk all on 6-7).
#
# Settings (environment): BENCH_SOAK_BODIES (default padding), BENCH_SOAK_SECONDS (default 600),
# BENCH_SOAK_INTERVAL (seconds between samples; default 30), BENCH_SOAK_IDLE (seconds sampled
# after the load; default 120), BENCH_SOAK_SEGMENT (seconds of load between pauses; default 60),
# BENCH_SOAK_PAUSE (seconds with no request in flight before the settled sample; default 6),
# BENCH_SOAK_SETTLE (seconds a pause waits at most for that; default 90), BENCH_SOAK_WINDOW
# (seconds at the load's end that the plateau figures cover; default 600), BENCH_CONNECTIONS
# (default 64; 48 for mixed), BENCH_SOAK_SLOW (slow and vanishing clients of each instance;
# default 4 for mixed, else 0), BENCH_SIZES (default "65536 131072 262144 524288 1048576 1100000 2000000 4000000", and 7800000
# as well for members; "1000 16000 100000 300000 1100000 2500000 4000000 7800000" for mixed),
# BENCH_SERVER_CPUS (default 0-3, 0-1 with a baseline), BENCH_CLIENT_CPUS (default 4-7, 4-5 with
# a baseline), BENCH_BASELINE_SERVER_CPUS (default 2-3), BENCH_BASELINE_CLIENT_CPUS (default
# 6-7), BENCH_PORTIX (the binary; default <build>/bin/portix), BENCH_BASELINE, PORTIX_BUILD_DIR.
#
# Installs wrk only when missing; starts the throwaway MariaDB and Redis through
# scripts/services (and stops them again only when it started them).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${PORTIX_BUILD_DIR:-$root/build}
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
bodies=${BENCH_SOAK_BODIES:-padding}
seconds=${BENCH_SOAK_SECONDS:-600}
interval=${BENCH_SOAK_INTERVAL:-30}
idle=${BENCH_SOAK_IDLE:-120}
segment=${BENCH_SOAK_SEGMENT:-60}
pause=${BENCH_SOAK_PAUSE:-6}
settle=${BENCH_SOAK_SETTLE:-90}
window=${BENCH_SOAK_WINDOW:-600}
slow_clients=${BENCH_SOAK_SLOW:-0}
default_connections=64
case $bodies in
  padding) default_sizes="65536 131072 262144 524288 1048576 1100000 2000000 4000000" ;;
  members) default_sizes="65536 131072 262144 524288 1048576 1100000 2000000 4000000 7800000" ;;
  mixed)
    default_sizes="1000 16000 100000 300000 1100000 2500000 4000000 7800000"
    default_connections=48
    slow_clients=${BENCH_SOAK_SLOW:-4}
    ;;
  *) echo "BENCH_SOAK_BODIES is padding, members or mixed, not $bodies" >&2; exit 2 ;;
esac
connections=${BENCH_CONNECTIONS:-$default_connections}
sizes=${BENCH_SIZES:-$default_sizes}
portix_bin=${BENCH_PORTIX:-$build/bin/portix}
baseline_bin=${BENCH_BASELINE:-}

# The instances: names, binaries, and the cores of each and of its wrk.
names=()
bins=()
server_cpus_of=()
client_cpus_of=()
if [ -n "${BENCH_SOAK_BINARIES:-}" ]; then
  for nb in $BENCH_SOAK_BINARIES; do
    names+=("${nb%%=*}")
    bins+=("${nb#*=}")
  done
  case ${#names[@]} in
    1) default_cpus="0-3:4-7" ;;
    2) default_cpus="0-1:4-5 2-3:6-7" ;;
    3) default_cpus="0-1:6-7 2-3:6-7 4-5:6-7" ;;
    *) default_cpus="" ;;
  esac
  read -r -a cpus <<<"${BENCH_SOAK_CPUS:-$default_cpus}"
  if [ "${#cpus[@]}" -ne "${#names[@]}" ]; then
    echo "BENCH_SOAK_CPUS needs server-cores:client-cores for each of ${names[*]}" >&2
    exit 2
  fi
  for c in "${cpus[@]}"; do
    server_cpus_of+=("${c%%:*}")
    client_cpus_of+=("${c#*:}")
  done
else
  names+=(service)
  bins+=("$portix_bin")
  if [ -n "$baseline_bin" ]; then
    server_cpus_of+=("${BENCH_SERVER_CPUS:-0-1}")
    client_cpus_of+=("${BENCH_CLIENT_CPUS:-4-5}")
    names+=(baseline)
    bins+=("$baseline_bin")
    server_cpus_of+=("${BENCH_BASELINE_SERVER_CPUS:-2-3}")
    client_cpus_of+=("${BENCH_BASELINE_CLIENT_CPUS:-6-7}")
  else
    server_cpus_of+=("${BENCH_SERVER_CPUS:-0-3}")
    client_cpus_of+=("${BENCH_CLIENT_CPUS:-4-7}")
  fi
fi

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v taskset >/dev/null || need+=(util-linux)
bench_install ${need[@]+"${need[@]}"}

bench_services

tmp=$(mktemp -d /tmp/portix-bench-soak-XXXXXX)
pids=()
wrk_pids=()
cleanup() {
  set +e
  for p in ${wrk_pids[@]+"${wrk_pids[@]}"}; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  for p in ${pids[@]+"${pids[@]}"}; do kill -TERM "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  [ "$started_services" = 1 ] && "$root/scripts/services" stop >/dev/null 2>&1
  rm -rf "$tmp"
}
trap cleanup EXIT

ports=()
for i in "${!names[@]}"; do
  server_cpus=${server_cpus_of[$i]}
  bench_start_service "${bins[$i]}" "${names[$i]}" "uidnumber_calcute_type: 2"
  ports+=("$started_port")
done

# Every body in memory once; each request takes one at random.
script=$tmp/mixed.lua
script_args=()
if [ "$bodies" = mixed ]; then
  script=$root/bench/body/soak_mixed.lua
  # shellcheck disable=SC2086
  python3 "$root/bench/body/soak_mixed.py" "$tmp/requests" $sizes
  script_args=("$tmp/requests")
fi
cat >"$tmp/mixed.lua" <<LUA
local sizes = { $(echo "$sizes" | tr ' ' ',') }
local mix = "$bodies"
local requests = {}

-- \`n\` bytes of key text, different in each call so that keys differ.
local serial = 0
local function text(n)
  serial = serial + 1
  local s = "k" .. serial .. "-"
  return s .. string.rep("x", math.max(0, n - #s))
end

-- The same with a JSON escape every 64 bytes, so that the decoder builds the string in pieces.
local function escaped(n)
  return (text(n):gsub("(" .. string.rep(".", 62) .. ")", "%1\\\\n"))
end

local function add(path, ctype, body)
  requests[#requests + 1] = wrk.format("POST", path, { ["Content-Type"] = ctype }, body)
end

local function members(size)
  local one, part = size - 64, math.floor(size / 16) - 48
  local function list(n, item, sep, head, tail)
    local t = {}
    for i = 1, n do t[i] = item(part) end
    return head .. table.concat(t, sep) .. tail
  end
  local uid = "/calculate/uidnumber"
  local json = "application/json"
  add(uid, json, '{"keys":["' .. text(one) .. '"]}')
  add(uid, json, '{"keys":["' .. escaped(one) .. '"]}')
  add(uid, json, list(16, text, '","', '{"keys":["', '"]}'))
  add("/users/enable", json, '{"user_accounts":["' .. text(one) .. '"]}')
  local form = "application/x-www-form-urlencoded"
  add(uid, form, "keys=" .. text(one))
  add(uid, form, list(16, text, "&keys=", "keys=", ""))
  add("/users/enable", form, "UserAccounts=" .. text(one))
  local multipart = "multipart/form-data; boundary=soak"
  local function field(n)
    return 'Content-Disposition: form-data; name="keys"\r\n\r\n' .. text(n)
  end
  add(uid, multipart, "--soak\r\n" .. field(one) .. "\r\n--soak--\r\n")
  add(uid, multipart, list(16, field, "\r\n--soak\r\n", "--soak\r\n", "\r\n--soak--\r\n"))
  local xml = "application/xml"
  add(uid, xml, "<r><Keys>" .. text(one) .. "</Keys></r>")
  add(uid, xml, list(16, text, "</Keys><Keys>", "<r><Keys>", "</Keys></r>"))
end

init = function(args)
  math.randomseed(os.time() + tonumber(tostring({}):sub(8), 16) % 100000)
  for _, size in ipairs(sizes) do
    if mix == "members" then
      members(size)
    else
      local head, tail = '{"keys":["soak"],"padding":"', '"}'
      add("/calculate/uidnumber", "application/json",
        head .. string.rep("x", size - #head - #tail) .. tail)
    end
  end
end
request = function()
  return requests[math.random(#requests)]
end
LUA

rss() { awk '/^VmRSS:/ { print int($2 / 1024) }' "/proc/$1/status"; }
# Client connections instance $1 holds: accepted and not yet closed by it, or waiting in its
# listening socket's queue. Its own sockets on its port count whatever their state but listening;
# so does every socket it holds that the kernel no longer lists (a connection its client reset,
# which the service closes only once the request's handler has returned and its access line is
# written); so do those queued for it (no owner yet: established, or closed by the client). A
# socket it has closed lingers without an owner (inode 0) and is not counted.
held() {
  local pid=${pids[$1]}
  awk -v port=":$(printf '%04X' "${ports[$1]}")" \
    -v fds="$(find "/proc/$pid/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null | tr -dc '0-9\n')" '
    FNR == 1 { next }
    FILENAME ~ /unix$/ { listed[$7] = 1; next }
    { listed[$10] = 1 }
    FILENAME ~ /tcp6?$/ && substr($2, length($2) - 4) == port && $4 != "0A" &&
      ($10 != 0 || $4 == "01" || $4 == "03" || $4 == "08") { n++ }
    END {
      split(fds, own, "\n")
      for (i in own) if (own[i] != "" && !(own[i] in listed)) n++
      print n + 0
    }' "/proc/$pid/net/tcp" "/proc/$pid/net/tcp6" "/proc/$pid/net/udp" "/proc/$pid/net/udp6" \
    "/proc/$pid/net/unix" "/proc/$pid/net/netlink"
}
log_size() { stat -c %s "$tmp/${names[$1]}.log"; }
now_ms() { date +%s%3N; }
echo "bodies:      $bodies; sizes $sizes bytes, at random; $connections connections," \
  "$slow_clients slow and vanishing clients, ${seconds}s"
for i in "${!names[@]}"; do
  echo "${names[$i]}: ${bins[$i]} on cores ${server_cpus_of[$i]}, wrk on ${client_cpus_of[$i]}"
done
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
header="  time "
for i in "${!names[@]}"; do
  : >"$tmp/samples.$i"
  before[$i]=$(rss "${pids[$i]}")
  header+="$(printf ' %9s' "${names[$i]}")"
  echo "${names[$i]} resident before: ${before[$i]} MiB"
done
echo "$header  (MiB; load; settled: every ${segment}s of load, once no request has been in" \
  "flight for ${pause}s)"
for i in "${!names[@]}"; do
  : >"$tmp/wrk.$i"
  : >"$tmp/settled.$i"
  : >"$tmp/busy.$i"
  : >"$tmp/pauses.$i"
done

# One sample of every instance, at `elapsed` seconds, into its samples file.
sample() {
  local elapsed=$1 line i r
  line=$(printf '  %4ds' "$elapsed")
  for i in "${!names[@]}"; do
    r=$(rss "${pids[$i]}")
    echo "$elapsed $r" >>"$tmp/samples.$i"
    line+=$(printf ' %9d' "$r")
  done
  echo "$line  ($(cut -d' ' -f1 /proc/loadavg))"
}
# The pause after a segment, once its clients have all ended. An instance is idle when it holds
# no client connection and its access log has not grown since the poll before (every 0.2 s).
# Waits until every instance has been idle for `pause` seconds, or `settle` seconds at most, then
# reads each instance's size: into its settled file when it has been idle that long and still is
# once the size is read, else into its busy file (marked * on the line). Adds a line to the
# instance's pauses file: the time, the milliseconds from the clients' end until it was seen idle
# for good (-1: never), the requests whose access line came after the clients' end (those then in
# flight), and 1 when the sample is settled.
settled_sample() {
  local t0 now all i s r elapsed line waited="" busy=""
  local -a size quiet idle_after log_at_end
  t0=$(now_ms)
  for i in "${!names[@]}"; do
    size[$i]=$(log_size "$i")
    log_at_end[$i]=${size[$i]}
    quiet[$i]=
  done
  while :; do
    now=$(now_ms)
    all=1
    for i in "${!names[@]}"; do
      s=$(log_size "$i")
      if [ "$(held "$i")" -eq 0 ] && [ "$s" -eq "${size[$i]}" ]; then
        [ -n "${quiet[$i]}" ] || quiet[$i]=$now
      else
        quiet[$i]=
      fi
      size[$i]=$s
      if [ -z "${quiet[$i]}" ] || [ $((now - quiet[$i])) -lt $((pause * 1000)) ]; then all=0; fi
    done
    [ "$all" = 1 ] && break
    [ $((now - t0)) -lt $((settle * 1000)) ] || break
    sleep 0.2
  done
  elapsed=$(($(date +%s) - start))
  line=$(printf '  %4ds' "$elapsed")
  for i in "${!names[@]}"; do
    r=$(rss "${pids[$i]}")
    local settled=0 in_flight
    if [ -n "${quiet[$i]}" ] && [ $(($(now_ms) - quiet[$i])) -ge $((pause * 1000)) ] &&
      [ "$(held "$i")" -eq 0 ] && [ "$(log_size "$i")" -eq "${size[$i]}" ]; then
      settled=1
      idle_after[$i]=$((quiet[$i] - t0))
      echo "$elapsed $r" >>"$tmp/settled.$i"
      line+=$(printf ' %9d' "$r")
      waited+=$(awk -v ms="${idle_after[$i]}" 'BEGIN { printf " %.1f", ms / 1000 }')
    else
      idle_after[$i]=-1
      echo "$elapsed $r" >>"$tmp/busy.$i"
      line+=$(printf ' %8d*' "$r")
      waited+=" -"
      busy+=" ${names[$i]} not idle for ${pause}s within ${settle}s ($(held "$i") connections);"
    fi
    in_flight=$(tail -c +$((log_at_end[$i] + 1)) "$tmp/${names[$i]}.log" |
      grep -c '"bytes_out":' || true)
    echo "$elapsed ${idle_after[$i]} $in_flight $settled" >>"$tmp/pauses.$i"
  done
  echo "$line  (settled: idle after${waited} s;${busy:- all idle})"
}
running() {
  local p
  for p in "${wrk_pids[@]}"; do kill -0 "$p" 2>/dev/null && return 0; done
  return 1
}
# `loaded` counts the seconds of load; `ended`, the seconds from the start to the load's end
# (with the pauses and wrk's own start-up, which builds every body, in each segment).
start=$(date +%s)
loaded=0
while [ "$loaded" -lt "$seconds" ]; do
  run=$((seconds - loaded < segment ? seconds - loaded : segment))
  for i in "${!names[@]}"; do
    taskset -c "${client_cpus_of[$i]}" wrk -t2 -c"$connections" -d"${run}s" --timeout 60s \
      -s "$script" "http://127.0.0.1:${ports[$i]}" -- ${script_args[@]+"${script_args[@]}"} \
      >>"$tmp/wrk.$i" 2>&1 &
    wrk_pids+=($!)
    if [ "$slow_clients" -gt 0 ]; then
      # As long as wrk sends, its start-up (building every body) aside.
      taskset -c "${client_cpus_of[$i]}" python3 "$root/bench/body/slow_clients.py" \
        "${ports[$i]}" "$run" "$slow_clients" >>"$tmp/slow.$i" 2>&1 &
      wrk_pids+=($!)
    fi
  done
  # A sample every interval while the load runs; the pause starts as soon as the load ends.
  next=$(($(date +%s) + interval))
  while running; do
    sleep 1
    if [ "$(date +%s)" -ge "$next" ] && running; then
      sample $(($(date +%s) - start))
      next=$((next + interval))
    fi
  done
  for p in "${wrk_pids[@]}"; do wait "$p" || true; done
  wrk_pids=()
  loaded=$((loaded + run))
  settled_sample
done
ended=$(($(date +%s) - start))
for i in "${!names[@]}"; do
  after[$i]=$(rss "${pids[$i]}")
done
echo "idle for ${idle}s:"
: >"$tmp/idle"
idle_start=$(date +%s)
while [ $(($(date +%s) - idle_start)) -lt "$idle" ]; do
  sleep "$interval"
  sample $(($(date +%s) - start)) >>"$tmp/idle"
  tail -n1 "$tmp/idle"
done
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"
for i in "${!names[@]}"; do
  n=${names[$i]}
  # Every segment's wrk, summed up.
  awk -v n="$n" '
    / requests in / { requests += $1 }
    /Non-2xx/ { non2xx += $NF }
    /Socket errors/ { for (f = 3; f <= NF; f++) if ($f ~ /^[0-9]+,?$/) errors += $f }
    END { printf "  %s wrk: %d requests, %d non-2xx answers, %d socket errors\n", n, requests, non2xx, errors }' \
    "$tmp/wrk.$i"
  [ -f "$tmp/slow.$i" ] && awk -v n="$n" -F'[:,] ' '
    { for (f = 2; f <= NF; f++) { k = $f; sub(/ [0-9]+$/, "", k); v = $f; sub(/.* /, "", v); c[k] += v } }
    END { printf "  %s", n; for (k in c) printf " %s %d,", k, c[k]; print "" }' "$tmp/slow.$i"
  # The plateau: samples of the load's last `window` seconds (all of them in a shorter run). What
  # the requests in flight hold comes and goes from sample to sample, so the slope is given of the
  # samples, of each minute's lowest (what stays) and of each minute's median.
  from=$((ended > window ? ended - window : 0))
  awk -v from="$from" -v to="$ended" '$1 >= from && $1 <= to' "$tmp/samples.$i" >"$tmp/plateau"
  per_minute() {
    sort -k1,1n "$tmp/plateau" | awk -v from="$from" -v pick="$1" '
      function flush() {
        if (n == 0) return
        asort(v)
        print m * 60 + from + 30, (pick == "min" ? v[1] : v[int((n + 1) / 2)])
        delete v; n = 0
      }
      { k = int(($1 - from) / 60); if (n > 0 && k != m) flush(); m = k; v[++n] = $2 }
      END { flush() }'
  }
  slope() {
    awk '{ n++; sx += $1; sy += $2; sxx += $1 * $1; sxy += $1 * $2 }
      END { d = n * sxx - sx * sx; printf "%.1f", (n > 1 && d != 0) ? (n * sxy - sx * sy) / d * 3600 : 0 }'
  }
  highest=$(sort -k2 -n "$tmp/samples.$i" | tail -n1 | cut -d' ' -f2)
  idle_rss=$(rss "${pids[$i]}")
  echo "$n: before ${before[$i]} MiB, highest $highest MiB, at the load's end ${after[$i]} MiB," \
    "idle $idle_rss MiB (idle - before: $((idle_rss - before[$i])) MiB)"
  echo "$n: over the load's last $(((ended - from) / 60)) min: samples $(sort -k2 -n "$tmp/plateau" |
    awk '{ v[NR] = $2 } END { print v[1] "-" v[NR] }') MiB; slope of the samples" \
    "$(slope <"$tmp/plateau") MiB/h, of each minute's lowest $(per_minute min | slope) MiB/h," \
    "of each minute's median $(per_minute median | slope) MiB/h"
  awk -v from="$from" -v to="$ended" '$1 >= from && $1 <= to' "$tmp/settled.$i" >"$tmp/plateau"
  echo "$n: settled over the load's last $(((ended - from) / 60)) min: $(sort -k2 -n "$tmp/plateau" |
    awk '{ v[NR] = $2 } END { print v[1] "-" v[NR] }') MiB; slope $(slope <"$tmp/plateau") MiB/h" \
    "($(wc -l <"$tmp/plateau") samples)"
  # The pauses: how many samples were settled, how soon the service was idle after its clients
  # ended, and how many requests were still in flight then.
  awk -v n="$n" -v pause="$pause" -v settle="$settle" -v from="$from" '
    {
      if ($4 == 1) taken++; else { left++; if ($1 >= from) left_window++ }
      if ($2 >= 0) {
        w = $2 / 1000
        if (seen++ == 0 || w > wmax) wmax = w
        if (seen == 1 || w < wmin) wmin = w
      }
      if (NR == 1 || $3 > rmax) rmax = $3
      if (NR == 1 || $3 < rmin) rmin = $3
    }
    END {
      printf "%s: settled samples: %d taken, %d left out (not idle for %ds within %ds after the" \
        " clients ended; %d of them in the window); idle %.1f-%.1f s after the clients ended," \
        " with %d-%d requests then in flight\n", n, taken, left, pause, settle, left_window, wmin,
        wmax, rmin, rmax
    }' "$tmp/pauses.$i"
  if [ -s "$tmp/busy.$i" ]; then
    echo "$n: left out (time, MiB): $(tr '\n' ' ' <"$tmp/busy.$i")"
  fi
done
