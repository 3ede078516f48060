"""yolodetect: YOLOv5 detection from Python, on yolo-detect's C++ core.

    import cv2, yolodetect
    detector = yolodetect.Detector("yolov5n.so")       # or a .pt checkpoint
    boxes = detector.detect(cv2.imread("cow.jpg"))      # structured array: class, score, x1..y2
    for path, result in detector.detect_paths(["pictures/"]):
        ...                                             # detections, or a ValueError

yolodetect.dask runs the same detection over a Dask cluster (python3 -m yolodetect.dask --help).
"""
from ._yolodetect import DETECTION_DTYPE, Detector, PathIterator

__all__ = ["DETECTION_DTYPE", "Detector", "PathIterator"]
