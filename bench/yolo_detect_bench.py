#!/usr/bin/python3
"""yolo-detect as its users run it, side by side with the network's steady pass, in one run.

  bench/yolo_detect_bench.py [--build build] [--data ../shared/data] [--out DIR] [--quick]
                             [--rounds 3] [--pictures 200] [--frames 300] [--threads 2]
                             [--memory 10,1000] [--precisions fp32,bf16]
                             [--splits 1,2,2:active,2:spin=3000]
                             [--no-torch]

Workload (bench/make_workload, from cow.jpg; kept between runs in <out>/work): --pictures JPEG
pictures cycling through 1920 x 1080, 1440 x 960 and 1280 x 720, and a --frames-frame 1280 x
720 MPEG-4 video at 30 frames per second; yolov5n compiled for each of --precisions; a warm
find database (a yolo-detect run fills it before the timed runs); yolo-detect at its default
--threads (every core).

Each round runs, in rotating order, for each precision:
  runner          model_runner's steady pass (--threads OpenMP threads, 3 warm-up, 20 passes)
  runner-passive  the same with OMP_WAIT_POLICY=passive: what waking the network's threads
                  from sleep at every parallel region costs the pass itself
  pictures        yolo-detect --format jsonl on the picture folder, standard output to a file
  pictures-save   the same with --save into a fresh folder
  video           yolo-detect --format jsonl on the video
  video-save      the same with --save
and, for float32, the PyTorch user's loop (bench/torch_loop.py: OpenCV read and resize, the
tests' reference network in eager mode, --threads threads) on the same pictures.
Figures are medians over the rounds: whole-process wall time per picture or frame against the
steady pass (the issue's targets: <= 1.35 x without --save, <= 1.8 x with it) and the
processor time the process used (user + system) per picture or frame, yolo-detect's
pictures per second against the PyTorch loop's (>= 2.5 x), the peak resident memory of
yolo-detect over the first and the last of --memory pictures (the pictures listed on standard
input, repeated as needed; target: within 16 MB), and with --splits, yolo-detect on the
pictures at other network thread counts and OpenMP waiting ("N", then any of ":POLICY", which
sets OMP_WAIT_POLICY=POLICY, and ":spin=K", which sets GOMP_SPINCOUNT=K: how many rounds a
waiting thread spins before it sleeps; yolo-detect's own default is passive) to show how the
reader and writer threads share the cores with the network's.

Writes results.json and results.md into --out (default <build>/bench-results/yolo-detect) and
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
                            run_json, timed_process, tool, with_database)

PYTHON = "/usr/bin/python3"  # Debian's interpreter: python3-torch and python3-opencv


def timed_with_stdin(cmd, cwd, env, stdin_path):
    """timed_process with standard input from a file."""
    start = time.perf_counter()
    with open(stdin_path) as inp, open(os.path.join(cwd, "stdout.txt"), "w") as out, \
            open(os.path.join(cwd, "stderr.txt"), "w") as err:
        proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdin=inp, stdout=out, stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{cmd[0]} failed in {cwd}")
    return {"wall_s": time.perf_counter() - start, "max_rss_kib": usage.ru_maxrss}


def count_lines(path):
    with open(path) as f:
        return sum(1 for _ in f)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--data", default=os.environ.get(
        "DETECTOR_DATA_DIR", os.path.join(ROOT, "..", "shared", "data")))
    parser.add_argument("--out", default=None, help="default: <build>/bench-results/yolo-detect")
    parser.add_argument("--quick", action="store_true",
                        help="1 round, 40 pictures, 60 frames, memory 10,200, no splits")
    parser.add_argument("--rounds", type=int, default=None, help="default 3 (--quick: 1)")
    parser.add_argument("--pictures", type=int, default=None, help="default 200 (--quick: 40)")
    parser.add_argument("--frames", type=int, default=None, help="default 300 (--quick: 60)")
    parser.add_argument("--threads", type=int, default=2,
                        help="model_runner's and the PyTorch loop's threads")
    parser.add_argument("--memory", default=None, help="default 10,1000 (--quick: 10,200)")
    parser.add_argument("--precisions", default="fp32,bf16")
    parser.add_argument("--splits", default=None,
                        help="default 1,2,2:active,2:spin=3000 (--quick: none)")
    parser.add_argument("--no-torch", action="store_true")
    args = parser.parse_args(argv)
    quick = args.quick
    rounds = args.rounds or (1 if quick else 3)
    n_pictures = args.pictures or (40 if quick else 200)
    n_frames = args.frames or (60 if quick else 300)
    memory = [int(v) for v in (args.memory or ("10,200" if quick else "10,1000")).split(",")]
    splits = [s for s in (args.splits if args.splits is not None else
                          ("" if quick else "1,2,2:active,2:spin=3000")).split(",") if s]

    build = os.path.abspath(args.build)
    data = os.path.abspath(args.data)
    out = os.path.abspath(args.out or os.path.join(build, "bench-results", "yolo-detect"))
    work = os.path.join(out, "work")
    os.makedirs(work, exist_ok=True)
    yolo_detect = tool(build, "app/yolo-detect")
    model_runner = tool(build, "bench/model_runner")
    yolo_compile = tool(build, "model/yolo-compile")
    prepare_input = tool(build, "tests/model/prepare_input")
    make_workload = tool(build, "bench/make_workload")
    picture = os.path.join(data, "cow.jpg")
    checkpoint = os.path.join(data, "yolov5n.pt")

    # ---- Workload ----
    pictures = os.path.join(work, f"pictures-{n_pictures}")
    run_checked([make_workload, picture, "--pictures", pictures, "--count", str(n_pictures)])
    video = os.path.join(work, f"clip-{n_frames}.mp4")
    if not newer(video, picture, make_workload):
        run_checked([make_workload, picture, "--video", video, "--frames", str(n_frames)])
    names = sorted(os.listdir(pictures))[:n_pictures]
    paths = [os.path.join(pictures, n) for n in names]
    picture_list = os.path.join(work, "pictures.txt")
    with open(picture_list, "w") as f:
        f.write("".join(p + "\n" for p in paths))
    memory_lists = {}
    for count in memory:
        memory_lists[count] = os.path.join(work, f"memory-{count}.txt")
        with open(memory_lists[count], "w") as f:
            f.write("".join(paths[i % len(paths)] + "\n" for i in range(count)))
    input_file = os.path.join(work, "input.bin")
    run_checked([prepare_input, picture, input_file])

    results = {"machine": {"cpu": cpu_model(), "cores": os.cpu_count(),
                           "load_before": load_average(),
                           "started": time.strftime("%Y-%m-%d %H:%M:%S")},
               "settings": {"rounds": rounds, "pictures": n_pictures, "frames": n_frames,
                            "threads": args.threads, "memory": memory, "splits": splits},
               "precisions": {}}
    base_env = dict(os.environ)
    base_env.pop("OMP_NUM_THREADS", None)
    base_env.pop("OMP_WAIT_POLICY", None)

    for precision in args.precisions.split(","):
        lib = os.path.join(work, f"yolov5n-{precision}.so")
        if not newer(lib, checkpoint, yolo_compile):
            run_checked([yolo_compile, "-q", checkpoint, "-o", lib, "--precision", precision])
        env = with_database(base_env, fresh_dir(os.path.join(work, f"db-{precision}")))
        runner_env = dict(env, OMP_NUM_THREADS=str(args.threads))
        passive_runner_env = dict(runner_env, OMP_WAIT_POLICY="passive")
        scratch = fresh_dir(os.path.join(work, f"run-{precision}"))
        detect = [yolo_detect, "--model", lib, "--format", "jsonl"]
        # Warms the find database for yolo-detect's thread count and model_runner's.
        timed_process(detect + [paths[0]], scratch, env)
        run_json([model_runner, lib, input_file, "--passes", "1", "--warmup", "0"], env=runner_env)

        def save_dir():
            return fresh_dir(os.path.join(work, f"saved-{precision}"))

        runner = [model_runner, lib, input_file, "--passes", "20", "--warmup", "3"]
        jobs = {
            "runner": lambda: run_json(runner, env=runner_env)["pass_ms"],
            "runner-passive": lambda: run_json(runner, env=passive_runner_env)["pass_ms"],
            "pictures": lambda: timed_process(detect + [pictures], scratch, env),
            "pictures-save": lambda: timed_process(detect + ["--save", save_dir(), pictures],
                                                   scratch, env),
            "video": lambda: timed_process(detect + [video], scratch, env),
            "video-save": lambda: timed_process(detect + ["--save", save_dir(), video],
                                                scratch, env),
        }
        if precision == "fp32" and not args.no_torch:
            jobs["pytorch-loop"] = lambda: run_json(
                [PYTHON, os.path.join(HERE, "torch_loop.py"), "--checkpoint", checkpoint,
                 "--list", picture_list, "--threads", str(args.threads)], env=base_env)
        figures = {name: [] for name in jobs}
        order = list(jobs)
        for r in range(rounds):
            for name in order[r % len(order):] + order[:r % len(order)]:
                figures[name].append(jobs[name]())
        passes = [p for run in figures["runner"] for p in run]
        passive_passes = [p for run in figures["runner-passive"] for p in run]
        p = {"steady_pass_ms": statistics.median(passes),
             "passive_pass_ms": statistics.median(passive_passes), "runs": figures}
        for name, count in (("pictures", n_pictures), ("pictures-save", n_pictures),
                            ("video", n_frames), ("video-save", n_frames)):
            wall = statistics.median(run["wall_s"] for run in figures[name])
            cpu = statistics.median(run["user_s"] + run["sys_s"] for run in figures[name])
            p[name] = {"wall_s": wall, "ms_per_item": wall * 1e3 / count,
                       "cpu_ms_per_item": cpu * 1e3 / count,
                       "ratio_to_pass": wall * 1e3 / count / p["steady_pass_ms"],
                       "max_rss_mib": max(run["max_rss_kib"] for run in figures[name]) / 1024}
        if "pytorch-loop" in figures:
            torch_pps = statistics.median(run["pictures_per_second"]
                                          for run in figures["pytorch-loop"])
            ours = n_pictures / p["pictures"]["wall_s"]
            p["pytorch_loop"] = {"pictures_per_second": torch_pps,
                                 "yolo_detect_pictures_per_second": ours,
                                 "ratio": ours / torch_pps}
        if precision == "fp32":
            p["memory"] = {}
            for count, listing in memory_lists.items():
                run = timed_with_stdin(detect + ["-"], scratch, env, listing)
                assert count_lines(os.path.join(scratch, "stdout.txt")) == count
                p["memory"][count] = run["max_rss_kib"] / 1024
            p["splits"] = {}
            for split in splits:
                threads, *waiting = split.split(":")
                split_env = dict(env)
                for item in waiting:
                    if item.startswith("spin="):
                        split_env["GOMP_SPINCOUNT"] = item[len("spin="):]
                    else:
                        split_env["OMP_WAIT_POLICY"] = item
                walls = [timed_process(detect + ["--threads", threads, pictures], scratch,
                                       split_env)["wall_s"] for _ in range(rounds)]
                wall = statistics.median(walls)
                p["splits"][split] = {"ms_per_picture": wall * 1e3 / n_pictures,
                                      "ratio_to_pass": wall * 1e3 / n_pictures /
                                      p["steady_pass_ms"]}
        results["precisions"][precision] = p

    results["machine"]["load_after"] = load_average()
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    text = report(results)
    with open(os.path.join(out, "results.md"), "w") as f:
        f.write(text)
    print(text)
    return 0


def report(results):
    m, s = results["machine"], results["settings"]
    lines = [f"yolo-detect on {m['cpu']} ({m['cores']} cores), {m['started']}; load average "
             f"{m['load_before'][0]:.2f} before, {m['load_after'][0]:.2f} after; "
             f"{s['rounds']} round(s), {s['pictures']} pictures, {s['frames']} frames, "
             f"medians", "",
             "| precision | workload | ms per picture or frame | x steady pass | target | "
             "processor ms per picture or frame | peak RSS MiB |",
             "|---|---|---|---|---|---|---|"]
    for precision, p in results["precisions"].items():
        lines.append(f"| {precision} | model_runner steady pass ({s['threads']} threads) | "
                     f"{p['steady_pass_ms']:.1f} | 1.00 | | | |")
        lines.append(f"| {precision} | the same, OMP_WAIT_POLICY=passive | "
                     f"{p['passive_pass_ms']:.1f} | "
                     f"{p['passive_pass_ms'] / p['steady_pass_ms']:.2f} | | | |")
        for name, target in (("pictures", "<= 1.35"), ("pictures-save", "<= 1.8"),
                             ("video", "<= 1.35"), ("video-save", "<= 1.8")):
            f = p[name]
            lines.append(f"| {precision} | {name} | {f['ms_per_item']:.1f} | "
                         f"{f['ratio_to_pass']:.2f} | {target} | {f['cpu_ms_per_item']:.1f} | "
                         f"{f['max_rss_mib']:.0f} |")
    for precision, p in results["precisions"].items():
        if "pytorch_loop" in p:
            t = p["pytorch_loop"]
            lines += ["", f"PyTorch user's loop ({precision}): {t['pictures_per_second']:.2f} "
                      f"pictures/s; yolo-detect {t['yolo_detect_pictures_per_second']:.2f} "
                      f"pictures/s: {t['ratio']:.2f} x (target >= 2.5 x)"]
        if p.get("memory"):
            counts = sorted(p["memory"], key=int)
            lo, hi = p["memory"][counts[0]], p["memory"][counts[-1]]
            lines += ["", f"Peak resident memory ({precision}): {lo:.1f} MiB for {counts[0]} "
                      f"pictures, {hi:.1f} MiB for {counts[-1]}: {hi - lo:+.1f} MiB "
                      f"(target within 16 MB)"]
        if p.get("splits"):
            lines += ["", "| network threads (yolo-detect --threads) and waiting | "
                      "ms per picture | x steady pass |", "|---|---|---|"]
            for split, f in p["splits"].items():
                lines.append(f"| {split} | {f['ms_per_picture']:.1f} | "
                             f"{f['ratio_to_pass']:.2f} |")
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    sys.exit(main())
