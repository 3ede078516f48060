#!/usr/bin/env bash
# Proves the README's two commands on a brand-new machine: a pristine minimal Debian 12 root,
# unpacked afresh for every run, gets this repository's committed main (with ../shared beside
# it) and runs ./run.sh, then ./test.sh, inside through chroot, as root, under `env -i`.
# Run it by hand before closing work that changes set-up or the build; it takes many minutes
# and needs root. It is not part of CI.
#
#   scripts/check-fresh-machine.sh [--keep]
#
# Settings (environment):
#   DETECTOR_FRESH_DIR   where the root tarball is kept and the root is unpacked
#                        (default /var/tmp/detector-fresh; outside the repository)
#   DETECTOR_SHARED_DIR  the folder to put beside the clone as ../shared
#                        (default ../shared beside this checkout)
#   --keep               leave the unpacked root in place afterwards (for a post-mortem)
#
# The root is made once with mmdebstrap from this machine's apt sources and kept as a tarball
# without them; each run copies this machine's apt sources, apt settings and resolv.conf into
# the unpacked root. Neither is printed or logged, and nothing of them enters the repository.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="${DETECTOR_FRESH_DIR:-/var/tmp/detector-fresh}"
shared="${DETECTOR_SHARED_DIR:-$repo/../shared}"
keep=0
if [[ "${1:-}" == "--keep" ]]; then keep=1; fi

if [[ $(id -u) -ne 0 ]]; then
  echo "check-fresh-machine: needs root (chroot, mounts)" >&2
  exit 2
fi
if [[ ! -d "$shared/data" ]]; then
  echo "check-fresh-machine: no data folder at $shared/data (set DETECTOR_SHARED_DIR)" >&2
  exit 2
fi

tarball="$work/debian12-minimal.tar"
mkdir -p "$work"

seconds() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(seconds)" 'BEGIN { printf "%.0f s", b - a }'; }

# Host apt sources in either format; what mmdebstrap and the root get.
host_sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [[ -f "$f" ]] && host_sources+=("$f")
done
if ((${#host_sources[@]} == 0)); then
  echo "check-fresh-machine: this machine has no apt sources to copy" >&2
  exit 2
fi

# ---- The pristine root, made once -------------------------------------------------------
if [[ ! -f "$tarball" ]]; then
  if ! command -v mmdebstrap >/dev/null; then
    echo "check-fresh-machine: installing mmdebstrap" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends mmdebstrap >/dev/null
  fi
  echo "check-fresh-machine: making the minimal Debian 12 root (once) -> $tarball" >&2
  start=$(seconds)
  # Snapshot archives carry expired Release files; the same setting the host uses.
  # The sources go in at run time only, so the tarball keeps none.
  mmdebstrap --quiet --variant=minbase --format=tar \
    --aptopt='Acquire::Check-Valid-Until "false"' \
    --customize-hook='rm -f "$1"/etc/apt/sources.list "$1"/etc/apt/sources.list.d/*' \
    bookworm "$work/partial.tar" "${host_sources[@]}" >/dev/null 2>&1 ||
    { echo "check-fresh-machine: mmdebstrap failed" >&2; rm -rf "$work/partial.tar"; exit 1; }
  mv "$work/partial.tar" "$tarball"
  echo "check-fresh-machine: root made in $(elapsed "$start")" >&2
fi

# ---- A new machine from it ----------------------------------------------------------------
root="$(mktemp -d "$work/root.XXXXXX")"
mounts=(proc sys dev)

mounted_under_root() { awk -v r="$root" '$5 == r || index($5, r "/") == 1' /proc/self/mountinfo; }

cleanup() {
  local status=$?
  for m in "${mounts[@]}"; do
    if mountpoint -q "$root/$m"; then umount -R "$root/$m" || umount -R -l "$root/$m" || true; fi
  done
  if [[ -n "$(mounted_under_root)" ]]; then
    echo "check-fresh-machine: something is still mounted under $root; not deleting it" >&2
  elif ((keep)); then
    echo "check-fresh-machine: root kept at $root" >&2
  else
    rm -rf --one-file-system "$root"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start=$(seconds)
tar -C "$root" -xf "$tarball"
echo "check-fresh-machine: root unpacked in $(elapsed "$start")" >&2

# This machine's apt sources and settings, and its resolver, copied in (never shown).
mkdir -p "$root/etc/apt/sources.list.d" "$root/etc/apt/apt.conf.d"
for f in "${host_sources[@]}"; do cp -L "$f" "$root$f"; done
for f in /etc/apt/apt.conf.d/*; do
  # Only the archive settings, not the host's own hooks (docker clean-up, packagekit, ...).
  if grep -q '^Acquire::' "$f" 2>/dev/null; then cp -L "$f" "$root/etc/apt/apt.conf.d/"; fi
done
cp -L /etc/resolv.conf "$root/etc/resolv.conf"

# The committed main, with ../shared beside it.
mkdir -p "$root/work"
git clone --quiet --branch main --single-branch "$repo" "$root/work/main"
cp -a "$shared" "$root/work/shared"
echo "check-fresh-machine: cloned main at $(git -C "$root/work/main" rev-parse --short HEAD)" >&2

for m in "${mounts[@]}"; do
  mkdir -p "$root/$m"
  mount --rbind "/$m" "$root/$m"
  mount --make-rslave "$root/$m"
done

run_inside() {
  chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 /bin/bash -c "cd /work/main && $1"
}

status=0
for cmd in ./run.sh ./test.sh; do
  echo "check-fresh-machine: running $cmd" >&2
  start=$(seconds)
  if run_inside "$cmd"; then
    echo "check-fresh-machine: $cmd passed in $(elapsed "$start")" >&2
  else
    echo "check-fresh-machine: $cmd FAILED after $(elapsed "$start")" >&2
    status=1
    break
  fi
done
exit "$status"
