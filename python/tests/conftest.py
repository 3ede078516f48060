"""What the package's tests share: the model, the data folder, yolo-detect's own output to
compare with, and pictures made from cow.jpg.

Set by CTest (python/tests/CMakeLists.txt): YOLODETECT_TEST_MODEL (yolov5n compiled for the
suite), YOLO_DETECT (the executable), DETECTOR_DATA_DIR (cow.jpg), PYTHONPATH (the build's
package)."""
import json
import math
import os
import subprocess

import pytest


@pytest.fixture(scope="session", autouse=True)
def find_db(tmp_path_factory):
    # The convolution library's find database of this session, not the user's.
    os.environ["MIOPEN_USER_DB_PATH"] = str(tmp_path_factory.mktemp("find-db"))


@pytest.fixture(scope="session")
def model():
    return os.environ["YOLODETECT_TEST_MODEL"]


@pytest.fixture(scope="session")
def cow():
    import cv2
    return cv2.imread(os.path.join(os.environ["DETECTOR_DATA_DIR"], "cow.jpg"), cv2.IMREAD_COLOR)


@pytest.fixture(scope="session")
def pictures(tmp_path_factory, cow):
    """A folder of cow pictures at several sizes and formats, and one file that is no picture."""
    import cv2
    folder = tmp_path_factory.mktemp("pictures")
    for name, size in (("a_cow.jpg", None), ("b_small.png", (640, 480)),
                       ("c_wide.jpg", (1920, 1080)), ("d_tiny.bmp", (97, 61))):
        picture = cow if size is None else cv2.resize(cow, size)
        assert cv2.imwrite(str(folder / name), picture)
    (folder / "e_broken.jpg").write_bytes(b"not a picture")
    return folder


def yolo_detect(model, *sources, threads=1):
    """yolo-detect --format jsonl's lines for sources (whatever its exit status)."""
    run = subprocess.run([os.environ["YOLO_DETECT"], "--format", "jsonl", "--model", model,
                          "--threads", str(threads), "--", *map(str, sources)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    assert run.returncode in (0, 1), run.stderr.decode()
    return run.stdout.decode().splitlines(keepends=True)


def assert_same_detections(got, want, where=""):
    """Two lists of detections ({"class", "score", "box"}) agree: the same classes in the same
    order, scores within 1e-4 and corners within 1e-3 pixels (plus 1e-5 relative): the network
    may run other convolution algorithms in another process, which round differently."""
    assert [d["class"] for d in got] == [d["class"] for d in want], where
    for g, w in zip(got, want):
        assert math.isclose(g["score"], w["score"], abs_tol=1e-4), (where, g, w)
        for a, b in zip(g["box"], w["box"]):
            assert math.isclose(a, b, rel_tol=1e-5, abs_tol=1e-3), (where, g, w)


def assert_same_lines(got, want):
    """Two yolo-detect JSON-lines outputs agree: line for line the same source, frame, size and
    error, and the same detections."""
    assert len(got) == len(want), (got, want)
    for g, w in zip(got, want):
        g, w = json.loads(g), json.loads(w)
        assert {k: v for k, v in g.items() if k != "detections"} == \
            {k: v for k, v in w.items() if k != "detections"}
        assert_same_detections(g.get("detections", []), w.get("detections", []), g["source"])


def as_dicts(detections):
    """A detections array as yolo-detect's JSON detections (without names)."""
    return [{"class": int(d["class"]), "score": float(d["score"]),
             "box": [float(d[k]) for k in ("x1", "y1", "x2", "y2")]} for d in detections]

