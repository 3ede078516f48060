#!/usr/bin/python3
"""Independent reference engine: a YOLOv5 P5 network computed with PyTorch.

The checkpoint is read without YOLOv5's own Python classes (they are not
installed, and nothing the file names is ever imported): a restricted unpickler
maps the few library globals a checkpoint needs (ordered dicts, sets, tensor
rebuilding, storage types) to local stand-ins and every other class to an inert
record that only keeps its attribute dictionary. The forward pass is then
written here from the checkpoint's own architecture description (the model's
`yaml`) and the module attributes (kernel sizes, strides, paddings, batch-norm
statistics, shortcut flags, anchors).

Layouts:
  input   float32 [N, 3, H, W], planes in red, green, blue order, values 0..1
  output  float32 [N, R, 5 + classes], rows level by level (stride 8 first),
          then anchor, then y, then x; columns x, y, w, h (pixels of the input),
          objectness, class scores.

Command line (raw files are little-endian float32, C order):
  yolov5_reference.py --checkpoint yolov5n.pt --input in.f32 --output out.f32
                      [--shape 1,3,640,640] [--bgr] [--dtype float32|float64]
"""

import argparse
import collections
import pickle
import sys
import zipfile

import numpy as np
import torch
import torch.nn.functional as F

# ---- Checkpoint reading ------------------------------------------------------

_STORAGE_DTYPES = {
    "HalfStorage": torch.float16,
    "FloatStorage": torch.float32,
    "DoubleStorage": torch.float64,
    "LongStorage": torch.int64,
    "IntStorage": torch.int32,
    "ByteStorage": torch.uint8,
    "BoolStorage": torch.bool,
}


class StoredObject:
    """An object of a class named in the checkpoint, reduced to its attributes.

    `class_name` is the dotted name the pickle gives ("models.common.Conv")."""

    class_name = "?"

    def __setstate__(self, state):
        if isinstance(state, tuple) and len(state) == 2:  # (dict state, slot state)
            merged = dict(state[0] or {})
            merged.update(state[1] or {})
            state = merged
        if not isinstance(state, dict):
            raise ValueError(f"{self.class_name}: unexpected object state {type(state).__name__}")
        self.__dict__.update(state)

    def __repr__(self):
        return f"<{self.class_name}>"


_stub_classes = {}


def _stub_class(module, name):
    key = f"{module}.{name}"
    if key not in _stub_classes:
        _stub_classes[key] = type(name, (StoredObject,), {"class_name": key})
    return _stub_classes[key]


class _StorageType:
    def __init__(self, name):
        self.name = name
        self.dtype = _STORAGE_DTYPES[name]


def _rebuild_tensor_v2(storage, storage_offset, size, stride, requires_grad=False,
                       backward_hooks=None, metadata=None):
    del requires_grad, backward_hooks, metadata
    if len(size) == 0:
        return storage[storage_offset].clone()
    return torch.as_strided(storage, tuple(size), tuple(stride), storage_offset)


def _rebuild_parameter(data, requires_grad=False, backward_hooks=None):
    del requires_grad, backward_hooks
    return data


class _CheckpointUnpickler(pickle.Unpickler):
    """Unpickler that imports nothing: globals resolve to local stand-ins."""

    _ALLOWED = {
        ("collections", "OrderedDict"): collections.OrderedDict,
        ("builtins", "set"): set,
        ("__builtin__", "set"): set,
        ("torch._utils", "_rebuild_tensor_v2"): _rebuild_tensor_v2,
        ("torch._utils", "_rebuild_parameter"): _rebuild_parameter,
    }

    def __init__(self, file, archive, prefix):
        super().__init__(file)
        self._archive = archive
        self._prefix = prefix
        self._storages = {}

    def find_class(self, module, name):
        if (module, name) in self._ALLOWED:
            return self._ALLOWED[(module, name)]
        if module == "torch" and name in _STORAGE_DTYPES:
            return _StorageType(name)
        return _stub_class(module, name)

    def persistent_load(self, pid):
        if not (isinstance(pid, tuple) and len(pid) == 5 and pid[0] == "storage"):
            raise ValueError(f"unexpected persistent id {pid!r}")
        _, storage_type, key, _location, numel = pid
        if key not in self._storages:
            raw = bytearray(self._archive.read(f"{self._prefix}data/{key}"))
            storage = torch.frombuffer(raw, dtype=storage_type.dtype) if raw else \
                torch.empty(0, dtype=storage_type.dtype)
            if storage.numel() != numel:
                raise ValueError(f"storage {key}: {storage.numel()} elements, pickle says {numel}")
            self._storages[key] = storage
        return self._storages[key]


