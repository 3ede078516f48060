"""yolodetect.dask on a LocalCluster of 2 worker processes of 1 thread: the same lines as
yolo-detect, and a worker killed in the middle of a run loses and repeats nothing."""
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import yolodetect.dask
from conftest import assert_same_lines, yolo_detect

distributed = pytest.importorskip("distributed")


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=None)
    client = distributed.Client(cluster)
    yield client
    client.close()
    cluster.close()


@pytest.fixture(scope="module")
def video(tmp_path_factory, cow):
    """A short Motion JPEG video of the cow, moving."""
    import cv2
    path = tmp_path_factory.mktemp("video") / "cows.avi"
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"MJPG"), 10, (720, 480))
    for i in range(5):
        writer.write(cv2.resize(cow[:, 40 * i:1200 + 40 * i], (720, 480)))
    writer.release()
    return path


def test_the_lines_are_yolo_detects(client, model, pictures, video, tmp_path):
    sources = [pictures, tmp_path / "missing.jpg", video, pictures / "a_cow.jpg"]
    want = yolo_detect(model, *sources)
    out = tmp_path / "results.jsonl"
    failures = yolodetect.dask.run(sources, str(out), client=client, model=model, chunk=2)
    assert failures == 2
    assert_same_lines(out.read_text().splitlines(keepends=True), want)
    assert len([line for line in want if '"frame"' in line]) == 5


def test_the_command_line_reads_sources_from_standard_input(model, pictures, tmp_path):
    # Relative paths, as the user's shell gives them, from the folder the command runs in.
    out = tmp_path / "results.jsonl"
    listed = "a_cow.jpg\nb_small.png\n\nnot_there.jpg\n"
    run = subprocess.run([sys.executable, "-m", "yolodetect.dask", "--local", "2", "--model",
                          model, "--out", str(out), "-", "d_tiny.bmp"], cwd=pictures,
                         input=listed, capture_output=True, text=True, timeout=600)
    assert run.returncode == 1, run.stderr  # not_there.jpg failed
    want = subprocess.run([os.environ["YOLO_DETECT"], "--format", "jsonl", "--threads", "1",
                           "--model", model, "-", "d_tiny.bmp"], cwd=pictures, input=listed,
                          capture_output=True, text=True).stdout
    assert_same_lines(out.read_text().splitlines(keepends=True), want.splitlines(keepends=True))


def test_a_worker_killed_mid_run_loses_and_repeats_nothing(client, model, pictures, tmp_path):
    sources = [pictures] * 8  # 40 inputs, 20 tasks of 2
    want = yolo_detect(model, *sources)
    out = tmp_path / "results.jsonl"
    outcome = {}

    def run():
        try:
            outcome["failures"] = yolodetect.dask.run(sources, str(out), client=client,
                                                      model=model, chunk=2)
        except BaseException as e:  # reported by the test's own thread
            outcome["error"] = e

    runner = threading.Thread(target=run)
    runner.start()
    pids = client.run(os.getpid)
    victim = None
    deadline = time.monotonic() + 300
    while victim is None and runner.is_alive() and time.monotonic() < deadline:
        # A worker in the middle of a detection task, once the run is well under way.
        written = sum(len(p.read_bytes().splitlines()) for p in tmp_path.glob(".results.jsonl.*"))
        busy = [w for w, keys in client.processing().items()
                if any(str(k).startswith("_run_task") for k in keys)]
        if written >= 6 and busy:
            victim = busy[0]
        else:
            time.sleep(0.05)
    assert victim is not None, "the run ended before a worker could be killed"
    os.kill(pids[victim], signal.SIGKILL)
    runner.join(timeout=600)
    assert "error" not in outcome, outcome.get("error")
    assert outcome["failures"] == 8
    assert_same_lines(out.read_text().splitlines(keepends=True), want)
