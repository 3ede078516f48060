#!/usr/bin/env bash
# The detector prints the same report and writes the same result.jpg on the project's codec
# module as on Debian's: one executable, run on cow.jpg and yolov5n as a user runs it, once as
# built and once with LD_LIBRARY_PATH putting Debian's libopencv_imgcodecs under the project's
# module's name. Both runs read one warm find database, so that they run the same algorithms.
#   tests/opencv/same_report.sh DETECTOR YOLO_COMPILE DEBIAN_IMGCODECS DATA_DIR
set -euo pipefail
detector="$1" yolo_compile="$2" debian_codecs="$3" data="$4"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/work/lib" "$scratch/debian" "$scratch/db"
"$yolo_compile" "$data/yolov5n.pt" -o "$scratch/work/lib/yolov5s_miopen_rocblas.so" 2>/dev/null
cp "$data/cow.jpg" "$scratch/work/cow.jpg"
ln -s "$(readlink -f "$debian_codecs")" "$scratch/debian/libdetector_opencv_imgcodecs.so"
export MIOPEN_USER_DB_PATH="$scratch/db" XDG_CACHE_HOME="$scratch/db"

cd "$scratch/work"
"$detector" >/dev/null 2>&1  # fills the find database
"$detector" >"$scratch/ours.txt" 2>"$scratch/ours.log"
mv result.jpg "$scratch/ours.jpg"
# The swap must really load Debian's module (which brings GDAL), else the test proves nothing.
# (ldd's list is read whole first: grep -q stops at its first match, and under pipefail the
# writer's broken pipe would fail the pipeline now and then.)
swapped_libraries="$(LD_LIBRARY_PATH="$scratch/debian" ldd "$detector")"
if ! grep -q libgdal <<<"$swapped_libraries"; then
  echo "FAIL: LD_LIBRARY_PATH=$scratch/debian does not give $detector Debian's codec module" >&2
  exit 1
fi
LD_LIBRARY_PATH="$scratch/debian" "$detector" >"$scratch/debian.txt" 2>"$scratch/debian.log"
mv result.jpg "$scratch/debian.jpg"

status=0
diff "$scratch/debian.txt" "$scratch/ours.txt" >&2 ||
  { echo "FAIL: the reports differ ('<' with Debian's codec module)" >&2; status=1; }
cmp "$scratch/debian.jpg" "$scratch/ours.jpg" >&2 ||
  { echo "FAIL: result.jpg differs" >&2; status=1; }
grep -q "^num_proposal:25200" "$scratch/ours.txt" ||
  { echo "FAIL: no report: $(cat "$scratch/ours.log")" >&2; status=1; }
echo "report ($(wc -l <"$scratch/ours.txt") lines) and result.jpg ($(stat -c %s "$scratch/ours.jpg") bytes) identical"
exit "$status"
