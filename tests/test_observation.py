"""Fog-of-war observation: visible squares, history frames, the network input and the board view."""
import random
import sys
import types

import chess
import pytest

from kelvarn import SelfPlayGame
from support import messages
from support.stand_ins import Hooked
from support.views import START_FEN, codes_of, frame_of


# ---------------------------------------------------------------------------
# helpers

def names(text):
    return set(text.split())


def visible_names(game, rows):
    """Squares the side to move sees, read from plane 12 of the newest frame (rows mirrored for Black)."""
    flip = 0 if game.turn else 56
    frame = frame_of(rows(game))
    return {chess.square_name(o ^ flip) for o in range(64) if frame[o][12] == 0.0}


def seen_by_mover(board):
    """Own squares, attack sets, and the pawns' forward squares, computed with python-chess."""
    side = board.turn
    step = 8 if side == chess.WHITE else -8
    start_rank = 1 if side == chess.WHITE else 6
    seen = set()
    for s, piece in board.piece_map().items():
        if piece.color != side:
            continue
        seen.add(s)
        seen |= set(board.attacks(s))
        if piece.piece_type == chess.PAWN and 0 <= s + step < 64:
            seen.add(s + step)
            if chess.square_rank(s) == start_rank and board.piece_at(s + step) is None:
                seen.add(s + 2 * step)
    return seen


def frame_for(board, visible):
    """The 64 x 13 frame of `board` as its side to move sees it, given the visible squares."""
    mover = board.turn
    flip = 0 if mover == chess.WHITE else 56
    frame = [[0.0] * 13 for _ in range(64)]
    for s in chess.SQUARES:
        row = frame[s ^ flip]
        piece = board.piece_at(s)
        if s not in visible:
            row[12] = 1.0
        elif piece is not None:
            row[piece.piece_type - 1 + (0 if piece.color == mover else 6)] = 1.0
    return frame


def expected_frame(board):
    return frame_for(board, seen_by_mover(board))


def expected_rows(history, board):
    """The 64 x 106 input for a history of frames (oldest first) and the current position."""
    frames = history[-8:]
    frames = [frames[0]] * (8 - len(frames)) + frames
    flags = [float(board.has_kingside_castling_rights(board.turn)),
             float(board.has_queenside_castling_rights(board.turn))]
    return [[v for f in frames for v in f[r]] + [flags[r] if r < 2 else 0.0] * 2 for r in range(64)]


def marked_frame(k):
    """A caller-supplied frame whose every value tells its frame, row and plane apart."""
    return [[float(k * 832 + o * 13 + p) for p in range(13)] for o in range(64)]


def ones(row):
    return [c for c, v in enumerate(row) if v == 1.0]


START_BOARD = [
    [-4, -2, -3, -5, -6, -3, -2, -4],
    [-1] * 8,
    [0] * 8, [0] * 8, [0] * 8, [0] * 8,
    [1] * 8,
    [4, 2, 3, 5, 6, 3, 2, 4],
]

AFTER_E4_FEN = "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1"


@pytest.fixture
def kingless():
    """Black's king steps onto the queen's file and is taken: Black is to move with no piece left."""
    game = SelfPlayGame("7k/8/8/8/8/8/8/K5Q1 b - - 0 1")
    game.apply("h8g8")
    game.apply("g1g8")
    return game


# ---------------------------------------------------------------------------
# visible squares

