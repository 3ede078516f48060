#!/usr/bin/python3
"""yolodetect from Python and on Dask, side by side with yolo-detect, in one run.

  bench/python_bench.py [--build build] [--data ../shared/data] [--out DIR] [--quick]
                        [--rounds 3] [--pictures 200] [--chunk 8]

Workload: yolo-detect's benchmark pictures (bench/make_workload from cow.jpg: --pictures JPEG
pictures cycling through 1920 x 1080, 1440 x 960 and 1280 x 720), yolov5n float32, a warm find
database (a run of each kind fills it before the timed runs).

Each round runs, in rotating order:
  yolo-detect       yolo-detect --format jsonl on the folder, default --threads (every core)
  yolo-detect-2     the same with --threads 2
  detect_paths      a Python process: import yolodetect, Detector(model) (every core), iterate
                    detect_paths over the folder
  dask              a Python process: yolodetect.dask.run on a LocalCluster of 2 worker
                    processes x 1 thread (network threads 1 each), --chunk pictures per task
Figures are medians over the rounds, whole-process wall time as pictures per second:
detect_paths against yolo-detect (the issue's target: >= 0.95 x), and Dask's detection phase
against yolo-detect --threads 2 (>= 0.8 x), with Dask's start-up (cluster up, every worker's
model loaded) reported apart, and its whole process too.

Writes results.json and results.md into --out (default <build>/bench-results/python) and
prints results.md.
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
from run_benchmarks import (cpu_model, fresh_dir, load_average, newer, run_checked,  # noqa: E402
                            timed_process, tool, with_database)

PYTHON = "/usr/bin/python3"  # Debian's interpreter: the package is built for it

# The Python rows, run as scripts in fresh interpreters so that each is a whole
# process, as yolo-detect's are. They print one JSON object.
DETECT_PATHS = """
import json, sys, time
import yolodetect
start = time.perf_counter()
detector = yolodetect.Detector(sys.argv[1])
loaded = time.perf_counter()
count = sum(1 for _ in detector.detect_paths(sys.argv[2]))
print(json.dumps({"items": count, "load_s": loaded - start,
                  "iterate_s": time.perf_counter() - loaded}))
"""
DASK = """
import json, sys
import yolodetect.dask
if __name__ == "__main__":
    timings = {}
    failures = yolodetect.dask.run([sys.argv[2]], sys.argv[3], local=2, threads=1,
                                   model=sys.argv[1], chunk=int(sys.argv[4]), timings=timings)
    print(json.dumps(dict(timings, failures=failures)))
