# Builds the launch recorder that the soak, scale and precision runs start as their child:
#   build_recorder OUT
# BENCH_CHILD chooses which: "bare" (bench/launch_recorder_bare.c, no C library; the default on
# x86-64 Linux) or "libc" (bench/soak_recorder.c, static C). Both append the same line. The
# bare one starts in a fraction of the time: a static C library first asks the CPU about its
# caches, which a virtual machine answers slowly, and the machine's launch ceiling then measures
# that rather than the daemon. Prints which child was built.
build_recorder() {
  local out="$1" here child
  here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
  child="${BENCH_CHILD:-}"
  if [[ -z "$child" ]]; then
    if [[ "$(uname -m)" == x86_64 && "$(uname -s)" == Linux ]]; then child=bare; else child=libc; fi
  fi
  case "$child" in
    bare) cc -O2 -static -nostdlib -fno-stack-protector -fno-builtin -o "$out" "$here/launch_recorder_bare.c" ;;
    libc) cc -O2 -static -o "$out" "$here/soak_recorder.c" ;;
    *) echo "BENCH_CHILD must be bare or libc, not '$child'" >&2; return 2 ;;
  esac
  echo "child: the $child launch recorder (BENCH_CHILD=bare|libc)"
}
