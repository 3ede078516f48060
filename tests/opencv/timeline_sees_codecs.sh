#!/usr/bin/env bash
# bench/timeline_shim interposes cv::imread and cv::imwrite by symbol: it must still see the
# detector's calls into the project's codec module (a codec module linked statically, or one
# that bound the calls inside itself, would hide them and empty the timeline's picture phases).
#   tests/opencv/timeline_sees_codecs.sh DETECTOR YOLO_COMPILE SHIM DATA_DIR
set -euo pipefail
detector="$1" yolo_compile="$2" shim="$3" data="$4"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/lib" "$scratch/db"
"$yolo_compile" "$data/yolov5n.pt" -o "$scratch/lib/yolov5s_miopen_rocblas.so" 2>/dev/null
cp "$data/cow.jpg" "$scratch/cow.jpg"
cd "$scratch"
MIOPEN_USER_DB_PATH="$scratch/db" XDG_CACHE_HOME="$scratch/db" BENCH_TIMELINE="$scratch/timeline" \
  LD_PRELOAD="$shim" "$detector" >/dev/null 2>"$scratch/log" ||
  { echo "FAIL: the detector under the shim failed: $(tail -n 3 "$scratch/log")" >&2; exit 1; }
status=0
for event in main imread_begin imread_end resize_end imwrite_begin imwrite_end; do
  grep -q "^$event " "$scratch/timeline" || { echo "FAIL: no $event in the timeline" >&2; status=1; }
done
[[ $status == 0 ]] && echo "the timeline has the picture read and written"
exit "$status"
