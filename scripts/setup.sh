#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the oracle scripts need (Debian 12, root).
set -euo pipefail
packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libgmp-dev libicu-dev libsqlite3-dev libcurl4-openssl-dev uuid-dev zlib1g-dev
  python3 python3-jinja2 ca-certificates locales libc-l10n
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
# Host locales the tests run the readers and writers under: decimal commas, translated system
# messages, a single-byte character set whose ctype tables take high bytes for letters.
# locale -a lists them in lower case without dashes (de_DE.utf8, tr_TR.iso88599).
have=$(locale -a | tr 'A-Z' 'a-z')
for l in de_DE.UTF-8 tr_TR.ISO-8859-9; do
  wanted=$(echo "$l" | tr 'A-Z' 'a-z' | tr -d '-')
  grep -qx "$wanted" <<<"$have" || localedef -i "${l%%.*}" -f "${l#*.}" "$l"
done
