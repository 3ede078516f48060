"""Box geometry shared by the comparison scripts: boxes as (x1, y1, x2, y2, ...) in pixels."""


def iou(a, b):
    """Intersection over union of boxes a and b (corners as given; 0 for empty boxes)."""
    iw = max(0.0, min(a[2], b[2]) - max(a[0], b[0]))
    ih = max(0.0, min(a[3], b[3]) - max(a[1], b[1]))
    inter = iw * ih
    union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / union if union > 0 else 0.0
