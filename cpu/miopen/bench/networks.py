"""The networks the convolution library's process-level benchmarks run, and one model_runner
process with a find database of its own: shared by first_pass_ab.py and search_agreement.py.

Networks as bench/run_benchmarks.py builds them: yolov5n from its checkpoint, and a YOLOv5s-sized
one from tests/model/make_synthetic_checkpoint.py (--depth 0.33 --width 0.5 --classes 80), each
compiled by the given build's yolo-compile.
"""

import os
import subprocess
import sys
from statistics import median  # noqa: F401 (the scripts' medians)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import run_benchmarks as rb  # noqa: E402

PYTHON = "/usr/bin/python3"  # Debian's interpreter, which has python3-torch for the generator
# The helpers these benchmarks share with the whole-program ones.
fresh_dir = rb.fresh_dir
cpu_model = rb.cpu_model
NETWORKS = ("yolov5n", "yolov5s-sized")


def log(cmd):
    print("+ " + " ".join(cmd), file=sys.stderr, flush=True)


def tool(build, rel):
    path = os.path.join(build, rel)
    if not os.path.exists(path):
        raise FileNotFoundError(f"{path} is missing: build the project in {build}")
    return path


def default_data():
    return os.environ.get("DETECTOR_DATA_DIR", os.path.join(ROOT, "..", "shared", "data"))


def prepare(build, data, work, networks, label=""):
    """The input file and each network's library compiled by build's yolo-compile, in work.
    Returns (input path, {network: library path})."""
    os.makedirs(os.path.join(work, "lib"), exist_ok=True)
    input_file = os.path.join(work, "input.f32")
    if not os.path.exists(input_file):
        cmd = [tool(build, "tests/model/prepare_input"), os.path.join(data, "cow.jpg"),
               input_file]
        log(cmd)
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    libraries = {}
    for name in networks:
        if name == "yolov5n":
            checkpoint = os.path.join(data, "yolov5n.pt")
        else:
            checkpoint = os.path.join(work, "yolov5s_sized.pt")
            if not os.path.exists(checkpoint):
                cmd = [PYTHON, os.path.join(ROOT, "tests", "model", "make_synthetic_checkpoint.py"),
                       checkpoint, "--depth", "0.33", "--width", "0.5", "--classes", "80",
                       "--objectness-bias", str(rb.OBJECTNESS_BIAS)]
                log(cmd)
                subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
        library = os.path.join(work, "lib", f"{name}{label}.so")
        cmd = [tool(build, "model/yolo-compile"), checkpoint, "-o", library]
        log(cmd)
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        libraries[name] = library
    return input_file, libraries


def run_model(build, library, input_file, db, passes, warmup=2, threads=2, extra_env=None):
    """One model_runner process of build on library, with the find database directory db;
    returns its JSON (first_pass_ms, pass_ms, ...)."""
    env = rb.with_database(os.environ, db)
    env["OMP_NUM_THREADS"] = str(threads)
    env.update(extra_env or {})
    return rb.run_json([tool(build, "bench/model_runner"), library, input_file, "--passes",
                        str(passes), "--warmup", str(warmup)], env=env)


def load_average():
    return " ".join(f"{v:.2f}" for v in rb.load_average())
