# Shared by the reliability scripts: builds what they run, starts a private registry, reads a
# process's memory and descriptors, and stops everything a script started when it ends.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD_DIR:-$root/build/release}"
if [ -z "${BUILD_DIR:-}" ]; then
  (cd "$root" && cmake --preset release >/dev/null)
fi
cmake --build "$build" --target registryd servicehost dravik reliability_load >/dev/null
registryd="$build/registryd/registryd"
servicehost="$build/servicehost/servicehost"
dravik="$build/cli/dravik"
load="$build/bench/reliability_load"

work="$(mktemp -d /tmp/dravik-reliability-XXXXXX)"
chmod 0755 "$work"
socket="$work/registry.sock"
started=()

cleanup() {
  local pid
  for pid in "${started[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# start_registry [OPTIONS...]: sets registry_pid once the socket is there. A script may set
# registry_prefix (e.g. to prlimit ...) for a command that execs the daemon.
registry_prefix=()
start_registry() {
  "${registry_prefix[@]}" "$registryd" --socket "$socket" "$@" 2>"$work/registryd.log" &
  registry_pid=$!
  started+=("$registry_pid")
  for _ in $(seq 200); do [ -S "$socket" ] && return 0; sleep 0.05; done
  echo "registryd did not start; its log:" >&2
  cat "$work/registryd.log" >&2
  exit 1
}

# start_host WORDS...: a servicehost, waited for until it is ready; sets host_pid.
start_host() {
  local out="$work/host.$RANDOM.out"
  "$servicehost" --socket "$socket" --any-user "$@" >"$out" 2>>"$work/servicehost.log" &
  host_pid=$!
  started+=("$host_pid")
  for _ in $(seq 400); do grep -q '^ready$' "$out" 2>/dev/null && return 0; sleep 0.05; done
  echo "servicehost $* did not become ready" >&2
  exit 1
}

# The load runs as another user when this is root, so that per-uid quotas apply to it (root and
# the daemon's own uid are trusted peers): "${peer[@]}" "$load" ...
peer=()
# as_uid UID COMMAND...: the command as that user, with no groups; any uid will do.
as_uid() { local uid=$1; shift; setpriv --reuid="$uid" --regid="$uid" --clear-groups "$@"; }
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  peer=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi

status_kib() { sed -n "s/^$2:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$1/status"; }
rss_kib() { status_kib "$1" VmRSS; }
peak_kib() { status_kib "$1" VmHWM; }
fds() { ls "/proc/$1/fd" | wc -l; }
# ms COMMAND...: runs it, prints the milliseconds it took and its exit status.
ms() {
  local start status
  start=$(date +%s%N)
  set +e; "$@" >/dev/null 2>&1 </dev/null; status=$?; set -e
  echo "$(( ($(date +%s%N) - start) / 1000000 )) ms, exit $status"
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
