#!/usr/bin/python3
"""Compiles a YOLOv5 checkpoint into a network library, runs it on a picture, and
compares every output value with the PyTorch reference engine.

Each value must satisfy |library - reference| <= tolerance * max(1, |reference|).
The library gets the picture's planes in stored (blue, green, red) order, as the
detector feeds them; the reference gets the same planes in red, green, blue order.

  compare_model.py --yolo-compile PATH --run-model PATH --prepare-input PATH
                   --picture cow.jpg (--checkpoint yolov5n.pt | --synthetic)
                   [--size H[xW]] [--precision fp32|bf16] [--tolerance 2e-4] [--keep DIR]

With --synthetic, a small checkpoint of another variant (make_synthetic_checkpoint.py)
is written first and compiled instead. Exits 0 when every value agrees, 1 otherwise.
"""

import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_synthetic_checkpoint  # noqa: E402
import yolov5_reference  # noqa: E402

COLUMNS = ["x", "y", "w", "h", "objectness"]


def run(cmd):
    print("+ " + " ".join(cmd), flush=True)
    result = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    sys.stdout.write(result.stdout)
    if result.returncode != 0:
        raise RuntimeError(f"{os.path.basename(cmd[0])} exited with status {result.returncode}")


def parse_size(text):
    parts = text.split("x")
    height = int(parts[0])
    return height, int(parts[1]) if len(parts) > 1 else height


def describe_row(row, levels):
    """Level, anchor, y and x of an output row; levels: [(height, width, anchors)]."""
    for level, (h, w, na) in enumerate(levels):
        if row < na * h * w:
            anchor, rest = divmod(row, h * w)
            y, x = divmod(rest, w)
            return f"level {level}, anchor {anchor}, y {y}, x {x}"
        row -= na * h * w
    return "beyond the last level"


def compare(lib, ref, tolerance, levels):
    """Prints the largest differences; returns the number of values out of tolerance."""
    allowed = tolerance * np.maximum(1.0, np.abs(ref))
    diff = np.abs(lib.astype(np.float64) - ref.astype(np.float64))
    ratio = diff / allowed
    bad = int(np.count_nonzero(~(ratio <= 1.0)))  # NaN counts as bad
    no = ref.shape[-1]
    flat_lib, flat_ref = lib.reshape(-1, no), ref.reshape(-1, no)

    def report(label, mask_columns):
        sub = diff.reshape(-1, no)[:, mask_columns]
        if sub.size == 0:
            return
        index = np.unravel_index(np.nanargmax(sub), sub.shape)
        row, col = int(index[0]), int(np.arange(no)[mask_columns][index[1]])
        name = COLUMNS[col] if col < len(COLUMNS) else f"class {col - len(COLUMNS)}"
        print(f"largest difference ({label}): {sub[index]:.3g} at row {row} "
              f"({describe_row(row, levels)}), column {col} ({name}): "
              f"library {flat_lib[row, col]:.9g}, reference {flat_ref[row, col]:.9g}")

    columns = np.arange(no)
    report("box values", columns < 4)
    report("scores", columns >= 4)
    worst = np.unravel_index(np.nanargmax(ratio), ratio.shape)
    print(f"largest difference relative to the allowed {tolerance:g} x max(1, |reference|): "
          f"{ratio[worst]:.3g} of the allowance")
    print(f"{ref.size} values compared, {bad} out of tolerance")
    return bad


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--yolo-compile", required=True)
    parser.add_argument("--run-model", required=True)
    parser.add_argument("--prepare-input", required=True)
    parser.add_argument("--picture", required=True)
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--checkpoint")
    source.add_argument("--synthetic", action="store_true")
    parser.add_argument("--size", default="640", help="network input H[xW] (default 640)")
    parser.add_argument("--precision", default="fp32", choices=["fp32", "bf16"],
                        help="the library's arithmetic (yolo-compile --precision)")
    parser.add_argument("--tolerance", type=float, default=2e-4)
    parser.add_argument("--keep", metavar="DIR", help="work in DIR and keep the files")
    args = parser.parse_args(argv)

    height, width = parse_size(args.size)
    with tempfile.TemporaryDirectory(prefix="compare_model.") as scratch:
        work = args.keep or scratch
        os.makedirs(work, exist_ok=True)
        checkpoint = args.checkpoint
        if args.synthetic:
            checkpoint = os.path.join(work, "synthetic.pt")
            torch.save(make_synthetic_checkpoint.make_checkpoint(0.67, 0.125, 3, 1), checkpoint)
            print(f"wrote {checkpoint}: depth 0.67, width 0.125, 3 classes, random weights")
        library = os.path.join(work, "model.so")
        input_path = os.path.join(work, "input.f32")
        output_path = os.path.join(work, "output.f32")

        run([args.yolo_compile, checkpoint, "-o", library, "--size", f"{height}x{width}",
             "--precision", args.precision])
        run([args.prepare_input, args.picture, input_path, f"{height}x{width}"])
        shape = f"1,3,{height},{width}"
        run([args.run_model, library, input_path, output_path, "--shape", shape])

        planes = np.fromfile(input_path, dtype="<f4").reshape(1, 3, height, width)
        rgb = torch.from_numpy(planes.copy()).flip(1)  # stored blue, green, red -> red, green, blue
        model = yolov5_reference.select_model(yolov5_reference.load_checkpoint(checkpoint))
        ref = yolov5_reference.Yolov5Reference(model, torch.float32).forward(rgb).numpy()
        ref64 = yolov5_reference.Yolov5Reference(model, torch.float64).forward(rgb).numpy()
        lib = np.fromfile(output_path, dtype="<f4")
        if lib.size != ref.size:
            print(f"library output has {lib.size} values, reference {list(ref.shape)} = {ref.size}")
            return 1
        lib = lib.reshape(ref.shape)

        detect = model._modules["model"]._modules[str(len(model._modules["model"]._modules) - 1)]
        na = int(detect.na)
        levels = [(height // s, width // s, na) for s in (8, 16, 32)][: int(detect.nl)]
        noise = np.abs(ref.astype(np.float64) - ref64) / np.maximum(1.0, np.abs(ref64))
        print(f"reference noise (float32 against float64): {noise.max():.3g} x max(1, |reference|)")
        bad = compare(lib, ref, args.tolerance, levels)
        if bad:
            print("FAILED: the library disagrees with the reference")
            return 1
        print("OK: every value within tolerance")
        return 0


if __name__ == "__main__":
    sys.exit(main())