VISIBILITY = [
    pytest.param(START_FEN, " ".join(f + r for f in "abcdefgh" for r in "1234"),
                 id="start position sees ranks one to four"),
    pytest.param(AFTER_E4_FEN, " ".join(f + r for f in "abcdefgh" for r in "5678"),
                 id="black to move mirrors the rows and misses e4"),
    pytest.param("4k3/8/8/4p3/4P3/8/8/4K3 w - - 0 1", "d1 e1 f1 d2 e2 f2 e4 d5 e5 f5",
                 id="blocked pawn sees the square ahead and both captures"),
    pytest.param("4k3/8/8/4p3/4P3/8/8/4K3 b - - 0 1", "d8 e8 f8 d7 e7 f7 e5 d4 e4 f4",
                 id="blocked black pawn"),
    pytest.param("4k3/8/8/8/8/8/P7/R3K3 w - - 0 1", "a1 a2 a3 a4 b1 b3 c1 d1 d2 e1 e2 f1 f2",
                 id="rook stops at its own pieces and the a-pawn has one capture square"),
    pytest.param("r3k3/p7/8/8/8/8/8/4K3 b - - 0 1", "a8 a7 a6 a5 b8 b6 c8 d8 d7 e8 e7 f8 f7",
                 id="black rook and start-rank pawn"),
    pytest.param("4k3/8/8/8/8/4n3/4P3/4K3 w - - 0 1", "d1 e1 f1 d2 e2 f2 d3 e3 f3",
                 id="start-rank pawn behind a piece does not see two ahead"),
    pytest.param("4k3/8/8/8/8/4N3/4P3/K7 w - - 0 1", "a1 a2 b1 b2 e2 d3 e3 f3 c2 g2 c4 g4 d5 f5 d1 f1",
                 id="start-rank pawn behind its own piece"),
    pytest.param("4k3/8/8/8/3P4/8/8/K7 w - - 0 1", "a1 a2 b1 b2 d4 c5 d5 e5",
                 id="empty capture squares are seen"),
    pytest.param("4k3/8/8/4N3/3P4/8/8/K7 w - - 0 1",
                 "a1 a2 b1 b2 d4 c5 d5 e5 d3 f3 c4 g4 c6 g6 d7 f7",
                 id="capture square holding an own piece"),
    pytest.param("4k3/8/8/8/8/8/7P/4K3 w - - 0 1", "d1 e1 f1 d2 e2 f2 h2 g3 h3 h4",
                 id="h-pawn does not wrap to the a-file"),
    pytest.param("4k3/8/8/8/8/8/8/4K2N w - - 0 1", "d1 e1 f1 d2 e2 f2 h1 g3",
                 id="knight in the corner"),
    pytest.param("k7/8/8/r7/8/8/8/R3K3 w - - 0 1", "a1 a2 a3 a4 a5 b1 c1 d1 e1 d2 e2 f1 f2",
                 id="rook line ends at an enemy rook"),
    pytest.param("4k3/8/8/8/8/2p5/8/Q2NK3 w - - 0 1",
                 "a1 a2 a3 a4 a5 a6 a7 a8 b1 c1 d1 b2 c3 e3 f2 e1 d2 e2 f1",
                 id="queen lines stop at the first piece of either side"),
    pytest.param("3qk3/8/8/8/8/8/8/3QK3 w - - 0 1",
                 "d1 d2 d3 d4 d5 d6 d7 d8 a1 b1 c1 e1 c2 b3 a4 e2 f3 g4 h5 f1 f2",
                 id="queen sees the enemy queen at the end of the file"),
    pytest.param("4k3/4P3/8/8/8/8/8/4K3 w - - 0 1", "d1 e1 f1 d2 e2 f2 e7 d8 e8 f8",
                 id="pawn sees the enemy king straight ahead"),
    pytest.param("8/8/8/8/3k4/8/3P4/7K w - - 0 1", "g1 h1 g2 h2 d2 c3 d3 e3 d4",
                 id="two-square reach ends on the enemy king"),
    pytest.param("4k3/8/8/8/8/8/4p3/4K3 b - - 0 1", "d8 e8 f8 d7 e7 f7 e2 d1 e1 f1",
                 id="black pawn sees the white king ahead"),
    pytest.param("P3k3/8/8/8/8/8/8/P3K3 w - - 0 1", "a8 a1 a2 b2 d1 e1 f1 d2 e2 f2",
                 id="white pawns on the first and last rank"),
    pytest.param("p3k3/8/8/8/8/8/8/p3K3 b - - 0 1", "a8 a7 b7 a1 d8 e8 f8 d7 e7 f7",
                 id="black pawns on the first and last rank"),
]


