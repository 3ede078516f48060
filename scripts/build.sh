#!/usr/bin/env bash
# Configures and builds the project into a build folder (idempotent).
#   scripts/build.sh BUILD_DIR              everything: detector, compiler, tests, benchmarks
#   scripts/build.sh BUILD_DIR --run        only what ./run.sh builds: detector, yolo-detect, yolo-compile
#   scripts/build.sh BUILD_DIR --sanitize   everything but the benchmarks, under ASan + UBSan
# Extra CMake settings may be given in DETECTOR_CMAKE_ARGS; DETECTOR_DATA_DIR, when set,
# becomes the build's data folder.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if (($# < 1)) || [[ "$1" == -* ]]; then
  echo "usage: scripts/build.sh BUILD_DIR [--run | --sanitize]" >&2
  exit 2
fi
build="$1"
mode="${2:-all}"
args=(-DCMAKE_BUILD_TYPE=Release -DDETECTOR_BUILD_TESTS=ON -DDETECTOR_BUILD_BENCHMARKS=ON
      -DDETECTOR_SANITIZE=OFF)
targets=()
case "$mode" in
  all) ;;
  --run)
    args=(-DCMAKE_BUILD_TYPE=Release -DDETECTOR_BUILD_TESTS=OFF -DDETECTOR_BUILD_BENCHMARKS=OFF
          -DDETECTOR_SANITIZE=OFF)
    targets=(--target detector yolo-detect yolo-compile)
    ;;
  --sanitize)
    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DDETECTOR_BUILD_TESTS=ON -DDETECTOR_BUILD_BENCHMARKS=OFF
          -DDETECTOR_SANITIZE=ON)
    ;;
  *)
    echo "scripts/build.sh: unknown mode '$mode' (--run or --sanitize)" >&2
    exit 2
    ;;
esac
if [[ -n "${DETECTOR_DATA_DIR:-}" ]]; then args+=("-DDETECTOR_DATA_DIR=$DETECTOR_DATA_DIR"); fi
# shellcheck disable=SC2206
extra=(${DETECTOR_CMAKE_ARGS:-})
cmake -S "$root" -B "$build" "${args[@]}" "${extra[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)" "${targets[@]}"
