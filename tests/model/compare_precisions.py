#!/usr/bin/python3
"""The bfloat16 library's boxes against the float32 library's, on pictures with small objects.

Both libraries are compiled from the same checkpoint by yolo-compile and run by yolo-detect as
a user runs it (a scratch working directory, JSON lines, boxes in the pictures' own pixels).
The pictures are made here from cow.jpg (five cows, 1440 x 960): the picture itself, and the
picture scaled by 1/4, 1/6 and 1/8 (area interpolation) and pasted in the middle of a
1920 x 1080 canvas of grey 114 (the grey YOLOv5's training pads its pictures with, so the
network has seen it as background). The detector stretches every picture to 640 x 640, so at
1/8 a cow is some 10 to 20 network pixels wide: the small boxes where bfloat16's rounding
shows first.

Criterion: every box the float32 library finds with a score of --min-score (0.65) or more is
found by the bfloat16 library: a box of the same class with IoU >= --min-iou (0.9) and a
score within --score-tolerance (0.03).

  compare_precisions.py --yolo-compile PATH --yolo-detect PATH --picture cow.jpg
                        --checkpoint yolov5n.pt [--keep-float32 LIST] [--keep DIR]

Exits 0 when every such box is found, 1 otherwise. bench/bf16_accuracy.py imports it to
measure other choices of float32 layers.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

import cv2
import numpy as np

CANVAS = (1920, 1080)  # width, height
GREY = 114
SCALES = (4, 6, 8)  # the picture at 1 / scale on the canvas
# yolo-detect keeps boxes scoring above this: below the lowest bfloat16 score that can still
# match (0.65 - 0.03), so that a box that moved out of tolerance is seen and reported.
LIST_SCORE = 0.5


def run(cmd, cwd=None, env=None):
    result = subprocess.run(cmd, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    if result.returncode != 0:
        sys.stdout.write(result.stdout + result.stderr)
        raise RuntimeError(f"{' '.join(cmd)} exited with status {result.returncode}")
    return result.stdout


def make_pictures(picture, folder, placements=None, with_picture=True):
    """Writes the pictures the comparison runs on into folder; returns their file names.
    placements: (scale, dx, dy) for each canvas, the picture at 1 / scale moved by (dx, dy)
    pixels from the middle (default: SCALES in the middle); with_picture adds the picture."""
    cow = cv2.imread(picture, cv2.IMREAD_COLOR)
    if cow is None:
        raise RuntimeError(f"cannot read {picture}")
    names = []
    for scale, dx, dy in placements or [(s, 0, 0) for s in SCALES]:
        small = cv2.resize(cow, (round(cow.shape[1] / scale), round(cow.shape[0] / scale)),
                           interpolation=cv2.INTER_AREA)
        canvas = np.full((CANVAS[1], CANVAS[0], 3), GREY, dtype=np.uint8)
        top = (CANVAS[1] - small.shape[0]) // 2 + dy
        left = (CANVAS[0] - small.shape[1]) // 2 + dx
        canvas[top:top + small.shape[0], left:left + small.shape[1]] = small
        names.append(f"cow_1_{scale}_on_grey" + (f"_{dx}_{dy}" if dx or dy else "") + ".png")
        cv2.imwrite(os.path.join(folder, names[-1]), canvas)
    if with_picture:
        names.append("cow.png")  # lossless, so it is the picture itself
        cv2.imwrite(os.path.join(folder, names[-1]), cow)
    return names


def detect(yolo_detect, library, folder, names, env=None, min_score=LIST_SCORE):
    """yolo-detect's boxes scoring above min_score, per picture:
    {name: [(x1, y1, x2, y2, score, class)]}."""
    out = run([yolo_detect, "--model", library, "--format", "jsonl", "--conf", str(min_score)]
              + names, cwd=folder, env=env)
    boxes = {}
    for line in out.splitlines():
        entry = json.loads(line)
        if "error" in entry:
            raise RuntimeError(f"yolo-detect: {entry['source']}: {entry['error']}")
        boxes[entry["source"]] = [tuple(d["box"]) + (d["score"], d["class"])
                                  for d in entry["detections"]]
    if sorted(boxes) != sorted(names):
        raise RuntimeError(f"yolo-detect reported {sorted(boxes)}, expected {sorted(names)}")
    return boxes


def iou(a, b):
    iw = max(0.0, min(a[2], b[2]) - max(a[0], b[0]))
    ih = max(0.0, min(a[3], b[3]) - max(a[1], b[1]))
    inter = iw * ih
    union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / union if union > 0 else 0.0


def compare(wanted, found, min_score=0.65, min_iou=0.9, score_tolerance=0.03, log=None):
    """Matches every wanted box scoring min_score or more with the found box of its class that
    overlaps it most, picture by picture. Returns {"wanted", "matched", "worst_iou",
    "worst_score_delta"}: the worst over the wanted boxes (a box with no candidate of its class
    counts as IoU 0 and its whole score)."""
    summary = {"wanted": 0, "matched": 0, "worst_iou": 1.0, "worst_score_delta": 0.0}
    for name in sorted(wanted):
        for w in wanted[name]:
            if w[4] < min_score:
                continue
            candidates = [f for f in found[name] if f[5] == w[5]]
            best = max(candidates, key=lambda f: iou(w, f), default=None)
            overlap = iou(w, best) if best else 0.0
            delta = abs(best[4] - w[4]) if best else w[4]
            ok = overlap >= min_iou and delta <= score_tolerance
            summary["wanted"] += 1
            summary["matched"] += ok
            summary["worst_iou"] = min(summary["worst_iou"], overlap)
            summary["worst_score_delta"] = max(summary["worst_score_delta"], delta)
            if log:
                size = f"{w[2] - w[0]:.0f} x {w[3] - w[1]:.0f}"
                log(f"{name}: class {w[5]} score {w[4]:.3f} {size} px: IoU {overlap:.3f}, "
                    f"score {best[4] if best else 0:.3f} ({(best[4] if best else 0) - w[4]:+.3f}) -> "
                    f"{'ok' if ok else 'MISSED'}")
    return summary


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--yolo-compile", required=True)
    parser.add_argument("--yolo-detect", required=True)
    parser.add_argument("--picture", required=True, help="cow.jpg")
    parser.add_argument("--checkpoint", required=True)
    parser.add_argument("--keep-float32", help="passed to yolo-compile for the bf16 library")
    parser.add_argument("--min-score", type=float, default=0.65)
    parser.add_argument("--min-iou", type=float, default=0.9)
    parser.add_argument("--score-tolerance", type=float, default=0.03)
    parser.add_argument("--keep", metavar="DIR", help="work in DIR and keep the files")
    args = parser.parse_args(argv)

    with tempfile.TemporaryDirectory(prefix="compare_precisions.") as scratch:
        work = os.path.abspath(args.keep or scratch)
        os.makedirs(work, exist_ok=True)
        env = dict(os.environ, MIOPEN_USER_DB_PATH=os.path.join(work, "find-db"),
                   XDG_CACHE_HOME=os.path.join(work, "cache"))
        names = make_pictures(args.picture, work)
        boxes = {}
        for precision in ("fp32", "bf16"):
            library = os.path.join(work, f"{precision}.so")
            extra = ["--keep-float32", args.keep_float32] if args.keep_float32 and \
                precision == "bf16" else []
            run([args.yolo_compile, "-q", args.checkpoint, "-o", library, "--precision",
                 precision] + extra)
            boxes[precision] = detect(args.yolo_detect, library, work, names, env)
        summary = compare(boxes["fp32"], boxes["bf16"], args.min_score, args.min_iou,
                          args.score_tolerance, log=print)
        print(f"{summary['matched']} of {summary['wanted']} float32 boxes scoring "
              f"{args.min_score} or more found by the bfloat16 library (IoU >= {args.min_iou}, "
              f"score within {args.score_tolerance}); worst IoU {summary['worst_iou']:.3f}, "
              f"worst score difference {summary['worst_score_delta']:.3f}")
        if summary["matched"] != summary["wanted"] or summary["wanted"] == 0:
            print("FAILED" + (": no box to compare" if summary["wanted"] == 0 else ""))
            return 1
        return 0


if __name__ == "__main__":
    sys.exit(main())