@pytest.mark.parametrize("fen, visible", VISIBILITY)
def test_visible_squares(rows, fen, visible):
    assert visible_names(SelfPlayGame(fen), rows) == names(visible)


@pytest.mark.parametrize("fen, visible", VISIBILITY)
def test_frame_shows_the_visible_pieces_relative_to_the_mover(rows, fen, visible):
    board = chess.Board(fen)
    seen = {chess.parse_square(n) for n in names(visible)}
    assert frame_of(rows(SelfPlayGame(fen))) == frame_for(board, seen)


def test_side_without_pieces_sees_nothing(rows, kingless):
    assert kingless.turn is False
    assert frame_of(rows(kingless)) == [[0.0] * 12 + [1.0] for _ in range(64)]


# ---------------------------------------------------------------------------
# history frames

def test_start_frame(rows):
    frame = frame_of(rows(SelfPlayGame()))
    back = [3, 1, 2, 4, 5, 2, 1, 3]
    expected = [[0.0] * 13 for _ in range(64)]
    for o in range(8):
        expected[o][back[o]] = 1.0
        expected[8 + o][0] = 1.0
    for o in range(32, 64):
        expected[o][12] = 1.0
    assert frame == expected
    flat = [v for row in frame for v in row]
    assert flat[3] == 1.0 and flat[792] == 1.0


def test_black_frame_after_e4(rows):
    game = SelfPlayGame()
    start = frame_of(rows(game))
    game.apply("e2e4")
    frame = frame_of(rows(game))
    flat = [v for row in frame for v in row]
    assert flat[57] == 1.0          # e8 seen by Black: row 4, plane 5
    assert frame[3][4] == 1.0       # d8: the mover's queen
    assert flat[480] == 1.0         # e4 is hidden: row 36, plane 12
    assert flat[474] == 0.0 and flat[468] == 0.0
    # Black's view of its own army mirrors White's view of the start position
    assert frame == start


def test_mirrored_position_gives_the_same_frame(rows):
    rng = random.Random(7)
    board = chess.Board()
    for _ in range(40):
        moves = sorted(board.legal_moves, key=chess.Move.uci)
        if not moves:
            break
        board.push(rng.choice(moves))
        ours = frame_of(rows(SelfPlayGame(board.fen())))
        theirs = frame_of(rows(SelfPlayGame(board.mirror().fen())))
        assert ours == theirs == expected_frame(board), board.fen()


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_games_match_python_chess(rows, seed):
    """Every frame, the castling columns and the board view follow the game as python-chess plays it."""
    rng = random.Random(seed)
    board = chess.Board()
    game = SelfPlayGame()
    history = [expected_frame(board)]
    for _ in range(80):
        moves = sorted(board.legal_moves, key=chess.Move.uci)
        if not moves:
            break
        move = rng.choice(moves)
        board.push(move)
        game.apply(move)
        history.append(expected_frame(board))
        assert rows(game) == expected_rows(history, board), board.fen()
        assert game.board == codes_of(board)
        assert game.turn == board.turn


OPENING = "e2e4 e7e5 g1f3 b8c6 f1c4 g8f6 e1g1 f8c5 d2d3 e8g8 c1g5".split()


def test_history_grows_to_eight_then_slides(rows):
    board = chess.Board()
    game = SelfPlayGame()
    history = [expected_frame(board)]
    assert rows(game) == expected_rows(history, board)
    for uci in OPENING:
        board.push_uci(uci)
        game.apply(uci)
        history.append(expected_frame(board))
        assert rows(game) == expected_rows(history, board), uci


def test_caller_frames_pad_and_slide(rows):
    game = SelfPlayGame(START_FEN, [marked_frame(k) for k in range(5)])
    assert frame_of(rows(game), 0) == marked_frame(0)
    for j in range(8):
        assert frame_of(rows(game), j) == marked_frame(max(0, j - 3))
    board = chess.Board()
    held = [marked_frame(k) for k in range(5)]
    for uci in OPENING[:4]:
        board.push_uci(uci)
        game.apply(uci)
        held.append(expected_frame(board))
    # eight held: the caller's first frame has gone, the second is now the oldest
    assert rows(game) == expected_rows(held, board)
    assert frame_of(rows(game), 0) == marked_frame(1)


