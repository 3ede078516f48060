#!/usr/bin/python3
"""Writes a small YOLOv5 P5 checkpoint with random weights, saved the way the
training code saves one.

The pickle must name the training code's classes (models.yolo.DetectionModel,
models.common.Conv, ...), so this script defines stand-in classes, puts them in
module objects registered as "models.yolo" and "models.common" for the time of
the save, builds the network from an architecture description with the usual
depth and width multiples, fills every weight and batch-norm statistic with
random values, converts it to half precision and saves
{'epoch': -1, 'model': ..., 'ema': ..., ...} with torch.save.

The network that counts is 'ema' (what a detector loads first); 'model' holds a
second, differently drawn network of the same shape, as in a checkpoint saved
mid-training, so that a reader taking the wrong one gives different numbers.
Detect keeps grid tensors of a stale size, as real checkpoints do, and its
anchor buffer (stride units) differs slightly from the description's anchors,
as after anchor evolution.

  make_synthetic_checkpoint.py OUTPUT [--depth 0.67] [--width 0.125] [--classes 3] [--seed 1]
                               [--objectness-bias B]

--objectness-bias B sets the bias of every objectness output of the head to B (the other
weights as without it). A random head's objectness is near 0.5 everywhere, so a detector
keeps thousands of boxes; a trained one keeps a few. The picture moves the objectness logits
little (a spread of about 0.4 in the YOLOv5s-sized network: --depth 0.33 --width 0.5
--classes 80), so with B = -2.7 that network keeps a few rows of cow.jpg above the 0.2
threshold, as real weights do: for measuring whole runs, whose decoding and reporting time
grows with the boxes kept.
"""

import argparse
import copy
import math
import sys
import types

import torch
from torch import nn

DEFAULT_ANCHORS = [[10, 13, 16, 30, 33, 23], [30, 61, 62, 45, 59, 119], [116, 90, 156, 198, 373, 326]]

BACKBONE = [[-1, 1, "Conv", [64, 6, 2, 2]], [-1, 1, "Conv", [128, 3, 2]], [-1, 3, "C3", [128]],
            [-1, 1, "Conv", [256, 3, 2]], [-1, 6, "C3", [256]], [-1, 1, "Conv", [512, 3, 2]],
            [-1, 9, "C3", [512]], [-1, 1, "Conv", [1024, 3, 2]], [-1, 3, "C3", [1024]],
            [-1, 1, "SPPF", [1024, 5]]]
HEAD = [[-1, 1, "Conv", [512, 1, 1]], [-1, 1, "nn.Upsample", ["None", 2, "nearest"]],
        [[-1, 6], 1, "Concat", [1]], [-1, 3, "C3", [512, False]],
        [-1, 1, "Conv", [256, 1, 1]], [-1, 1, "nn.Upsample", ["None", 2, "nearest"]],
        [[-1, 4], 1, "Concat", [1]], [-1, 3, "C3", [256, False]],
        [-1, 1, "Conv", [256, 3, 2]], [[-1, 14], 1, "Concat", [1]], [-1, 3, "C3", [512, False]],
        [-1, 1, "Conv", [512, 3, 2]], [[-1, 10], 1, "Concat", [1]], [-1, 3, "C3", [1024, False]],
        [[17, 20, 23], 1, "Detect", ["nc", "anchors"]]]
STRIDES = [8.0, 16.0, 32.0]


# ---- Stand-ins for the training code's classes --------------------------------


