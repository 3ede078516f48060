#!/usr/bin/python3
"""Whole-program benchmarks of the detector, side by side with other engines, in one run.

  bench/run_benchmarks.py [--build build] [--data ../shared/data] [--out build/bench-results]
                          [--rounds 3] [--passes 20] [--threads 2] [--profile-reps 10]
                          [--detector-runs 3] [--timeline-rounds 5] [--no-conv-library]
                          [--baseline-build DIR] [--ort-package onnxruntime-node@1.30.0]
                          [--ort-dir DIR] [--quick]

Same machine, same picture (cow.jpg), the same thread count for every engine, two networks:
yolov5n (yolov5n.pt) and a YOLOv5s-sized one (tests/model/make_synthetic_checkpoint.py
--depth 0.33 --width 0.5 --classes 80, objectness biased low so that it keeps a few boxes).
In one run:

1. Steady-state inference: the compiled model library (bench/model_runner), PyTorch eager and
   PyTorch TorchScript-frozen (bench/torch_engine.py), OpenCV's DNN module and ONNX Runtime
   (bench/ort_engine.js, npm package onnxruntime-node, --ort-package) on the same network as
   ONNX, and with
   --baseline-build the model_runner of another build on its own compiled library (A/B). Each
   engine runs in a fresh process per round; the rounds rotate the order of the engines so
   that a change in the machine's load falls on all of them. Figures: the median pass over
   all rounds. The YOLOv5s-sized network gets the detector, PyTorch eager, ONNX Runtime and
   the baseline. Engine detector-bf16 is the same model_runner on the library compiled with
   yolo-compile --precision bf16 (both networks).
2. The first pass of each fresh model_runner process (an empty find database: every algorithm
   search happens in it) against the steady pass; the cold start of the detector (library
   loaded, executor created, first pass) beside ONNX Runtime's (package loaded, session
   created, first run), both networks, with the float32 steady pass against ONNX Runtime's
   (targets: <= 0.6 x for yolov5n, <= 0.75 x for the YOLOv5s-sized network).
3. Where the time goes: one model_runner --profile process (yolov5n): per node kind and per
   convolution shape, each convolution's GFLOP/s beside dnnl_sgemm's 2048-cube GFLOP/s
   measured in the same process; with the convolution library's own benchmark
   (cpu/miopen/bench) for the YOLOv5s shapes.
4. The detector as a user runs it (build/app/detector in a scratch directory holding
   lib/yolov5s_miopen_rocblas.so and cow.jpg): wall time from start to exit, "result.jpg"
   written, and peak resident memory.
5. The process timeline: the same unmodified detector under bench/timeline_shim (LD_PRELOAD),
   cold (an empty find database directory) and warm (the directory an earlier run of the
   same executable and library left), for both networks, beside the floor (bench/
   opencv_baseline, a program that only links the same OpenCV libraries), in rounds of
   rotating order; medians per phase; the bfloat16 library's process too (labels "... bf16
   cold/warm").

ONNX Runtime's package: --ort-package, else the environment's DETECTOR_BENCH_ORT_PACKAGE, else
onnxruntime-node@1.30.0 (a bare version such as 1.30.0 names that version of onnxruntime-node).
It is installed with npm into <build>/bench-ort-<version> (--ort-dir: elsewhere), and an
installed package of another version is replaced.

Every process gets a find database directory of its own (MIOPEN_USER_DB_PATH, and
XDG_CACHE_HOME for anything that falls back on it): no run reads or writes the user's.

--quick: 2 rounds of 10 passes, no TorchScript or OpenCV DNN, no convolution-library
benchmark, 3 timeline rounds, 1 plain detector run: a few minutes.

Writes results.json, results.md (tables), where_time_goes.svg and process_timeline.svg into
--out, and prints results.md. The data folder defaults to DETECTOR_DATA_DIR, else
../shared/data beside the checkout.
"""

import argparse
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import bench_report  # noqa: E402

