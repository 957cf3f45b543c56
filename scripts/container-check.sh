#!/usr/bin/env bash
# Builds the container image and checks that it runs the daemon and that the daemon launches a job:
# assembles the root file system (scripts/container-rootfs.sh), builds it with podman as IMAGE, and
# runs it with a one-line configuration mounted over /etc/jobrunner that launches
# `/usr/bin/jobrunner-check /nonexistent` every second. The check passes when the log reports that
# command's exit status (the program was started and ran to its end inside the image; a program
# that could not start reports no exit status), then `podman stop` ends the container.
#
# Where this machine cannot run containers (podman missing and not installable, or podman unable to
# start a container here), the podman part says "skipped: <reason>", and, as root, the same root
# file system runs instead under `unshare --pid --fork --mount-proc` + chroot, with the daemon as
# PID 1 of its own PID namespace, for the same check. Without root either, it is skipped as well.
# Exit status 0 when the checks that could run passed (skips included), 1 when one failed.
#
# Environment:
#   IMAGE  the image's name (default localhost/jobrunner:check)
#   OUT, BUILD_DIR, JOBS  as for scripts/container-rootfs.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

IMAGE="${IMAGE:-localhost/jobrunner:check}"
CMD_TEXT="/usr/bin/jobrunner-check /nonexistent"
LAUNCHED="执行:${CMD_TEXT}, 异常:exit status"
WAIT_S=60

ctx="$(scripts/container-rootfs.sh | tail -n 1)"
fs="$ctx/rootfs"

