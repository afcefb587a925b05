#!/usr/bin/env bash
# Checks the type stubs in kelvarn-stubs/ and kelvarn_batch-stubs/ against the installed extensions and their users:
#   1. mypy --strict on the examples, on kelvarn_rl and on a file of typed uses of every member (with the misuses
#      the stubs must refuse marked by "type: ignore[code]": under --strict an ignore that is not needed is itself an
#      error);
#   2. mypy's stubtest, which compares the stubs with what the compiled module shows at run time.
# The stubs are taken from this tree (MYPYPATH comes before any installed kelvarn-stubs); the module is the one
# installed in $PYTHON, so run scripts/test.sh (or pip install .) first.  Analysing torch's own annotations makes
# a cold run take about a minute and a half; mypy's cache (build/mypy-cache/) makes a repeated step 1 take seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pins.sh
PYTHON=${PYTHON:-python}
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1

"$PYTHON" -m pip install -q "$TORCH_PIN"
"$PYTHON" -m pip install -q chess numpy mypy tqdm
if ! (cd / && "$PYTHON" -c "import kelvarn, kelvarn_batch") 2>/dev/null; then
  echo "kelvarn is not installed in $PYTHON: run scripts/test.sh or pip install . first" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/stubs"
cp kelvarn-stubs/__init__.pyi "$work/stubs/kelvarn.pyi"
cp kelvarn_batch-stubs/__init__.pyi "$work/stubs/kelvarn_batch.pyi"

cat > "$work/uses.py" <<'EOF'
"""Typed uses of every member of kelvarn.SelfPlayGame, and misuses that the stubs must refuse."""
from collections.abc import Iterator
from typing import assert_type

import chess
import numpy
import torch

import kelvarn
from kelvarn import SelfPlayGame

FRAME_NESTED = [[0.0] * 13 for _ in range(64)]
FRAME_FLAT = [0] * 832


def frames() -> Iterator[list[float]]:
    yield [0.5] * 832


class FenText:
    fen = "4k3/8/8/8/8/8/8/4K3 w - - 0 1"


class FenNumber:
    def fen(self) -> int:
        return 0


game = SelfPlayGame()
assert_type(SelfPlayGame("4k3/8/8/8/8/8/8/4K3 w - - 0 1"), SelfPlayGame)
assert_type(SelfPlayGame(chess.Board()), SelfPlayGame)
assert_type(SelfPlayGame(FenText()), SelfPlayGame)
assert_type(SelfPlayGame(board=None, history_tensors=[FRAME_NESTED, FRAME_FLAT]), SelfPlayGame)
assert_type(SelfPlayGame(None, [torch.zeros(64, 13), numpy.zeros(832), ((True,) * 13,) * 64]), SelfPlayGame)
assert_type(SelfPlayGame(history_tensors=frames()), SelfPlayGame)
assert_type(SelfPlayGame(history_tensors=torch.zeros(3, 64, 13)), SelfPlayGame)
assert_type(kelvarn.SelfPlayGame, type[SelfPlayGame])

assert_type(game.turn, bool)
assert_type(game.current_player(), bool)
assert_type(game.board, list[list[int]])
assert_type(game.castle_eligible(), tuple[bool, bool])
assert_type(game.legal_actions(), list[chess.Move])
assert_type(game.action_index("e2e4"), int)
assert_type(game.action_index(action=chess.Move.from_uci("e2e4")), int)
game.apply("e2e4")
game.apply(action=game.legal_actions()[0])
assert_type(game.is_terminal(), bool)
assert_type(game.terminal_value(True), float)
assert_type(game.terminal_value(player_is_white=False), float)
assert_type(game.encode(), torch.Tensor)
assert_type(game.clone(), SelfPlayGame)

