#!/usr/bin/python3
"""Converts the person-segmentation network from TensorFlow Lite to ONNX.

Written for one model: the landscape selfie-segmentation network (input
`input_1` float32 [1,144,256,3] NHWC, output `segment_back` [1,144,256,1]).
It knows exactly the operators and layouts that model uses and refuses
anything else, so a changed input file fails loudly instead of converting
into something subtly wrong.

The graph is NCHW inside: the NHWC input goes through one Transpose, the
last tensor through another into `segment_back`. TF "SAME" padding becomes
explicit pads computed from the static shapes (the odd pixel goes to the
bottom/right, as TFLite does).

Needs Debian's python3-onnx, python3-numpy and python3-flatbuffers.
Usage: tflite_to_onnx.py MODEL.tflite OUT.onnx
"""

import struct
import sys

import flatbuffers.number_types as N
from flatbuffers.table import Table
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

# Builtin operator codes of the TFLite schema.
ADD, CONV_2D, DEPTHWISE_CONV_2D, DEQUANTIZE = 0, 3, 4, 6
LOGISTIC, MUL, RELU, RESIZE_BILINEAR = 14, 18, 19, 23
CUSTOM, MEAN, HARD_SWISH = 32, 40, 117

# Tensor types.
T_F32, T_F16, T_I32 = 0, 1, 2
DTYPES = {T_F32: np.float32, T_F16: np.float16, T_I32: np.int32}

# Padding of the schema's option tables, and the C enum inside the custom
# transposed convolution's raw options.
SCHEMA_SAME, SCHEMA_VALID = 0, 1
C_SAME, C_VALID = 1, 2

INPUT_NAME = "input_1"
OUTPUT_NAME = "segment_back"
INPUT_SHAPE = [1, 144, 256, 3]


class ConversionError(Exception):
    pass


def fail(message):
    raise ConversionError(message)


class Node:
    """One flatbuffers table: field N lives at vtable offset 4 + 2N."""

    def __init__(self, buf, pos):
        self.t = Table(buf, pos)

    def _off(self, field):
        return self.t.Offset(4 + 2 * field)

    def has(self, field):
        return self._off(field) != 0

    def scalar(self, field, flags, default=0):
        off = self._off(field)
        return default if off == 0 else self.t.Get(flags, self.t.Pos + off)

    def string(self, field):
        off = self._off(field)
        return None if off == 0 else self.t.String(self.t.Pos + off).decode("utf-8")

    def table(self, field):
        off = self._off(field)
        if off == 0:
            return None
        return Node(self.t.Bytes, self.t.Indirect(self.t.Pos + off))

    def vector_len(self, field):
        off = self._off(field)
        return 0 if off == 0 else self.t.VectorLen(off)

    def tables(self, field):
        off = self._off(field)
        if off == 0:
            return []
        start = self.t.Vector(off)
        return [Node(self.t.Bytes, self.t.Indirect(start + 4 * i))
                for i in range(self.t.VectorLen(off))]

    def ints(self, field):
        off = self._off(field)
        if off == 0:
            return []
        start = self.t.Vector(off)
        n = self.t.VectorLen(off)
        return list(struct.unpack_from("<%di" % n, self.t.Bytes, start))

    def raw(self, field):
        off = self._off(field)
        if off == 0:
            return b""
        start = self.t.Vector(off)
        return bytes(self.t.Bytes[start:start + self.t.VectorLen(off)])


class Model:
    def __init__(self, data):
        if len(data) < 8 or data[4:8] != b"TFL3":
            fail("not a TensorFlow Lite file (no TFL3 identifier)")
        root = Node(data, struct.unpack_from("<I", data, 0)[0])
        self.opcodes = []
        for code in root.tables(1):
            deprecated = code.scalar(0, N.Int8Flags)
            builtin = code.scalar(3, N.Int32Flags)
            self.opcodes.append((max(deprecated, builtin), code.string(1)))
        subgraphs = root.tables(2)
        if len(subgraphs) != 1:
            fail("expected one subgraph, found %d" % len(subgraphs))
        self.buffers = [b.raw(0) for b in root.tables(4)]
        graph = subgraphs[0]
        self.tensors = []
        for t in graph.tables(0):
            self.tensors.append({
                "shape": t.ints(0),
                "type": t.scalar(1, N.Uint8Flags),
                "buffer": t.scalar(2, N.Uint32Flags),
                "name": t.string(3),
            })
        self.inputs = graph.ints(1)
        self.outputs = graph.ints(2)
        self.operators = graph.tables(3)

    def constant(self, index):
        """The tensor's data as a numpy array, or None when it has no data."""
        t = self.tensors[index]
        data = self.buffers[t["buffer"]] if t["buffer"] < len(self.buffers) else b""
        if not data:
            return None
        if t["type"] not in DTYPES:
            fail("tensor %r has unsupported type %d" % (t["name"], t["type"]))
        arr = np.frombuffer(data, dtype=np.dtype(DTYPES[t["type"]]).newbyteorder("<"))
        if arr.size != int(np.prod(t["shape"])):
            fail("tensor %r holds %d values for shape %s" % (t["name"], arr.size, t["shape"]))
        return arr.reshape(t["shape"]).astype(DTYPES[t["type"]])


