"""CPU torch tensors as every output of GameBatch (taken through DLPack: torch.Tensor has no buffer protocol), and
the batch's arrays read by torch without a copy.  Skipped without torch."""
import numpy as np
import pytest

torch = pytest.importorskip("torch")

import kelvarn_batch as kb  # noqa: E402

N = 4


def state(batch):
    return batch.__reduce__()[1][0]


def fresh():
    batch = kb.GameBatch(N)
    batch.step([kb.code_from_uci("e2e4")] * N)
    return batch


# Each call must write into a tensor what it writes into a NumPy array, and a refused tensor must leave the batch
# and the tensor as they were.
TENSOR_OUTPUTS = [
    ("observe float32", lambda t: ((N, 64, 106), t.float32), lambda b, out: b.observe(out=out, view="own"),
     lambda b: b.observe(view="own")),
    ("observe uint8", lambda t: ((N, 64, 106), t.uint8), lambda b, out: b.observe(out=out),
     lambda b: b.observe().astype(np.uint8)),
    ("legal_mask", lambda t: ((N, kb.ACTIONS), t.bool), lambda b, out: b.legal_mask(out=out), lambda b: b.legal_mask()),
    ("step observe", lambda t: ((N, 64, 106), t.float32),
     lambda b, out: b.step_index([3364, 0, 3364, 405], observe=out, view="own"), lambda b: b.observe(view="own")),
    ("step legal_mask", lambda t: ((N, kb.ACTIONS), t.bool),
     lambda b, out: b.step_index([3364, 0, 3364, 405], legal_mask=out), lambda b: b.legal_mask()),
    ("move_gains", lambda t: ((N, kb.ACTIONS), t.int32), lambda b, out: kb.move_gains(b.observe(view="own"), out=out),
     lambda b: kb.move_gains(b.observe(view="own"))),
]


@pytest.mark.parametrize("make, call, expected", [case[1:] for case in TENSOR_OUTPUTS],
                         ids=[case[0] for case in TENSOR_OUTPUTS])
def test_cpu_tensors_are_outputs(make, call, expected):
    batch, twin = fresh(), fresh()
    shape, dtype = make(torch)
    out = torch.full(shape, 7, dtype=dtype)
    call(batch, out)
    call(twin, np.empty(shape, dtype=torch.empty(0, dtype=dtype).numpy().dtype))
    assert np.array_equal(out.numpy(), expected(twin)) and state(batch) == state(twin)


def test_legal_moves_into_tensors():
    batch = fresh()
    codes, counts = torch.full((N, kb.MAX_LEGAL_MOVES), 9, dtype=torch.uint16), torch.zeros(N, dtype=torch.int32)
    assert batch.legal_moves(out=(codes, counts))[0] is codes
    expected_codes, expected_counts = batch.legal_moves()
    assert np.array_equal(codes.numpy(), expected_codes) and np.array_equal(counts.numpy(), expected_counts)


@pytest.mark.parametrize("make, error, message", [
    (lambda t: t.zeros((N, 64, 106), dtype=t.float64), TypeError, "float32 or uint8"),
    (lambda t: t.zeros((N, 64, 105)), ValueError, "shape"),
    (lambda t: t.zeros((N, 106, 64)).transpose(1, 2), ValueError, "C-contiguous"),
    (lambda t: t.zeros((N, 64, 106), requires_grad=True), BufferError, "gradient"),
    (lambda t: t.zeros((N, 64, 106), dtype=t.complex64), TypeError, "DLPack elements"),
], ids=["float64", "wrong shape", "transposed", "requires grad", "complex"])
def test_a_refused_tensor_changes_nothing(make, error, message):
    batch = fresh()
    before, out = state(batch), make(torch)
    copy = out.detach().clone()
    with pytest.raises(error, match=message):
        batch.step_index([3364] * N, observe=out)
    assert state(batch) == before and torch.equal(out.detach(), copy)


def test_arrays_the_batch_returns_go_to_torch_without_a_copy():
    batch = fresh()
    for array in (batch.observe(view="own"), batch.legal_mask(), batch.plies, batch.turn, batch.material,
                  batch.legal_moves()[1], batch.sample(np.zeros((N, kb.ACTIONS), np.float32), seed=0)[0]):
        tensor = torch.from_dlpack(array)
        assert tensor.data_ptr() == array.ctypes.data and np.array_equal(tensor.numpy(), array)
