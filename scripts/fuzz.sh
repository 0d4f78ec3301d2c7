#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in a build tree of their own (build/fuzz), replays
# each target's committed seeds (tests/fuzz/corpus/NAME for NAME_fuzz), then
# fuzzes each target for a bounded time (default 60 s each; 0 only replays):
#   scripts/fuzz.sh [seconds [NAME...]]
# New inputs go to a temporary folder; a crash, leak, sanitizer report or
# time-out leaves its input in build/fuzz/ as NAME-crash-… (or leak-,
# timeout-, oom-) and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
build=build/fuzz
corpus=tests/fuzz/corpus

if (($# > 0)); then
  names=("$@")
else
  names=()
  for dir in "$corpus"/*/; do names+=("$(basename "$dir")"); done
fi
targets=("${names[@]/%/_fuzz}")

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
cmake --build "$build" --target "${targets[@]}"

options=(-max_len=65536 -timeout=30 -rss_limit_mb=4096)
# The sanitizers find no symbolizer by themselves here; with one named, a
# report shows functions and lines instead of bare addresses.
symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
[[ -z $symbolizer ]] || export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(readlink -f "$symbolizer")}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

# Every seed runs once, each alone, so a fault names the seed that shows it.
for name in "${names[@]}"; do
  seeds=("$corpus/$name"/*)
  log="$build/$name-replay.log"
  if ! "$build/tests/fuzz/${name}_fuzz" "${options[@]}" "${seeds[@]}" >"$log" 2>&1; then
    cat "$log" >&2
    echo "== replay ${name}_fuzz failed" >&2
    exit 1
  fi
  echo "== replay ${name}_fuzz: ${#seeds[@]} seeds pass"
done

((seconds > 0)) || exit 0
found=$(mktemp -d /tmp/marlix-fuzz.XXXXXX)
trap 'rm -rf "$found"' EXIT
for name in "${names[@]}"; do
  echo "== fuzz ${name}_fuzz for ${seconds} s"
  mkdir -p "$found/$name"
  "$build/tests/fuzz/${name}_fuzz" "$found/$name" "$corpus/$name" "${options[@]}" \
    -max_total_time="$seconds" -artifact_prefix="$build/$name-" -print_final_stats=1
done