# ONNX Runtime's npm package and version, unless --ort-package or ORT_PACKAGE_ENV says otherwise.
ORT_PACKAGE = "onnxruntime-node@1.30.0"
ORT_PACKAGE_ENV = "DETECTOR_BENCH_ORT_PACKAGE"
# Objectness bias of the YOLOv5s-sized checkpoint: a few boxes of cow.jpg, as with real weights.
OBJECTNESS_BIAS = -2.7

def load_average():
    with open("/proc/loadavg") as f:
        return [float(v) for v in f.read().split()[:3]]


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor()


def run_json(cmd, env=None, cwd=None):
    """Runs cmd; returns the JSON object of its last standard-output line."""
    print("+ " + " ".join(cmd), file=sys.stderr, flush=True)
    result = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=env, cwd=cwd)
    if result.returncode != 0:
        sys.stderr.write(result.stderr[-4000:])
        raise RuntimeError(f"{os.path.basename(cmd[0])} exited with status {result.returncode}")
    lines = [l for l in result.stdout.splitlines() if l.startswith("{")]
    if not lines:
        raise RuntimeError(f"{os.path.basename(cmd[0])} printed no JSON")
    return json.loads(lines[-1])


def run_checked(cmd, **kwargs):
    print("+ " + " ".join(cmd), file=sys.stderr, flush=True)
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, **kwargs)


def timed_process(cmd, cwd, env):
    """Runs cmd to its end; returns wall seconds, peak resident KiB, user and system seconds."""
    start = time.perf_counter()
    with open(os.path.join(cwd, "stdout.txt"), "w") as out, \
            open(os.path.join(cwd, "stderr.txt"), "w") as err:
        proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=out, stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError(f"{cmd[0]} exited with status {proc.returncode} in {cwd}")
    return {"wall_s": wall, "max_rss_kib": usage.ru_maxrss, "user_s": usage.ru_utime,
            "sys_s": usage.ru_stime}


OUR_FILES = ("yolov5s_miopen_rocblas.so", "libtvm_runtime", "libMIOpen", "libdnnl", "detector",
             "libgomp", "libstdc++", "libc.so", "libm.so", "libgcc_s", "ld-linux")


def memory_breakdown(cmd, cwd, env):
    """Runs cmd once, sampling /proc/PID/smaps; returns the resident KiB by kind at the sample
    with the largest total. Sampling costs time: this run is not one of the timed runs."""
    proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    best = {"total": 0}
    while proc.poll() is None:
        try:
            with open(f"/proc/{proc.pid}/smaps") as f:
                text = f.read()
        except OSError:
            break
        kinds = {"anonymous (heap, arrays, workspace)": 0, "stack": 0,
                 "model library (code, graph, parameters)": 0,
                 "runtime, convolution library, oneDNN, C/C++ runtime": 0, "OpenCV": 0,
                 "libraries OpenCV's imgcodecs pulls in (GDAL, GDCM, poppler, ...)": 0}
        name = ""
        for line in text.splitlines():
            first = line.split(" ", 1)[0]
            if "-" in first and ":" not in first:
                fields = line.split()
                name = fields[5] if len(fields) > 5 else ""
            elif line.startswith("Rss:"):
                kib = int(line.split()[1])
                if not name.startswith("/"):
                    kinds["stack" if name == "[stack]" else
                          "anonymous (heap, arrays, workspace)"] += kib
                elif "yolov5s_miopen_rocblas" in name:
                    kinds["model library (code, graph, parameters)"] += kib
                elif any(f in name for f in OUR_FILES):
                    kinds["runtime, convolution library, oneDNN, C/C++ runtime"] += kib
                elif "opencv" in name:
                    kinds["OpenCV"] += kib
                else:
                    kinds["libraries OpenCV's imgcodecs pulls in (GDAL, GDCM, poppler, ...)"] += kib
        kinds["total"] = sum(kinds.values())
        if kinds["total"] > best["total"]:
            best = kinds
        time.sleep(0.02)
    proc.wait()
    return best