"""


def python_row(script, args, cwd, env):
    """Runs script in a fresh interpreter; its JSON output and the whole process's figures."""
    path = os.path.join(cwd, "row.py")
    with open(path, "w") as f:
        f.write(script)
    run = timed_process([PYTHON, path, *args], cwd, env)
    with open(os.path.join(cwd, "stdout.txt")) as f:
        run.update(json.loads(f.read().strip().splitlines()[-1]))
    return run


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--data", default=os.environ.get(
        "DETECTOR_DATA_DIR", os.path.join(ROOT, "..", "shared", "data")))
    parser.add_argument("--out", default=None, help="default: <build>/bench-results/python")
    parser.add_argument("--quick", action="store_true", help="1 round, 40 pictures")
    parser.add_argument("--rounds", type=int, default=None, help="default 3 (--quick: 1)")
    parser.add_argument("--pictures", type=int, default=None, help="default 200 (--quick: 40)")
    parser.add_argument("--chunk", type=int, default=8, help="Dask: pictures per task")
    args = parser.parse_args(argv)
    rounds = args.rounds or (1 if args.quick else 3)
    n_pictures = args.pictures or (40 if args.quick else 200)

    build = os.path.abspath(args.build)
    data = os.path.abspath(args.data)
    out = os.path.abspath(args.out or os.path.join(build, "bench-results", "python"))
    work = os.path.join(out, "work")
    os.makedirs(work, exist_ok=True)
    yolo_detect = tool(build, "app/yolo-detect")
    yolo_compile = tool(build, "model/yolo-compile")
    make_workload = tool(build, "bench/make_workload")
    package = os.path.join(build, "python")
    if not os.path.isdir(os.path.join(package, "yolodetect")):
        raise FileNotFoundError(f"no yolodetect package in {package}: scripts/setup.sh python, "
                                "then build")
    picture = os.path.join(data, "cow.jpg")
    checkpoint = os.path.join(data, "yolov5n.pt")

    pictures = os.path.join(work, f"pictures-{n_pictures}")
    run_checked([make_workload, picture, "--pictures", pictures, "--count", str(n_pictures)])
    lib = os.path.join(work, "yolov5n-fp32.so")
    if not newer(lib, checkpoint, yolo_compile):
        run_checked([yolo_compile, "-q", checkpoint, "-o", lib])

    base_env = dict(os.environ)
    for name in ("OMP_NUM_THREADS", "OMP_WAIT_POLICY"):
        base_env.pop(name, None)
    env = with_database(base_env, fresh_dir(os.path.join(work, "db")))
    env["PYTHONPATH"] = package + (":" + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    scratch = fresh_dir(os.path.join(work, "run"))
    detect = [yolo_detect, "--model", lib, "--format", "jsonl"]
    results_file = os.path.join(scratch, "dask.jsonl")
    jobs = {
        "yolo-detect": lambda: timed_process(detect + [pictures], scratch, env),
        "yolo-detect-2": lambda: timed_process(detect + ["--threads", "2", pictures], scratch,
                                               env),
        "detect_paths": lambda: python_row(DETECT_PATHS, [lib, pictures], scratch, env),
        "dask": lambda: python_row(DASK, [lib, pictures, results_file, str(args.chunk)],
                                   scratch, env),
    }
    # Warms the find database for every thread count the rows use.
    for name in ("yolo-detect", "dask"):
        jobs[name]()

    results = {"machine": {"cpu": cpu_model(), "cores": os.cpu_count(),
                           "load_before": load_average(),
                           "started": time.strftime("%Y-%m-%d %H:%M:%S")},
               "settings": {"rounds": rounds, "pictures": n_pictures, "chunk": args.chunk}}
    figures = {name: [] for name in jobs}
    order = list(jobs)
    for r in range(rounds):
        for name in order[r % len(order):] + order[:r % len(order)]:
            figures[name].append(jobs[name]())
    results["machine"]["load_after"] = load_average()

    def pps(name, key="wall_s"):
        return n_pictures / statistics.median(run[key] for run in figures[name])

    f = {"yolo_detect_pps": pps("yolo-detect"), "yolo_detect_2_pps": pps("yolo-detect-2"),
         "detect_paths_pps": pps("detect_paths"),
         "detect_paths_iterate_pps": pps("detect_paths", "iterate_s"),
         "detect_paths_load_s": statistics.median(r["load_s"] for r in figures["detect_paths"]),
         "dask_run_pps": pps("dask", "run"), "dask_whole_pps": pps("dask"),
         "dask_start_s": statistics.median(r["start"] for r in figures["dask"])}
    f["detect_paths_ratio"] = f["detect_paths_pps"] / f["yolo_detect_pps"]
    f["dask_ratio"] = f["dask_run_pps"] / f["yolo_detect_2_pps"]
    results["figures"] = f
    results["runs"] = figures
    with open(os.path.join(out, "results.json"), "w") as fp:
        json.dump(results, fp, indent=1)
    text = report(results)
    with open(os.path.join(out, "results.md"), "w") as fp:
        fp.write(text)
    print(text)
    return 0


def report(results):
    m, s, f = results["machine"], results["settings"], results["figures"]
    return "\n".join([
        f"yolodetect on {m['cpu']} ({m['cores']} cores), {m['started']}; load average "
        f"{m['load_before'][0]:.2f} before, {m['load_after'][0]:.2f} after; {s['rounds']} "
        f"round(s), {s['pictures']} pictures, yolov5n fp32, medians of whole processes", "",
        "| row | pictures/s | x reference | target |", "|---|---|---|---|",
        f"| yolo-detect (every core) | {f['yolo_detect_pps']:.2f} | 1.00 | |",
        f"| detect_paths (every core) | {f['detect_paths_pps']:.2f} | "
        f"{f['detect_paths_ratio']:.2f} | >= 0.95 |",
        f"| yolo-detect --threads 2 | {f['yolo_detect_2_pps']:.2f} | 1.00 | |",
        f"| Dask, 2 workers x 1 thread, detection phase | {f['dask_run_pps']:.2f} | "
        f"{f['dask_ratio']:.2f} | >= 0.8 |",
        f"| Dask, whole process (start-up included) | {f['dask_whole_pps']:.2f} | "
        f"{f['dask_whole_pps'] / f['yolo_detect_2_pps']:.2f} | |", "",
        f"Dask start-up (cluster up, both workers' models loaded): {f['dask_start_s']:.2f} s; "
        f"Detector load in detect_paths' process: {f['detect_paths_load_s'] * 1e3:.0f} ms; "
        f"detect_paths iteration alone: {f['detect_paths_iterate_pps']:.2f} pictures/s; "
        f"{s['chunk']} pictures per Dask task.", ""])


if __name__ == "__main__":
    sys.exit(main())
