#!/usr/bin/python3
"""Whole-program benchmarks of the detector, side by side with other engines, in one run.

  bench/run_benchmarks.py [--build build] [--data ../shared/data] [--out build/bench-results]
                          [--rounds 3] [--passes 20] [--threads 2] [--profile-reps 10]
                          [--detector-runs 3] [--no-conv-library]

Same machine, same picture (cow.jpg), same weights (yolov5n.pt), the same thread count for
every engine, in one run:

1. Steady-state inference: the compiled model library (bench/model_runner), PyTorch eager and
   PyTorch TorchScript-frozen (bench/torch_engine.py), OpenCV's DNN module on the same network
   as ONNX (bench/opencv_dnn_runner). Each engine runs in a fresh process per round; the
   rounds rotate the order of the engines so that a change in the machine's load falls on all
   of them. Figures: the median pass over all rounds.
2. The first pass of each fresh model_runner process (every algorithm search happens in it)
   against the steady pass.
3. Where the time goes: one model_runner --profile process: per node kind and per convolution
   shape, each convolution's GFLOP/s beside dnnl_sgemm's 2048-cube GFLOP/s measured in the
   same process; with the convolution library's own benchmark (cpu/miopen/bench) for the
   YOLOv5s shapes.
4. The detector as a user runs it (build/app/detector in a scratch directory holding
   lib/yolov5s_miopen_rocblas.so and cow.jpg): wall time from start to exit, "result.jpg"
   written, and peak resident memory.

Writes results.json, results.md (tables) and where_time_goes.svg into --out, and prints
results.md. The data folder defaults to DETECTOR_DATA_DIR, else ../shared/data beside the
checkout.
"""

import argparse
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import bench_report  # noqa: E402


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


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--data", default=os.environ.get(
        "DETECTOR_DATA_DIR", os.path.join(ROOT, "..", "shared", "data")))
    parser.add_argument("--out", default=None, help="default: <build>/bench-results")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--passes", type=int, default=20, help="steady passes per process")
    parser.add_argument("--warmup", type=int, default=3)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--profile-reps", type=int, default=10)
    parser.add_argument("--detector-runs", type=int, default=3)
    parser.add_argument("--no-conv-library", action="store_true",
                        help="skip the convolution library's benchmark (YOLOv5s shapes)")
    parser.add_argument("--engines", default="detector,pytorch-eager,pytorch-script,opencv-dnn")
    args = parser.parse_args(argv)

    build = os.path.abspath(args.build)
    data = os.path.abspath(args.data)
    out = os.path.abspath(args.out or os.path.join(build, "bench-results"))
    work = os.path.join(out, "work")
    os.makedirs(os.path.join(work, "lib"), exist_ok=True)
    checkpoint = os.path.join(data, "yolov5n.pt")
    picture = os.path.join(data, "cow.jpg")
    library = os.path.join(work, "lib", "yolov5s_miopen_rocblas.so")
    input_file = os.path.join(work, "input.f32")
    onnx_file = os.path.join(work, "yolov5n.onnx")

    yolo_compile = tool(build, "model/yolo-compile")
    prepare_input = tool(build, "tests/model/prepare_input")
    model_runner = tool(build, "bench/model_runner")
    detector = tool(build, "app/detector")
    python = "/usr/bin/python3"  # Debian's interpreter, which has python3-torch
    torch_engine = os.path.join(HERE, "torch_engine.py")

    env = dict(os.environ)
    env["OMP_NUM_THREADS"] = str(args.threads)
    results = {"machine": {"cpu": cpu_model(), "cores": os.cpu_count(),
                           "load_before": load_average(), "threads": args.threads,
                           "started": time.strftime("%Y-%m-%d %H:%M:%S")},
               "settings": vars(args)}

    # ---- Inputs: the library, the picture as the network input, the ONNX export ----
    run_checked([yolo_compile, checkpoint, "-o", library], stderr=subprocess.DEVNULL)
    run_checked([prepare_input, picture, input_file])
    engines = args.engines.split(",")
    if "opencv-dnn" in engines:
        run_checked([python, torch_engine, "--checkpoint", checkpoint, "--input", input_file,
                     "--export-onnx", onnx_file], stderr=subprocess.DEVNULL)

    commands = {
        "detector": [model_runner, library, input_file],
        "pytorch-eager": [python, torch_engine, "--checkpoint", checkpoint, "--input", input_file,
                          "--threads", str(args.threads), "--mode", "eager"],
        "pytorch-script": [python, torch_engine, "--checkpoint", checkpoint, "--input",
                           input_file, "--threads", str(args.threads), "--mode", "script"],
    }
    try:
        commands["opencv-dnn"] = [tool(build, "bench/opencv_dnn_runner"), onnx_file, input_file,
                                  "--threads", str(args.threads)]
    except FileNotFoundError:
        engines = [e for e in engines if e != "opencv-dnn"]
    counts = ["--passes", str(args.passes), "--warmup", str(args.warmup)]

    # ---- 1 and 2: engines side by side, rounds with rotating order ----
    runs = {e: [] for e in engines}
    for r in range(args.rounds):
        order = engines[r % len(engines):] + engines[:r % len(engines)]
        for engine in order:
            runs[engine].append(run_json(commands[engine] + counts, env=env))
    results["engines"] = runs

    # ---- 3: where the time goes ----
    results["profile"] = run_json([model_runner, library, input_file, "--passes", "5",
                                   "--warmup", "2", "--profile", str(args.profile_reps)], env=env)
    if not args.no_conv_library:
        try:
            bench_conv = tool(build, "cpu/miopen/bench/miopen_bench")
        except FileNotFoundError:
            bench_conv = None
        if bench_conv:
            json_out = os.path.join(work, "miopen_bench.json")
            run_checked([bench_conv, "--benchmark_filter=SgemmPeak|Forward/.*/yolov5s/",
                         f"--benchmark_out={json_out}", "--benchmark_out_format=json"], env=env,
                        stderr=subprocess.DEVNULL)
            with open(json_out) as f:
                results["conv_library"] = json.load(f)

    # ---- 4: the detector as a user runs it ----
    detector_runs = []
    for i in range(args.detector_runs):
        scratch = os.path.join(work, f"detector-{i}")
        shutil.rmtree(scratch, ignore_errors=True)
        os.makedirs(os.path.join(scratch, "lib"))
        shutil.copy(library, os.path.join(scratch, "lib"))
        shutil.copy(picture, os.path.join(scratch, "cow.jpg"))
        # As a user runs it: the environment as it is, no thread setting of ours.
        run = timed_process([detector], scratch, dict(os.environ))
        run["result_jpg_bytes"] = os.path.getsize(os.path.join(scratch, "result.jpg"))
        detector_runs.append(run)
    results["detector_process"] = detector_runs
    try:
        baseline = tool(build, "bench/opencv_baseline")
        results["opencv_baseline"] = [timed_process([baseline], work, dict(os.environ))
                                      for _ in range(args.detector_runs)]
    except FileNotFoundError:
        pass
    results["detector_memory_kib"] = memory_breakdown([detector], scratch, dict(os.environ))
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
    print(report)
    print(f"written: {out}/results.json, results.md, where_time_goes.svg", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