game.turn = False  # type: ignore[misc]
game.board = []  # type: ignore[misc]
game.fen = "8/8/8/8/8/8/8/8 w - - 0 1"  # type: ignore[attr-defined]
game.apply(42)  # type: ignore[arg-type]
game.apply(b"e2e4")  # type: ignore[arg-type]
game.action_index(None)  # type: ignore[arg-type]
game.terminal_value(1)  # type: ignore[arg-type]
game.clone(True)  # type: ignore[call-arg]
SelfPlayGame(42)  # type: ignore[arg-type]
SelfPlayGame(FenNumber())  # type: ignore[arg-type]
SelfPlayGame(history_tensors=["not a frame"])  # type: ignore[list-item]
SelfPlayGame(history_tensors=[[["a"] * 13] * 64])  # type: ignore[list-item]
SelfPlayGame(fen="8/8/8/8/8/8/8/8 w - - 0 1")  # type: ignore[call-arg]


class Derived(SelfPlayGame):  # type: ignore[misc]
    pass
EOF

cat > "$work/batch_uses.py" <<'EOF'
"""Typed uses of every member of kelvarn_batch, and misuses that the stubs must refuse."""
import copy
from typing import Literal, assert_type

import chess
import numpy
import numpy.typing
import torch

import kelvarn
import kelvarn_batch
from kelvarn_batch import GameBatch

batch = GameBatch(4)
assert_type(GameBatch(n=numpy.int64(2)), GameBatch)
assert_type(GameBatch.from_fens(["4k3/8/8/8/8/8/8/4K3 w - - 0 1"]), GameBatch)
assert_type(GameBatch.from_games([kelvarn.SelfPlayGame()]), GameBatch)
assert_type(GameBatch(4, rules="dark"), GameBatch)
assert_type(GameBatch.from_fens(["4k3/8/8/8/8/8/8/4K3 w - - 0 1"], rules="kelvarn"), GameBatch)
assert_type(GameBatch.from_games([kelvarn.SelfPlayGame()], threads=2, rules="dark"), GameBatch)
assert_type(batch.rules, Literal["kelvarn", "dark"])
assert_type(len(batch), int)
assert_type(batch.game(0), kelvarn.SelfPlayGame)
out = torch.empty((4, 64, 106), dtype=torch.float32)
assert_type(batch.observe(), numpy.typing.NDArray[numpy.float32])
assert_type(batch.observe(numpy.empty((4, 64, 106), numpy.float32)), numpy.typing.NDArray[numpy.float32])
batch.observe(out.numpy())
assert_type(batch.observe(out), torch.Tensor)
assert_type(batch.legal_mask(torch.empty((4, 4352), dtype=torch.bool)), torch.Tensor)
batch.step_index([0, 0, 0, 0], observe=out, legal_mask=torch.empty((4, 4352), dtype=torch.bool))
assert_type(batch.observe(view="own"), numpy.typing.NDArray[numpy.float32])
codes, counts = batch.legal_moves()
assert_type(codes, numpy.typing.NDArray[numpy.uint16])
assert_type(counts, numpy.typing.NDArray[numpy.int32])
mask = batch.legal_mask()
assert_type(batch.legal_mask(out=mask), numpy.typing.NDArray[numpy.bool_])
assert_type(batch.step(numpy.zeros(4, dtype=numpy.int16)), numpy.typing.NDArray[numpy.int8])
assert_type(batch.step([796, 796, 796, 796]), numpy.typing.NDArray[numpy.int8])
assert_type(batch.step_index(numpy.argmax(mask, axis=1)), numpy.typing.NDArray[numpy.int8])
batch.reset()
batch.reset(batch.terminal | batch.no_legal_move)
batch.reset(mask=[True, False, True, False])
assert_type(batch.terminal, numpy.typing.NDArray[numpy.bool_])
assert_type(batch.value, numpy.typing.NDArray[numpy.float32])
assert_type(batch.turn, numpy.typing.NDArray[numpy.bool_])
assert_type(batch.in_check, numpy.typing.NDArray[numpy.bool_])
assert_type(batch.plies, numpy.typing.NDArray[numpy.int64])
assert_type(copy.deepcopy(batch), GameBatch)
assert_type(kelvarn_batch.code_from_uci("e2e4"), int)
assert_type(kelvarn_batch.code_to_uci(796), str)
assert_type(kelvarn_batch.code_from_move(chess.Move.from_uci("e2e4")), int)
assert_type(kelvarn_batch.code_to_move(796), chess.Move)
assert_type(kelvarn_batch.STATUS_MESSAGES[kelvarn_batch.NO_MOVE_WITH_INDEX], str)
assert_type(kelvarn_batch.ACTIONS + kelvarn_batch.MAX_LEGAL_MOVES + kelvarn_batch.PLAYED, int)
assert_type(kelvarn_batch.INPUT_SHAPE, tuple[int, int])
assert_type(kelvarn_batch.PIECE_VALUES[0] + kelvarn_batch.CHECKMATE, int)
threaded = GameBatch(4, threads=2)
assert_type(threaded.threads, int)
small = numpy.empty((4, 64, 106), dtype=numpy.uint8)
assert_type(batch.observe(small), numpy.typing.NDArray[numpy.uint8])
assert_type(batch.observe(small, view="own"), numpy.typing.NDArray[numpy.uint8])
assert_type(batch.step_index(numpy.zeros(4, numpy.int64), observe=small, legal_mask=mask, legal_moves=(codes, counts)),
            numpy.typing.NDArray[numpy.int8])