# ---------------------------------------------------------------------------
# network input

def test_start_encoding(rows):
    t = rows(SelfPlayGame())
    assert ones(t[0]) == [3 + 13 * j for j in range(8)] + [104, 105]
    assert ones(t[1]) == [1 + 13 * j for j in range(8)] + [104, 105]
    assert ones(t[40]) == [12 + 13 * j for j in range(8)]
    assert all(v in (0.0, 1.0) for row in t for v in row)
    assert all(row[104:] == [0.0, 0.0] for row in t[2:])


def test_encoding_after_e4(rows):
    game = SelfPlayGame()
    game.apply("e2e4")
    t = rows(game)
    assert ones(t[4]) == [5 + 13 * j for j in range(8)]
    assert ones(t[36]) == [12 + 13 * j for j in range(8)]
    assert t[0][104:] == [1.0, 1.0] and t[1][104:] == [1.0, 1.0]


def test_every_column_holds_its_frame_row_and_plane(rows):
    game = SelfPlayGame(START_FEN, [marked_frame(k) for k in range(8)])
    t = rows(game)
    for r in range(64):
        for j in range(8):
            for p in range(13):
                assert t[r][13 * j + p] == float(j * 832 + r * 13 + p)
        assert t[r][104:] == ([1.0, 1.0] if r < 2 else [0.0, 0.0])


@pytest.mark.parametrize("fen, king_side, queen_side", [
    pytest.param("r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", 1.0, 1.0, id="both rights"),
    pytest.param("r3k2r/8/8/8/8/8/8/R3K2R w - - 0 1", 0.0, 0.0, id="no rights"),
    pytest.param("r3k2r/8/8/8/8/8/8/R3K2R w K - 0 1", 1.0, 0.0, id="king side only"),
    pytest.param("r3k2r/8/8/8/8/8/8/R3K2R w Q - 0 1", 0.0, 1.0, id="queen side only"),
    pytest.param("r3k2r/8/8/8/8/8/8/R3K2R w kq - 0 1", 0.0, 0.0, id="opponent's rights are not shown"),
    pytest.param("r3k2r/8/8/8/8/8/8/R3K2R b Kq - 0 1", 0.0, 1.0, id="black to move reads black's rights"),
    pytest.param("r3k2r/8/8/8/8/8/8/R3K2R b KQk - 0 1", 1.0, 0.0, id="black king side only"),
])
def test_castling_columns(rows, fen, king_side, queen_side):
    game = SelfPlayGame(fen)
    t = rows(game)
    assert t[0][104:] == [king_side, king_side]
    assert t[1][104:] == [queen_side, queen_side]
    assert all(row[104:] == [0.0, 0.0] for row in t[2:])
    assert game.castle_eligible() == (bool(king_side), bool(queen_side))


def test_encode_twice_is_equal_and_stores_nothing(rows):
    game = SelfPlayGame(START_FEN, [marked_frame(k) for k in range(3)])
    first, second = rows(game), rows(game)
    assert first == second
    assert first is not second
    held = [marked_frame(k) for k in range(3)]
    assert first == expected_rows(held, chess.Board())
    game.apply("e2e4")
    board = chess.Board()
    board.push_uci("e2e4")
    assert rows(game) == expected_rows(held + [expected_frame(board)], board)


def test_kingless_encoding(rows, kingless):
    t = rows(kingless)
    assert frame_of(t, 7) == [[0.0] * 12 + [1.0] for _ in range(64)]
    assert all(row[104:] == [0.0, 0.0] for row in t)


