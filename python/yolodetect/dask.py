"""yolo-detect over a Dask cluster: every worker process loads one Detector.

    python3 -m yolodetect.dask (--scheduler ADDRESS | --local N) [--model LIB | --weights CKPT.pt]
                               --out results.jsonl SOURCE...

or, from Python, yolodetect.dask.run(sources, out, scheduler=... | local=... | client=...).

The sources are expanded here, as yolo-detect expands them (folders sorted by name, "-" reading
paths from standard input), and split into tasks of a few pictures (a video is a task of its
own). Each worker process loads the model once, on its first task, and runs yolo-detect's
pipeline over each task it is given. The results are written in yolo-detect's JSON lines
(--format jsonl) and in source order: each task's lines once, whichever worker computed them
(a task whose worker died is computed again elsewhere; its lines are still written once).

Every worker must read the sources and the model at the same paths as this process; relative
paths are taken from this process's working folder.
"""

import argparse
import json
import os
import sys
import tempfile
import threading
import time

from . import _yolodetect

# Inputs per task: enough to keep a worker's reader thread ahead of its network, few enough
# that the last tasks spread over the workers.
DEFAULT_CHUNK = 8
# Tasks submitted ahead of the oldest unwritten one, per worker: bounds the results held here.
_AHEAD_PER_WORKER = 4
_KIND_VIDEO = 1  # yolo_detect::InputKind::kVideo

# The worker process's Detector: one, for the last model asked for (a bounded cache of one).
_worker_lock = threading.Lock()
_worker_detector = None  # (settings, Detector)


def _load_detector(settings):
    """The Detector of settings in this process, loaded on first use."""
    global _worker_detector
    with _worker_lock:
        if _worker_detector is None or _worker_detector[0] != settings:
            _worker_detector = None  # free the old one before loading the next
            model, precision, threads, obj_conf, conf, iou = settings
            _worker_detector = (settings, _yolodetect.Detector(
                model, precision=precision, threads=threads, obj_conf=obj_conf, conf=conf,
                iou=iou))
        return _worker_detector[1]


def _warm(settings):
    """Loads the Detector of these settings on a worker; returns the seconds it took."""
    start = time.monotonic()
    _load_detector(settings)
    return time.monotonic() - start


def _run_task(settings, cwd, inputs):
    """The JSON lines of inputs, computed on a worker."""
    detector = _load_detector(settings)
    # The Detector runs one pipeline at a time anyway: holding the lock across the working
    # folder's change costs nothing, and keeps tasks of other threads from seeing it.
    with _worker_lock:
        here = os.getcwd()
        moved = os.path.isdir(cwd)
        if moved:
            os.chdir(cwd)
        try:
            return detector._jsonl(inputs)
        finally:
            if moved:
                os.chdir(here)


def _tasks(inputs, chunk):
    """inputs cut into runs of at most chunk, a video always alone."""
    task = []
    for item in inputs:
        if item[0] == _KIND_VIDEO or len(task) == chunk:
            if task:
                yield task
            task = []
        task.append(item)
        if item[0] == _KIND_VIDEO:
            yield task
            task = []
    if task:
        yield task


