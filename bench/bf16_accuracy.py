#!/usr/bin/python3
"""Which layers a bfloat16 library keeps in float32: accuracy against the float32 library and
the steady pass, configuration by configuration, in one run.

  bench/bf16_accuracy.py [--build build] [--data ../shared/data] [--out DIR] [--rounds 5]
                         [--passes 20] [--warmup 5] [--threads 2] [--no-yolov5s]
                         [--config NAME=MODULES ...]

Each configuration is a bfloat16 library compiled from yolov5n.pt with
`yolo-compile --precision bf16 --keep-float32 MODULES` (module paths, or "none"; "default" for
the compiler's own choice). Accuracy: tests/model/compare_precisions.py's pictures with small
objects (cow.jpg at 1/4, 1/6 and 1/8 on a 1920 x 1080 grey canvas, and cow.jpg) through
yolo-detect, every float32 box scoring 0.65 or more matched with the configuration's boxes:
how many are found (IoU >= 0.9, score within 0.03), the worst IoU and the worst score
difference. Speed: bench/model_runner on cow.jpg's network input, one fresh process per
library and round, the rounds rotating the order of the libraries so that a change in the
machine's load falls on all of them; the median steady pass over all rounds, and its ratio to
the float32 library's. The YOLOv5s-sized network (bench/run_benchmarks.py's, random weights:
its speed only) gets the float32 library, every node bfloat16 and the default.

Prints a Markdown table and writes results.json into --out (default BUILD/bench-bf16).
"""

import argparse
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "model"))
import compare_precisions  # noqa: E402
import run_benchmarks as rb  # noqa: E402

# The wider picture set: the picture at 1/3 to 1/8, in the middle and moved by a few pixels
# that are no multiple of the network's strides (after the stretch to 640 x 640).
EXTRA_PLACEMENTS = [(scale, dx, dy) for scale in (3, 4, 5, 6, 7, 8)
                    for dx, dy in ((0, 0), (11, 7), (-37, 22), (61, -45))]
EXTRA_MIN_SCORE = 0.3

# yolov5n's layers: 0 the first convolution (reads the picture), 17, 20 and 23 the C3 blocks
# whose outputs the head convolutions read, 24 Detect (its three head convolutions).
CONFIGS = [
    ("every node bfloat16", "none"),
    ("first convolution", "model.0"),
    ("head convolutions", "model.24"),
    ("first + head", "model.0,model.24"),
    ("head + last convolution of C3 17, 20, 23",
     "model.17.cv3,model.20.cv3,model.23.cv3,model.24"),
    ("first + head + last convolution of C3 17, 20, 23",
     "model.0,model.17.cv3,model.20.cv3,model.23.cv3,model.24"),
    ("first + head + C3 17, 20, 23", "model.0,model.17,model.20,model.23,model.24"),
    ("default", "default"),
]


