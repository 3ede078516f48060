#!/usr/bin/env bash
# Installs the build into a scratch prefix, moves the prefix elsewhere, compiles yolov5n with the
# installed yolo-compile and runs the installed detector and yolo-detect on the cow picture in a scratch working
# folder, the way a user of an installed copy would. Nothing may come from the build tree.
#   install_test.sh BUILD_DIR DATA_DIR
set -euo pipefail
build="$1"
data="$2"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
# A prefix is relocatable: every installed program finds its libraries relative to itself.
mv "$scratch/prefix" "$scratch/moved"
for f in bin/detector bin/yolo-detect bin/yolo-compile lib/libtvm_runtime.so lib/libMIOpen.so lib/libmodel_kernels.a lib/libmodel_cache.so; do
  [[ -f "$scratch/moved/$f" ]] || { echo "install_test: $f was not installed" >&2; exit 1; }
done

# The installed programs resolve the installed libraries, not the build tree's.
for lib in libtvm_runtime.so libMIOpen.so; do
  resolved="$(ldd "$scratch/moved/bin/detector" | awk -v lib="$lib" '$1 == lib { print $3 }')"
  [[ -n "$resolved" && "$(realpath "$resolved")" == "$(realpath "$scratch/moved/lib/$lib")" ]] ||
    { echo "install_test: the installed detector takes $lib from '$resolved', not the prefix" >&2; exit 1; }
done

work="$scratch/work"
mkdir -p "$work/lib"
"$scratch/moved/bin/yolo-compile" -q "$data/yolov5n.pt" -o "$work/lib/yolov5s_miopen_rocblas.so"
cp "$data/cow.jpg" "$work/cow.jpg"
cd "$work"
MIOPEN_USER_DB_PATH="$scratch/find-db" "$scratch/moved/bin/detector" >report.txt 2>log.txt ||
  { echo "install_test: the installed detector failed:" >&2; cat log.txt >&2; exit 1; }

cows="$(grep -c '^classes:19$' report.txt || true)"
[[ "$cows" == 5 ]] || { echo "install_test: expected 5 cows, got $cows:" >&2; cat report.txt >&2; exit 1; }
[[ -s result.jpg ]] || { echo "install_test: no result.jpg" >&2; exit 1; }

# The installed yolo-detect, on the same picture under another name: the same five cows.
cp cow.jpg mine.jpg
MIOPEN_USER_DB_PATH="$scratch/find-db" "$scratch/moved/bin/yolo-detect" --format jsonl mine.jpg \
  >detect.jsonl 2>detect-log.txt ||
  { echo "install_test: the installed yolo-detect failed:" >&2; cat detect-log.txt >&2; exit 1; }
detected="$(grep -o '"class": 19,' detect.jsonl | wc -l)"
[[ "$detected" == 5 ]] || { echo "install_test: yolo-detect found $detected cows:" >&2; cat detect.jsonl >&2; exit 1; }
echo "install_test: installed, moved, compiled yolov5n and found $cows cows"

# The installed Python package, when this build has one: found through PYTHONPATH under the
# moved prefix, taking the prefix's libraries, finding the same cows.
if [[ -d "$build/python/yolodetect" ]]; then
  package="$scratch/moved/lib/python3/dist-packages/yolodetect"
  module="$(ls "$package"/_yolodetect*.so 2>/dev/null | head -n 1)"
  [[ -n "$module" && -f "$package/__init__.py" && -f "$package/dask.py" ]] ||
    { echo "install_test: the yolodetect package was not installed under lib/python3/dist-packages" >&2; exit 1; }
  resolved="$(ldd "$module" | awk '$1 == "libtvm_runtime.so" { print $3 }')"
  [[ -n "$resolved" && "$(realpath "$resolved")" == "$(realpath "$scratch/moved/lib/libtvm_runtime.so")" ]] ||
    { echo "install_test: the installed package takes libtvm_runtime.so from '$resolved', not the prefix" >&2; exit 1; }
  # In the sanitizer build python gets the sanitizers' runtimes preloaded (it is not built with
  # them); CPython's objects kept until exit are no leaks of ours.
  python_env=()
  if [[ -n "${DETECTOR_TEST_PYTHON_PRELOAD:-}" ]]; then
    python_env=(LD_PRELOAD="$DETECTOR_TEST_PYTHON_PRELOAD" ASAN_OPTIONS=detect_leaks=0:abort_on_error=0)
  fi
  found="$(env "${python_env[@]}" MIOPEN_USER_DB_PATH="$scratch/find-db" \
    PYTHONPATH="$scratch/moved/lib/python3/dist-packages" /usr/bin/python3 -c '
import sys, cv2, yolodetect
assert yolodetect.__file__.startswith(sys.argv[1]), yolodetect.__file__
d = yolodetect.Detector("lib/yolov5s_miopen_rocblas.so")
print(sum(int(c) == 19 for c in d.detect(cv2.imread("mine.jpg"))["class"]))' "$scratch/moved" 2>py-log.txt)" ||
    { echo "install_test: the installed yolodetect failed:" >&2; cat py-log.txt >&2; exit 1; }
  [[ "$found" == 5 ]] || { echo "install_test: yolodetect found '$found' cows" >&2; exit 1; }
  echo "install_test: the installed yolodetect package found $found cows"
fi
