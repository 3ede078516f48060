#!/usr/bin/python3
"""Runs the detector the way a user does and matches the boxes it reports with the
boxes of the PyTorch reference engine (float32), decoded and suppressed by the
detector's own rules.

A scratch working directory gets lib/yolov5s_miopen_rocblas.so (compiled with the
given precision) and cow.jpg (the picture); the detector runs there. Then:
  - every reference box scoring --min-score or more must be matched by a reported
    box of the same class with IoU >= --min-iou and a score within --score-tolerance;
  - every reported box scoring --min-score or more must be matched by a reference
    box in the same way.

  compare_detections.py --yolo-compile PATH --detector PATH --prepare-input PATH
                        --picture cow.jpg --checkpoint yolov5n.pt
                        [--precision fp32|bf16] [--keep DIR]

Exits 0 when both directions match, 1 otherwise.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from boxes import iou  # noqa: E402
import yolov5_reference  # noqa: E402

# The detector's decoding and suppression rules (its report is what is compared).
OBJECTNESS_THRESHOLD = 0.2
CLASS_SCORE_THRESHOLD = 0.6
NMS_THRESHOLD = 0.45
SIZE = 640


def run(cmd, cwd=None):
    print("+ " + " ".join(cmd), flush=True)
    result = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    if result.returncode != 0:
        sys.stdout.write(result.stdout + result.stderr)
        raise RuntimeError(f"{os.path.basename(cmd[0])} exited with status {result.returncode}")
    return result.stdout


def parse_report(text):
    """The survivor report: a count line, six 'label:value' lines per box, '----------'.
    Returns [(x1, y1, x2, y2, score, label)]."""
    lines = text.splitlines()
    end = len(lines) - 1 - lines[::-1].index("----------")
    fields = ["xmin", "xmax", "ymin", "ymax", "score", "classes"]
    boxes = []
    start = end
    while start >= 6 and [l.split(":")[0] for l in lines[start - 6:start]] == fields:
        start -= 6
    count = int(lines[start - 1])
    if count != (end - start) // 6:
        raise ValueError(f"report says {count} boxes but lists {(end - start) // 6}")
    for i in range(start, end, 6):
        v = [float(l.split(":", 1)[1]) for l in lines[i:i + 6]]
        boxes.append((v[0], v[2], v[1], v[3], v[4], int(v[5])))
    return boxes


def decode(output):
    """Rows -> candidate boxes, as the detector decodes them."""
    rows = output.reshape(-1, output.shape[-1])
    boxes = []
    for row in rows[rows[:, 4] > OBJECTNESS_THRESHOLD]:
        scores = row[5:]
        label = int(np.argmax(scores))  # the first of equal maxima, as the detector keeps
        score = float(scores[label])
        if not score > CLASS_SCORE_THRESHOLD:
            continue
        cx, cy, w, h = (float(v) for v in row[:4])
        boxes.append((cx - w * 0.5, cy - h * 0.5, cx + w * 0.5, cy + h * 0.5, score, label))
    return boxes


def suppress(boxes):
    """Greedy per-class suppression, inclusive-pixel overlap, as the detector does it."""
    boxes = sorted(boxes, key=lambda b: -b[4])
    area = [(b[2] - b[0] + 1) * (b[3] - b[1] + 1) for b in boxes]
    removed = [False] * len(boxes)
    for i, a in enumerate(boxes):
        if removed[i]:
            continue
        for j in range(i + 1, len(boxes)):
            b = boxes[j]
            if removed[j] or a[5] != b[5]:
                continue
            iw = max(0.0, min(a[2], b[2]) - max(a[0], b[0]) + 1)
            ih = max(0.0, min(a[3], b[3]) - max(a[1], b[1]) + 1)
            inter = iw * ih
            if inter / (area[i] + area[j] - inter) >= NMS_THRESHOLD:
                removed[j] = True
    return [b for b, r in zip(boxes, removed) if not r]


def unmatched(wanted, candidates, args, wanted_name, candidate_name):
    """Boxes of `wanted` scoring min_score or more that no candidate matches; prints each."""
    misses = 0
    for w in wanted:
        if w[4] < args.min_score:
            continue
        best = max((iou(w, c) for c in candidates
                    if c[5] == w[5] and abs(c[4] - w[4]) <= args.score_tolerance), default=0.0)
        state = "ok" if best >= args.min_iou else "UNMATCHED"
        print(f"{wanted_name} box class {w[5]} score {w[4]:.4f} "
              f"[{w[0]:.1f}, {w[1]:.1f}, {w[2]:.1f}, {w[3]:.1f}]: best IoU {best:.3f} among "
              f"{candidate_name} boxes of its class within {args.score_tolerance} -> {state}")
        misses += best < args.min_iou
    return misses


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--yolo-compile", required=True)
    parser.add_argument("--detector", required=True)
    parser.add_argument("--prepare-input", required=True)
    parser.add_argument("--picture", required=True)
    parser.add_argument("--checkpoint", required=True)
    parser.add_argument("--precision", default="fp32", choices=["fp32", "bf16"])
    parser.add_argument("--min-score", type=float, default=0.65)
    parser.add_argument("--min-iou", type=float, default=0.9)
    parser.add_argument("--score-tolerance", type=float, default=0.03)
    parser.add_argument("--keep", metavar="DIR", help="work in DIR and keep the files")
    args = parser.parse_args(argv)

    with tempfile.TemporaryDirectory(prefix="compare_detections.") as scratch:
        work = args.keep or scratch
        os.makedirs(os.path.join(work, "lib"), exist_ok=True)
        library = os.path.join(work, "lib", "yolov5s_miopen_rocblas.so")
        run([args.yolo_compile, args.checkpoint, "-o", library, "--precision", args.precision])
        shutil.copyfile(args.picture, os.path.join(work, "cow.jpg"))
        reported = parse_report(run([os.path.abspath(args.detector)], cwd=work))

        input_path = os.path.join(work, "input.f32")
        run([args.prepare_input, args.picture, input_path, f"{SIZE}x{SIZE}"])
        planes = np.fromfile(input_path, dtype="<f4").reshape(1, 3, SIZE, SIZE)
        rgb = torch.from_numpy(planes.copy()).flip(1)  # stored blue, green, red -> red, green, blue
        model = yolov5_reference.select_model(yolov5_reference.load_checkpoint(args.checkpoint))
        ref = yolov5_reference.Yolov5Reference(model, torch.float32).forward(rgb).numpy()
        reference = suppress(decode(ref))

        print(f"{len(reported)} reported boxes ({args.precision} library), "
              f"{len(reference)} reference boxes (float32)")
        misses = unmatched(reference, reported, args, "reference", "reported")
        misses += unmatched(reported, reference, args, "reported", "reference")
        if misses:
            print(f"FAILED: {misses} boxes scoring {args.min_score} or more are unmatched")
            return 1
        print("OK: every box scoring {} or more is matched both ways".format(args.min_score))
        return 0


if __name__ == "__main__":
    sys.exit(main())
