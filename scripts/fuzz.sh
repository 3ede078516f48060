#!/usr/bin/env bash
# Fuzzes the model compiler's checkpoint reader (read, check, build the network) with
# libFuzzer, in its own clang build with AddressSanitizer and UndefinedBehaviorSanitizer.
#   scripts/fuzz.sh [SECONDS] [libFuzzer flags...]      (default 600 seconds)
# Builds build-fuzz/, writes the seed corpus (a synthetic checkpoint) into build-fuzz/seeds,
# keeps the inputs the run finds in build-fuzz/corpus and what fails in build-fuzz/findings.
# Needs clang and libFuzzer (Debian: clang-14, libclang-rt-14-dev).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-600}"
shift || true
build="$root/build-fuzz"
"$root/scripts/setup.sh" fuzz
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDETECTOR_FUZZ=ON -DDETECTOR_BUILD_TESTS=OFF -DDETECTOR_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target checkpoint_fuzz checkpoint_fuzz_seeds
mkdir -p "$build/seeds" "$build/corpus" "$build/findings"
"$build/model/compiler/fuzz/checkpoint_fuzz_seeds" "$build/seeds"
cd "$build"  # libFuzzer writes its worker log (fuzz-0.log) here
exec "$build/model/compiler/fuzz/checkpoint_fuzz" -max_total_time="$seconds" -jobs=1 \
  -rss_limit_mb=2048 -artifact_prefix="$build/findings/" "$@" "$build/corpus" "$build/seeds"