def same_pads(in_hw, kernel_hw, strides, dilations):
    """TF SAME padding as ONNX pads [top, left, bottom, right]."""
    begins, ends = [], []
    for size, k, s, d in zip(in_hw, kernel_hw, strides, dilations):
        out = -(-size // s)
        total = max((out - 1) * s + (k - 1) * d + 1 - size, 0)
        begins.append(total // 2)
        ends.append(total - total // 2)
    return begins + ends


class Converter:
    def __init__(self, model):
        self.m = model
        self.nodes = []
        self.initializers = []
        self.constants = {}   # tensor index -> float32/int32 array (after dequantize folding)
        self.names = {}       # tensor index -> ONNX value name (NCHW activations)
        self.init_names = set()

    def value(self, index):
        if index not in self.names:
            fail("tensor %r is used before it is produced" % self.m.tensors[index]["name"])
        return self.names[index]

    def const(self, index):
        if index in self.constants:
            return self.constants[index]
        arr = self.m.constant(index)
        if arr is None:
            fail("tensor %r must be a constant" % self.m.tensors[index]["name"])
        return arr

    def add_init(self, name, arr):
        if name in self.init_names:
            fail("initialiser %s defined twice" % name)
        self.init_names.add(name)
        self.initializers.append(numpy_helper.from_array(np.ascontiguousarray(arr), name))
        return name

    def shape(self, index):
        return self.m.tensors[index]["shape"]

    def out_name(self, index):
        name = "t%d" % index
        self.names[index] = name
        return name

    def activation_operand(self, index):
        """An operand of ADD or MUL: an activation, or a constant made NCHW."""
        if index in self.names:
            return self.names[index]
        arr = self.const(index).astype(np.float32)
        if arr.ndim == 4:
            arr = arr.transpose(0, 3, 1, 2)
        elif arr.ndim == 1:
            arr = arr.reshape(1, -1, 1, 1)
        elif arr.ndim != 0:
            fail("constant operand of rank %d" % arr.ndim)
        return self.add_init("c%d" % index, arr)

    def convert(self):
        m = self.m
        if len(m.inputs) != 1 or len(m.outputs) != 1:
            fail("expected one input and one output")
        tin, tout = m.tensors[m.inputs[0]], m.tensors[m.outputs[0]]
        if tin["name"] != INPUT_NAME or tin["shape"] != INPUT_SHAPE or tin["type"] != T_F32:
            fail("unexpected input %r %s" % (tin["name"], tin["shape"]))
        if tout["name"] != OUTPUT_NAME or tout["shape"] != INPUT_SHAPE[:3] + [1] or tout["type"] != T_F32:
            fail("unexpected output %r %s" % (tout["name"], tout["shape"]))

        self.nodes.append(helper.make_node("Transpose", [INPUT_NAME], ["input_nchw"],
                                           perm=[0, 3, 1, 2], name="input_to_nchw"))
        self.names[m.inputs[0]] = "input_nchw"

        for i, op in enumerate(m.operators):
            code, custom = m.opcodes[op.scalar(0, N.Uint32Flags)]
            ins, outs = op.ints(1), op.ints(2)
            self.convert_op(i, code, custom, op, ins, outs)

        last = self.value(m.outputs[0])
        self.nodes.append(helper.make_node("Transpose", [last], [OUTPUT_NAME],
                                           perm=[0, 2, 3, 1], name="output_to_nhwc"))

        graph = helper.make_graph(
            self.nodes, "person_segmentation",
            [helper.make_tensor_value_info(INPUT_NAME, TensorProto.FLOAT, INPUT_SHAPE)],
            [helper.make_tensor_value_info(OUTPUT_NAME, TensorProto.FLOAT, INPUT_SHAPE[:3] + [1])],
            self.initializers)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)],
                                  producer_name="glimmerframe tflite_to_onnx",
                                  producer_version="1")
        model.ir_version = 8
        return model

    def check_activation(self, op):
        if op is not None and op.scalar(0, N.Int8Flags) != 0:
            fail("fused activations are not supported")

    def convert_op(self, i, code, custom, op, ins, outs):
        name = "op%d" % i
        opts = op.table(4)
        if code == DEQUANTIZE:
            src = self.m.constant(ins[0])
            if src is None or src.dtype != np.float16:
                fail("DEQUANTIZE of a non-constant or non-fp16 tensor")
            self.constants[outs[0]] = src.astype(np.float32)  # exact widening
            return
        if code == CONV_2D:
            padding, sw, sh = opts.scalar(0, N.Int8Flags), opts.scalar(1, N.Int32Flags), opts.scalar(2, N.Int32Flags)
            if opts.scalar(3, N.Int8Flags) != 0:
                fail("fused activations are not supported")
            dw, dh = opts.scalar(4, N.Int32Flags, 1), opts.scalar(5, N.Int32Flags, 1)
            kernel = self.const(ins[1]).astype(np.float32)  # OHWI
            w = self.add_init("w%d" % i, kernel.transpose(0, 3, 1, 2))
            inputs = [self.value(ins[0]), w]
            if len(ins) > 2 and ins[2] >= 0:
                inputs.append(self.add_init("b%d" % i, self.const(ins[2]).astype(np.float32)))
            self.conv(name, "Conv", inputs, outs[0], ins[0], kernel.shape[1:3], (sh, sw), (dh, dw), padding)
            return
        if code == DEPTHWISE_CONV_2D:
            padding, sw, sh = opts.scalar(0, N.Int8Flags), opts.scalar(1, N.Int32Flags), opts.scalar(2, N.Int32Flags)
            if opts.scalar(3, N.Int32Flags) != 1:
                fail("depth multiplier other than 1")
            if opts.scalar(4, N.Int8Flags) != 0:
                fail("fused activations are not supported")
            dw, dh = opts.scalar(5, N.Int32Flags, 1), opts.scalar(6, N.Int32Flags, 1)
            kernel = self.const(ins[1]).astype(np.float32)  # [1, kh, kw, C]
            if kernel.shape[0] != 1:
                fail("depthwise kernel with leading dimension %d" % kernel.shape[0])
            channels = kernel.shape[3]
            w = self.add_init("w%d" % i, kernel.transpose(3, 0, 1, 2))  # [C, 1, kh, kw]
            inputs = [self.value(ins[0]), w]
            if len(ins) > 2 and ins[2] >= 0:
                inputs.append(self.add_init("b%d" % i, self.const(ins[2]).astype(np.float32)))
            self.conv(name, "Conv", inputs, outs[0], ins[0], kernel.shape[1:3], (sh, sw), (dh, dw),
                      padding, group=channels)
            return
        if code in (ADD, MUL):
            self.check_activation(opts)
            a, b = self.activation_operand(ins[0]), self.activation_operand(ins[1])
            self.nodes.append(helper.make_node("Add" if code == ADD else "Mul", [a, b],
                                               [self.out_name(outs[0])], name=name))
            return
        if code in (RELU, LOGISTIC, HARD_SWISH):
            kind = {RELU: "Relu", LOGISTIC: "Sigmoid", HARD_SWISH: "HardSwish"}[code]
            self.nodes.append(helper.make_node(kind, [self.value(ins[0])], [self.out_name(outs[0])], name=name))
            return
        if code == MEAN:
            axes = sorted(int(a) for a in self.const(ins[1]).reshape(-1))
            if axes != [1, 2] or opts is None or not opts.scalar(0, N.BoolFlags):
                fail("MEAN other than over H,W with keep_dims")
            self.nodes.append(helper.make_node("GlobalAveragePool", [self.value(ins[0])],
                                               [self.out_name(outs[0])], name=name))
            return
        if code == RESIZE_BILINEAR:
            align = opts.scalar(2, N.BoolFlags) if opts else False
            half = opts.scalar(3, N.BoolFlags) if opts else False
            if align or not half:
                fail("RESIZE_BILINEAR without half_pixel_centers or with align_corners")
            size = [int(v) for v in self.const(ins[1]).reshape(-1)]
            in_h, in_w = self.shape(ins[0])[1:3]
            if len(size) != 2 or size[0] % in_h or size[1] % in_w:
                fail("RESIZE_BILINEAR to a size that is not a whole multiple")
            scales = self.add_init("s%d" % i, np.array([1, 1, size[0] // in_h, size[1] // in_w], np.float32))
            roi = self.add_init("roi%d" % i, np.zeros([0], np.float32))
            self.nodes.append(helper.make_node(
                "Resize", [self.value(ins[0]), roi, scales], [self.out_name(outs[0])], name=name,
                mode="linear", coordinate_transformation_mode="half_pixel"))
            return
        if code == CUSTOM and custom == "Convolution2DTransposeBias":
            raw = op.raw(5)
            if len(raw) != 12:
                fail("Convolution2DTransposeBias options are %d bytes, expected 12" % len(raw))
            padding, sw, sh = struct.unpack("<3i", raw)
            kernel = self.const(ins[1]).astype(np.float32)  # OHWI
            kh, kw = kernel.shape[1:3]
            if (kh, kw) != (sh, sw) or padding not in (C_SAME, C_VALID):
                fail("transposed convolution other than kernel == stride")
            w = self.add_init("w%d" % i, kernel.transpose(3, 0, 1, 2))  # [Cin, Cout, kh, kw]
            b = self.add_init("b%d" % i, self.const(ins[2]).astype(np.float32))
            out_shape = self.shape(outs[0])
            in_shape = self.shape(ins[0])
            if out_shape[1:3] != [in_shape[1] * sh, in_shape[2] * sw]:
                fail("transposed convolution output shape %s" % out_shape)
            self.nodes.append(helper.make_node(
                "ConvTranspose", [self.value(ins[0]), w, b], [self.out_name(outs[0])], name=name,
                kernel_shape=[kh, kw], strides=[sh, sw], pads=[0, 0, 0, 0]))
            return
        fail("operator %d (builtin code %d, custom %r) is not supported" % (i, code, custom))

    def conv(self, name, kind, inputs, out, x, kernel_hw, strides, dilations, padding, group=1):
        in_shape = self.shape(x)
        if padding == SCHEMA_SAME:
            pads = same_pads(in_shape[1:3], kernel_hw, strides, dilations)
        elif padding == SCHEMA_VALID:
            pads = [0, 0, 0, 0]
        else:
            fail("unknown padding %d" % padding)
        out_shape = self.shape(out)
        for axis in range(2):
            span = (kernel_hw[axis] - 1) * dilations[axis] + 1
            got = (in_shape[1 + axis] + pads[axis] + pads[2 + axis] - span) // strides[axis] + 1
            if got != out_shape[1 + axis]:
                fail("%s: computed output size %d, model says %d" % (name, got, out_shape[1 + axis]))
        self.nodes.append(helper.make_node(
            kind, inputs, [self.out_name(out)], name=name, kernel_shape=list(kernel_hw),
            strides=list(strides), dilations=list(dilations), pads=pads, group=group))


def convert_file(src, dst):
    with open(src, "rb") as f:
        data = f.read()
    model = Converter(Model(data)).convert()
    onnx.checker.check_model(model, full_check=True)
    inferred = onnx.shape_inference.infer_shapes(model, strict_mode=True)
    out = [o for o in inferred.graph.output if o.name == OUTPUT_NAME][0]
    dims = [d.dim_value for d in out.type.tensor_type.shape.dim]
    if dims != INPUT_SHAPE[:3] + [1]:
        fail("inferred output shape %s" % dims)
    blob = model.SerializeToString()
    with open(dst, "wb") as f:
        f.write(blob)
    ops = {}
    for n in model.graph.node:
        ops[n.op_type] = ops.get(n.op_type, 0) + 1
    print("wrote %s: %d bytes, %d nodes, %d initialisers" %
          (dst, len(blob), len(model.graph.node), len(model.graph.initializer)))
    print("operators: " + ", ".join("%s %d" % kv for kv in sorted(ops.items())))


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    try:
        convert_file(argv[1], argv[2])
    except ConversionError as e:
        print("tflite_to_onnx: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
