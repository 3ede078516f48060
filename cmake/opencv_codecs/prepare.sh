#!/usr/bin/env bash
# Makes the project's build of OpenCV's picture codec module in a cache folder, once per source
# version and build options, and prints the folder that holds it (lib/, include/) on stdout.
#   cmake/opencv_codecs/prepare.sh CACHE_DIR
# Progress and errors go to standard error. The configure step of the project runs this.
#
# Source: Debian's own OpenCV source package, at the version of the installed libopencv-core406,
# fetched by apt with every piece of state in CACHE_DIR/apt: its own source list (deb-src lines for
# the Debian URIs and suites this system installs from, signed by the Debian archive keyring), an
# empty source-parts folder, its own lists and its own package cache. The machine's apt
# configuration, lists and caches are left as they are. dpkg-source (dpkg-dev) unpacks it and
# applies Debian's patches.
#
# Layout of CACHE_DIR (safe to delete; rebuilt on demand):
#   apt/                            apt's state for the fetch
#   source/opencv-VERSION/          the unpacked source, trimmed to what the codec build reads
#   imgcodecs-VERSION-KEY/          the build (KEY: a hash of cmake/opencv_codecs/CMakeLists.txt
#                                   without its comments, and of the compiler's version), complete
#                                   once it holds .done; a new one replaces the others (a build
#                                   folder configured for one of those configures again, since the
#                                   library it names is gone)
# One process at a time works in CACHE_DIR (flock on CACHE_DIR/lock), so builds that configure
# together share one fetch and one build.
#
# Environment: DETECTOR_OPENCV_LAUNCHER, a compiler launcher (such as ccache) for the build; it
# does not change what is built, so it is not part of KEY.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
binary_package=libopencv-core406
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

die() {
  echo "opencv codecs: $*" >&2
  exit 1
}
log() { echo "opencv codecs: $*" >&2; }

