"""yolodetect: YOLOv5 detection from Python, on yolo-detect's C++ core.

    import cv2, yolodetect
    detector = yolodetect.Detector("yolov5n.so")       # or a .pt checkpoint
    boxes = detector.detect(cv2.imread("cow.jpg"))      # structured array: class, score, x1..y2
    for path, result in detector.detect_paths(["pictures/"]):
        ...                                             # detections, or a ValueError

yolodetect.dask runs the same detection over a Dask cluster (python3 -m yolodetect.dask --help).
"""
import os

# The network's OpenMP threads wait passively, as yolo-detect's do: by default a thread that
# finishes its share of a parallel region spins for milliseconds, holding the core that
# detect_paths' reader thread needs. OpenMP reads the policy once, when its library loads (with
# the module below, unless the process loaded it before); a policy set already is kept.
os.environ.setdefault("OMP_WAIT_POLICY", "passive")

from ._yolodetect import DETECTION_DTYPE, Detector, PathIterator  # noqa: E402

__all__ = ["DETECTION_DTYPE", "Detector", "PathIterator"]
