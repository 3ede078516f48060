"""yolodetect.Detector against yolo-detect on the same pictures: detect, detect_paths, names,
errors, threads and the GIL, and cv2 imported in either order."""
import json
import os
import subprocess
import sys
import threading
import time

import numpy
import pytest

import yolodetect
from conftest import as_dicts, assert_same_detections, yolo_detect


@pytest.fixture(scope="module")
def detector(model):
    return yolodetect.Detector(model, threads=1)


@pytest.fixture(scope="module")
def expected(model, pictures):
    """yolo-detect's lines for the pictures folder, by source path."""
    return [json.loads(line) for line in yolo_detect(model, pictures)]


def test_detect_gives_yolo_detects_detections(detector, expected):
    import cv2
    pictures = [e for e in expected if "error" not in e]
    assert len(pictures) == 4
    for e in pictures:
        image = cv2.imread(e["source"], cv2.IMREAD_COLOR)
        got = detector.detect(image)
        assert got.dtype == yolodetect.DETECTION_DTYPE
        assert_same_detections(as_dicts(got), e["detections"], e["source"])
    # The cow picture itself: five cows.
    assert [d["class"] for d in pictures[0]["detections"]] == [19] * 5


def test_detect_paths_follows_yolo_detects_pipeline(detector, model, pictures, tmp_path):
    sources = [pictures, tmp_path / "missing.jpg", pictures / "a_cow.jpg"]
    want = [json.loads(line) for line in yolo_detect(model, *sources)]
    got = list(detector.detect_paths(sources))
    assert [path for path, _ in got] == [w["source"] for w in want]
    assert sum("error" in w for w in want) == 2  # the broken picture and the missing one
    for (path, result), w in zip(got, want):
        if "error" in w:
            assert isinstance(result, ValueError) and str(result) == w["error"]
        else:
            assert_same_detections(as_dicts(result), w["detections"], path)


def test_names_are_the_ones_yolo_detect_prints(detector, expected):
    printed = {d["class"]: d["name"] for e in expected for d in e.get("detections", [])
               if "name" in d}
    if not printed:
        assert detector.names == []  # a library without class names
    else:
        assert len(detector.names) == 80
        assert printed == {c: detector.names[c] for c in printed}


def test_a_view_of_an_array_gives_what_its_copy_gives(detector, cow):
    view = cow[100:900:2, ::-1]  # strided, mirrored: not contiguous
    assert not view.flags.c_contiguous
    assert as_dicts(detector.detect(view)) == as_dicts(detector.detect(numpy.ascontiguousarray(view)))


@pytest.mark.parametrize("image, message", [
    (numpy.zeros((64, 64, 3), numpy.float32), "uint8"),
    (numpy.zeros((64, 64), numpy.uint8), "H x W x 3"),
    (numpy.zeros((64, 64, 4), numpy.uint8), "H x W x 3"),
    (numpy.zeros((0, 64, 3), numpy.uint8), "H x W x 3"),
    ([[[0, 0, 0]]], "numpy array"),
])
def test_bad_images_raise_value_error(detector, image, message):
    with pytest.raises(ValueError, match=message):
        detector.detect(image)


@pytest.mark.parametrize("kwargs, message", [
    ({"conf": 1.5}, "bad conf"),
    ({"obj_conf": -0.1}, "bad obj_conf"),
    ({"iou": float("nan")}, "bad iou"),
    ({"precision": "fp16"}, "bad precision"),
    ({"threads": 0}, "bad threads"),
    ({"threads": 1.5}, "bad threads"),
])
def test_bad_settings_raise_value_error(model, kwargs, message):
    with pytest.raises(ValueError, match=message):
        yolodetect.Detector(model, **kwargs)


def test_a_missing_model_raises_value_error(tmp_path):
    with pytest.raises(ValueError, match="missing.so"):
        yolodetect.Detector(str(tmp_path / "missing.so"))


def test_a_file_that_is_no_model_library_raises_runtime_error(tmp_path):
    bad = tmp_path / "bad.so"
    bad.write_bytes(b"\x7fELF but not really")
    with pytest.raises(RuntimeError, match="bad.so"):
        yolodetect.Detector(str(bad))


def test_one_detector_serves_several_threads(detector, cow):
    import cv2
    images = [cow, cv2.resize(cow, (640, 480)), cv2.resize(cow, (1920, 1080)), cow[:, 300:]]
    alone = [as_dicts(detector.detect(i)) for i in images]
    results = {}

    def work(n):
        results[n] = [as_dicts(detector.detect(images[(n + k) % 4])) for k in range(4)]

    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for n in range(4):
        assert results[n] == [alone[(n + k) % 4] for k in range(4)]


def test_the_gil_is_released_during_a_pass(detector, cow):
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    t = threading.Thread(target=tick)
    t.start()
    time.sleep(0.01)
    before = len(ticks)
    start = time.monotonic()
    for _ in range(3):
        detector.detect(cow)
    elapsed = time.monotonic() - start
    stop.set()
    t.join()
    # Holding the GIL for the passes would stop the ticks for all of them.
    assert len(ticks) - before > 10 and elapsed > 0.02


def test_a_detector_busy_with_detect_paths_refuses_detect_until_closed(detector, pictures, cow):
    run = detector.detect_paths(pictures)
    path, _ = next(run)
    assert path.endswith("a_cow.jpg")
    with pytest.raises(RuntimeError, match="detect_paths"):
        detector.detect(cow)
    with pytest.raises(RuntimeError, match="detect_paths"):
        detector.detect_paths(pictures)
    run.close()
    assert len(detector.detect(cow)) == 5
    with pytest.raises(StopIteration):
        next(run)
    # Dropping an unfinished iterator frees the detector too.
    it = iter(detector.detect_paths([pictures, pictures]))
    next(it)
    del it
    assert len(detector.detect(cow)) == 5


@pytest.mark.parametrize("first", ["cv2", "yolodetect"])
def test_cv2_imports_before_or_after(model, first, pictures):
    second = "yolodetect" if first == "cv2" else "cv2"
    script = f"""
import {first}, {second}
picture = cv2.imread({str(pictures / 'a_cow.jpg')!r})
assert picture is not None and picture.shape == (960, 1440, 3)
d = yolodetect.Detector({model!r}, threads=1)
assert [int(x["class"]) for x in d.detect(picture)] == [19] * 5
assert cv2.imencode(".png", picture)[0]
print("ok")
"""
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert run.returncode == 0 and run.stdout == "ok\n", run.stderr


def test_a_checkpoint_shares_yolo_detects_cache_entry(tmp_path, monkeypatch, cow):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path))
    checkpoint = os.path.join(os.environ["DETECTOR_DATA_DIR"], "yolov5n.pt")
    picture = os.path.join(os.environ["DETECTOR_DATA_DIR"], "cow.jpg")
    run = subprocess.run([os.environ["YOLO_DETECT"], "--format", "jsonl", "--threads", "1",
                          "--weights", checkpoint, picture], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    entries = list((tmp_path / "yolo-detect" / "models").glob("*.so"))
    assert [e.name.endswith("-fp32.so") for e in entries] == [True]
    stamp = entries[0].stat().st_mtime_ns
    first = yolodetect.Detector(checkpoint, threads=1)
    second = yolodetect.Detector(checkpoint, threads=1)
    assert entries[0].stat().st_mtime_ns == stamp  # yolo-detect's entry, not compiled again
    assert as_dicts(first.detect(cow)) == as_dicts(second.detect(cow))
    assert_same_detections(as_dicts(first.detect(cow)), json.loads(run.stdout)["detections"])
    assert first.names[19] == "cow"
