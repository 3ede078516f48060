#!/usr/bin/python3
"""First and steady passes of two builds side by side, cold and warm, in one run.

  cpu/miopen/bench/first_pass_ab.py --build build --baseline-build DIR [--rounds 8]
                                    [--passes 10] [--networks yolov5n,yolov5s-sized]
                                    [--states cold,warm] [--program model_runner|detector]

Each build compiles its own libraries of the networks (networks.py). A warm find database is
made per build and network by one process of that build; then each round runs, in an order
that rotates from round to round, one model_runner process per build, network and state: cold
(an empty find database: every search happens in the first pass) and warm (a fresh copy of the
warm database: the records and the list of problems asked that the last process left, so the
start-up thread builds the chosen plans ahead). Prints, per network and state, the medians over
the rounds of the first pass and of the steady pass (the median pass of each process), and the
ratio of this build to the baseline.

With --program detector, each process is instead the build's detector as a user runs it: in a
folder of its own per build and network (lib/yolov5s_miopen_rocblas.so, the build's library;
cow.jpg), under this build's bench/timeline_shim (LD_PRELOAD), one pass. Its first pass is the
time from the input copied in to the output copied out, and the steady column holds the whole
process's wall time. The warm database is made by one detector process in the same folder, so
that its list of problems asked serves the start-up thread as in a user's second run.
"""

import argparse
import itertools
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import networks as nets  # noqa: E402
from networks import rb  # noqa: E402


def run_detector(build, folder, db, shim, name):
    """One detector process of build in folder under the timing shim, with the find database
    directory db; returns its first pass and wall time (ms) in model_runner's JSON names."""
    env = dict(os.environ)
    env["OMP_NUM_THREADS"] = "2"
    env["MIOPEN_USER_DB_PATH"] = db
    run = rb.timeline_run([nets.tool(build, "app/detector")], folder, env, shim, name)
    events = run["events"]
    first = events["copy_out_begin"][0] - events["copy_in_end"][0]
    return {"first_pass_ms": first, "pass_ms": [run["wall_ms"]]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(nets.ROOT, "build"))
    parser.add_argument("--baseline-build", required=True)
    parser.add_argument("--data", default=nets.default_data())
    parser.add_argument("--out", default=None, help="default: <build>/first-pass-ab")
    parser.add_argument("--rounds", type=int, default=8)
    parser.add_argument("--passes", type=int, default=10)
    parser.add_argument("--networks", default=",".join(nets.NETWORKS))
    parser.add_argument("--states", default="cold,warm")
    parser.add_argument("--program", choices=("model_runner", "detector"),
                        default="model_runner")
    args = parser.parse_args()

    builds = {"this": os.path.abspath(args.build), "base": os.path.abspath(args.baseline_build)}
    work = os.path.abspath(args.out or os.path.join(builds["this"], "first-pass-ab"))
    os.makedirs(work, exist_ok=True)
    names = args.networks.split(",")
    states = args.states.split(",")
    libraries, input_file = {}, None
    for label, build in builds.items():
        input_file, libraries[label] = nets.prepare(build, args.data, work, names, "-" + label)

    shim = nets.tool(builds["this"], "bench/libtimeline_shim.so")
    folders = {}
    if args.program == "detector":
        for label, name in itertools.product(builds, names):
            folders[label, name] = rb.make_scratch(os.path.join(work, f"user-{label}-{name}"),
                                                   libraries[label][name],
                                                   os.path.join(args.data, "cow.jpg"))

    def run(label, name, db):
        if args.program == "detector":
            return run_detector(builds[label], folders[label, name], db, shim, "run")
        return nets.run_model(builds[label], libraries[label][name], input_file, db, args.passes)

    db_root = nets.fresh_dir(os.path.join(work, "db"))
    warm = {}
    for label, name in itertools.product(builds, names if "warm" in states else []):
        warm[label, name] = nets.fresh_dir(os.path.join(db_root, f"warm-{label}-{name}"))
        run(label, name, warm[label, name])

    configs = list(itertools.product(names, states, builds))
    results = {c: {"first": [], "steady": []} for c in configs}
    count = itertools.count()
    for r in range(args.rounds):
        shift = (r * len(configs)) // args.rounds
        for name, state, label in configs[shift:] + configs[:shift]:
            db = os.path.join(db_root, f"run-{next(count)}")
            if state == "warm":
                shutil.copytree(warm[label, name], db)
            else:
                nets.fresh_dir(db)
            out = run(label, name, db)
            results[name, state, label]["first"].append(out["first_pass_ms"])
            results[name, state, label]["steady"].append(nets.median(out["pass_ms"]))
            shutil.rmtree(db, ignore_errors=True)

    print(f"\nProcessor: {nets.cpu_model()}; load average now {nets.load_average()}")
    if args.program == "detector":
        print(f"{args.rounds} rounds of detector processes; steady: the process's wall time; "
              "medians in ms\n")
    else:
        print(f"{args.rounds} rounds, {args.passes} steady passes per process; medians in ms\n")
    print("The ratios: the median of each round's ratio (the two builds' processes of a round ran")
    print("next to each other), and the ratio of the medians.\n")
    print("| network | state | first (this) | first (base) | ratio of rounds | ratio | "
          "steady (this) | steady (base) | ratio of rounds | ratio |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for name, state in itertools.product(names, states):
        this, base = results[name, state, "this"], results[name, state, "base"]
        cells = []
        for key in ("first", "steady"):
            m_this, m_base = nets.median(this[key]), nets.median(base[key])
            paired = nets.median([a / b for a, b in zip(this[key], base[key])])
            cells.append(f"{m_this:.1f} | {m_base:.1f} | {paired:.3f} | {m_this / m_base:.3f}")
        print(f"| {name} | {state} | {cells[0]} | {cells[1]} |")
    print("\nEvery first pass (ms):")
    for c in configs:
        print(f"  {' '.join(c)}: " + ", ".join(f"{v:.1f}" for v in results[c]["first"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