class Conv(nn.Module):
    def __init__(self, c1, c2, k=1, s=1, p=None):
        super().__init__()
        self.conv = nn.Conv2d(c1, c2, k, s, k // 2 if p is None else p, bias=False)
        self.bn = nn.BatchNorm2d(c2, eps=0.001, momentum=0.03)
        self.act = nn.SiLU(inplace=True)

    def forward(self, x):
        return self.act(self.bn(self.conv(x)))


class Bottleneck(nn.Module):
    def __init__(self, c1, c2, shortcut=True):
        super().__init__()
        self.cv1 = Conv(c1, c2, 1, 1)
        self.cv2 = Conv(c2, c2, 3, 1)
        self.add = shortcut and c1 == c2

    def forward(self, x):
        y = self.cv2(self.cv1(x))
        return x + y if self.add else y


class C3(nn.Module):
    def __init__(self, c1, c2, n=1, shortcut=True):
        super().__init__()
        hidden = int(c2 * 0.5)
        self.cv1 = Conv(c1, hidden, 1, 1)
        self.cv2 = Conv(c1, hidden, 1, 1)
        self.cv3 = Conv(2 * hidden, c2, 1)
        self.m = nn.Sequential(*(Bottleneck(hidden, hidden, shortcut) for _ in range(n)))

    def forward(self, x):
        return self.cv3(torch.cat((self.m(self.cv1(x)), self.cv2(x)), 1))


class SPPF(nn.Module):
    def __init__(self, c1, c2, k=5):
        super().__init__()
        hidden = c1 // 2
        self.cv1 = Conv(c1, hidden, 1, 1)
        self.cv2 = Conv(hidden * 4, c2, 1, 1)
        self.m = nn.MaxPool2d(kernel_size=k, stride=1, padding=k // 2)

    def forward(self, x):
        x = self.cv1(x)
        y1 = self.m(x)
        y2 = self.m(y1)
        return self.cv2(torch.cat((x, y1, y2, self.m(y2)), 1))


class Concat(nn.Module):
    def __init__(self, dimension=1):
        super().__init__()
        self.d = dimension

    def forward(self, xs):
        return torch.cat(xs, self.d)


class Detect(nn.Module):
    def __init__(self, nc, anchors, ch):
        super().__init__()
        self.nc = nc
        self.no = nc + 5
        self.nl = len(anchors)
        self.na = len(anchors[0]) // 2
        # Stale caches from a training-time input of another size: never to be used.
        self.grid = [torch.zeros(1, self.na, 7 * 2 ** (2 - i), 5 * 2 ** (2 - i), 2).half()
                     for i in range(self.nl)]
        self.anchor_grid = [torch.ones(1, self.na, 7 * 2 ** (2 - i), 5 * 2 ** (2 - i), 2).half()
                            for i in range(self.nl)]
        self.register_buffer("anchors", torch.tensor(anchors, dtype=torch.float32).view(self.nl, -1, 2))
        self.m = nn.ModuleList(nn.Conv2d(x, self.no * self.na, 1) for x in ch)
        self.inplace = True


class DetectionModel(nn.Module):
    def __init__(self, arch):
        super().__init__()
        self.yaml = arch
        self.model, self.save = build_layers(copy.deepcopy(arch))
        self.names = [f"class{i}" for i in range(arch["nc"])]
        self.inplace = True
        self.nc = arch["nc"]
        detect = self.model[-1]
        self.stride = torch.tensor(STRIDES)
        detect.stride = self.stride
        detect.anchors /= self.stride.view(-1, 1, 1)  # stored in stride units


_CLASSES = {"models.common": [Conv, Bottleneck, C3, SPPF, Concat],
            "models.yolo": [Detect, DetectionModel]}


def register_training_modules():
    """Makes the stand-ins picklable under the training code's module names."""
    sys.modules.setdefault("models", types.ModuleType("models"))
    for module_name, classes in _CLASSES.items():
        module = types.ModuleType(module_name)
        for cls in classes:
            cls.__module__ = module_name
            setattr(module, cls.__name__, cls)
        sys.modules[module_name] = module


# ---- Building from the architecture description ------------------------------


def make_divisible(x, divisor=8):
    return math.ceil(x / divisor) * divisor


def build_layers(arch):
    nc, gd, gw = arch["nc"], arch["depth_multiple"], arch["width_multiple"]
    na = len(arch["anchors"][0]) // 2
    no = na * (nc + 5)
    layers, save, ch = [], [], [3]
    for i, (f, n, name, args) in enumerate(arch["backbone"] + arch["head"]):
        n = max(round(n * gd), 1) if n > 1 else n
        if name in ("Conv", "C3", "SPPF"):
            c1, c2 = ch[f], args[0]
            c2 = make_divisible(c2 * gw) if c2 != no else c2
            cls = {"Conv": Conv, "C3": C3, "SPPF": SPPF}[name]
            extra = list(args[1:])
            if name == "C3":
                layer = C3(c1, c2, n, *extra)
            else:
                layer = cls(c1, c2, *extra)
        elif name == "nn.Upsample":
            c2 = ch[f]
            layer = nn.Upsample(None, args[1], args[2])
        elif name == "Concat":
            c2 = sum(ch[x] for x in f)
            layer = Concat(args[0])
        elif name == "Detect":
            layer = Detect(nc, arch["anchors"], [ch[x] for x in f])
            c2 = None
        else:
            raise ValueError(f"unsupported module {name}")
        layer.i, layer.f = i, f
        layer.type = "torch.nn.modules.upsampling.Upsample" if name == "nn.Upsample" else \
            f"{type(layer).__module__}.{type(layer).__name__}"
        layer.np = sum(p.numel() for p in layer.parameters())
        save.extend(x % i for x in ([f] if isinstance(f, int) else f) if x != -1)
        layers.append(layer)
        if i == 0:
            ch = []
        ch.append(c2)
    return nn.Sequential(*layers), sorted(save)


# ---- Random weights --------------------------------------------------------------


def randomize(model, generator):
    """Draws every weight, then sets batch-norm statistics from one pass over a random
    picture, perturbed so that they are not exact, to keep activations of order one."""
    for module in model.modules():
        if isinstance(module, nn.Conv2d):
            fan_in = module.in_channels * module.kernel_size[0] * module.kernel_size[1]
            scale = 1.0 if module.bias is None else 0.5  # the head's convolutions have a bias
            module.weight.data = torch.randn(module.weight.shape, generator=generator) * \
                (scale / math.sqrt(fan_in))
            if module.bias is not None:
                module.bias.data = torch.randn(module.bias.shape, generator=generator)
        elif isinstance(module, nn.BatchNorm2d):
            c = module.num_features
            # Small scales and shifts around +1 keep SiLU mostly in its near-linear part and
            # the network well conditioned, as trained ones are (float32 and float64 then
            # agree to a few 1e-6). Centred shifts make a random network chaotic: float32
            # rounding alone then moves its outputs by 1e-3, and the activations depend
            # strongly on the picture.
            module.weight.data = 0.3 + 0.5 * torch.rand(c, generator=generator)
            module.bias.data = 1.0 + 0.3 * torch.randn(c, generator=generator)
            module.momentum = None  # cumulative average: one pass gives the batch statistics
            module.train()
    run_backbone_and_neck(model, random_picture(generator))
    for module in model.modules():
        if isinstance(module, nn.BatchNorm2d):
            c = module.num_features
            module.momentum = 0.03
            module.running_mean += 0.1 * module.running_var.sqrt() * torch.randn(c, generator=generator)
            module.running_var *= 0.8 + 0.4 * torch.rand(c, generator=generator)
            module.num_batches_tracked.fill_(1000 + c)
    model.eval()
    detect = model.model[-1]
    # As after anchor evolution: the buffer (stride units) drifts from the description.
    drift = 0.9 + 0.2 * torch.rand(detect.anchors.shape, generator=generator)
    detect.anchors.mul_(drift)


def random_picture(generator, size=640):
    """Values in 0..1 with detail at every scale, like a photograph's."""
    picture = torch.zeros(1, 3, size, size)
    for cells in (4, 16, 64, 256):
        noise = torch.rand(1, 3, cells, cells, generator=generator)
        picture += nn.functional.interpolate(noise, size=(size, size), mode="bilinear")
    return picture / 4


@torch.no_grad()
def run_backbone_and_neck(model, x):
    outputs = []
    for layer in model.model[:-1]:
        if layer.f != -1:  # the only other sources are lists (Concat)
            x = [x if j == -1 else outputs[j] for j in layer.f]
        x = layer(x)
        outputs.append(x)


def bias_objectness(model, bias):
    """Sets the bias of each anchor's objectness output (row 4 of its block) in every head
    convolution."""
    detect = model.model[-1]
    for conv in detect.m:
        conv.bias.data.view(detect.na, detect.no)[:, 4] = bias


def make_checkpoint(depth, width, classes, seed, objectness_bias=None):
    register_training_modules()
    arch = {"nc": classes, "depth_multiple": depth, "width_multiple": width,
            "anchors": DEFAULT_ANCHORS, "backbone": BACKBONE, "head": HEAD, "ch": 3}
    generator = torch.Generator().manual_seed(seed)
    nets = []
    for _ in range(2):
        net = DetectionModel(arch)
        randomize(net, generator)
        if objectness_bias is not None:
            bias_objectness(net, objectness_bias)
        nets.append(net.half().eval())
    return {"epoch": -1, "best_fitness": None, "model": nets[1], "ema": nets[0], "updates": 1000,
            "optimizer": None, "wandb_id": None, "date": "2026-01-01T00:00:00"}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("output")
    parser.add_argument("--depth", type=float, default=0.67)
    parser.add_argument("--width", type=float, default=0.125)
    parser.add_argument("--classes", type=int, default=3)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--objectness-bias", type=float, default=None, metavar="B",
                        help="bias of every objectness output (e.g. -2.7: few boxes kept)")
    args = parser.parse_args(argv)
    torch.save(make_checkpoint(args.depth, args.width, args.classes, args.seed,
                               args.objectness_bias), args.output)
    print(f"wrote {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
