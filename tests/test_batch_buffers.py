"""Every GameBatch method that takes an array, given each kind of buffer exporter: ctypes arrays (which leave the
strides out, C-contiguous by the buffer protocol's rules), array.array, memoryview and NumPy arrays of every
accepted dtype; and output buffers that are not aligned for their element type.

Each call must do exactly what the same call with a list (or a fresh array) does, to the batch and to the buffer.
"""
import array
import ctypes

import numpy as np
import pytest

import kelvarn_batch as kb

N = 4
INTEGER_DTYPES = ["int8", "uint8", "<i2", ">i2", "<u2", ">u2", "<i4", ">i4", "<u4", ">u4", "<i8", ">i8", "<u8", ">u8"]
CTYPES_INTEGERS = [ctypes.c_int8, ctypes.c_uint8, ctypes.c_int16, ctypes.c_uint16, ctypes.c_int32, ctypes.c_uint32,
                   ctypes.c_int64, ctypes.c_uint64]
ARRAY_CODES = ["b", "B", "h", "H", "i", "I", "l", "L", "q", "Q"]


def state(batch):
    return batch.__reduce__()[1][0]


def fresh():
    batch = kb.GameBatch(N)
    batch.step([kb.code_from_uci("e2e4")] * N)
    return batch


def values_for(itemsize, method):
    """Values that fit every integer type of that size: codes or indices that play, refuse and miss."""
    if method == "step":
        wide = [kb.code_from_uci("e7e5"), kb.code_from_uci("d7d5"), kb.code_from_uci("e2e4"), 0]
        return wide if itemsize > 1 else [52 | 1 << 6, 0, 12, 127]  # refused moves, one per status kind
    wide = [796, 3364, 405, 0]
    return wide if itemsize > 1 else [0, 27, 100, 127]


def exporters(values):
    """(name, buffer) for every kind of exporter holding `values`, each in every integer type that holds them."""
    small = max(values) < 128
    for dtype in INTEGER_DTYPES:
        if small or np.dtype(dtype).itemsize > 1:
            yield f"numpy {dtype}", np.array(values, dtype=dtype)
    for kind in CTYPES_INTEGERS:
        if small or ctypes.sizeof(kind) > 1:
            yield f"ctypes {kind.__name__}", (kind * len(values))(*values)
    for code in ARRAY_CODES:
        if small or array.array(code).itemsize > 1:
            items = array.array(code, values)
            yield f"array {code}", items
            yield f"memoryview of array {code}", memoryview(items)
    yield "numpy strided", np.repeat(np.array(values, dtype=np.int32), 2)[::2]


@pytest.mark.parametrize("method", ["step", "step_index"])
@pytest.mark.parametrize("itemsize", [1, 2], ids=["bytes", "wide"])
def test_integer_inputs_from_every_exporter(method, itemsize):
    values = values_for(itemsize, method)
    expected = fresh()
    statuses = getattr(expected, method)(values)
    seen = []
    for name, given in exporters(values):
        batch = fresh()
        assert getattr(batch, method)(given).tolist() == statuses.tolist(), name
        assert state(batch) == state(expected), name
        seen.append(name)
    assert any(name.startswith("ctypes") for name in seen) and any(name.startswith("memoryview") for name in seen)


MASK = [True, False, True, False]
MASKS = [
    ("numpy bool", lambda: np.array(MASK)),
    ("ctypes c_bool", lambda: (ctypes.c_bool * N)(*MASK)),
    ("memoryview of ctypes c_bool", lambda: memoryview((ctypes.c_bool * N)(*MASK))),
    ("memoryview of numpy bool", lambda: memoryview(np.array(MASK))),
    ("numpy strided", lambda: np.repeat(np.array(MASK), 2)[::2]),
]


@pytest.mark.parametrize("make", [m for _, m in MASKS], ids=[n for n, _ in MASKS])
def test_reset_masks_from_every_exporter(make):
    expected = fresh()
    expected.reset(MASK)
    batch = fresh()
    batch.reset(make())
    assert state(batch) == state(expected) and batch.plies.tolist() == [0, 1, 0, 1]


