#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in a build tree of their own (build/fuzz), then
# runs the frame target for a bounded time (default 60 s):
#   scripts/fuzz.sh [seconds]
# New inputs go to a temporary folder; a crash leaves its input in build/fuzz/
# and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build/fuzz

# libstdc++ 12 declares std::expected only when __cpp_concepts reports
# 202002L. Clang 16 implements what <expected> needs (conditionally trivial
# special members) but still reports 201907L, so the macro is raised here.
# Clang 14 cannot be used: it lacks those special members.
flags="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
flags+=" -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined"

cmake -S . -B "$build" -G Ninja \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMARLIX_TESTS=OFF -DMARLIX_BENCH=OFF -DMARLIX_FUZZ=ON \
  "-DCMAKE_CXX_FLAGS=$flags" >/dev/null
cmake --build "$build" --target frame_fuzz

found=$(mktemp -d /tmp/marlix-fuzz.XXXXXX)
trap 'rm -rf "$found"' EXIT
"$build/tests/fuzz/frame_fuzz" "$found" tests/fuzz/corpus \
  -max_total_time="$seconds" -max_len=65536 -timeout=30 -rss_limit_mb=4096 \
  -artifact_prefix="$build/" -print_final_stats=1