def test_torch_call_contract(fake_torch):
    game = SelfPlayGame()
    result = game.encode()
    assert len(fake_torch.calls) == 1
    args, kwargs = fake_torch.calls[0]
    assert len(args) == 1
    data = args[0]
    assert result is data
    assert type(data) is list and len(data) == 64
    assert all(type(row) is list and len(row) == 106 for row in data)
    assert all(type(v) is float for row in data for v in row)
    assert list(kwargs) == ["dtype"] and kwargs["dtype"] is fake_torch.float32
    game.encode()
    assert len(fake_torch.calls) == 2


def test_encode_takes_no_arguments(fake_torch):
    with pytest.raises(TypeError):
        SelfPlayGame().encode(1)
    assert fake_torch.calls == []


class _BrokenImport:
    """A finder that makes torch's own import fail with an error of its own."""

    def find_spec(self, name, path=None, target=None):
        if name == "torch" or name.startswith("torch."):
            raise ZeroDivisionError("torch failed while importing")
        return None


@pytest.fixture
def torch_import_fails(monkeypatch):
    monkeypatch.delitem(sys.modules, "torch", raising=False)
    monkeypatch.setattr(sys, "meta_path", [_BrokenImport()] + sys.meta_path)


@pytest.mark.parametrize("broken", ["no_torch", "torch_import_fails"],
                         ids=["torch is missing", "torch's own import fails"])
def test_encode_without_torch(request, broken):
    game = SelfPlayGame()
    request.getfixturevalue(broken)
    with pytest.raises(ValueError) as info:
        game.encode()
    messages.assert_own_error(info.value, messages.TORCH)
    # the game goes on as before
    assert game.board == START_BOARD and game.turn is True
    game.apply("e2e4")
    assert game.turn is False and game.board[4][4] == 1


def test_encode_works_again_once_torch_imports(fake_torch, monkeypatch):
    game = SelfPlayGame()
    monkeypatch.setitem(sys.modules, "torch", None)
    with pytest.raises(ValueError):
        game.encode()
    monkeypatch.setitem(sys.modules, "torch", fake_torch)
    assert game.encode() == expected_rows([expected_frame(chess.Board())], chess.Board())
    assert len(fake_torch.calls) == 1


class _TorchFault(Exception):
    pass


def _raise_fault(*args, **kwargs):
    raise _TorchFault("tensor failed")


@pytest.mark.parametrize("attrs, expected", [
    pytest.param({"tensor": _raise_fault, "float32": object()}, _TorchFault, id="tensor raises"),
    pytest.param({"tensor": lambda rows, dtype: rows}, AttributeError, id="float32 is missing"),
    pytest.param({"float32": object()}, AttributeError, id="tensor is missing"),
])
def test_torch_errors_pass_through(fake_torch, monkeypatch, attrs, expected, snapshot):
    game = SelfPlayGame()
    game.apply("d2d4")
    before = snapshot(game)
    broken = types.ModuleType("torch")
    broken.__dict__.update(attrs)
    monkeypatch.setitem(sys.modules, "torch", broken)
    with pytest.raises(Exception) as info:
        game.encode()
    assert type(info.value) is expected
    if expected is _TorchFault:
        assert str(info.value) == "tensor failed"
    monkeypatch.setitem(sys.modules, "torch", fake_torch)
    assert snapshot(game) == before


def test_tensor_error_is_the_same_object(monkeypatch):
    fault = _TorchFault("boom")

    def tensor(rows, dtype):
        raise fault

    broken = types.ModuleType("torch")
    broken.tensor, broken.float32 = tensor, object()
    monkeypatch.setitem(sys.modules, "torch", broken)
    with pytest.raises(_TorchFault) as info:
        SelfPlayGame().encode()
    assert info.value is fault


def test_real_torch_tensor(monkeypatch):
    torch = pytest.importorskip("torch")
    game = SelfPlayGame(START_FEN, [marked_frame(k) for k in range(3)])
    game.apply("g1f3")
    tensor = game.encode()
    assert isinstance(tensor, torch.Tensor)
    assert tensor.dtype == torch.float32
    assert tuple(tensor.shape) == (64, 106)
    passthrough = types.ModuleType("torch")
    passthrough.tensor = lambda rows, dtype: rows
    passthrough.float32 = torch.float32
    monkeypatch.setitem(sys.modules, "torch", passthrough)
    assert tensor.tolist() == game.encode()


