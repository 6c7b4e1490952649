#!/usr/bin/python3
"""A plain NumPy interpreter of the segmentation network in its TensorFlow
Lite form (NHWC, float64), written straight from TFLite's operator rules and
independent of the ONNX converter's layout work. It writes the network's raw
output for one picture, so that a test can hold the converted ONNX model, as
run by the library, against the original graph.

Usage: tflite_reference.py MODEL.tflite PICTURE.ppm OUT.f32
OUT.f32 holds 144 x 256 little-endian float32 values, row by row.
"""

import struct
import sys

import flatbuffers.number_types as N
import numpy as np

from tflite_to_onnx import (ADD, CONV_2D, CUSTOM, DEPTHWISE_CONV_2D, DEQUANTIZE, HARD_SWISH,
                            LOGISTIC, MEAN, MUL, RELU, RESIZE_BILINEAR, SCHEMA_SAME, C_SAME,
                            Model, fail)


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    parts = data.split(b"\n", 3)
    if parts[0] != b"P6" or parts[2] != b"255":
        fail("not an 8-bit binary PPM")
    w, h = (int(v) for v in parts[1].split())
    return np.frombuffer(parts[3][:w * h * 3], np.uint8).reshape(1, h, w, 3)


def same_pad(size, k, s, d):
    out = -(-size // s)
    total = max((out - 1) * s + (k - 1) * d + 1 - size, 0)
    return total // 2, total - total // 2


def padded(x, kh, kw, sh, sw, dh, dw, same):
    if not same:
        return x
    top, bottom = same_pad(x.shape[1], kh, sh, dh)
    left, right = same_pad(x.shape[2], kw, sw, dw)
    return np.pad(x, ((0, 0), (top, bottom), (left, right), (0, 0)))


def taps(x, kh, kw, sh, sw, dh, dw):
    """Yields (i, j, window) with window[:, y, x, :] = x[:, y*sh + i*dh, x*sw + j*dw, :]."""
    oh = (x.shape[1] - ((kh - 1) * dh + 1)) // sh + 1
    ow = (x.shape[2] - ((kw - 1) * dw + 1)) // sw + 1
    for i in range(kh):
        for j in range(kw):
            y0, x0 = i * dh, j * dw
            yield i, j, x[:, y0:y0 + sh * (oh - 1) + 1:sh, x0:x0 + sw * (ow - 1) + 1:sw, :]


def conv2d(x, w, b, sh, sw, dh, dw, same):
    o, kh, kw, _ = w.shape
    xp = padded(x, kh, kw, sh, sw, dh, dw, same)
    out = None
    for i, j, win in taps(xp, kh, kw, sh, sw, dh, dw):
        part = np.tensordot(win, w[:, i, j, :], axes=([3], [1]))
        out = part if out is None else out + part
    return out + (b if b is not None else 0)


def depthwise(x, w, b, sh, sw, dh, dw, same):
    _, kh, kw, _ = w.shape
    xp = padded(x, kh, kw, sh, sw, dh, dw, same)
    out = None
    for i, j, win in taps(xp, kh, kw, sh, sw, dh, dw):
        part = win * w[0, i, j, :]
        out = part if out is None else out + part
    return out + (b if b is not None else 0)


def transpose_conv(x, w, b, sh, sw):
    o, kh, kw, _ = w.shape
    n, h, wd, _ = x.shape
    out = np.zeros((n, h * sh, wd * sw, o))
    for i in range(kh):
        for j in range(kw):
            out[:, i::sh, j::sw, :] += np.tensordot(x, w[:, i, j, :], axes=([3], [1]))
    return out + b


def resize_half_pixel(x, oh, ow):
    def axis(out_size, in_size):
        pos = (np.arange(out_size) + 0.5) * (in_size / out_size) - 0.5
        lo = np.floor(pos)
        frac = pos - lo
        lo_i = np.clip(lo, 0, in_size - 1).astype(int)
        hi_i = np.clip(np.ceil(pos), 0, in_size - 1).astype(int)
        return lo_i, hi_i, frac
    ya, yb, fy = axis(oh, x.shape[1])
    xa, xb, fx = axis(ow, x.shape[2])
    top = x[:, ya][:, :, xa] * (1 - fx)[None, None, :, None] + x[:, ya][:, :, xb] * fx[None, None, :, None]
    bot = x[:, yb][:, :, xa] * (1 - fx)[None, None, :, None] + x[:, yb][:, :, xb] * fx[None, None, :, None]
    return top * (1 - fy)[None, :, None, None] + bot * fy[None, :, None, None]


def run(model, picture):
    values = {model.inputs[0]: picture.astype(np.float64) / 255.0}

    def get(index):
        if index in values:
            return values[index]
        arr = model.constant(index)
        if arr is None:
            fail("tensor %r has no value" % model.tensors[index]["name"])
        return arr.astype(np.float64) if arr.dtype != np.int32 else arr

    for op in model.operators:
        code, custom = model.opcodes[op.scalar(0, N.Uint32Flags)]
        ins, outs = op.ints(1), op.ints(2)
        opts = op.table(4)
        bias = (lambda: get(ins[2]) if len(ins) > 2 and ins[2] >= 0 else None)
        if code == DEQUANTIZE:
            out = get(ins[0])
        elif code == CONV_2D:
            out = conv2d(get(ins[0]), get(ins[1]), bias(), opts.scalar(2, N.Int32Flags),
                         opts.scalar(1, N.Int32Flags), opts.scalar(5, N.Int32Flags, 1),
                         opts.scalar(4, N.Int32Flags, 1), opts.scalar(0, N.Int8Flags) == SCHEMA_SAME)
        elif code == DEPTHWISE_CONV_2D:
            out = depthwise(get(ins[0]), get(ins[1]), bias(), opts.scalar(2, N.Int32Flags),
                            opts.scalar(1, N.Int32Flags), opts.scalar(6, N.Int32Flags, 1),
                            opts.scalar(5, N.Int32Flags, 1), opts.scalar(0, N.Int8Flags) == SCHEMA_SAME)
        elif code == ADD:
            out = get(ins[0]) + get(ins[1])
        elif code == MUL:
            out = get(ins[0]) * get(ins[1])
        elif code == RELU:
            out = np.maximum(get(ins[0]), 0)
        elif code == LOGISTIC:
            out = 1 / (1 + np.exp(-get(ins[0])))
        elif code == HARD_SWISH:
            x = get(ins[0])
            out = x * np.clip(x + 3, 0, 6) / 6
        elif code == MEAN:
            out = get(ins[0]).mean(axis=(1, 2), keepdims=True)
        elif code == RESIZE_BILINEAR:
            size = get(ins[1]).reshape(-1)
            out = resize_half_pixel(get(ins[0]), int(size[0]), int(size[1]))
        elif code == CUSTOM and custom == "Convolution2DTransposeBias":
            padding, sw, sh = struct.unpack("<3i", op.raw(5))
            if padding != C_SAME:
                fail("transposed convolution with padding %d" % padding)
            out = transpose_conv(get(ins[0]), get(ins[1]), get(ins[2]), sh, sw)
        else:
            fail("operator %d/%r is not supported" % (code, custom))
        want = model.tensors[outs[0]]["shape"]
        if list(out.shape) != want:
            fail("operator %d gave shape %s, model says %s" % (code, list(out.shape), want))
        values[outs[0]] = out
    return values[model.outputs[0]]


def main(argv):
    if len(argv) != 4:
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    with open(argv[1], "rb") as f:
        model = Model(f.read())
    out = run(model, read_ppm(argv[2]))
    out.astype("<f4").tofile(argv[3])
    print("wrote %s: %d values, mean %.4f" % (argv[3], out.size, out.mean()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