def compile_library(yolo_compile, checkpoint, path, precision, modules=None):
    cmd = [yolo_compile, "-q", checkpoint, "-o", path, "--precision", precision]
    if modules and modules != "default":
        cmd += ["--keep-float32", modules]
    rb.run_checked(cmd)
    return path


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--data", default=os.environ.get("DETECTOR_DATA_DIR") or
                        os.path.join(os.path.dirname(ROOT), "shared", "data"))
    parser.add_argument("--out")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--passes", type=int, default=20)
    parser.add_argument("--warmup", type=int, default=5)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--no-yolov5s", action="store_true",
                        help="leave out the YOLOv5s-sized network")
    parser.add_argument("--config", action="append", metavar="NAME=MODULES",
                        help="a configuration of your own (repeatable; replaces the table)")
    args = parser.parse_args(argv)

    build = os.path.abspath(args.build)
    data = os.path.abspath(args.data)
    out = os.path.abspath(args.out or os.path.join(build, "bench-bf16"))
    work = os.path.join(out, "work")
    os.makedirs(os.path.join(work, "lib"), exist_ok=True)
    yolo_compile = rb.tool(build, "model/yolo-compile")
    yolo_detect = rb.tool(build, "app/yolo-detect")
    model_runner = rb.tool(build, "bench/model_runner")
    prepare_input = rb.tool(build, "tests/model/prepare_input")
    configs = [tuple(c.split("=", 1)) for c in args.config] if args.config else CONFIGS

    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads))
    db_count = [0]

    def own_db():
        db_count[0] += 1
        return rb.fresh_dir(os.path.join(work, "db", f"db-{db_count[0]}"))

    # ---- The libraries ----
    checkpoint = os.path.join(data, "yolov5n.pt")
    libraries = {"yolov5n": {"float32": compile_library(
        yolo_compile, checkpoint, os.path.join(work, "lib", "n-fp32.so"), "fp32")}}
    for i, (name, modules) in enumerate(configs):
        libraries["yolov5n"][name] = compile_library(
            yolo_compile, checkpoint, os.path.join(work, "lib", f"n-bf16-{i}.so"), "bf16", modules)
    if not args.no_yolov5s:
        ck = os.path.join(work, "yolov5s_sized.pt")
        generator = os.path.join(ROOT, "tests", "model", "make_synthetic_checkpoint.py")
        if not rb.newer(ck, generator):
            rb.run_checked(["/usr/bin/python3", generator, ck, "--depth", "0.33", "--width", "0.5",
                            "--classes", "80", "--objectness-bias", str(rb.OBJECTNESS_BIAS)])
        libraries["yolov5s-sized"] = {
            "float32": compile_library(yolo_compile, ck, os.path.join(work, "lib", "s-fp32.so"),
                                       "fp32"),
            "every node bfloat16": compile_library(
                yolo_compile, ck, os.path.join(work, "lib", "s-bf16-none.so"), "bf16", "none"),
            "default": compile_library(
                yolo_compile, ck, os.path.join(work, "lib", "s-bf16-default.so"), "bf16")}

    # ---- Accuracy: the pictures with small objects through yolo-detect ----
    # The test's four pictures at its bar (float32 boxes scoring 0.65 or more), and a wider
    # set at a lower one: more scales, each also moved off the middle (where the cows fall on
    # the network's grid changes their boxes), every float32 box scoring EXTRA_MIN_SCORE or
    # more.
    cow = os.path.join(data, "cow.jpg")
    sets = {
        "test": (compare_precisions.make_pictures(cow, rb.fresh_dir(
            os.path.join(work, "pictures-test"))), 0.65),
        "wider": (compare_precisions.make_pictures(cow, rb.fresh_dir(
            os.path.join(work, "pictures-wider")), EXTRA_PLACEMENTS, with_picture=False),
            EXTRA_MIN_SCORE)}
    detect_env = rb.with_database(env, own_db())
    accuracy = {name: {} for name, _ in configs}
    for kind, (names, min_score) in sets.items():
        folder = os.path.join(work, f"pictures-{kind}")
        list_score = min(compare_precisions.LIST_SCORE, min_score - 0.1)
        reference = compare_precisions.detect(yolo_detect, libraries["yolov5n"]["float32"],
                                              folder, names, detect_env, list_score)
        for name, _ in configs:
            boxes = compare_precisions.detect(yolo_detect, libraries["yolov5n"][name], folder,
                                              names, detect_env, list_score)
            print(f"-- {kind}: {name}", file=sys.stderr)
            accuracy[name][kind] = compare_precisions.compare(
                reference, boxes, min_score=min_score,
                log=lambda line: print("   " + line, file=sys.stderr))

    # ---- Speed: model_runner, fresh processes, rotating order ----
    input_file = os.path.join(work, "input.f32")
    rb.run_checked([prepare_input, os.path.join(data, "cow.jpg"), input_file])
    pairs = [(net, lib) for net, libs in libraries.items() for lib in libs]
    passes = {pair: [] for pair in pairs}
    counts = ["--passes", str(args.passes), "--warmup", str(args.warmup)]
    load_before = rb.load_average()
    for r in range(args.rounds):
        shift = (r * len(pairs)) // max(args.rounds, 1)
        for net, lib in pairs[shift:] + pairs[:shift]:
            result = rb.run_json([model_runner, libraries[net][lib], input_file] + counts,
                                 env=rb.with_database(env, own_db()))
            passes[(net, lib)] += result["pass_ms"]
    median = {pair: statistics.median(v) for pair, v in passes.items()}

    # ---- Report ----
    lines = [f"Processor: {rb.cpu_model()}, {args.threads} threads; load average before "
             f"{load_before[0]:.2f}, after {rb.load_average()[0]:.2f}; "
             f"{time.strftime('%Y-%m-%d %H:%M')}",
             f"Steady pass: median of {args.rounds} processes x {args.passes} passes "
             f"(after {args.warmup} warm-up passes) per library, rotating order.", "",
             "Boxes: float32 boxes found (IoU >= 0.9, score within 0.03) / worst IoU / worst "
             "score difference; test: the test's four pictures, boxes scoring >= 0.65; wider: "
             f"{len(EXTRA_PLACEMENTS)} canvases, boxes scoring >= {EXTRA_MIN_SCORE}.", "",
             "| network | float32 kept | test | wider | steady pass (ms) | x float32 |",
             "|---|---|---|---|---|---|"]
    for net, libs in libraries.items():
        base = median[(net, "float32")]
        for lib in libs:
            modules = dict(configs).get(lib, "")
            label = "float32 library" if lib == "float32" else f"{lib} (`{modules}`)" \
                if modules and modules not in ("none", "default") else lib
            acc = accuracy.get(lib) if net == "yolov5n" else None
            cells = " | ".join(
                f"{a['matched']} of {a['wanted']} / {a['worst_iou']:.3f} / "
                f"{a['worst_score_delta']:.3f}" for a in (acc["test"], acc["wider"])) \
                if acc else " | "
            if lib == "float32" and net == "yolov5n":
                cells = "(reference) | (reference)"
            lines.append(f"| {net} | {label} | {cells} | {median[(net, lib)]:.2f} | "
                         f"{median[(net, lib)] / base:.3f} |")
    report = "\n".join(lines)
    print(report)
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump({"configs": configs, "accuracy": accuracy,
                   "pass_ms": {f"{n}/{l}": v for (n, l), v in passes.items()},
                   "median_pass_ms": {f"{n}/{l}": v for (n, l), v in median.items()},
                   "report": report}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
