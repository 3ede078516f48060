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

Criteria, with --min-score 0.65, --min-iou 0.9 and --score-tolerance 0.03:
  boxes: every box the float32 library finds with a score of min-score or more is found by
    the bfloat16 library: a box of the same class with IoU >= min-iou and a score within
    score-tolerance.
  rows (with --run-model and --prepare-input): the same bar for the network's own output,
    before the detector's thresholds and suppression, on more canvases (MOVED_PLACEMENTS: the
    picture at 1/3 to 1/8, in the middle and moved off it) and cow.jpg: of the rows in which
    the float32 library finds an object (objectness above 0.2) of a class scoring min-score
    or more, --rows-share (99 %) have, in the bfloat16 library's output, a box with IoU >=
    min-iou and that class's score within score-tolerance. Boxes alone are a brittle bar on
    such pictures: a box whose objectness is within a rounding of 0.2, or two boxes of one
    object within a rounding of each other in the suppression, come and go with any change of
    the arithmetic; rows do not. And a share, not every row: which convolution algorithms
    the search picks changes the bfloat16 roundings, and with them the worst of some 550 rows
    by about 0.01 (docs/bfloat16-vs-float32.md has the figures).

  compare_precisions.py --yolo-compile PATH --yolo-detect PATH --picture cow.jpg
                        --checkpoint yolov5n.pt [--run-model PATH --prepare-input PATH]
                        [--keep-float32 LIST] [--keep DIR]

Exits 0 when every such box (and row) is found, 1 otherwise. bench/bf16_accuracy.py imports
it to measure other choices of float32 layers.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from boxes import iou  # noqa: E402

CANVAS = (1920, 1080)  # width, height
GREY = 114
SCALES = (4, 6, 8)  # the picture at 1 / scale on the canvas
# The canvases of the rows criterion: the picture at 1/3 to 1/8, in the middle and moved by a
# few pixels that are no multiple of the network's strides (after the stretch to 640 x 640),
# so that the cows fall on the grid in several ways.
MOVED_PLACEMENTS = [(scale, dx, dy) for scale in (3, 4, 5, 6, 7, 8)
                    for dx, dy in ((0, 0), (11, 7), (-37, 22), (61, -45))]
OBJECTNESS = 0.2  # the detector's objectness threshold (yolo-detect --obj-conf)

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


def network_rows(run_model, prepare_input, library, folder, names, env=None):
    """The network's output for each picture (stretched as the detector does):
    {name: float32 array [rows, 5 + classes]}. Inputs are prepared once per folder."""
    rows = {}
    for name in names:
        input_file = os.path.join(folder, name + ".f32")
        if not os.path.exists(input_file):
            run([prepare_input, os.path.join(folder, name), input_file])
        output = os.path.join(folder, name + ".out")
        said = run([run_model, library, input_file, output], env=env)  # "output 0: [1, R, C] ..."
        shape = [int(v) for v in said.split("[", 1)[1].split("]", 1)[0].split(",")]
        rows[name] = np.fromfile(output, dtype="<f4").reshape(shape[-2], shape[-1])
        os.remove(output)
    return rows


def row_ious(a, b):
    """IoU of the (centre x, centre y, width, height) boxes of a and b, row by row."""
    lo = np.maximum(a[:, :2] - a[:, 2:4] / 2, b[:, :2] - b[:, 2:4] / 2)
    hi = np.minimum(a[:, :2] + a[:, 2:4] / 2, b[:, :2] + b[:, 2:4] / 2)
    inter = np.prod(np.clip(hi - lo, 0, None), axis=1)
    union = a[:, 2] * a[:, 3] + b[:, 2] * b[:, 3] - inter
    return np.where(union > 0, inter / np.where(union > 0, union, 1), 0.0)