(($# == 1)) || die "usage: cmake/opencv_codecs/prepare.sh CACHE_DIR"
for tool in apt-get dpkg-query dpkg-source flock sha256sum cmake c++; do
  command -v "$tool" >/dev/null ||
    die "'$tool' is missing (scripts/setup.sh run installs what this build needs)"
done
mkdir -p "$1" || die "cannot create the cache folder $1"
cache="$(cd "$1" && pwd)"

status="$(dpkg-query -W -f='${Status}' "$binary_package" 2>/dev/null || true)"
[[ "$status" == *"install ok installed"* ]] ||
  die "$binary_package is not installed: the codecs are built against Debian's OpenCV core (scripts/setup.sh run)"
source_package="$(dpkg-query -W -f='${source:Package}' "$binary_package")"
version="$(dpkg-query -W -f='${source:Version}' "$binary_package")"
upstream="${version#*:}"
upstream="${upstream%-*}"

# Comment lines are not part of the build description.
key="$(cat <(sed '/^[[:space:]]*#/d' "$here/CMakeLists.txt") <(c++ --version | head -n 1) |
  sha256sum | cut -c1-12)"
build_root="$cache/imgcodecs-$version-$key"
if [[ -f "$build_root/.done" ]]; then
  echo "$build_root"
  exit 0
fi

exec 9>"$cache/lock"
flock 9
if [[ -f "$build_root/.done" ]]; then  # made by the process that held the lock before us
  echo "$build_root"
  exit 0
fi

# ---- Fetch and unpack ---------------------------------------------------------------------------
source_dir="$cache/source/$source_package-$version"
if [[ ! -f "$source_dir/.done" ]]; then
  [[ -r "$keyring" ]] || die "$keyring is missing (package debian-archive-keyring)"
  apt_dir="$cache/apt"
  rm -rf "$apt_dir"
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  # The system's own Debian repositories: those of its release's suites (bookworm,
  # bookworm-updates, bookworm-security, ...), as apt itself reads them from the configuration.
  codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
  [[ -n "$codename" ]] || die "/etc/os-release names no VERSION_CODENAME: cannot tell this system's Debian suites"
  apt-get update --print-uris -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache" |
    sed -nE "s#^'(.*)/dists/([^/]+)/(.+)/(binary-[^/]+|source)/(Packages|Sources)[^']*'.*#\\1 \\2 \\3#p" |
    awk -v c="$codename" '$2 == c || index($2, c "-") == 1' | sort -u |
    while read -r uri suite component; do
      echo "deb-src [signed-by=$keyring] $uri $suite $component"
    done >"$apt_dir/sources.list"
  [[ -s "$apt_dir/sources.list" ]] ||
    die "no Debian repository for '$codename' in the apt configuration (apt-get update --print-uris lists none)"
  apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list"
               -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
               -o "Dir::State::Lists=$apt_dir/lists"
               -o "Dir::Cache=$apt_dir/cache")
  log "fetching Debian's source package $source_package $version (once per version)"
  apt-get -qq "${apt_options[@]}" update >&2 ||
    die "apt-get update of the source lists failed (sources: $apt_dir/sources.list)"
  download="$cache/source/download"
  rm -rf "$download"
  mkdir -p "$download"
  (cd "$download" && apt-get -qq "${apt_options[@]}" source --download-only \
      "$source_package=$version" >&2) ||
    die "cannot fetch the source package $source_package=$version (sources: $apt_dir/sources.list)"
  dsc="$download/${source_package}_${version#*:}.dsc"
  [[ -f "$dsc" ]] || die "the fetch left no $dsc"
  # dpkg-source puts copies of the upstream tarballs beside the folder it unpacks into: a
  # scratch folder of its own, removed with them.
  scratch="$cache/source/unpacking"
  unpacked="$scratch/opencv"
  rm -rf "$scratch"
  mkdir -p "$scratch"
  log "unpacking $(basename "$dsc") with Debian's patches"
  # The checksums of the .dsc are checked; its maintainer signature cannot be (no Debian
  # developer keyring here), and need not be: apt checked every file against the archive's
  # signed index.
  dpkg-source -x "$dsc" "$unpacked" >"$scratch/unpack.log" 2>&1 ||
    die "dpkg-source cannot unpack $dsc: $(tail -n 3 "$scratch/unpack.log")"
  # Keep what the codec build reads: the three modules' headers, the codec module, the licence.
  keep=(modules/core/include modules/imgproc/include modules/imgcodecs LICENSE debian/copyright
        debian/changelog)
  trimmed="$cache/source/trimmed"
  rm -rf "$trimmed" "$source_dir"
  mkdir -p "$trimmed"
  (cd "$unpacked" && cp -a --parents "${keep[@]}" "$trimmed/")
  rm -rf "$scratch" "$download"
  touch "$trimmed/.done"
  mv "$trimmed" "$source_dir"
fi
[[ -f "$source_dir/modules/imgcodecs/src/loadsave.cpp" ]] ||
  die "$source_dir holds no OpenCV codec module: delete it and configure again"

# ---- Build ----------------------------------------------------------------------------------------
log "building OpenCV's codec module $upstream in $build_root (once per version and build options)"
rm -rf "$build_root"
launcher=()
if [[ -n "${DETECTOR_OPENCV_LAUNCHER:-}" ]]; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER="$DETECTOR_OPENCV_LAUNCHER"
            -DCMAKE_CXX_COMPILER_LAUNCHER="$DETECTOR_OPENCV_LAUNCHER")
fi
cmake -S "$here" -B "$build_root/build" -DCMAKE_BUILD_TYPE=Release \
  -DOPENCV_SOURCE_DIR="$source_dir" -DCMAKE_INSTALL_PREFIX="$build_root" "${launcher[@]}" >/dev/null ||
  die "configuring the codec build failed (cmake -S $here -B $build_root/build)"
cmake --build "$build_root/build" -j 2 >&2 || die "building the codec module failed in $build_root/build"
cmake --install "$build_root/build" >/dev/null || die "installing the codec module into $build_root failed"
rm -rf "$build_root/build"
touch "$build_root/.done"
find "$cache" -mindepth 1 -maxdepth 1 -name 'imgcodecs-*' ! -path "$build_root" -exec rm -rf {} +
echo "$build_root"
