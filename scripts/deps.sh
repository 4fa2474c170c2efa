#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, when any is
# missing. Needs root (or sudo) only when something has to be installed.
set -euo pipefail
pkgs=(cmake make g++ pkg-config openssl ca-certificates libssl-dev libsqlite3-dev libcurl4-openssl-dev
      nlohmann-json3-dev libgtest-dev libbenchmark-dev libcpp-httplib-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}" >&2
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq >&2
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
