# Shell helpers shared by the benchmark scripts of bench/; sourced after `root` and `build` are
# set (the repository and its build folder).

# Installs the Debian packages named, when any is given (the callers name only what is missing).
bench_install() {
  [ $# -gt 0 ] || return 0
  local sudo=
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -q \
    --no-install-recommends "$@"
}

# Builds the service binary BIN (the release build in $build) when it is not there yet.
bench_build_portix() {
  [ -x "$1" ] && return 0
  export CCACHE_NOHASHDIR=1 CCACHE_BASEDIR="$root"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target portix
}

# Starts the throwaway servers through scripts/services unless they run already, exports their
# addresses (PORTIX_TEST_*) and makes the benchmarks' database. Sets started_services=1 when it
# started them, so that the caller stops them again only then.
bench_services() {
  local env_file=$build/test-services.env
  started_services=0
  if [ ! -f "$env_file" ] || ! "$root/scripts/services" status >/dev/null 2>&1; then
    "$root/scripts/services" start >/dev/null
    started_services=1
  fi
  set -a
  # shellcheck disable=SC1090
  . "$env_file"
  set +a
  # The benchmarks' own database, with the development schema and its fixtures, made once on
  # these servers, so that every route does its real work (the tests' database has no tables).
  local sql=(mariadb --no-defaults --socket="$PORTIX_TEST_MYSQL_SOCKET" -uroot)
  if ! "${sql[@]}" -e "USE portix_bench_service" 2>/dev/null; then
    "${sql[@]}" -e "CREATE DATABASE portix_bench_service CHARACTER SET utf8mb4"
    local f
    for f in "$root"/scripts/schema/*.sql; do "${sql[@]}" portix_bench_service <"$f"; done
  fi
}

# The initial password "dev-pass" enciphered under the password key "bench-key", as the
# configuration's `application.user.init_password` wants it.
bench_init_password() {
  printf 'dev-pass' | openssl enc -aes-128-ecb -nosalt \
    -K "$(printf '%-32s' "$(printf 'bench-key' | xxd -p)" | tr ' ' 0)" | xxd -p | tr -d '\n' |
    base64 -w0
}

# A free TCP port on the loopback address.
bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Writes to FILE a configuration of the service listening on 127.0.0.1:PORT, against the servers
# bench_services exported, with its health checks out of the way and warn-level logs. Further
# arguments are lines added under `application.user`.
bench_config() {
  local file=$1 port=$2
  shift 2
  {
    cat <<YAML
listen_on: "127.0.0.1:$port"
log:
  level: warn
database:
  driver: mysql
  host: 127.0.0.1
  port: $PORTIX_TEST_MYSQL_PORT
  database: portix_bench_service
  username: $PORTIX_TEST_MYSQL_USER
  password: "$PORTIX_TEST_MYSQL_PASSWORD"
redis:
  host: "$PORTIX_TEST_REDIS_ADDR"
health_checker:
  check_interval: 1h
application:
  user:
    password_key: bench-key
    init_password: "$(bench_init_password)"
YAML
    local line
    for line in "$@"; do printf '    %s\n' "$line"; done
  } >"$file"
}

# Starts the service binary BIN as NAME, pinned to $server_cpus, on a free port, with its
# configuration (bench_config; further arguments as there) in $tmp/NAME.yaml, its standard
# output (the access log) in $tmp/NAME.log and its standard error in $tmp/NAME.err; waits until
# it serves. Sets started_pid and started_port and adds the pid to the caller's `pids`.
bench_start_service() {
  local bin=$1 name=$2 port
  shift 2
  port=$(bench_free_port)
  bench_config "$tmp/$name.yaml" "$port" "$@"
  mkdir -p "$tmp/$name"
  (cd "$tmp/$name" && exec taskset -c "$server_cpus" "$bin" -f "$tmp/$name.yaml" \
    >"$tmp/$name.log" 2>"$tmp/$name.err") &
  started_pid=$!
  started_port=$port
  pids+=("$started_pid")
  for _ in $(seq 1 200); do
    grep -q "http server started" "$tmp/$name.log" 2>/dev/null && break
    sleep 0.05
  done
}
