#!/usr/bin/env bash
# Builds the project (scripts/build.sh) and runs every whole-program benchmark in one run:
#   bench/run.sh [run_benchmarks.py options, e.g. --rounds 5]
# Results: build/bench-results/{results.md,results.json,where_time_goes.svg,process_timeline.svg}.
# DETECTOR_DATA_DIR selects the data folder (default ../shared/data beside the checkout);
# DETECTOR_BENCH_ORT_PACKAGE (or --ort-package) ONNX Runtime's npm package or version (default
# onnxruntime-node@1.30.0).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh" bench
build="$root/build"
"$root/scripts/build.sh" "$build"
echo "bench: load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
exec /usr/bin/python3 "$root/bench/run_benchmarks.py" --build "$build" "$@"