def tool(build, *candidates):
    for rel in candidates:
        path = os.path.join(build, rel)
        if os.path.exists(path):
            return path
    raise FileNotFoundError(f"none of {candidates} in {build}: build the target bench_tools")


def newer(path, *sources):
    """True when path exists and is newer than every source (a cached input to keep)."""
    if not os.path.exists(path):
        return False
    return all(os.path.getmtime(path) >= os.path.getmtime(s) for s in sources)


def fresh_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def with_database(env, directory):
    """env with its own find database directory (and cache home), so that no run touches the
    user's."""
    env = dict(env)
    env["MIOPEN_USER_DB_PATH"] = directory
    env["XDG_CACHE_HOME"] = directory
    return env


def build_revision(build):
    """The short commit of a build's source tree, for labels; the folder name if unknown."""
    source = None
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_HOME_DIRECTORY:"):
                    source = line.split("=", 1)[1].strip()
    except OSError:
        pass
    if source:
        result = subprocess.run(["git", "-C", source, "rev-parse", "--short", "HEAD"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if result.returncode == 0 and result.stdout.strip():
            return result.stdout.strip()
    return os.path.basename(os.path.normpath(build))


def ort_package(value=None):
    """The npm package argument for ONNX Runtime: value (a package argument such as
    onnxruntime-node@1.30.0, or a bare version), else the environment's ORT_PACKAGE_ENV, else
    ORT_PACKAGE."""
    value = value or os.environ.get(ORT_PACKAGE_ENV) or ORT_PACKAGE
    return f"onnxruntime-node@{value}" if value[:1].isdigit() else value


def ort_version(package):
    """The version part of an npm package argument ("1.30.0" of "onnxruntime-node@1.30.0";
    "latest" when it names none, as npm reads it)."""
    name, at, version = package.rpartition("@")
    return version if at and name else "latest"


def default_ort_dir(build, package):
    """Where the package is installed unless --ort-dir says otherwise: one folder per version."""
    return os.path.join(build, f"bench-ort-{ort_version(package)}")


def installed_version(modules):
    """The version of the onnxruntime-node package under modules; None when there is none."""
    try:
        with open(os.path.join(modules, "onnxruntime-node", "package.json")) as f:
            return json.load(f).get("version")
    except (OSError, ValueError):
        return None


def ensure_ort(ort_dir, package=ORT_PACKAGE):
    """The node_modules folder holding onnxruntime-node (npm package argument `package`),
    installed into ort_dir when missing or of another version than an exact one the argument
    names (its install script, which downloads GPU binaries, is not run: the CPU library ships
    in the package). Returns (folder, None) or (None, why the ONNX Runtime rows are skipped)."""
    modules = os.path.join(ort_dir, "node_modules")
    wanted = ort_version(package)
    exact = re.fullmatch(r"\d+\.\d+\.\d+(-[\w.]+)?", wanted) is not None
    have = installed_version(modules)
    if have and (have == wanted or not exact):
        return modules, None
    if not shutil.which("node") or not shutil.which("npm"):
        return None, ("Node.js or npm not found (Debian packages nodejs, npm): the ONNX Runtime "
                      "rows are skipped")
    if have:
        print(f"bench: {ort_dir} holds onnxruntime-node {have}, not {wanted}: replacing it",
              file=sys.stderr)
        shutil.rmtree(modules, ignore_errors=True)
    os.makedirs(ort_dir, exist_ok=True)
    cmd = ["npm", "install", "--prefix", ort_dir, "--ignore-scripts", "--no-audit", "--no-fund",
           "--no-save", package]
    print("+ " + " ".join(cmd), file=sys.stderr, flush=True)
    result = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    have = installed_version(modules)
    if result.returncode != 0 or not have:
        sys.stderr.write(result.stdout[-2000:])
        return None, f"npm install {package} failed: the ONNX Runtime rows are skipped"
    if exact and have != wanted:
        return None, (f"npm installed onnxruntime-node {have} for {package}: the ONNX Runtime "
                      "rows are skipped")
    return modules, None


def read_timeline(path, t0_ns):
    """Parses timeline_shim's file: each event's times in ms after t0_ns (the driver's clock
    just before it started the process), in order, and the convolution calls."""
    events, calls = {}, {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) == 4 and fields[0] == "calls":
                calls[fields[1]] = {"count": int(fields[2]), "ms": int(fields[3]) / 1e6}
            elif len(fields) == 3:
                events.setdefault(fields[0], []).append((int(fields[1]) - t0_ns) / 1e6)
    return events, calls


def output_shape(text):
    """The program's standard output with every number replaced: two runs whose searches
    chose different algorithms differ in the last digits only."""
    return re.sub(r"-?\d+(\.\d+)?(e-?\d+)?", "#", text)


def timeline_run(cmd, cwd, env, shim, name):
    """Runs cmd once under the timing shim; returns the wall time, resources and events."""
    timeline = os.path.join(cwd, f"{name}.timeline")
    env = dict(env)
    env["LD_PRELOAD"] = shim
    env["BENCH_TIMELINE"] = timeline
    result = os.path.join(cwd, "result.jpg")
    if os.path.exists(result):
        os.remove(result)
    print("+ [timeline " + name + "] " + " ".join(cmd), file=sys.stderr, flush=True)
    with open(os.path.join(cwd, f"{name}.stdout"), "w") as out, \
            open(os.path.join(cwd, f"{name}.stderr"), "w") as err:
        t0 = time.monotonic_ns()
        proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=out, stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
        t1 = time.monotonic_ns()
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{cmd[0]} exited with status {os.waitstatus_to_exitcode(status)} "
                           f"under the timing shim in {cwd}")
    events, calls = read_timeline(timeline, t0)
    with open(os.path.join(cwd, f"{name}.stdout")) as f:
        stdout = f.read()
    return {"wall_ms": (t1 - t0) / 1e6, "max_rss_kib": usage.ru_maxrss,
            "cpu_s": usage.ru_utime + usage.ru_stime, "events": events, "calls": calls,
            "stdout_shape": output_shape(stdout), "result_jpg": os.path.exists(result)}


def make_scratch(path, library, picture):
    """A user's folder for the detector: lib/yolov5s_miopen_rocblas.so and cow.jpg."""
    fresh_dir(os.path.join(path, "lib"))
    shutil.copy(library, os.path.join(path, "lib", "yolov5s_miopen_rocblas.so"))
    shutil.copy(picture, os.path.join(path, "cow.jpg"))
    return path


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--data", default=os.environ.get(
        "DETECTOR_DATA_DIR", os.path.join(ROOT, "..", "shared", "data")))
    parser.add_argument("--out", default=None, help="default: <build>/bench-results")
    parser.add_argument("--quick", action="store_true",
                        help="fewer rounds and passes, fewer engines: a few minutes")
    parser.add_argument("--rounds", type=int, default=None, help="default 3 (--quick: 2)")
    parser.add_argument("--passes", type=int, default=None,
                        help="steady passes per process; default 20 (--quick: 10)")
    parser.add_argument("--warmup", type=int, default=None, help="default 3 (--quick: 2)")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--profile-reps", type=int, default=None, help="default 10 (--quick: 3)")
    parser.add_argument("--detector-runs", type=int, default=None, help="default 3 (--quick: 1)")
    parser.add_argument("--timeline-rounds", type=int, default=None,
                        help="rounds of the process timeline; default 5 (--quick: 3)")
    parser.add_argument("--no-conv-library", action="store_true",
                        help="skip the convolution library's benchmark (YOLOv5s shapes)")
    parser.add_argument("--engines", default=None,
                        help="yolov5n engines; default detector,detector-bf16,pytorch-eager,"
                             "pytorch-script,opencv-dnn,onnxruntime (--quick: no pytorch-script, "
                             "opencv-dnn)")
    parser.add_argument("--engines-s", default="detector,detector-bf16,pytorch-eager,onnxruntime",
                        help="engines for the YOLOv5s-sized network")
    parser.add_argument("--baseline-build", default=None,
                        help="another build folder: its model_runner and yolo-compile run as "
                             "engine detector@<commit> (A/B of the steady pass)")
    parser.add_argument("--ort-package", default=None,
                        help="ONNX Runtime's npm package argument, or a bare version of "
                             f"onnxruntime-node; default: the environment's {ORT_PACKAGE_ENV}, "
                             f"else {ORT_PACKAGE}")
    parser.add_argument("--ort-dir", default=None,
                        help="folder for the onnxruntime-node package (default "
                             "<build>/bench-ort-<version>; installed with npm when missing or "
                             "of another version)")
    args = parser.parse_args(argv)
    args.ort_package = ort_package(args.ort_package)
    quick = {"rounds": 2, "passes": 10, "warmup": 2, "profile_reps": 3, "detector_runs": 1,
             "timeline_rounds": 3, "engines": "detector,detector-bf16,pytorch-eager,onnxruntime"}
    full = {"rounds": 3, "passes": 20, "warmup": 3, "profile_reps": 10, "detector_runs": 3,
            "timeline_rounds": 5,
            "engines": "detector,detector-bf16,pytorch-eager,pytorch-script,opencv-dnn,"
                       "onnxruntime"}
    for key, value in (quick if args.quick else full).items():
        if getattr(args, key) is None:
            setattr(args, key, value)
    if args.quick:
        args.no_conv_library = True

    build = os.path.abspath(args.build)
    data = os.path.abspath(args.data)
    out = os.path.abspath(args.out or os.path.join(build, "bench-results"))
    work = os.path.join(out, "work")
    os.makedirs(os.path.join(work, "lib"), exist_ok=True)
    shutil.rmtree(os.path.join(work, "db"), ignore_errors=True)  # an earlier run's databases
    picture = os.path.join(data, "cow.jpg")
    input_file = os.path.join(work, "input.f32")

    yolo_compile = tool(build, "model/yolo-compile")
    prepare_input = tool(build, "tests/model/prepare_input")
    model_runner = tool(build, "bench/model_runner")
    detector = tool(build, "app/detector")
    python = "/usr/bin/python3"  # Debian's interpreter, which has python3-torch
    torch_engine = os.path.join(HERE, "torch_engine.py")
    generator = os.path.join(ROOT, "tests", "model", "make_synthetic_checkpoint.py")

    env = dict(os.environ)
    env["OMP_NUM_THREADS"] = str(args.threads)
    results = {"machine": {"cpu": cpu_model(), "cores": os.cpu_count(),
                           "load_before": load_average(), "threads": args.threads,
                           "started": time.strftime("%Y-%m-%d %H:%M:%S")},
               "settings": vars(args), "notes": []}
    db_count = [0]

    def own_db(prefix="db"):
        db_count[0] += 1
        return fresh_dir(os.path.join(work, "db", f"{prefix}-{db_count[0]}"))

    # ---- Inputs: the networks, their compiled libraries and ONNX exports, the input ----
    run_checked([prepare_input, picture, input_file])
    networks = {
        "yolov5n": {"checkpoint": os.path.join(data, "yolov5n.pt"),
                    "engines": args.engines.split(",")},
        "yolov5s-sized": {"checkpoint": os.path.join(work, "yolov5s_sized.pt"),
                          "engines": args.engines_s.split(",") if args.engines_s else []},
    }
    if not networks["yolov5s-sized"]["engines"]:
        del networks["yolov5s-sized"]
    else:
        ck = networks["yolov5s-sized"]["checkpoint"]
        if not newer(ck, generator):
            run_checked([python, generator, ck, "--depth", "0.33", "--width", "0.5",
                         "--classes", "80", "--objectness-bias", str(OBJECTNESS_BIAS)])
    ort_modules, why = (None, None)
    if any("onnxruntime" in n["engines"] for n in networks.values()):
        ort_dir = args.ort_dir or default_ort_dir(build, args.ort_package)
        ort_modules, why = ensure_ort(os.path.abspath(ort_dir), args.ort_package)
        if why:
            results["notes"].append(why)
            print("bench: " + why, file=sys.stderr)
            for n in networks.values():
                n["engines"] = [e for e in n["engines"] if e != "onnxruntime"]
    try:
        opencv_dnn_runner = tool(build, "bench/opencv_dnn_runner")
    except FileNotFoundError:
        opencv_dnn_runner = None
        for n in networks.values():
            n["engines"] = [e for e in n["engines"] if e != "opencv-dnn"]
    base_label = None
    if args.baseline_build:
        base_build = os.path.abspath(args.baseline_build)
        base_label = "detector@" + build_revision(base_build)
        base_compile = tool(base_build, "model/yolo-compile")
        base_runner = tool(base_build, "bench/model_runner")
    counts = ["--passes", str(args.passes), "--warmup", str(args.warmup)]
    commands = {}
    for name, n in networks.items():
        checkpoint = n["checkpoint"]
        n["library"] = os.path.join(work, "lib", f"{name}.so")
        run_checked([yolo_compile, checkpoint, "-o", n["library"]], stderr=subprocess.DEVNULL)
        if "detector-bf16" in n["engines"]:
            n["library-bf16"] = os.path.join(work, "lib", f"{name}-bf16.so")
            run_checked([yolo_compile, checkpoint, "-o", n["library-bf16"], "--precision", "bf16"],
                        stderr=subprocess.DEVNULL)
        onnx = os.path.join(work, f"{name}.onnx")
        if {"opencv-dnn", "onnxruntime"} & set(n["engines"]) and \
                not newer(onnx, checkpoint, torch_engine):
            run_checked([python, torch_engine, "--checkpoint", checkpoint, "--input",
                         input_file, "--export-onnx", onnx], stderr=subprocess.DEVNULL)
        torch_cmd = [python, torch_engine, "--checkpoint", checkpoint, "--input", input_file,
                     "--threads", str(args.threads), "--mode"]
        c = {"detector": [model_runner, n["library"], input_file],
             "detector-bf16": [model_runner, n.get("library-bf16"), input_file],
             "pytorch-eager": torch_cmd + ["eager"], "pytorch-script": torch_cmd + ["script"],
             "opencv-dnn": [opencv_dnn_runner, onnx, input_file, "--threads",
                            str(args.threads)],
             "onnxruntime": ["node", os.path.join(HERE, "ort_engine.js"), "--model", onnx,
                             "--input", input_file, "--threads", str(args.threads),
                             "--modules", ort_modules or ""]}
        if base_label:
            base_library = os.path.join(work, "lib", f"{name}-base.so")
            run_checked([base_compile, checkpoint, "-o", base_library], stderr=subprocess.DEVNULL)
            c[base_label] = [base_runner, base_library, input_file]
            n["engines"].append(base_label)
        commands[name] = {e: c[e] for e in n["engines"]}

    # ---- 1 and 2: engines side by side, rounds with rotating order ----
    pairs = [(name, e) for name, n in networks.items() for e in n["engines"]]
    runs = {name: {e: [] for e in n["engines"]} for name, n in networks.items()}
    for r in range(args.rounds):
        shift = (r * len(pairs)) // max(args.rounds, 1)
        for name, engine in pairs[shift:] + pairs[:shift]:
            runs[name][engine].append(run_json(commands[name][engine] + counts,
                                               env=with_database(env, own_db())))
    results["engines"] = runs.get("yolov5n", {})
    results["networks"] = runs
    results["baseline"] = base_label

    # ---- 3: where the time goes ----
    lib_n = networks["yolov5n"]["library"]
    results["profile"] = run_json([model_runner, lib_n, input_file, "--passes", "5", "--warmup",
                                   "2", "--profile", str(args.profile_reps)],
                                  env=with_database(env, own_db()))
    if not args.no_conv_library:
        try:
            bench_conv = tool(build, "cpu/miopen/bench/miopen_bench")
        except FileNotFoundError:
            bench_conv = None
        if bench_conv:
            json_out = os.path.join(work, "miopen_bench.json")
            run_checked([bench_conv, "--benchmark_filter=SgemmPeak|Forward/.*/yolov5s/",
                         f"--benchmark_out={json_out}", "--benchmark_out_format=json"],
                        env=with_database(env, own_db()), stderr=subprocess.DEVNULL)
            with open(json_out) as f:
                results["conv_library"] = json.load(f)

    # As a user runs it: the environment as it is (no thread setting of ours), but a find
    # database directory of the run's own.
    user_env = dict(os.environ)

    # ---- 4: the detector as a user runs it (cold: an empty database) ----
    scratch = {name: make_scratch(os.path.join(work, f"detector-{name}"), n["library"], picture)
               for name, n in networks.items()}
    for name, n in networks.items():
        if "library-bf16" in n:
            scratch[f"{name} bf16"] = make_scratch(os.path.join(work, f"detector-{name}-bf16"),
                                                   n["library-bf16"], picture)
    detector_runs = []
    plain_shape = None
    for i in range(args.detector_runs):
        cwd = scratch["yolov5n"]
        result_jpg = os.path.join(cwd, "result.jpg")
        if os.path.exists(result_jpg):
            os.remove(result_jpg)
        run = timed_process([detector], cwd, with_database(user_env, own_db()))
        run["result_jpg_bytes"] = os.path.getsize(result_jpg)
        with open(os.path.join(cwd, "stdout.txt")) as f:
            plain_shape = output_shape(f.read())
        detector_runs.append(run)
    results["detector_process"] = detector_runs
    baseline = tool(build, "bench/opencv_baseline")
    results["opencv_baseline"] = [timed_process([baseline], work, dict(user_env))
                                  for _ in range(args.detector_runs)]
    results["detector_memory_kib"] = memory_breakdown(
        [detector], scratch["yolov5n"], with_database(user_env, own_db()))

    # ---- 5: the process timeline, cold and warm, beside the floor ----
    shim = tool(build, "bench/libtimeline_shim.so")
    warm_db = {}
    for name in scratch:
        # The warm directory: what an earlier run of the same executable and library left.
        warm_db[name] = own_db(f"warm-{name.replace(' ', '-')}")
        timed_process([detector], scratch[name], with_database(user_env, warm_db[name]))
    configs = [("floor", None)] + [(f"{name} {mode}", name) for name in scratch
                                   for mode in ("cold", "warm")]
    timeline = {label: [] for label, _ in configs}
    floor_dir = fresh_dir(os.path.join(work, "floor"))
    for r in range(args.timeline_rounds):
        shift = (r * len(configs)) // max(args.timeline_rounds, 1)
        for label, name in configs[shift:] + configs[:shift]:
            tag = f"{label.replace(' ', '-')}-{r}"
            if name is None:
                run = timeline_run([baseline], floor_dir, with_database(user_env, own_db()),
                                   shim, tag)
            else:
                db = warm_db[name] if label.endswith("warm") else own_db()
                run = timeline_run([detector], scratch[name], with_database(user_env, db), shim,
                                   tag)
                if name == "yolov5n" and plain_shape is not None:
                    run["same_output_as_plain_run"] = run["stdout_shape"] == plain_shape
            del run["stdout_shape"]
            timeline[label].append(run)
    results["timeline"] = timeline
    results["machine"]["load_after"] = load_average()

    with open(os.path.join(data, "yolov5s_convolutions.csv")) as f:
        results["yolov5s_table"] = bench_report.read_conv_table(f)
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    report = bench_report.markdown(results)
    with open(os.path.join(out, "results.md"), "w") as f:
        f.write(report)
    with open(os.path.join(out, "where_time_goes.svg"), "w") as f:
        f.write(bench_report.svg_chart(results))
    with open(os.path.join(out, "process_timeline.svg"), "w") as f:
        f.write(bench_report.timeline_svg(results))
    print(report)
    print(f"written: {out}/results.json, results.md, where_time_goes.svg, process_timeline.svg",
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