assert_type(batch.step([0, 0, 0, 0], observe=out.numpy()), numpy.typing.NDArray[numpy.int8])
assert_type(batch.step([0, 0, 0, 0], observe=out.numpy(), view="own"), numpy.typing.NDArray[numpy.int8])
assert_type(batch.legal_moves(out=(codes, counts)), tuple[numpy.typing.NDArray[numpy.uint16], numpy.typing.NDArray[numpy.int32]])
assert_type(batch.action_indices(codes), numpy.typing.NDArray[numpy.int64])
indices, log_probs = batch.sample(numpy.zeros((4, kelvarn_batch.ACTIONS), numpy.float32), seed=3, greedy=True)
assert_type(indices, numpy.typing.NDArray[numpy.int64])
assert_type(log_probs, numpy.typing.NDArray[numpy.float32])
drawn, drawn_log_probs, drawn_statuses = batch.step_sample(numpy.zeros((4, kelvarn_batch.ACTIONS), numpy.float32), seed=4,
                                                           observe=small, legal_mask=mask, view="own")
assert_type(drawn_statuses, numpy.typing.NDArray[numpy.int8])
restarted = batch.step_sample(numpy.zeros((4, kelvarn_batch.ACTIONS), numpy.float32), seed=5, reset=True, max_plies=9)
assert_type(restarted[4], numpy.typing.NDArray[numpy.float32])
batch.step_sample(numpy.zeros((4, kelvarn_batch.ACTIONS), numpy.float32))  # type: ignore[call-overload]
assert_type(batch.outcome, numpy.typing.NDArray[numpy.int8])
assert_type(batch.material, numpy.typing.NDArray[numpy.int32])
assert_type(kelvarn_batch.LAYOUT.newest_frame + kelvarn_batch.LAYOUT.black_mirror, int)
assert_type(kelvarn_batch.LAYOUT.own_pieces, range)
assert_type(kelvarn_batch.LAYOUT.castling_rows, tuple[int, int])
assert_type(kelvarn_batch.NULL_ACTION + kelvarn_batch.FROM_TO_ACTIONS + kelvarn_batch.KING_GAIN + kelvarn_batch.PLY_LIMIT, int)
assert_type(kelvarn_batch.PROMOTIONS[0] + kelvarn_batch.OUTCOME_NAMES[kelvarn_batch.PLY_LIMIT], str)
assert_type(kelvarn_batch.rows_of(numpy.arange(64), white=False), numpy.typing.NDArray[numpy.int64])
origins, targets, promotions = kelvarn_batch.index_squares([796, 4304])
assert_type(promotions, numpy.typing.NDArray[numpy.int64])
assert_type(kelvarn_batch.move_gains(small), numpy.typing.NDArray[numpy.int32])
assert_type(kelvarn_batch.move_gains(batch.observe(), out=numpy.empty((4, 4352), numpy.int32)),
            numpy.typing.NDArray[numpy.int32])
