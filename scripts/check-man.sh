#!/usr/bin/env bash
# Renders manual pages with every groff warning turned on and fails if any page gives a warning
# or an error.
#
#   scripts/check-man.sh [PAGE...]
#
# PAGE is a roff file, gzipped or not. Without arguments every docs/man/*.scd is built with scdoc
# and checked. The pages hold Chinese log messages, so they are rendered in a UTF-8 locale, as a
# reader's terminal would show them (in the C locale groff has no glyph for them).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/deps.sh"
jobrunner_ensure_packages man-db groff scdoc

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

pages=("$@")
if [ ${#pages[@]} -eq 0 ]; then
  for src in "$root"/docs/man/*.scd; do
    page="$tmp/$(basename "$src" .scd)"
    scdoc < "$src" > "$page"
    pages+=("$page")
  done
fi
if [ ${#pages[@]} -eq 0 ]; then
  echo "no manual page to check" >&2
  exit 1
fi

failed=0
for page in "${pages[@]}"; do
  if ! LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=w -l "$page" >"$tmp/out" 2>"$tmp/err"; then
    echo "FAIL $page: man exited with an error" >&2
    failed=1
  fi
  if [ -s "$tmp/err" ]; then
    echo "FAIL $page:" >&2
    cat "$tmp/err" >&2
    failed=1
  elif [ ! -s "$tmp/out" ]; then
    echo "FAIL $page: rendered to nothing" >&2
    failed=1
  else
    echo "ok   $page"
  fi
done
exit $failed