# ---------------------------------------------------------------------------
# board view

def test_start_board():
    board = SelfPlayGame().board
    assert board == START_BOARD
    assert type(board) is list
    assert all(type(row) is list and len(row) == 8 for row in board)
    assert all(type(v) is int for row in board for v in row)


def test_board_after_e4_keeps_white_at_the_bottom():
    game = SelfPlayGame()
    game.apply("e2e4")
    expected = [row[:] for row in START_BOARD]
    expected[6][4], expected[4][4] = 0, 1
    assert game.turn is False
    assert game.board == expected


def test_board_shows_hidden_pieces(rows):
    game = SelfPlayGame(AFTER_E4_FEN)
    assert "e4" not in visible_names(game, rows)
    assert game.board[4][4] == 1
    assert game.board == codes_of(chess.Board(AFTER_E4_FEN))


def test_captured_king_is_gone(kingless):
    board = kingless.board
    assert all(v != -6 for row in board for v in row)
    expected = [[0] * 8 for _ in range(8)]
    expected[0][6] = 5
    expected[7][0] = 6
    assert board == expected


def test_board_reads_are_fresh_copies():
    game = SelfPlayGame()
    first, second = game.board, game.board
    assert first == second
    assert first is not second
    assert all(a is not b for a, b in zip(first, second))
    first[7][4] = 0
    first[0].clear()
    first.append([9] * 8)
    assert game.board == START_BOARD


def test_board_cannot_be_assigned():
    game = SelfPlayGame()
    with pytest.raises(AttributeError):
        game.board = START_BOARD


# ---------------------------------------------------------------------------
# reads while a move is being made, and refused moves

@pytest.mark.parametrize("read", [
    pytest.param(lambda g: g.board, id="board"),
    pytest.param(lambda g: g.encode(), id="encode"),
])
def test_reads_inside_apply_fail(snapshot, read):
    game = SelfPlayGame()
    before = snapshot(game)
    with pytest.raises(RuntimeError):
        game.apply(Hooked("e2e4", lambda: read(game)))
    assert snapshot(game) == before


@pytest.mark.parametrize("read", [
    pytest.param(lambda g: g.board, id="board"),
    pytest.param(lambda g: g.encode(), id="encode"),
])
def test_reads_inside_action_index_work(fake_torch, read):
    game = SelfPlayGame()
    seen = []
    game.action_index(Hooked("e2e4", lambda: seen.append(read(game))))
    assert seen == [read(game)]


@pytest.mark.parametrize("fen, move, message", [
    pytest.param(START_FEN, "e3e4", messages.EMPTY_FROM, id="empty from-square"),
    pytest.param(START_FEN, "e7e5", messages.NOT_MOVERS, id="piece of the side not to move"),
    pytest.param(START_FEN, "a1a2", messages.OWN_PIECE, id="own piece on the to-square"),
    pytest.param(START_FEN, "e2e2", messages.SAME_SQUARE, id="to-square equals from-square"),
    pytest.param(START_FEN, "0000", messages.UCI, id="null move text"),
    pytest.param("4k3/8/8/8/8/8/8/4K3 w - - 0 1", "e1g1", messages.NO_ROOK, id="castling without a rook"),
    pytest.param("4k3/8/8/8/8/8/8/4KB1R w K - 0 1", "e1g1", messages.ROOK_BLOCKED,
                 id="castling rook's target occupied"),
    pytest.param("r2bk3/8/8/8/8/8/8/4K3 b q - 0 1", "e8c8", messages.ROOK_BLOCKED,
                 id="black castling rook's target occupied"),
])
def test_refused_move_adds_no_frame(snapshot, fen, move, message):
    game = SelfPlayGame(fen, [marked_frame(0), marked_frame(1)])
    before = snapshot(game)
    with pytest.raises(ValueError) as excinfo:
        game.apply(move)
    messages.assert_own_error(excinfo.value, message)
    assert snapshot(game) == before
