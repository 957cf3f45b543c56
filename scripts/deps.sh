#!/usr/bin/env bash
# Installs the Debian packages the build needs, if any is missing. Sourced by the other scripts.
set -euo pipefail

jobrunner_ensure_deps() {
  jobrunner_ensure_packages cmake ninja-build g++ make libgtest-dev libgmock-dev libbenchmark-dev \
    tzdata procps libcurl4-openssl-dev nlohmann-json3-dev pkg-config libcpp-httplib-dev
}

# Installs those of the named Debian packages that are missing.
jobrunner_ensure_packages() {
  local missing=()
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}" >&2
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    $sudo apt-get update -qq </dev/null
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" </dev/null >/dev/null
  fi
}

# The fleet test (scripts/fleet-test.sh) needs a real etcd server and its client.
jobrunner_ensure_fleet_deps() {
  jobrunner_ensure_packages etcd-server etcd-client
}

# The browser check of the status page (scripts/browser-check.sh) needs a headless browser.
jobrunner_ensure_browser_deps() {
  jobrunner_ensure_packages chromium
}

# The container check (scripts/container-check.sh) builds and runs the image with podman; runc is
# its runtime where crun cannot run (hosts with both cgroup versions mounted).
jobrunner_ensure_container_deps() {
  jobrunner_ensure_packages podman runc
}
