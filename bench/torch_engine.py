#!/usr/bin/python3
"""PyTorch running the same YOLOv5 network from the same checkpoint, timed pass by pass.

The network comes from the tests' reference engine (tests/model/yolov5_reference.py), with
batch norm folded into the convolutions once, before timing, as YOLOv5's own inference
does ("fuse"), so that PyTorch computes the same operators as the compiled library:
convolution + bias + SiLU, additions, concatenations, pooling, upsampling, the head.

Modes (--mode):
  eager    the folded network in eager mode under torch.inference_mode()
  script   the same, traced with torch.jit.trace and frozen (torch.jit.freeze and
           optimize_for_inference: oneDNN layouts, fused operators)

Prints one JSON object on standard output:
  {"engine": ..., "threads": T, "first_pass_ms": f, "pass_ms": [...], "checksum": s}

--export-onnx PATH writes the folded network as ONNX (opset 12) for OpenCV's DNN module and
exits; the export needs nothing beyond torch.

Input: a raw float32 file [1, 3, H, W] in stored (blue, green, red) order, as the detector
feeds the library; the planes are flipped to red, green, blue here, as the checkpoint expects.
"""

import argparse
import json
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(_HERE, "..", "tests", "model"))
import yolov5_reference  # noqa: E402
from yolov5_reference import _children  # noqa: E402


class FoldedYolov5(yolov5_reference.Yolov5Reference):
    """The reference network with each Conv block's batch norm folded into its weights."""

    def __init__(self, model):
        super().__init__(model, torch.float32)
        self._folded = {}
        self._grids = {}

    def conv_block(self, block, x):
        key = id(block)
        if key not in self._folded:
            self._folded[key] = self._fold(block)
        w, b, conv = self._folded[key]
        return F.silu(F.conv2d(x, w, b, stride=conv.stride, padding=conv.padding,
                               dilation=conv.dilation, groups=conv.groups))

    def detect(self, block, features, input_hw):
        # The reference's head with its cell grids and anchor sizes computed once and kept:
        # the same values, no arange or meshgrid in the pass (nor in an exported graph, which
        # OpenCV's ONNX importer would otherwise have to follow).
        na, no = int(block.na), int(block.no)
        rows = []
        for level, (conv, x) in enumerate(zip(_children(block._modules["m"]), features)):
            # Plain integers: an exported graph then holds constant shapes, not shape arithmetic.
            n, _, h, w = (int(v) for v in x.shape)
            stride = int(input_hw[0]) // h
            grid, size = self._grid(block, level, h, w, stride)
            p = self.conv2d(conv, x).view(n, na, no, h, w).permute(0, 1, 3, 4, 2)
            xy, wh, conf = torch.sigmoid(p).split((2, 2, no - 4), 4)
            xy = (xy * 2 + grid) * stride
            wh = (wh * 2) ** 2 * size
            rows.append(torch.cat((xy, wh, conf), 4).view(n, na * h * w, no))
        return torch.cat(rows, 1)

    def _grid(self, block, level, h, w, stride):
        key = (level, h, w)
        if key not in self._grids:
            na = int(block.na)
            gy, gx = torch.meshgrid(torch.arange(h, dtype=self.dtype),
                                    torch.arange(w, dtype=self.dtype), indexing="ij")
            grid = torch.stack((gx, gy), -1).view(1, 1, h, w, 2) - 0.5
            size = (self._t(block._buffers["anchors"])[level] * stride).view(1, na, 1, 1, 2)
            self._grids[key] = (grid.expand(1, na, h, w, 2).contiguous(),
                                size.expand(1, na, h, w, 2).contiguous())
        return self._grids[key]

    def _fold(self, block):
        conv, bn = block._modules["conv"], block._modules["bn"]
        w = self._t(conv._parameters["weight"])
        bias = conv._parameters.get("bias")
        b = torch.zeros(w.shape[0]) if bias is None else self._t(bias)
        scale = self._t(bn._parameters["weight"]) / torch.sqrt(
            self._t(bn._buffers["running_var"]) + bn.eps)
        w = (w * scale.view(-1, 1, 1, 1)).contiguous()
        b = (b - self._t(bn._buffers["running_mean"])) * scale + self._t(bn._parameters["bias"])
        return w, b.contiguous(), conv


class AsModule(torch.nn.Module):
    """Wraps the network's forward so that torch.jit.trace and torch.onnx can follow it."""

    def __init__(self, net):
        super().__init__()
        self.net = net

    def forward(self, x):
        return self.net.forward(x)


def load_input(path, shape):
    x = torch.from_numpy(np.fromfile(path, dtype="<f4").reshape(shape))
    return x.flip(1).contiguous()  # stored blue, green, red -> red, green, blue


def build(checkpoint):
    net = FoldedYolov5(yolov5_reference.select_model(yolov5_reference.load_checkpoint(checkpoint)))
    module = AsModule(net).eval()
    return module


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--checkpoint", required=True)
    parser.add_argument("--input", required=True, help="raw float32 [1, 3, H, W], stored order")
    parser.add_argument("--shape", default="1,3,640,640")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--passes", type=int, default=20)
    parser.add_argument("--warmup", type=int, default=3)
    parser.add_argument("--mode", choices=("eager", "script"), default="eager")
    parser.add_argument("--export-onnx", metavar="PATH")
    args = parser.parse_args(argv)

    torch.set_num_threads(args.threads)
    shape = tuple(int(v) for v in args.shape.split(","))
    x = load_input(args.input, shape)
    module = build(args.checkpoint)

    # Folds the weights; not in inference mode, whose tensors TorchScript's oneDNN weight
    # conversion refuses.
    with torch.no_grad():
        module(x)
    if args.export_onnx:
        with torch.no_grad():
            torch.onnx.export(module, (x,), args.export_onnx, opset_version=12,
                              input_names=["images"], output_names=["output"])
        print(json.dumps({"onnx": args.export_onnx}))
        return 0

    engine = "pytorch-eager"
    if args.mode == "script":
        engine = "pytorch-script"
        with torch.no_grad():
            traced = torch.jit.trace(module, (x,), check_trace=False)
            module = torch.jit.optimize_for_inference(torch.jit.freeze(traced.eval()))

    times = []
    first = None
    with torch.inference_mode():
        for i in range(args.warmup + args.passes):
            start = time.perf_counter()
            y = module(x)
            elapsed = (time.perf_counter() - start) * 1e3
            if i == 0:
                first = elapsed
            if i >= args.warmup:
                times.append(elapsed)
    print(json.dumps({"engine": engine, "threads": torch.get_num_threads(),
                      "first_pass_ms": first, "pass_ms": times,
                      "output_shape": list(y.shape), "checksum": float(y.double().sum())}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