def load_checkpoint(path):
    """Reads a checkpoint saved with torch.save (zip format); returns its top-level object."""
    with zipfile.ZipFile(path) as archive:
        names = archive.namelist()
        pickles = [n for n in names if n.endswith("/data.pkl")]
        if len(pickles) != 1:
            raise ValueError(f"{path}: expected one */data.pkl, found {pickles}")
        prefix = pickles[0][: -len("data.pkl")]
        with archive.open(pickles[0]) as f:
            return _CheckpointUnpickler(f, archive, prefix).load()


def select_model(checkpoint):
    """The network of a training checkpoint: 'ema' when present, else 'model'."""
    if not isinstance(checkpoint, dict):
        raise ValueError("checkpoint is not a dict")
    model = checkpoint.get("ema") or checkpoint.get("model")
    if model is None:
        raise ValueError("checkpoint holds neither 'ema' nor 'model'")
    return model


# ---- Forward pass ------------------------------------------------------------


def _children(module):
    return list(module._modules.values())


def _kind(module):
    return module.class_name.rsplit(".", 1)[-1]


class Yolov5Reference:
    """The network of one checkpoint, evaluated with plain torch operators.

    dtype: torch.float32 or torch.float64 (weights are widened from their stored type)."""

    def __init__(self, model, dtype=torch.float32):
        self.dtype = dtype
        self.arch = model.yaml
        layers = model._modules["model"]._modules
        self.rows = list(self.arch["backbone"]) + list(self.arch["head"])
        if len(self.rows) != len(layers):
            raise ValueError(f"architecture lists {len(self.rows)} layers, module tree {len(layers)}")
        self.layers = [layers[str(i)] for i in range(len(self.rows))]
        for i, (row, layer) in enumerate(zip(self.rows, self.layers)):
            name = row[2].split(".")[-1]
            if name != _kind(layer):
                raise ValueError(f"layer {i}: architecture says {row[2]}, module is {layer.class_name}")
        self.num_classes = int(self.layers[-1].nc)

    def _t(self, tensor):
        return tensor.to(self.dtype)

    # One Conv block: convolution, batch norm (inference statistics), SiLU.
    def conv_block(self, block, x):
        conv, bn = block._modules["conv"], block._modules["bn"]
        x = self.conv2d(conv, x)
        x = F.batch_norm(x, self._t(bn._buffers["running_mean"]), self._t(bn._buffers["running_var"]),
                         self._t(bn._parameters["weight"]), self._t(bn._parameters["bias"]),
                         training=False, eps=bn.eps)
        act = _kind(block._modules["act"])
        if act != "SiLU":
            raise ValueError(f"unsupported activation {act}")
        return F.silu(x)

    def conv2d(self, conv, x):
        bias = conv._parameters.get("bias")
        padding = conv.padding
        if isinstance(padding, str):
            raise ValueError(f"unsupported padding mode {padding!r}")
        return F.conv2d(x, self._t(conv._parameters["weight"]),
                        None if bias is None else self._t(bias),
                        stride=conv.stride, padding=padding, dilation=conv.dilation,
                        groups=conv.groups)

    def bottleneck(self, block, x):
        y = self.conv_block(block._modules["cv2"], self.conv_block(block._modules["cv1"], x))
        return x + y if block.add else y

    def c3(self, block, x):
        y = self.conv_block(block._modules["cv1"], x)
        for b in _children(block._modules["m"]):
            y = self.bottleneck(b, y)
        return self.conv_block(block._modules["cv3"],
                               torch.cat([y, self.conv_block(block._modules["cv2"], x)], 1))

    def sppf(self, block, x):
        pool = block._modules["m"]
        x = self.conv_block(block._modules["cv1"], x)
        outs = [x]
        for _ in range(3):
            outs.append(F.max_pool2d(outs[-1], pool.kernel_size, pool.stride, pool.padding,
                                     pool.dilation, ceil_mode=pool.ceil_mode))
        return self.conv_block(block._modules["cv2"], torch.cat(outs, 1))

    def upsample(self, block, x):
        if block.mode != "nearest" or block.size is not None:
            raise ValueError(f"unsupported upsampling {block.mode} size {block.size}")
        return F.interpolate(x, scale_factor=block.scale_factor, mode="nearest")

    def detect(self, block, features, input_hw):
        anchors = self._t(block._buffers["anchors"])  # [levels, anchors, 2] in stride units
        levels, na, no = int(block.nl), int(block.na), int(block.no)
        rows = []
        for level, (conv, x) in enumerate(zip(_children(block._modules["m"]), features)):
            n, _, h, w = x.shape
            stride = input_hw[0] // h
            if stride * h != input_hw[0] or stride * w != input_hw[1]:
                raise ValueError(f"level {level}: {h}x{w} does not divide the input {input_hw}")
            p = self.conv2d(conv, x).view(n, na, no, h, w).permute(0, 1, 3, 4, 2)
            s = torch.sigmoid(p)
            gy, gx = torch.meshgrid(torch.arange(h, dtype=self.dtype),
                                    torch.arange(w, dtype=self.dtype), indexing="ij")
            grid = torch.stack((gx, gy), -1).view(1, 1, h, w, 2)
            size = (anchors[level] * stride).view(1, na, 1, 1, 2)
            xy = (s[..., 0:2] * 2 - 0.5 + grid) * stride
            wh = (s[..., 2:4] * 2) ** 2 * size
            rows.append(torch.cat((xy, wh, s[..., 4:]), -1).reshape(n, -1, no))
        if len(rows) != levels:
            raise ValueError(f"Detect: {len(rows)} head convolutions for {levels} levels")
        return torch.cat(rows, 1)

    @torch.no_grad()
    def forward(self, x):
        """x: [N, 3, H, W] in red, green, blue order; returns [N, R, 5 + classes]."""
        x = x.to(self.dtype)
        input_hw = tuple(x.shape[2:])
        outputs = []
        for i, (row, layer) in enumerate(zip(self.rows, self.layers)):
            src = row[0]
            if isinstance(src, int):
                inp = x if src == -1 else outputs[src]
            else:
                inp = [x if j == -1 else outputs[j] for j in src]
            kind = _kind(layer)
            if kind == "Conv":
                x = self.conv_block(layer, inp)
            elif kind == "C3":
                x = self.c3(layer, inp)
            elif kind == "SPPF":
                x = self.sppf(layer, inp)
            elif kind == "Upsample":
                x = self.upsample(layer, inp)
            elif kind == "Concat":
                x = torch.cat(inp, layer.d)
            elif kind == "Detect":
                x = self.detect(layer, inp, input_hw)
            else:
                raise ValueError(f"layer {i}: unsupported module {layer.class_name}")
            outputs.append(x)
        return x


# ---- Command line --------------------------------------------------------------


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--checkpoint", required=True)
    parser.add_argument("--input", required=True, help="raw float32 input [N, 3, H, W]")
    parser.add_argument("--output", required=True, help="raw float32 output [N, R, 5 + classes]")
    parser.add_argument("--shape", default="1,3,640,640")
    parser.add_argument("--bgr", action="store_true",
                        help="the input planes are in stored blue, green, red order")
    parser.add_argument("--dtype", choices=("float32", "float64"), default="float32")
    args = parser.parse_args(argv)

    shape = tuple(int(v) for v in args.shape.split(","))
    x = torch.from_numpy(np.fromfile(args.input, dtype="<f4").reshape(shape))
    if args.bgr:
        x = x.flip(1)
    net = Yolov5Reference(select_model(load_checkpoint(args.checkpoint)), getattr(torch, args.dtype))
    y = net.forward(x).to(torch.float32).numpy()
    y.astype("<f4").tofile(args.output)
    print(f"wrote {args.output}: {list(y.shape)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
