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

# Starts the throwaway servers through scripts/services unless they run already, and exports
# their addresses (PORTIX_TEST_*). Sets started_services=1 when it started them, so that the
# caller stops them again only then.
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
}

# The initial password "dev-pass" enciphered under the password key "bench-key", as the
# configuration's `application.user.init_password` wants it.
bench_init_password() {
  printf 'dev-pass' | openssl enc -aes-128-ecb -nosalt \
    -K "$(printf '%-32s' "$(printf 'bench-key' | xxd -p)" | tr ' ' 0)" | xxd -p | tr -d '\n' |
    base64 -w0
}