class _Output:
    """The output file, written under a temporary name beside it and renamed once whole; "-"
    is standard output, written as lines come."""

    def __init__(self, out):
        self.out = out
        if out == "-":
            self.file = sys.stdout
            self.temporary = None
        else:
            folder = os.path.dirname(os.path.abspath(out))
            fd, self.temporary = tempfile.mkstemp(prefix="." + os.path.basename(out) + ".",
                                                  dir=folder)
            self.file = os.fdopen(fd, "w", encoding="utf-8")

    def write(self, lines):
        for line in lines:
            self.file.write(line)
        self.file.flush()

    def finish(self, complete):
        if self.temporary is None:
            return
        self.file.close()
        if complete:
            os.chmod(self.temporary, 0o666 & ~_umask())
            os.replace(self.temporary, self.out)
        else:
            os.unlink(self.temporary)


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def run(sources, out, *, scheduler=None, local=None, client=None, model=None, weights=None,
        precision="fp32", threads=None, obj_conf=0.2, conf=0.6, iou=0.45, recursive=False,
        chunk=DEFAULT_CHUNK, list_text=b"", timings=None):
    """Detects objects in sources on a Dask cluster and writes yolo-detect's JSON lines to out
    (a file, written whole at the end, or "-" for standard output).

    The cluster: a scheduler's address, local (a LocalCluster of that many worker processes of
    one thread each, started and stopped here) or client (a distributed.Client, left open).
    model (a model library) or weights (a checkpoint, compiled into each worker machine's
    cache), precision, obj_conf, conf, iou: as yolo-detect's options. threads: the network's
    threads in each worker process (default: the cores divided among local's workers, else 1).
    list_text: the paths a "-" source reads. timings, when a dict, receives "start" (seconds
    until the cluster is up and every worker's model is loaded) and "run".

    Returns the number of sources that failed. Raises ValueError for bad arguments and
    RuntimeError when the run cannot complete (a model that cannot load, a task that failed
    on every worker it was tried on); nothing is then written to a file out.
    """
    if sum(x is not None for x in (scheduler, local, client)) != 1:
        raise ValueError("give one of scheduler, local and client")
    if model is not None and weights is not None:
        raise ValueError("model and weights exclude each other")
    if model is None and weights is None:
        model = "lib/yolov5s_miopen_rocblas.so"
    if local is not None and (not isinstance(local, int) or local < 1):
        raise ValueError("bad local %r (a number of worker processes, 1 or more)" % (local,))
    if not isinstance(chunk, int) or chunk < 1:
        raise ValueError("bad chunk %r (inputs per task, 1 or more)" % (chunk,))
    if threads is None:
        threads = max(1, len(os.sched_getaffinity(0)) // local) if local else 1
    path = os.path.abspath(weights if weights is not None else model)
    settings = (path, precision, threads, obj_conf, conf, iou)
    # Checks the arguments here rather than on every worker.
    for name, value in (("obj_conf", obj_conf), ("conf", conf), ("iou", iou)):
        if not 0 <= value <= 1:
            raise ValueError("bad %s %r (a number from 0 to 1)" % (name, value))
    if precision not in ("fp32", "bf16"):
        raise ValueError("bad precision %r (fp32 or bf16)" % (precision,))

    inputs = _yolodetect._expand_sources([os.fsencode(s) for s in sources], recursive,
                                         bytes(list_text))
    from distributed import Client, LocalCluster  # only a Dask run needs it

    start = time.monotonic()
    cluster = None
    own_client = client is None
    if local is not None:
        cluster = LocalCluster(n_workers=local, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = Client(cluster)
    elif scheduler is not None:
        client = Client(scheduler)
    try:
        if local is not None:
            client.wait_for_workers(local)
        # Every worker loads its model now, as a task of its own (compiling a checkpoint may
        # take minutes, which the worker's event loop must not wait for), so that the start-up
        # cost is paid, and a model that cannot load is reported, before any detection.
        warm = [client.submit(_warm, settings, workers=[w], allow_other_workers=False, pure=False)
                for w in client.scheduler_info()["workers"]]
        client.gather(warm)
        started = time.monotonic()
        failures = _run_tasks(client, settings, os.getcwd(), inputs, chunk, out)
        if timings is not None:
            timings["start"] = started - start
            timings["run"] = time.monotonic() - started
        return failures
    finally:
        if own_client:
            client.close()
        if cluster is not None:
            cluster.close()


def _run_tasks(client, settings, cwd, inputs, chunk, out):
    from distributed import as_completed

    tasks = list(_tasks(inputs, chunk))
    workers = max(1, len(client.scheduler_info()["workers"]))
    ahead = _AHEAD_PER_WORKER * workers
    output = _Output(out)
    complete = False
    try:
        pending = as_completed()
        index = {}
        done = {}
        submitted = written = failures = 0
        while written < len(tasks):
            while submitted < len(tasks) and submitted - written < ahead:
                future = client.submit(_run_task, settings, cwd, tasks[submitted], pure=False)
                index[future.key] = submitted
                pending.add(future)
                submitted += 1
            future = next(pending)
            try:
                lines = future.result()
            except Exception as e:
                raise RuntimeError("a task of %d sources failed: %s" % (
                    len(tasks[index[future.key]]), e)) from e
            done[index.pop(future.key)] = lines
            future.release()
            while written in done:
                lines = done.pop(written)
                failures += sum("error" in json.loads(line) for line in lines)
                output.write(lines)
                written += 1
        complete = True
        return failures
    finally:
        output.finish(complete)


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m yolodetect.dask",
        description="yolo-detect over a Dask cluster: every picture and video frame of the "
        "SOURCEs (pictures, folders, videos, or - for paths on standard input) once, in "
        "source order, as yolo-detect --format jsonl writes them.")
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="a running Dask scheduler (tcp://host:8786)")
    where.add_argument("--local", metavar="N", type=int,
                       help="start a cluster of N worker processes of one thread here")
    library = parser.add_mutually_exclusive_group()
    library.add_argument("--model", metavar="LIB",
                         help="model library (default lib/yolov5s_miopen_rocblas.so)")
    library.add_argument("--weights", metavar="CKPT.pt",
                         help="a YOLOv5 checkpoint, compiled into each machine's cache")
    parser.add_argument("--precision", choices=("fp32", "bf16"), default="fp32")
    parser.add_argument("--conf", type=float, default=0.6)
    parser.add_argument("--obj-conf", type=float, default=0.2)
    parser.add_argument("--iou", type=float, default=0.45)
    parser.add_argument("--threads", type=int,
                        help="network threads per worker (default: cores / N with --local, else 1)")
    parser.add_argument("--recursive", action="store_true")
    parser.add_argument("--chunk", type=int, default=DEFAULT_CHUNK,
                        help="pictures per task (default %d)" % DEFAULT_CHUNK)
    parser.add_argument("--out", required=True, metavar="FILE",
                        help="the JSON lines, written whole at the end (- for standard output)")
    parser.add_argument("sources", nargs="+", metavar="SOURCE")
    a = parser.parse_args(argv)
    list_text = sys.stdin.buffer.read() if "-" in a.sources else b""
    try:
        failures = run(a.sources, a.out, scheduler=a.scheduler, local=a.local, model=a.model,
                       weights=a.weights, precision=a.precision, threads=a.threads,
                       obj_conf=a.obj_conf, conf=a.conf, iou=a.iou, recursive=a.recursive,
                       chunk=a.chunk, list_text=list_text)
    except ValueError as e:
        parser.error(str(e))
    except Exception as e:
        print("yolodetect.dask: %s" % e, file=sys.stderr)
        return 1
    if failures:
        print("yolodetect.dask: %d sources failed" % failures, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    # Through the package's own module: Dask pickles the tasks' functions by reference to it,
    # where those of __main__ would be pickled by value (with their locks).
    from yolodetect import dask as _module
    sys.exit(_module.main())
