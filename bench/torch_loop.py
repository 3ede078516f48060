#!/usr/bin/python3
"""The detection loop a PyTorch user writes, over a list of pictures: OpenCV reads and stretches
each picture to 640 x 640, the tests' reference network (bench/torch_engine.py's, batch norm
folded, as YOLOv5's own inference runs it) computes it in eager mode, and the output is decoded
and suppressed by the detector's rules (objectness above 0.2, class score above 0.6, per-class
suppression at an intersection over union of 0.45).

  bench/torch_loop.py --checkpoint yolov5n.pt --list pictures.txt [--threads 2]

Prints one JSON object: {"pictures": N, "seconds": S, "pictures_per_second": R, "boxes": B,
"setup_seconds": T}; S runs from the first picture's read to the last picture's boxes (the
network is built and run once on a blank picture before, in setup_seconds).
"""

import argparse
import json
import os
import sys
import time

import cv2
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import torch_engine  # noqa: E402


def iou(a, b):
    """Intersection over union of box a with the boxes b, inclusive pixels as the detector."""
    left = torch.maximum(a[0], b[:, 0])
    top = torch.maximum(a[1], b[:, 1])
    right = torch.minimum(a[2], b[:, 2])
    bottom = torch.minimum(a[3], b[:, 3])
    inter = (right - left + 1).clamp(min=0) * (bottom - top + 1).clamp(min=0)
    area_a = (a[2] - a[0] + 1) * (a[3] - a[1] + 1)
    area_b = (b[:, 2] - b[:, 0] + 1) * (b[:, 3] - b[:, 1] + 1)
    return inter / (area_a + area_b - inter)


def detect(rows, objectness=0.2, class_score=0.6, overlap=0.45):
    rows = rows[rows[:, 4] > objectness]
    score, label = rows[:, 5:].max(1)
    keep = score > class_score
    rows, score, label = rows[keep], score[keep], label[keep]
    xy, wh = rows[:, :2], rows[:, 2:4]
    boxes = torch.cat((xy - wh * 0.5, xy + wh * 0.5), 1)
    order = score.argsort(descending=True)
    boxes, score, label = boxes[order], score[order], label[order]
    removed = torch.zeros(len(boxes), dtype=torch.bool)
    kept = []
    for i in range(len(boxes)):
        if removed[i]:
            continue
        kept.append(i)
        later = torch.arange(i + 1, len(boxes))
        same = later[label[later] == label[i]]
        if len(same):
            removed[same[iou(boxes[i], boxes[same]) >= overlap]] = True
    return boxes[kept], score[kept], label[kept]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--checkpoint", required=True)
    parser.add_argument("--list", required=True, help="picture paths, one a line")
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args(argv)
    with open(args.list) as f:
        paths = [line.strip() for line in f if line.strip()]

    setup_start = time.perf_counter()
    torch.set_num_threads(args.threads)
    module = torch_engine.build(args.checkpoint)
    with torch.inference_mode():
        module(torch.zeros(1, 3, 640, 640))  # folds the weights once
    setup = time.perf_counter() - setup_start

    boxes_found = 0
    start = time.perf_counter()
    with torch.inference_mode():
        for path in paths:
            picture = cv2.imread(path, cv2.IMREAD_COLOR)
            resized = cv2.resize(picture, (640, 640), interpolation=cv2.INTER_LINEAR)
            x = torch.from_numpy(resized[:, :, ::-1].transpose(2, 0, 1).copy())
            x = x.float().div_(255).unsqueeze(0)
            boxes, _, _ = detect(module(x)[0])
            boxes_found += len(boxes)
    seconds = time.perf_counter() - start
    print(json.dumps({"pictures": len(paths), "seconds": seconds,
                      "pictures_per_second": len(paths) / seconds, "boxes": boxes_found,
                      "setup_seconds": setup, "threads": torch.get_num_threads()}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
