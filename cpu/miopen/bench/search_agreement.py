#!/usr/bin/python3
"""Whether separate processes' searches agree: the find-database records of processes that each
start with an empty database, compared problem by problem.

  cpu/miopen/bench/search_agreement.py [--build build] [--baseline-build DIR] [--processes 8]
                                       [--passes 10] [--networks yolov5s-sized,yolov5n]

For each network (networks.py), --processes model_runner processes run one after another, each
with an empty find database of its own (MIOPEN_USER_DB_PATH in a fresh directory), so every
process searches every convolution in its first pass. Their records are read back: a problem
agrees when every process ranked the same algorithm first. For the problems that disagree, the
algorithms' picked entries are timed in isolation by the convolution library's benchmark in the
same run (miopen_bench --isolation: blocks of 20 interleaved calls each; the median of the
calls during which the process was not preempted where each pick had 10 of them, else the lowest
block median), and the spread between the fastest and the slowest pick is reported. Each
process's steady pass (its median pass) and first pass are reported beside. With
--baseline-build, that build's processes alternate with this build's (the machine's load falls
on both alike) and its records are compared the same way.
"""

import argparse
import collections
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import networks as nets  # noqa: E402


# Clean calls (not preempted) of each pick needed to time it from them alone.
MIN_CLEAN_CALLS = 10


# A float problem's algorithm in a record of the form before entries (a build without them)
# stands for the algorithm's one float entry.
FLOAT_ENTRIES = {0: "gemm_f32", 1: "direct_f32", 3: "winograd_f32"}


def read_records(db):
    """{problem line: [(algorithm, entry, time ms), ...] fastest first} of the records in db,
    in either record form (with entries, or, from an older build, without)."""
    records = {}
    for name in sorted(os.listdir(db)):
        if not name.endswith(".ufdb"):
            continue
        with open(os.path.join(db, name)) as f:
            lines = f.read().splitlines()
        problem = next(l for l in lines if l.startswith("problem "))
        results = []
        for l in lines:
            w = l.split()
            if w and w[0] == "algo" and w[2] == "entry":
                results.append((int(w[1]), w[3], float(w[5])))
            elif w and w[0] == "algo":
                results.append((int(w[1]), FLOAT_ENTRIES.get(int(w[1]), w[1]), float(w[3])))
        records[problem] = results
    return records


def problem_fields(problem):
    """The record's problem line as numbers: type, n, c, h, w, k, kh, kw, pad, stride,
    dilation, groups (one padding, stride and dilation for both axes, as YOLOv5's)."""
    w = problem.split()
    at = {key: w.index(key) for key in ("type", "x", "w", "pad", "stride", "dilation", "groups")}
    n, c, h, wd = (int(v) for v in w[at["x"] + 1:at["x"] + 5])
    k, _, kh, kw = (int(v) for v in w[at["w"] + 1:at["w"] + 5])
    return (int(w[at["type"] + 1]), n, c, h, wd, k, kh, kw, int(w[at["pad"] + 1]),
            int(w[at["stride"] + 1]), int(w[at["dilation"] + 1]), int(w[at["groups"] + 1]))


def isolation_times(build, problem_lines, work, threads):
    """miopen_bench --isolation on the given lines; one dict of entry -> ms per line."""
    problems_file = os.path.join(work, "isolation.txt")
    with open(problems_file, "w") as f:
        f.write("\n".join(problem_lines) + "\n")
    env = dict(os.environ)
    env["OMP_NUM_THREADS"] = str(threads)
    cmd = [nets.tool(build, "cpu/miopen/bench/miopen_bench"), "--isolation", problems_file]
    nets.log(cmd)
    out = subprocess.run(cmd, stdout=subprocess.PIPE, text=True, env=env, check=True).stdout
    return [json.loads(l) for l in out.splitlines() if l.startswith("{")]


def agreement(runs, bench_build, work, threads):
    """Agreement of runs' records: how many problems every run ranked the same algorithm
    first, and the others with their picks timed in isolation."""
    problems = sorted(set().union(*(r["records"] for r in runs)))
    rows, agree = [], 0
    for problem in problems:
        firsts = [r["records"][problem][0] if problem in r["records"] else None for r in runs]
        algos = collections.Counter(f[0] if f else None for f in firsts)
        entries = collections.Counter(f[1] for f in firsts if f)
        same = len(algos) == 1 and None not in algos
        agree += same
        if not same:
            rows.append({"problem": problem, "fields": problem_fields(problem),
                         "picks": dict(entries)})
    if rows:
        lines = [" ".join(str(v) for v in r["fields"]) + " " + ",".join(sorted(r["picks"]))
                 for r in rows]
        for r, iso in zip(rows, isolation_times(bench_build, lines, work, threads)):
            # The clean calls' medians where every pick had enough of them (the machine's load
            # preempts most calls otherwise), else the lowest block medians.
            enough = min(iso["clean_calls"].values()) >= MIN_CLEAN_CALLS
            times = iso["clean_median_ms"] if enough else iso["median_ms"]
            r["isolated_ms"], r["isolated_from_clean_calls"] = times, enough
            r["spread"] = max(times.values()) / min(times.values()) - 1
    return {"problems": len(problems), "agree": agree, "disagree": rows,
            "steady_ms": [r["steady_ms"] for r in runs],
            "first_pass_ms": [r["first_pass_ms"] for r in runs]}