def compare_rows(wanted, found, min_score=0.65, min_iou=0.9, score_tolerance=0.03, log=None):
    """The rows criterion (module docstring). Returns {"wanted", "matched", "worst_iou",
    "worst_score_delta", "p99_score_delta"}."""
    ious, deltas, matched = [], [], 0
    for name in sorted(wanted):
        w, f = wanted[name], found[name]
        label = np.argmax(w[:, 5:], axis=1)
        score = w[np.arange(len(w)), 5 + label]
        keep = (w[:, 4] > OBJECTNESS) & (score >= min_score)
        iou_rows = row_ious(w[keep], f[keep])
        delta = np.abs(f[keep][np.arange(keep.sum()), 5 + label[keep]] - score[keep])
        ok = (iou_rows >= min_iou) & (delta <= score_tolerance)
        matched += int(ok.sum())
        ious.append(iou_rows)
        deltas.append(delta)
        if log:
            for k, r in enumerate(np.flatnonzero(keep)):
                if not ok[k]:
                    log(f"{name}: row {r} class {label[r]} score {score[r]:.3f}: IoU "
                        f"{iou_rows[k]:.3f}, score {f[r, 5 + label[r]]:.3f} -> MISSED")
    ious, deltas = np.concatenate(ious), np.concatenate(deltas)
    return {"wanted": int(ious.size), "matched": matched,
            "worst_iou": float(ious.min()) if ious.size else 1.0,
            "worst_score_delta": float(deltas.max()) if deltas.size else 0.0,
            "p99_score_delta": float(np.percentile(deltas, 99)) if deltas.size else 0.0}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--yolo-compile", required=True)
    parser.add_argument("--yolo-detect", required=True)
    parser.add_argument("--picture", required=True, help="cow.jpg")
    parser.add_argument("--checkpoint", required=True)
    parser.add_argument("--run-model", help="tests/model/run_model: check the rows too")
    parser.add_argument("--prepare-input", help="tests/model/prepare_input (with --run-model)")
    parser.add_argument("--keep-float32", help="passed to yolo-compile for the bf16 library")
    parser.add_argument("--min-score", type=float, default=0.65)
    parser.add_argument("--min-iou", type=float, default=0.9)
    parser.add_argument("--score-tolerance", type=float, default=0.03)
    parser.add_argument("--rows-share", type=float, default=0.99)
    parser.add_argument("--keep", metavar="DIR", help="work in DIR and keep the files")
    args = parser.parse_args(argv)
    for tool in ("yolo_compile", "yolo_detect", "run_model", "prepare_input"):
        if getattr(args, tool):  # the programs run in the scratch folder
            setattr(args, tool, os.path.abspath(getattr(args, tool)))

    with tempfile.TemporaryDirectory(prefix="compare_precisions.") as scratch:
        work = os.path.abspath(args.keep or scratch)
        os.makedirs(work, exist_ok=True)
        env = dict(os.environ, MIOPEN_USER_DB_PATH=os.path.join(work, "find-db"),
                   XDG_CACHE_HOME=os.path.join(work, "cache"))
        names = make_pictures(args.picture, work)
        moved_folder = os.path.join(work, "moved")
        os.makedirs(moved_folder, exist_ok=True)
        check_rows = bool(args.run_model and args.prepare_input)
        moved = make_pictures(args.picture, moved_folder, MOVED_PLACEMENTS) if check_rows else []
        boxes, rows = {}, {}
        for precision in ("fp32", "bf16"):
            library = os.path.join(work, f"{precision}.so")
            extra = ["--keep-float32", args.keep_float32] if args.keep_float32 and \
                precision == "bf16" else []
            run([args.yolo_compile, "-q", args.checkpoint, "-o", library, "--precision",
                 precision] + extra)
            boxes[precision] = detect(args.yolo_detect, library, work, names, env)
            if check_rows:
                rows[precision] = network_rows(args.run_model, args.prepare_input, library,
                                               moved_folder, moved, env)
        bar = (f"(IoU >= {args.min_iou}, score within {args.score_tolerance})")
        failed = []
        summary = compare(boxes["fp32"], boxes["bf16"], args.min_score, args.min_iou,
                          args.score_tolerance, log=print)
        print(f"boxes: {summary['matched']} of {summary['wanted']} float32 boxes scoring "
              f"{args.min_score} or more found by the bfloat16 library {bar}; worst IoU "
              f"{summary['worst_iou']:.3f}, worst score difference "
              f"{summary['worst_score_delta']:.3f}")
        if summary["matched"] != summary["wanted"] or summary["wanted"] == 0:
            failed.append("boxes")
        if check_rows:
            summary = compare_rows(rows["fp32"], rows["bf16"], args.min_score, args.min_iou,
                                   args.score_tolerance, log=print)
            print(f"rows: {summary['matched']} of {summary['wanted']} float32 rows with an "
                  f"object of a class scoring {args.min_score} or more on {len(moved)} "
                  f"pictures found in the bfloat16 library's output {bar}, "
                  f"{args.rows_share:.0%} needed; worst IoU {summary['worst_iou']:.3f}, worst "
                  f"score difference {summary['worst_score_delta']:.3f}, 99th percentile "
                  f"{summary['p99_score_delta']:.3f}")
            if summary["matched"] < args.rows_share * summary["wanted"] or \
                    summary["wanted"] == 0:
                failed.append("rows")
        if failed:
            print("FAILED: " + ", ".join(failed))
            return 1
        return 0


if __name__ == "__main__":
    sys.exit(main())
