#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the oracle scripts need (Debian 12, root).
set -euo pipefail
packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libgmp-dev libicu-dev libsqlite3-dev libcurl4-openssl-dev uuid-dev zlib1g-dev
  python3 python3-jinja2 ca-certificates
  dpkg-dev file  # the Debian package's dependencies: dpkg-shlibdeps, and file, which CPack runs
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
