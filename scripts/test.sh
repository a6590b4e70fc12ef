#!/usr/bin/env bash
# The test command: set-up, sanitizer build, golden files, ctest, the thread tests under
# ThreadSanitizer, the installed library and its packages, bounded fuzzing.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${ZQ_JOBS:-$(nproc)}
fuzz_seconds=${ZQ_FUZZ_SECONDS:-20}

scripts/setup.sh
scripts/oracles.sh

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 900

# Only the programs labelled "threads" (the build preset's target thread_tests) and what they link.
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan -L threads -j "$jobs" --output-on-failure --timeout 900

# The library as a project outside the tree takes it in: an optimised build without tests,
# installed into a scratch prefix, a consumer built with find_package and with pkg-config, an
# add_subdirectory consumer configured, and the Debian package of the same install.
started=$SECONDS
cmake --preset package >/dev/null
cmake --build --preset package -j "$jobs"
pkg=build/package
prefix=$pkg/prefix
rm -rf "$prefix" "$pkg"/consumer-* "$pkg"/*.deb
cmake --install $pkg --prefix "$prefix" >/dev/null
(cd "$prefix" && find . -mindepth 1 ! -type d | sed 's|^\./||' | sort) >$pkg/installed.txt
layout='^(bin/zelq-mission|lib/libzelq_[a-z0-9_]+\.so(\.[0-9]+\.[0-9]+(\.[0-9]+)?)?|'
layout+='lib/cmake/zelq_quelmor/zelq_quelmor[A-Za-z-]*\.cmake|lib/pkgconfig/zelq_quelmor\.pc|'
layout+='include/zelq_quelmor/[a-z0-9_/]+\.hpp)$'
if grep -Ev "$layout" $pkg/installed.txt || grep -E "/(detail|testing)/" $pkg/installed.txt; then echo "install: files out of place" >&2; exit 1; fi
while read -r h; do
  [ ! -e "$prefix/include/zelq_quelmor/$h" ] || { echo "install: internal $h" >&2; exit 1; }
done <$pkg/internal_headers.txt
# Each installed header compiles alone against the installed ones only.
grep '^include/' $pkg/installed.txt | sed 's|^include/zelq_quelmor/||' | xargs -P "$jobs" -I{} \
  sh -c 'echo "#include \"{}\"" | g++ -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Werror \
    -I"$0" -x c++ -' "$prefix/include/zelq_quelmor"
templates=tests/consumer/templates
cmake -S tests/consumer -B $pkg/consumer-cmake -G Ninja -DCMAKE_PREFIX_PATH="$PWD/$prefix" >/dev/null
cmake --build $pkg/consumer-cmake >/dev/null
$pkg/consumer-cmake/zq_consumer $templates >$pkg/consumer-cmake.out
for want in '"skill": "python"' '"name": "write_code"'; do
  grep -qF "$want" $pkg/consumer-cmake.out || { echo "consumer: no $want" >&2; exit 1; }
done
pc_flags=$(PKG_CONFIG_PATH="$PWD/$prefix/lib/pkgconfig" pkg-config --cflags --libs zelq_quelmor)
# shellcheck disable=SC2086 # the flags are words
g++ -std=c++20 tests/consumer/main.cpp $pc_flags -Wl,-rpath,"$PWD/$prefix/lib" -o $pkg/consumer-pc
$pkg/consumer-pc $templates | cmp - $pkg/consumer-cmake.out
cmake -S tests/consumer -B $pkg/consumer-subdir -G Ninja -DZQ_SOURCE_TREE="$PWD" >/dev/null
(cd $pkg && cpack -G DEB >/dev/null)
deb=$(ls $pkg/zelq-quelmor_*.deb)
# The package holds the same files as the install, under /usr, and depends on the Debian
# packages of the libraries it links.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./usr/||' | sort | diff - $pkg/installed.txt
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libicu libgmp libsqlite3 libcurl libuuid libstdc++; do
  [[ $depends == *"$lib"* ]] || { echo "package: no $lib in Depends: $depends" >&2; exit 1; }
done
echo "install, consumers and $(basename "$deb") checked in $((SECONDS - started))s"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
mapfile -t targets < <(find build/fuzz -type f -name 'fuzz_*' -executable | sort)
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus=$(mktemp -d)
  seeds=$(find . -path ./build -prune -o -type d -path "*/fuzz/seeds/$name" -print | head -n 1)
  [ -n "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  echo "fuzzing $name for ${fuzz_seconds}s"
  "$t" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
    -artifact_prefix="build/fuzz/$name-" \
    "$corpus" >"build/fuzz/$name.log" 2>&1 || { tail -n 60 "build/fuzz/$name.log"; exit 1; }
  rm -rf "$corpus"
done
echo "fuzz targets: ${#targets[@]} ran clean"
