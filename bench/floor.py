#!/usr/bin/python3
"""The detector's fixed start-up cost: what OpenCV's codec module adds, in one run.

  bench/floor.py [--build build] [--baseline-build DIR [--baseline-label L]] [--rounds 11]
                 [--data ../shared/data]
                 [--ort-package onnxruntime-node@1.30.0] [--ort-dir DIR] [--out DIR]

Whole processes timed from outside, in rounds; each round runs every configuration once, in an
order that rotates from round to round, so that a change in the machine's load falls on all:
  - detector (timeline): build/app/detector with yolov5n (float32) and a warm find database,
    under bench/timeline_shim: its "libraries loaded" phase (process start to main);
  - floor without codecs (timeline): bench/no_codecs_floor, linked like the detector but
    without OpenCV's codec module, under the same shim;
  - detector: the same detector, plain: wall time and peak resident memory (ru_maxrss);
  - onnxruntime one-shot: Node.js loading onnxruntime-node, creating the session on the same
    network (ONNX export), running it once on the same input, exiting (bench/ort_engine.js
    --warmup 1 --passes 0);
  - with --baseline-build, that build's detector (timeline and plain) on the same library and
    picture: the same figures before a change (its own shim-free executable; the shim is ours).
The targets: libraries loaded <= 1.5 x the floor's; peak resident memory <= 100 MB; warm
detector process <= 0.6 x ONNX Runtime's one-shot process (medians of the same run).
Results: <out>/floor.json and the table on standard output (default out: <build>/bench-floor).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import run_benchmarks as rb  # noqa: E402

TARGET_LIBRARIES = 1.5
TARGET_PEAK_MB = 100.0
TARGET_VS_ORT = 0.6


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--baseline-build", default=None,
                        help="another build folder whose detector runs in the same rounds")
    parser.add_argument("--baseline-label", default=None,
                        help="its label (default: detector@<commit of its source folder>)")
    parser.add_argument("--data", default=os.environ.get(
        "DETECTOR_DATA_DIR", os.path.join(ROOT, "..", "shared", "data")))
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--ort-package", default=None,
                        help="ONNX Runtime's npm package or bare version (default: "
                             "$DETECTOR_BENCH_ORT_PACKAGE, else run_benchmarks.py's)")
    parser.add_argument("--ort-dir", default=None,
                        help="folder for the npm package (default <build>/bench-ort-<version>)")
    parser.add_argument("--out", default=None)
    args = parser.parse_args(argv)

    build = os.path.abspath(args.build)
    data = os.path.abspath(args.data)
    out = os.path.abspath(args.out or os.path.join(build, "bench-floor"))
    work = rb.fresh_dir(os.path.join(out, "work"))
    picture = os.path.join(data, "cow.jpg")
    detector = rb.tool(build, "app/detector")
    floor = rb.tool(build, "bench/no_codecs_floor")
    shim = rb.tool(build, "bench/libtimeline_shim.so")
    library = os.path.join(work, "yolov5n.so")
    rb.run_checked([rb.tool(build, "model/yolo-compile"), os.path.join(data, "yolov5n.pt"), "-o",
                    library], stderr=subprocess.DEVNULL)
    input_file = os.path.join(work, "input.f32")
    rb.run_checked([rb.tool(build, "tests/model/prepare_input"), picture, input_file])

    env = dict(os.environ)
    detectors = {"detector": detector}
    if args.baseline_build:
        base = os.path.abspath(args.baseline_build)
        label = args.baseline_label or "detector@" + rb.build_revision(base)
        detectors[label] = rb.tool(base, "app/detector")
    scratch, warm = {}, {}
    for label, exe in detectors.items():
        scratch[label] = rb.make_scratch(os.path.join(work, label), library, picture)
        warm[label] = rb.fresh_dir(os.path.join(work, "db", label))
        rb.timed_process([exe], scratch[label], rb.with_database(env, warm[label]))

    configs = {}
    for label, exe in detectors.items():
        configs[f"{label} (timeline)"] = ("timeline", exe, scratch[label], warm[label])
        configs[label] = ("plain", exe, scratch[label], warm[label])
    floor_dir = rb.fresh_dir(os.path.join(work, "floor"))
    configs["floor without codecs (timeline)"] = ("timeline", floor, floor_dir, None)

    package = rb.ort_package(args.ort_package)
    ort_modules, why = rb.ensure_ort(os.path.abspath(
        args.ort_dir or rb.default_ort_dir(build, package)), package)
    if ort_modules:
        onnx = os.path.join(work, "yolov5n.onnx")
        rb.run_checked(["/usr/bin/python3", os.path.join(HERE, "torch_engine.py"), "--checkpoint",
                        os.path.join(data, "yolov5n.pt"), "--input", input_file, "--export-onnx",
                        onnx], stderr=subprocess.DEVNULL)
        ort_cmd = ["node", os.path.join(HERE, "ort_engine.js"), "--model", onnx, "--input",
                   input_file, "--threads", "2", "--warmup", "1", "--passes", "0", "--modules",
                   ort_modules]
        configs["onnxruntime one-shot"] = ("plain", ort_cmd, rb.fresh_dir(os.path.join(work, "ort")),
                                           None)
    else:
        print("floor: " + why, file=sys.stderr)

    results = {"machine": {"cpu": rb.cpu_model(), "load_before": rb.load_average(),
                           "started": time.strftime("%Y-%m-%d %H:%M:%S")},
               "settings": vars(args), "runs": {label: [] for label in configs}}
    labels = list(configs)
    for r in range(args.rounds):
        shift = (r * len(labels)) // max(args.rounds, 1)
        for label in labels[shift:] + labels[:shift]:
            kind, cmd, cwd, db = configs[label]
            cmd = cmd if isinstance(cmd, list) else [cmd]
            run_env = rb.with_database(env, db or rb.fresh_dir(os.path.join(work, "db", "empty")))
            if kind == "timeline":
                run = rb.timeline_run(cmd, cwd, run_env, shim, f"round-{r}")
                run = {"wall_ms": run["wall_ms"], "max_rss_kib": run["max_rss_kib"],
                       "main_ms": run["events"]["main"][0]}
            else:
                t = rb.timed_process(cmd, cwd, run_env)
                run = {"wall_ms": t["wall_s"] * 1e3, "max_rss_kib": t["max_rss_kib"]}
            results["runs"][label].append(run)
    results["machine"]["load_after"] = rb.load_average()
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "floor.json"), "w") as f:
        json.dump(results, f, indent=1)
    print(report(results))
    return 0


def report(results):
    runs = results["runs"]

    def med(label, key):
        return statistics.median(r[key] for r in runs[label])

    lines = [f"Rounds: {len(next(iter(runs.values())))}; load average "
             f"{results['machine']['load_before']} before, {results['machine']['load_after']} "
             f"after. Medians.", "",
             "| configuration | libraries loaded (ms) | process (ms) | peak resident (MB) |",
             "|---|---|---|---|"]
    for label in runs:
        main = f"{med(label, 'main_ms'):.1f}" if "main_ms" in runs[label][0] else "-"
        lines.append(f"| {label} | {main} | {med(label, 'wall_ms'):.0f} | "
                     f"{med(label, 'max_rss_kib') / 1024:.1f} |")
    lines += ["", "| target | this run | limit |", "|---|---|---|"]
    floor = med("floor without codecs (timeline)", "main_ms")
    for label in runs:
        if label.endswith("(timeline)") and not label.startswith("floor"):
            ratio = med(label, "main_ms") / floor
            lines.append(f"| {label[:-11]}: libraries loaded / floor's | {ratio:.2f} "
                         f"({med(label, 'main_ms'):.1f} / {floor:.1f} ms) | <= "
                         f"{TARGET_LIBRARIES} |")
    plain = [label for label in runs if label.startswith("detector") and "(" not in label]
    for label in plain:
        peak = max(r["max_rss_kib"] for r in runs[label]) / 1024
        lines.append(f"| {label}: peak resident memory (largest run) | {peak:.1f} MB | <= "
                     f"{TARGET_PEAK_MB:.0f} MB |")
        if "onnxruntime one-shot" in runs:
            ort = med("onnxruntime one-shot", "wall_ms")
            lines.append(f"| {label}: warm process / ONNX Runtime's one-shot process | "
                         f"{med(label, 'wall_ms') / ort:.2f} ({med(label, 'wall_ms'):.0f} / "
                         f"{ort:.0f} ms) | <= {TARGET_VS_ORT} |")
    return "\n".join(lines)


if __name__ == "__main__":
    sys.exit(main())
