#!/usr/bin/env bash
# Configures and builds the project (idempotent).
#   scripts/build.sh [--sanitize]   -> build/ or build-sanitize/
# Extra CMake settings may be given in DETECTOR_CMAKE_ARGS.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
args=(-DCMAKE_BUILD_TYPE=Release)
if [[ "${1:-}" == "--sanitize" ]]; then
  build="$root/build-sanitize"
  args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DDETECTOR_SANITIZE=ON -DDETECTOR_BUILD_BENCHMARKS=OFF)
fi
if [[ -n "${DETECTOR_DATA_DIR:-}" ]]; then args+=("-DDETECTOR_DATA_DIR=$DETECTOR_DATA_DIR"); fi
# shellcheck disable=SC2206
extra=(${DETECTOR_CMAKE_ARGS:-})
cmake -S "$root" -B "$build" "${args[@]}" "${extra[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"
echo "$build"