tmp="$(mktemp -d)"
container=""
ns_pid=""
cleanup() {
  if [ -n "$container" ]; then podman rm -f "$container" >/dev/null 2>&1 || true; fi
  if [ -n "$ns_pid" ]; then kill -KILL "$ns_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/etc"
printf '* %s\n' "$CMD_TEXT" >"$tmp/etc/jobrunner.conf"
chmod 0644 "$tmp/etc/jobrunner.conf"

# wait_for_launch LOG: true once LOG reports the job's exit status, within WAIT_S seconds.
wait_for_launch() {
  local log="$1"
  for _ in $(seq $(( WAIT_S * 2 ))); do
    if grep -qF "$LAUNCHED" "$log" 2>/dev/null; then return 0; fi
    sleep 0.5
  done
  return 1
}

fail() {
  echo "container check FAILED: $*" >&2
  exit 1
}

# check_podman: returns when it passed or was skipped (then `skipped` is set and the reason
# printed); exits when it failed. The check_ functions are never called in a condition, where
# bash would ignore set -e inside them.
skipped=""
check_podman() {
  if ! command -v podman >/dev/null 2>&1 && ! (jobrunner_ensure_container_deps) >"$tmp/install.log" 2>&1; then
    skipped="podman is not installed and apt-get could not install it ($(tail -n 1 "$tmp/install.log"))"
    echo "podman: skipped: $skipped"
    return
  fi
  if ! podman info >"$tmp/info.log" 2>&1; then
    skipped="podman does not work here: $(grep -m 1 -i error "$tmp/info.log" || tail -n 1 "$tmp/info.log")"
    echo "podman: skipped: $skipped"
    return
  fi
  # FROM scratch pulls nothing, so this works without a network or a registry.
  if ! podman build --quiet -t "$IMAGE" -f "$ctx/Containerfile" "$ctx" >"$tmp/build.log" 2>&1; then
    cat "$tmp/build.log" >&2
    fail "podman build of $ctx"
  fi
  echo "podman: built $IMAGE ($(podman image inspect --format '{{.Size}}' "$IMAGE") bytes)"
  # A container that cannot even print the daemon's version says the machine, not the image, is
  # at fault; the chroot check below then tells whether the image's files are sound. The limits
  # are modest fixed ones, ample for this check: where podman runs inside another container it
  # may not raise them to its defaults. Hosts with both cgroup versions mounted defeat crun
  # (podman's usual runtime) but not runc, so runc is tried as well.
  run_opts=(--network none --ulimit nofile=1024:1024 --ulimit nproc=4096:4096)
  local runtime works=""
  for runtime in "" runc; do
    if [ -n "$runtime" ] && ! command -v "$runtime" >/dev/null 2>&1; then continue; fi
    if podman ${runtime:+--runtime "$runtime"} run --rm "${run_opts[@]}" "$IMAGE" --version >"$tmp/version.log" 2>&1; then
      works=1
      break
    fi
    cat "$tmp/version.log" >>"$tmp/runtimes.log"
  done
  if [ -z "$works" ]; then
    skipped="podman cannot run a container here: $(grep -i error "$tmp/runtimes.log" | tr '\n' ' ' || tail -n 1 "$tmp/runtimes.log")"
    echo "podman: skipped: $skipped"
    return
  fi
  podman_cmd=(podman ${runtime:+--runtime "$runtime"})
  echo "podman: runtime ${runtime:-default}: $(cat "$tmp/version.log")"

  container="jobrunner-check-$$"
  "${podman_cmd[@]}" run -d --name "$container" "${run_opts[@]}" -v "$tmp/etc:/etc/jobrunner:ro" "$IMAGE" >/dev/null
  local log="$tmp/podman.log"
  for _ in $(seq $(( WAIT_S * 2 ))); do
    podman logs "$container" >"$log" 2>&1 || true
    if grep -qF "$LAUNCHED" "$log"; then break; fi
    if [ "$(podman inspect --format '{{.State.Running}}' "$container")" != "true" ]; then break; fi
    sleep 0.5
  done
  if ! grep -qF "$LAUNCHED" "$log"; then
    cat "$log" >&2
    fail "the daemon in the container reported no launch of \"$CMD_TEXT\" within ${WAIT_S} s"
  fi
  echo "podman: the daemon launched the job: $(grep -m 1 -F "$LAUNCHED" "$log")"
  # podman stop sends SIGTERM and, after 10 s, SIGKILL; either way the container must be gone.
  local start=$SECONDS
  podman stop -t 10 "$container" >/dev/null
  local state
  state="$(podman inspect --format '{{.State.Status}} {{.State.ExitCode}}' "$container")"
  echo "podman: podman stop ended the container in $(( SECONDS - start )) s (state, exit status: $state)"
  if [[ "$state" != exited* ]]; then fail "the container is $state after podman stop"; fi
  podman rm "$container" >/dev/null
  container=""
}

# check_chroot: the root file system with the daemon as PID 1 of a new PID namespace; returns when
# it passed or was skipped, exits when it failed.
check_chroot() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "chroot: skipped: needs root"
    return
  fi
  local log="$tmp/chroot.log"
  # A private mount namespace: /proc of the new PID namespace, a /dev holding only /dev/null (the
  # daemon gives it to every job as its standard streams) and the test configuration, all on the
  # root file system without changing its files. unshare ignores SIGTERM while it waits for its
  # child; SIGKILL ends it, and through --kill-child the daemon with it.
  unshare --kill-child --pid --fork --mount --propagation private --mount-proc="$fs/proc" \
    sh -c 'set -e
           mount -t tmpfs -o mode=0755 tmpfs "$1/dev"
           touch "$1/dev/null"
           mount --bind /dev/null "$1/dev/null"
           mount --bind -o ro "$2" "$1/etc/jobrunner"
           exec chroot "$1" /usr/sbin/jobrunner /etc/jobrunner/jobrunner.conf' \
    sh "$fs" "$tmp/etc" </dev/null >"$log" 2>&1 &
  ns_pid=$!
  local launched=0
  if wait_for_launch "$log"; then launched=1; fi
  local daemon nspid=""
  daemon="$(pgrep -P "$ns_pid" || true)"
  if [ -n "$daemon" ]; then nspid="$(sed -n 's/^NSpid:\s*//p' "/proc/$daemon/status" 2>/dev/null || true)"; fi
  kill -KILL "$ns_pid"
  wait "$ns_pid" 2>/dev/null || true
  ns_pid=""
  if [ "$launched" != 1 ]; then
    cat "$log" >&2
    fail "the daemon under chroot reported no launch of \"$CMD_TEXT\" within ${WAIT_S} s"
  fi
  # NSpid lists the daemon's pid in each namespace it is in, ours first, its own last.
  if [ "${nspid##*[[:space:]]}" != "1" ]; then fail "the daemon was not PID 1 of its namespace (NSpid: ${nspid:-?})"; fi
  echo "chroot: the daemon ran as PID 1 (NSpid: $nspid) and launched the job: $(grep -m 1 -F "$LAUNCHED" "$log")"
}

check_podman
if [ -n "$skipped" ]; then check_chroot; fi
echo "container check passed${skipped:+ (podman skipped: $skipped)}"