def print_agreement(label, n, processes, spread):
    close = sum(1 for r in n["disagree"] if r["spread"] <= spread)
    print(f"\n{label}: {processes} processes with empty find databases rank the same "
          f"algorithm first on {n['agree']} of {n['problems']} problems; of the "
          f"{len(n['disagree'])} others, {close} have picks within {spread * 100:.0f} % of "
          f"each other in isolation.")
    print("Steady passes (ms): " + ", ".join(f"{v:.1f}" for v in n["steady_ms"]) +
          f"; median {nets.median(n['steady_ms']):.1f}")
    print("First passes (ms): " + ", ".join(f"{v:.1f}" for v in n["first_pass_ms"]))
    if n["disagree"]:
        print("\n| problem (type n c h w k kh kw pad stride dil groups) | picks (processes) | "
              "isolated ms | spread |")
        print("|---|---|---|---|")
        for r in n["disagree"]:
            picks = ", ".join(f"{e} ({c})" for e, c in sorted(r["picks"].items()))
            times = ", ".join(f"{e} {v:.3f}" for e, v in sorted(r["isolated_ms"].items()))
            if not r["isolated_from_clean_calls"]:
                times += " (all calls)"
            print(f"| {' '.join(str(v) for v in r['fields'])} | {picks} | {times} | "
                  f"{r['spread'] * 100:.1f} % |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(nets.ROOT, "build"))
    parser.add_argument("--baseline-build", default=None,
                        help="another build whose processes alternate with this build's, "
                             "compared the same way (the picks timed by this build's "
                             "benchmark)")
    parser.add_argument("--data", default=nets.default_data())
    parser.add_argument("--out", default=None, help="default: <build>/search-agreement")
    parser.add_argument("--processes", type=int, default=8)
    parser.add_argument("--passes", type=int, default=10)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--networks", default="yolov5s-sized,yolov5n")
    parser.add_argument("--spread", type=float, default=0.05,
                        help="the largest spread of disagreeing picks' isolated times that "
                             "counts as close (default 0.05: 5%%)")
    args = parser.parse_args()

    builds = {"this": os.path.abspath(args.build)}
    if args.baseline_build:
        builds["base"] = os.path.abspath(args.baseline_build)
    work = os.path.abspath(args.out or os.path.join(builds["this"], "search-agreement"))
    os.makedirs(work, exist_ok=True)
    names = args.networks.split(",")
    libraries = {}
    for label, build in builds.items():
        input_file, libraries[label] = nets.prepare(build, args.data, work, names, "-" + label)
    report = {"processor": nets.cpu_model(), "load_before": nets.load_average(), "networks": {}}
    for name in names:
        runs = {label: [] for label in builds}
        for i in range(args.processes):
            for label in (builds if i % 2 == 0 else reversed(list(builds))):
                db = nets.fresh_dir(os.path.join(work, "db", f"{name}-{label}-{i}"))
                out = nets.run_model(builds[label], libraries[label][name], input_file, db,
                                     args.passes, threads=args.threads)
                runs[label].append({"steady_ms": nets.median(out["pass_ms"]),
                                    "first_pass_ms": out["first_pass_ms"],
                                    "records": read_records(db)})
        report["networks"][name] = {
            label: agreement(r, builds["this"], work, args.threads) for label, r in runs.items()}
    report["load_after"] = nets.load_average()
    with open(os.path.join(work, "agreement.json"), "w") as f:
        json.dump(report, f, indent=1)

    print(f"\nProcessor: {report['processor']}; load average before {report['load_before']}, "
          f"after {report['load_after']}")
    for name, by_build in report["networks"].items():
        for label, n in by_build.items():
            build_name = "this build" if label == "this" else f"baseline {builds['base']}"
            print_agreement(f"{name} ({build_name})", n, args.processes, args.spread)
    return 0


if __name__ == "__main__":
    sys.exit(main())
