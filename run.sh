#!/usr/bin/env bash
# Installs what is missing, builds, compiles the model library from the YOLOv5
# checkpoint, and runs the detector on the cow picture in work/ (git-ignored).
# Afterwards: work/result.jpg.
#
# Settings (environment):
#   DETECTOR_DATA_DIR    folder with yolov5n.pt and cow.jpg (default ../shared/data)
#   DETECTOR_CHECKPOINT  checkpoint to compile (default $DETECTOR_DATA_DIR/yolov5n.pt)
#   DETECTOR_PICTURE     picture to detect on (default $DETECTOR_DATA_DIR/cow.jpg)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
data="${DETECTOR_DATA_DIR:-$root/../shared/data}"
checkpoint="${DETECTOR_CHECKPOINT:-$data/yolov5n.pt}"
picture="${DETECTOR_PICTURE:-$data/cow.jpg}"

# Only what the detector and the model compiler need; ./test.sh installs and builds the rest.
"$root/scripts/setup.sh" run
build="$root/build"
"$root/scripts/build.sh" "$build" --run

for f in "$checkpoint" "$picture"; do
  [[ -f "$f" ]] || { echo "run.sh: missing input file $f (set DETECTOR_DATA_DIR)" >&2; exit 1; }
done
for tool in "$build/model/yolo-compile" "$build/app/detector" "$build/app/yolo-detect"; do
  [[ -x "$tool" ]] || { echo "run.sh: $tool was not built" >&2; exit 1; }
done

work="$root/work"
mkdir -p "$work/lib"
lib="$work/lib/yolov5s_miopen_rocblas.so"
if [[ ! -f "$lib" || "$checkpoint" -nt "$lib" || "$build/model/yolo-compile" -nt "$lib" ]]; then
  "$build/model/yolo-compile" "$checkpoint" -o "$lib"
fi
install -m 644 "$picture" "$work/cow.jpg"
rm -f "$work/result.jpg"
cd "$work"
"$build/app/detector"
echo "run.sh: wrote $work/result.jpg" >&2
echo "run.sh: for pictures, folders and videos of your own: $build/app/yolo-detect --model $lib SOURCE..." >&2