assert_type(batch.score(adjudicate="draw"), numpy.typing.NDArray[numpy.float32])
assert_type(batch.ends(300), numpy.typing.NDArray[numpy.int8])
belief = kelvarn_batch.Belief(batch, 0, "white", capacity=1000, seed=3)
assert_type(kelvarn_batch.Belief.from_fen(player="black", rules="dark"), kelvarn_batch.Belief)
assert_type(belief.update(batch, 0), None)
assert_type(belief.observe(batch.observe(view="own")[0], batch.legal_mask()[0]), None)
assert_type(belief.sample(4, seed=1), list[str])
assert_type(belief.sample_batch(4), GameBatch)
assert_type(belief.contains("4k3/8/8/8/8/8/8/4K3 w - - 0 1"), bool)
assert_type(belief.clone(), kelvarn_batch.Belief)
assert_type(copy.deepcopy(belief), kelvarn_batch.Belief)
assert_type((len(belief), belief.size, belief.capacity, belief.plies, belief.memory_bytes), tuple[int, int, int, int, int])
assert_type(belief.exact, bool)
assert_type(belief.player, Literal["white", "black"])

batch.step("e2e4")  # type: ignore[arg-type]
batch.step([0.5, 1.5])  # type: ignore[list-item]
batch.reset([1, 0, 1, 0])  # type: ignore[list-item]
batch.observe(numpy.zeros((4, 64, 106)))  # type: ignore[arg-type]
batch.terminal = batch.turn  # type: ignore[misc]
batch.extra = 1  # type: ignore[attr-defined]
kelvarn_batch.code_from_uci(796)  # type: ignore[arg-type]
kelvarn_batch.code_from_move("e2e4")  # type: ignore[arg-type]
GameBatch.from_fens("4k3/8/8/8/8/8/8/4K3 w - - 0 1", 2)  # type: ignore[call-arg]
GameBatch.from_games(["4k3/8/8/8/8/8/8/4K3 w - - 0 1"])  # type: ignore[list-item]
GameBatch(2.0)  # type: ignore[arg-type]
GameBatch(2, 2)  # type: ignore[call-arg]
GameBatch(2, rules="chess")  # type: ignore[arg-type]
batch.observe(view="mine")  # type: ignore[call-overload]
batch.sample(numpy.zeros((4, 4352), numpy.float32))  # type: ignore[call-arg]
batch.step([0, 0, 0, 0], observe=numpy.zeros((4, 64, 106)))  # type: ignore[arg-type]
kelvarn_batch.Belief(batch, 0, "red")  # type: ignore[arg-type]
belief.observe(numpy.zeros((64, 106)), batch.legal_mask()[0])  # type: ignore[arg-type]
kelvarn_batch.Belief.from_fen("4k3/8/8/8/8/8/8/4K3 w - - 0 1")  # type: ignore[call-arg]
kelvarn_batch.LAYOUT.frames = 4  # type: ignore[misc]
batch.score(adjudicate="coin")  # type: ignore[arg-type]
kelvarn_batch.rows_of([0.5], True)  # type: ignore[list-item]


class DerivedBatch(GameBatch):  # type: ignore[misc]
    pass
EOF

echo "== mypy --strict: examples/, kelvarn_rl and the typed uses"
MYPYPATH="$work/stubs" "$PYTHON" -m mypy --strict --cache-dir build/mypy-cache examples/ python/kelvarn_rl "$work/uses.py" \
  "$work/batch_uses.py"

echo "== stubtest"
# Run from an empty directory, so that nothing of this tree shadows the installed module.
(cd "$work" && MYPYPATH="$work/stubs" "$PYTHON" -m mypy.stubtest kelvarn kelvarn_batch)
