#!/usr/bin/env bash
# Installs, non-interactively and idempotently, the Debian packages that one use of the
# project needs. Runs `apt-get update` at most once, and only when something is missing.
#   scripts/setup.sh run     the detector and the model compiler (what ./run.sh builds)
#   scripts/setup.sh python  run + the yolodetect Python package (pybind11) and its Dask runner
#   scripts/setup.sh test    run + python + the test frameworks, the reference engine and the tools
#                            that ./test.sh and CI use (the default)
#   scripts/setup.sh bench   test + what the side-by-side benchmarks run
#   scripts/setup.sh fuzz    run + clang and libFuzzer for the fuzzing build
# Packages go in with --no-install-recommends, so every package the build needs is named
# here, including those that Debian only recommends (oneDNN's CMake package needs OpenCL,
# which libdnnl-dev merely recommends).
set -euo pipefail

profile="${1:-test}"

run_packages=(
  build-essential cmake pkg-config
  libdnnl-dev ocl-icd-opencl-dev  # convolution library: oneDNN convolutions and matrix product;
                                  # its CMake package looks for OpenCL
  libopencv-core-dev libopencv-imgproc-dev  # pictures: Debian's OpenCV core (matrices) and imgproc
                                  # (resize, rectangle, putText)
  dpkg-dev debian-archive-keyring # imread, imwrite: OpenCV's codec module is built from Debian's
  libjpeg-dev libpng-dev libtiff-dev libwebp-dev libopenjp2-7-dev libopenexr-dev
                                  # source package (fetched by apt against the archive keyring,
                                  # unpacked by dpkg-source) on Debian's codec libraries:
                                  # cmake/opencv.cmake
  libopencv-videoio-dev           # yolo-detect: video sources and annotated videos (Debian's
                                  # video module, with Debian's codecs)
  libdlpack-dev                   # DLDevice / DLTensor
  nlohmann-json3-dev              # graph JSON of model libraries
  libzip-dev                      # checkpoint archives
)
python_packages=(
  "${run_packages[@]}"
  python3 python3-dev pybind11-dev  # the yolodetect package, built by CMake
  python3-numpy                     # its detections are numpy arrays
  python3-distributed               # yolodetect.dask: the Dask cluster
)
test_packages=(
  "${python_packages[@]}"
  python3-pytest                       # the package's tests
  python3-opencv                       # they import cv2 before and after yolodetect
  libgtest-dev libgmock-dev libbenchmark-dev
  libopencv-dev                        # Debian's whole OpenCV: its codec module, which the tests
                                       # compare the project's with; the benchmarks' DNN module
  python3 python3-torch python3-numpy  # independent reference engine for the model tests
  clang-format                         # CI's formatting check
  git
)
bench_packages=(
  "${test_packages[@]}"
  nodejs npm                           # ONNX Runtime (onnxruntime-node) as a side-by-side peer
  python3-opencv                       # bench/torch_loop.py: the PyTorch user's loop reads with OpenCV
)
fuzz_packages=(
  "${run_packages[@]}"
  clang-14 libclang-rt-14-dev libomp-14-dev  # clang, libFuzzer with the sanitizer runtimes, OpenMP
)

case "$profile" in
  run) packages=("${run_packages[@]}") ;;
  python) packages=("${python_packages[@]}") ;;
  test) packages=("${test_packages[@]}") ;;
  bench) packages=("${bench_packages[@]}") ;;
  fuzz) packages=("${fuzz_packages[@]}") ;;
  *)
    echo "setup: unknown profile '$profile' (run, python, test, bench or fuzz)" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "setup: installing ${missing[*]}" >&2
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
