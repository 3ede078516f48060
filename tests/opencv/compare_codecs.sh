#!/usr/bin/env bash
# The project's codec module against Debian's: both probes write the same synthetic pictures of
# every kind (same bytes), and read those files and the data folder's cow.jpg to the same pixels,
# in every read mode; the EXIF-rotated JPEG is turned upright.
#   tests/opencv/compare_codecs.sh PROBE DEBIAN_PROBE COW_JPG
set -euo pipefail
probe="$1" debian_probe="$2" cow="$3"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/ours" "$scratch/debian"
"$probe" write "$scratch/ours"
"$debian_probe" write "$scratch/debian"

status=0
count=0
for file in "$scratch/debian"/*; do
  name="$(basename "$file")"
  count=$((count + 1))
  if ! cmp -s "$file" "$scratch/ours/$name"; then
    echo "FAIL: $name is written differently by the two codec modules" >&2
    status=1
  fi
done
[[ -f "$cow" ]] || { echo "FAIL: no picture $cow (DETECTOR_DATA_DIR)" >&2; exit 1; }

"$probe" read "$scratch/debian"/* "$cow" >"$scratch/ours.txt"
"$debian_probe" read "$scratch/debian"/* "$cow" >"$scratch/debian.txt"
if ! diff "$scratch/debian.txt" "$scratch/ours.txt" >&2; then
  echo "FAIL: the two codec modules read the pictures above differently ('<' Debian's)" >&2
  status=1
fi
# Every kind is read at all (a codec missing from both builds would otherwise compare equal).
if awk '$2 == "unchanged" && ($3 == 0 || $4 == 0) { print "FAIL: " $1 " is not read"; bad = 1 }
        END { exit bad }' "$scratch/ours.txt" >&2; then :; else status=1; fi
# Orientation 6: the 48 x 64 picture is read upright as 64 x 48 (IMREAD_UNCHANGED keeps it).
if ! grep -q "^exif-rotated.jpg colour 64 48 " "$scratch/ours.txt"; then
  echo "FAIL: exif-rotated.jpg is not turned upright: $(grep '^exif-rotated.jpg colour' "$scratch/ours.txt")" >&2
  status=1
fi
echo "$count pictures written alike; $(wc -l <"$scratch/ours.txt") reads compared"
exit "$status"
