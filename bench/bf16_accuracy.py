#!/usr/bin/python3
"""Which layers a bfloat16 library keeps in float32: accuracy against the float32 library and
the steady pass, configuration by configuration, in one run.

  bench/bf16_accuracy.py [--build build] [--data ../shared/data] [--out DIR] [--rounds 6]
                         [--passes 20] [--warmup 5] [--threads 1,2] [--draws 3]
                         [--no-yolov5s] [--speed-only] [--config NAME=MODULES ...]

Each configuration is a bfloat16 library compiled from yolov5n.pt with
`yolo-compile --precision bf16 --keep-float32 MODULES` (module paths, "none", or "default" for
the compiler's own choice). Accuracy, by tests/model/compare_precisions.py's criteria against
the float32 library:
  boxes: its four pictures (cow.jpg at 1/4, 1/6 and 1/8 on a 1920 x 1080 grey canvas, and
    cow.jpg) through yolo-detect: of the float32 boxes scoring 0.65 or more, how many are
    found (IoU >= 0.9, score within 0.03); the worst IoU and score difference;
  rows: the network's output on 25 pictures (the picture at 1/3 to 1/8, in the middle and
    moved, and cow.jpg) through tests/model/run_model: of the rows holding an object of a
    class scoring 0.65 or more, how many meet the same bar; the worst IoU, the worst and the
    99th-percentile score difference. Measured --draws times, each with a find database of
    its own (the convolution algorithms the search picks change the bfloat16 roundings): the
    fewest found and the worst figures over the draws.
Speed: bench/model_runner on cow.jpg's network input, one fresh process per library, thread
count and round, the rounds rotating the order of the libraries so that a change in the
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
import compare_precisions as cp  # noqa: E402
import run_benchmarks as rb  # noqa: E402


def layers(first, last, *more):
    return ",".join([f"model.{i}" for i in range(first, last + 1)] + list(more))


# yolov5n's layers: 0 the first convolution (reads the picture), 0 to 4 the backbone up to
# stride 8 (layer 4's output is also what the stride-8 detection level concatenates), 17, 20
# and 23 the C3 blocks whose outputs the head convolutions read, 24 Detect (its three head
# convolutions).
CONFIGS = [
    ("every node bfloat16", "none"),
    ("first convolution", "model.0"),
    ("head convolutions", "model.24"),
    ("first + head", "model.0,model.24"),
    ("first + C3 17, 20, 23 + head", "model.0,model.17,model.20,model.23,model.24"),
    ("layers 0-2", layers(0, 2)),
    ("layers 0-4 (default)", "default"),
    ("layers 0-4 + head", layers(0, 4, "model.24")),
    ("layers 0-6", layers(0, 6)),
    ("layers 0-8", layers(0, 8)),
]


def compile_library(yolo_compile, checkpoint, path, precision, modules=None):
    cmd = [yolo_compile, "-q", checkpoint, "-o", path, "--precision", precision]
    if modules and modules != "default":
        cmd += ["--keep-float32", modules]
    rb.run_checked(cmd)
    return path


def worst_of(summaries):
    """The draws' summaries as one: the fewest found, the worst figures."""
    return {"wanted": summaries[0]["wanted"],
            "matched": min(s["matched"] for s in summaries),
            "worst_iou": min(s["worst_iou"] for s in summaries),
            "worst_score_delta": max(s["worst_score_delta"] for s in summaries),
            "p99_score_delta": max(s.get("p99_score_delta", 0) for s in summaries)}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--data", default=os.environ.get("DETECTOR_DATA_DIR") or
                        os.path.join(os.path.dirname(ROOT), "shared", "data"))
    parser.add_argument("--out")
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--passes", type=int, default=20)
    parser.add_argument("--warmup", type=int, default=5)
    parser.add_argument("--threads", default="1,2", help="thread counts to time, comma-separated")
    parser.add_argument("--draws", type=int, default=3)
    parser.add_argument("--no-yolov5s", action="store_true",
                        help="leave out the YOLOv5s-sized network")
    parser.add_argument("--speed-only", action="store_true", help="time the libraries only")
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
    run_model = rb.tool(build, "tests/model/run_model")
    prepare_input = rb.tool(build, "tests/model/prepare_input")
    configs = [tuple(c.split("=", 1)) for c in args.config] if args.config else CONFIGS
    thread_counts = [int(t) for t in args.threads.split(",")]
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
            "layers 0-4 (default)": compile_library(
                yolo_compile, ck, os.path.join(work, "lib", "s-bf16-default.so"), "bf16")}

    # ---- Accuracy ----
    env = dict(os.environ, OMP_NUM_THREADS=str(thread_counts[-1]))
    cow = os.path.join(data, "cow.jpg")
    boxes_folder = rb.fresh_dir(os.path.join(work, "pictures"))
    box_pictures = cp.make_pictures(cow, boxes_folder)
    rows_folder = rb.fresh_dir(os.path.join(work, "pictures-moved"))
    row_pictures = cp.make_pictures(cow, rows_folder, cp.MOVED_PLACEMENTS)
    n_libs = libraries["yolov5n"]
    detect_env = rb.with_database(env, own_db())
    if not args.speed_only:
        reference = cp.detect(yolo_detect, n_libs["float32"], boxes_folder, box_pictures,
                              detect_env)
    accuracy = {name: {"rows": []} for name, _ in configs}
    for name, _ in [] if args.speed_only else configs:
        found = cp.detect(yolo_detect, n_libs[name], boxes_folder, box_pictures, detect_env)
        print(f"-- boxes: {name}", file=sys.stderr)
        accuracy[name]["boxes"] = cp.compare(reference, found,
                                             log=lambda l: print("   " + l, file=sys.stderr))
    for draw in range(0 if args.speed_only else args.draws):
        draw_env = rb.with_database(env, own_db())
        reference = cp.network_rows(run_model, prepare_input, n_libs["float32"], rows_folder,
                                    row_pictures, draw_env)
        for name, _ in configs:
            found = cp.network_rows(run_model, prepare_input, n_libs[name], rows_folder,
                                    row_pictures, draw_env)
            print(f"-- rows, draw {draw + 1}: {name}", file=sys.stderr)
            accuracy[name]["rows"].append(cp.compare_rows(
                reference, found, log=lambda l: print("   " + l, file=sys.stderr)))

    # ---- Speed: model_runner, fresh processes, rotating order ----
    input_file = os.path.join(work, "input.f32")
    rb.run_checked([prepare_input, cow, input_file])
    pairs = [(net, lib, t) for t in thread_counts for net, libs in libraries.items()
             for lib in libs]
    passes = {pair: [] for pair in pairs}
    counts = ["--passes", str(args.passes), "--warmup", str(args.warmup)]
    load_before = rb.load_average()
    for r in range(args.rounds):
        shift = (r * len(pairs)) // max(args.rounds, 1)
        for net, lib, threads in pairs[shift:] + pairs[:shift]:
            run_env = rb.with_database(dict(os.environ, OMP_NUM_THREADS=str(threads)), own_db())
            result = rb.run_json([model_runner, libraries[net][lib], input_file] + counts,
                                 env=run_env)
            passes[(net, lib, threads)] += result["pass_ms"]
    median = {pair: statistics.median(v) for pair, v in passes.items()}

    # ---- Report ----
    lines = [f"Processor: {rb.cpu_model()}; load average before {load_before[0]:.2f}, after "
             f"{rb.load_average()[0]:.2f}; {time.strftime('%Y-%m-%d %H:%M')}",
             f"Steady pass: median of {args.rounds} processes x {args.passes} passes (after "
             f"{args.warmup} warm-up passes) per library and thread count, rotating order.",
             "Boxes: float32 boxes scoring >= 0.65 found (IoU >= 0.9, score within 0.03) / worst "
             "IoU / worst score difference, 4 pictures. Rows: float32 rows with an object "
             "scoring >= 0.65 found by the same bar / worst IoU / worst score difference / 99th "
             f"percentile, 25 pictures, the worst of {args.draws} draws of the convolution "
             "algorithms.", ""]
    header = "| network | float32 kept | boxes | rows |"
    rule = "|---|---|---|---|"
    for t in thread_counts:
        header += f" pass, {t} thread{'s' if t > 1 else ''} (ms) | x float32 |"
        rule += "---|---|"
    lines += [header, rule]
    for net, libs in libraries.items():
        for lib in libs:
            modules = dict(configs).get(lib, "")
            label = "float32 library" if lib == "float32" else \
                f"{lib} (`{modules}`)" if modules not in ("", "none", "default") else lib
            acc = accuracy.get(lib) if net == "yolov5n" else None
            if lib == "float32":
                cells = "(reference) | (reference)" if net == "yolov5n" else " | "
            elif acc and acc.get("boxes"):
                b, w = acc["boxes"], worst_of(acc["rows"])
                cells = (f"{b['matched']} of {b['wanted']} / {b['worst_iou']:.3f} / "
                         f"{b['worst_score_delta']:.3f} | {w['matched']} of {w['wanted']} / "
                         f"{w['worst_iou']:.3f} / {w['worst_score_delta']:.3f} / "
                         f"{w['p99_score_delta']:.3f}")
            else:
                cells = " | "
            row = f"| {net} | {label} | {cells} |"
            for t in thread_counts:
                base = median[(net, "float32", t)]
                row += f" {median[(net, lib, t)]:.2f} | {median[(net, lib, t)] / base:.3f} |"
            lines.append(row)
    report = "\n".join(lines)
    print(report)
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump({"configs": configs, "accuracy": accuracy,
                   "pass_ms": {f"{n}/{l}/{t}": v for (n, l, t), v in passes.items()},
                   "median_pass_ms": {f"{n}/{l}/{t}": v for (n, l, t), v in median.items()},
                   "report": report}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