def misaligned(dtype, shape):
    """A writable array of `shape` one byte past an aligned start, so never aligned for a wider element."""
    size = int(np.prod(shape)) * np.dtype(dtype).itemsize
    out = np.frombuffer(bytearray(size + 1), dtype=dtype, count=int(np.prod(shape)), offset=1).reshape(shape)
    assert out.ctypes.data % 2 == 1
    return out


OBSERVE_SHAPE = (N, 64, 106)
MASK_SHAPE = (N, kb.ACTIONS)
OUTPUTS = [
    ("observe", "numpy float32", lambda: np.full(OBSERVE_SHAPE, 7.0, dtype=np.float32)),
    ("observe", "numpy float32, misaligned", lambda: misaligned(np.float32, OBSERVE_SHAPE)),
    ("observe", "ctypes c_float", lambda: ((ctypes.c_float * 106) * 64 * N)()),
    ("observe", "memoryview of array f", lambda: memoryview(array.array("f", bytes(4 * N * 64 * 106))).cast(
        "B").cast("f", list(OBSERVE_SHAPE))),
    ("legal_mask", "numpy bool", lambda: np.ones(MASK_SHAPE, dtype=bool)),
    ("legal_mask", "numpy bool, odd address", lambda: misaligned(np.bool_, MASK_SHAPE)),
    ("legal_mask", "ctypes c_bool", lambda: ((ctypes.c_bool * kb.ACTIONS) * N)()),
    ("legal_mask", "memoryview of numpy bool", lambda: memoryview(np.zeros(MASK_SHAPE, dtype=bool))),
]


@pytest.mark.parametrize("method, make", [(m, f) for m, _, f in OUTPUTS], ids=[f"{m}: {n}" for m, n, _ in OUTPUTS])
def test_outputs_into_every_exporter(method, make):
    batch = fresh()
    before = state(batch)
    out = make()
    assert getattr(batch, method)(out=out) is out
    assert memoryview(out).tobytes() == getattr(batch, method)().tobytes()
    assert state(batch) == before



class OnlyDLPack:
    """An output with DLPack and no buffer protocol, as a torch tensor is, exporting a NumPy array's memory."""

    def __init__(self, array):
        self.array = array

    def __dlpack__(self, *args, **kwargs):
        return self.array.__dlpack__(*args, **kwargs)

    def __dlpack_device__(self):
        return self.array.__dlpack_device__()


@pytest.mark.parametrize("method, dtype, shape", [
    ("observe", np.float32, OBSERVE_SHAPE), ("observe", np.uint8, OBSERVE_SHAPE), ("legal_mask", bool, MASK_SHAPE),
], ids=["observe float32", "observe uint8", "legal_mask"])
def test_outputs_through_dlpack(method, dtype, shape):
    batch = fresh()
    before, array = state(batch), np.full(shape, 7, dtype=dtype)
    out = OnlyDLPack(array)
    assert getattr(batch, method)(out=out) is out
    assert np.array_equal(array, getattr(batch, method)()) and state(batch) == before


@pytest.mark.parametrize("make, error, message", [
    (lambda: OnlyDLPack(np.zeros((N, 64, 106), np.float64)), TypeError, "float32 or uint8"),
    (lambda: OnlyDLPack(np.zeros((N, 64, 106), np.float32)[:, :, ::-1]), ValueError, "C-contiguous"),
    (lambda: OnlyDLPack(np.zeros((N, 64, 106), np.float32)[:, :, :-1]), ValueError, "shape"),
    (lambda: OnlyDLPack(np.require(np.zeros((N, 64, 106), np.float32), requirements="C").view()), None, None),
], ids=["float64", "reversed", "wrong shape", "a view"])
def test_dlpack_outputs_are_checked_as_buffers_are(make, error, message):
    batch = fresh()
    before, out = state(batch), make()
    copy = out.array.copy()
    if error is None:
        batch.step_index([3364] * N, observe=out)
        assert np.array_equal(out.array, batch.observe())
        return
    with pytest.raises(error, match=message):
        batch.step_index([3364] * N, observe=out)
    assert state(batch) == before and np.array_equal(out.array, copy)


def test_a_read_only_array_through_dlpack_is_refused():
    array = np.zeros((N, 64, 106), np.float32)
    array.flags.writeable = False
    batch = fresh()
    with pytest.raises(BufferError):  # NumPy will not export it: DLPack cannot say read-only
        batch.observe(out=OnlyDLPack(array))
