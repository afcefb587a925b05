"""What kelvarn_batch publishes so that a caller reads its arrays without working anything out again: the input's
layout (LAYOUT, rows_of), the action layout (NULL_ACTION, FROM_TO_ACTIONS, PROMOTIONS, index_squares), how games
end (ends, score, OUTCOME_NAMES) and what each move wins as its player sees it (move_gains).

Each is checked against what the batch's own arrays show: the board read back from an observation through the
layout, action indices from action_indices, and gains against the material that legal moves really take.
"""
import chess
import numpy as np
import pytest

import kelvarn
import kelvarn_batch as kb

FENS = [
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
    "4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1",
    "1n2k3/P6p/8/8/8/8/p6P/1N2K3 b - - 0 1",
    "r3k2r/8/8/8/8/8/8/R3K2R b Kq - 0 1",
]


def played(rules, seed, plies=40):
    """Batches of FENS after every ply of random legal play, as (batch, observations of view "own")."""
    rng = np.random.default_rng(seed)
    batch = kb.GameBatch.from_fens(FENS, rules=rules)
    for _ in range(plies):
        yield batch, batch.observe(view="own")
        mask = batch.legal_mask()
        batch.step_index(np.argmax(mask * rng.random(mask.shape), axis=1))


# ---- The input's layout -----------------------------------------------------------------------------------------

def test_layout_values():
    layout = kb.LAYOUT
    assert (layout.rows, layout.columns) == kb.INPUT_SHAPE == (64, 106)
    assert (layout.frames, layout.planes, layout.newest_frame, layout.unseen_plane) == (8, 13, 91, 12)
    assert (layout.own_pieces, layout.opponent_pieces) == (range(0, 6), range(6, 12))
    assert layout.castling_columns == range(104, 106) and layout.castling_rows == (0, 1)
    assert layout.black_mirror == 56
    assert layout.frames * layout.planes + len(layout.castling_columns) == layout.columns


@pytest.mark.parametrize("rules", ["kelvarn", "dark"])
def test_the_layout_reads_the_board_back(rules):
    """The newest frame of the own view, read by LAYOUT and rows_of alone, is the board on every square the mover
    sees and nothing elsewhere; the castling columns are its rights."""
    layout = kb.LAYOUT
    newest = slice(layout.newest_frame, layout.newest_frame + layout.planes)
    for batch, observations in played(rules, seed=1, plies=24):
        for i, white in enumerate(batch.turn):
            board = chess.Board(None)
            for rank, row in enumerate(batch.game(i).board):
                for file, piece in enumerate(row):
                    if piece:
                        board.set_piece_at(chess.square(file, 7 - rank), chess.Piece(abs(piece), piece > 0))
            frame = observations[i][kb.rows_of(np.arange(64), bool(white))][:, newest]
            seen = frame[:, layout.unseen_plane] == 0
            for square in range(64):
                piece = board.piece_at(square)
                own = frame[square, layout.own_pieces.start:layout.own_pieces.stop]
                theirs = frame[square, layout.opponent_pieces.start:layout.opponent_pieces.stop]
                if piece is not None and piece.color == bool(white):
                    assert own.tolist() == [float(k == piece.piece_type - 1) for k in range(6)] and seen[square]
                elif piece is not None and seen[square]:
                    assert theirs.tolist() == [float(k == piece.piece_type - 1) for k in range(6)]
                else:
                    assert not own.any() and not theirs.any()
            castling = observations[i][list(layout.castling_rows)][:, layout.castling_columns.start:]
            assert castling.tolist() == [[float(flag)] * 2 for flag in batch.game(i).castle_eligible()]


def test_rows_of_mirrors_for_black_only():
    squares = np.arange(64)
    assert kb.rows_of(squares, True).tolist() == squares.tolist()
    assert kb.rows_of(squares, False).tolist() == (squares ^ kb.LAYOUT.black_mirror).tolist()
    assert kb.rows_of(kb.rows_of([3, 60], False), False).tolist() == [3, 60]
    assert kb.rows_of([], True).dtype == np.int64
    assert kb.rows_of([0], np.bool_(False)).tolist() == [56]  # an element of GameBatch.turn serves


@pytest.mark.parametrize("call, error", [
    (lambda: kb.rows_of([64], True), ValueError),
    (lambda: kb.rows_of([-1], True), ValueError),
    (lambda: kb.rows_of([1.0], True), TypeError),
    (lambda: kb.rows_of(np.zeros((2, 2), np.int64), True), ValueError),
    (lambda: kb.rows_of(5, True), TypeError),
    (lambda: kb.index_squares([kb.ACTIONS]), ValueError),
    (lambda: kb.index_squares("e2e4"), TypeError),
], ids=["square 64", "negative square", "float", "2-D", "not a sequence", "index past the end",
        "text"])
def test_layout_functions_refuse_bad_input(call, error):
    with pytest.raises(error):
        call()


@pytest.mark.parametrize("set_value", [
    lambda: setattr(kb.LAYOUT, "frames", 4),
    lambda: kb.LAYOUT.__setitem__(0, 1),
    lambda: kb.PROMOTIONS.__setitem__(0, "n"),
    lambda: kb.OUTCOME_NAMES.__setitem__(0, "over"),
    lambda: setattr(kb.LAYOUT.own_pieces, "start", 1),
], ids=["layout attribute", "layout item", "promotion order", "outcome name", "range"])
def test_the_exports_are_read_only(set_value):
    with pytest.raises((AttributeError, TypeError)):
        set_value()
    assert kb.LAYOUT.frames == 8 and kb.PROMOTIONS[0] == "q" and kb.OUTCOME_NAMES[0] == "ongoing"
    assert kb.LAYOUT.own_pieces == range(0, 6)


# ---- The action layout --------------------------------------------------------------------------------------------

def test_index_squares_undo_action_indices():
    """For every legal move of positions of both colours: the from- and to-rows of its index are its squares as the
    mover sees them, and a promotion's place in PROMOTIONS is its piece."""
    assert kb.FROM_TO_ACTIONS + 64 * len(kb.PROMOTIONS) == kb.ACTIONS and kb.PROMOTIONS == ("q", "r", "b", "n")
    for batch, _ in played("kelvarn", seed=2, plies=30):
        codes, counts = batch.legal_moves()
        indices = batch.action_indices(codes)
        for i, white in enumerate(batch.turn):
            moves = [kb.code_to_move(int(c)) for c in codes[i, :counts[i]]]
            origins, targets, promotions = kb.index_squares(indices[i, :counts[i]])
            assert origins.tolist() == kb.rows_of([m.from_square for m in moves], bool(white)).tolist()
            for move, target, promotion in zip(moves, targets, promotions):
                if move.promotion:
                    assert target == -1 and kb.PROMOTIONS[promotion] == chess.piece_symbol(move.promotion)
                else:
                    assert target == kb.rows_of([move.to_square], bool(white))[0] and promotion == -1


def test_the_null_action_is_no_move():
    """NULL_ACTION is refused by step_index with the game unchanged, and is what a game without a move samples."""
    batch = kb.GameBatch.from_fens(["7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", FENS[0]])  # a stalemate, the start
    assert not batch.legal_mask()[:, kb.NULL_ACTION].any()
    before = batch.__reduce__()[1][0]
    assert batch.step_index([kb.NULL_ACTION] * 2).tolist() == [kb.NO_MOVE_WITH_INDEX] * 2
    assert batch.__reduce__()[1][0] == before
    indices, _ = batch.sample(np.zeros((2, kb.ACTIONS), np.float32), seed=0)
    assert indices[0] == kb.NULL_ACTION and indices[1] != kb.NULL_ACTION


# ---- How games end ------------------------------------------------------------------------------------------------

def king_captured(white_takes):
    game = kelvarn.SelfPlayGame("4k3/4Q3/8/8/8/8/8/4K3 b - - 0 1" if white_takes else "4k3/8/8/8/8/8/4q3/4K3 w - - 0 1")
    game.apply("e8f8" if white_takes else "e1f1")
    game.apply("e7f8" if white_takes else "e2f1")
    return game


@pytest.mark.parametrize("make, end, score", [
    (lambda: kb.GameBatch.from_games([king_captured(True)]), kb.KING_CAPTURED, 1.0),
    (lambda: kb.GameBatch.from_games([king_captured(False)]), kb.KING_CAPTURED, 0.0),
    (lambda: kb.GameBatch.from_fens(["7k/6Q1/6K1/8/8/8/8/8 b - - 0 1"]), kb.CHECKMATE, 1.0),
    (lambda: kb.GameBatch.from_fens(["8/8/8/8/8/6k1/6q1/7K w - - 0 1"]), kb.CHECKMATE, 0.0),
    (lambda: kb.GameBatch.from_fens(["7k/5Q2/6K1/8/8/8/8/8 b - - 0 1"]), kb.STALEMATE, 0.5),
    (lambda: kb.GameBatch.from_fens(["4k3/8/8/8/8/8/8/4K2R w - - 99 1"], rules="dark"), None, 0.5),
], ids=["White takes the king", "Black takes the king", "White mates", "Black mates", "stalemate",
        "dark fifty moves"])
def test_every_end_is_scored(make, end, score):
    batch = make()
    if end is None:  # one quiet move completes the 100 plies
        batch.step([kb.code_from_uci("h1h2")])
        end = kb.FIFTY_MOVES
    assert batch.ends(0).tolist() == batch.ends(10**30).tolist() == batch.outcome.tolist() == [end]
    assert batch.score().tolist() == batch.score(adjudicate="draw").tolist() == [score]
    assert batch.score().dtype == np.float32 and batch.ends(0).dtype == np.int8


def test_a_repetition_draws_under_the_dark_rules():
    batch = kb.GameBatch(1, rules="dark")
    for _ in range(2):
        for uci in ("g1f3", "g8f6", "f3g1", "f6g8"):
            batch.step([kb.code_from_uci(uci)])
    assert batch.ends(0).tolist() == [kb.REPETITION] and batch.score().tolist() == [0.5]


def test_games_still_going_end_at_the_ply_limit_and_are_adjudicated():
    fens = ["4k3/8/8/8/8/8/8/Q3K3 w - - 0 1", "q3k3/8/8/8/8/8/8/R3K3 b - - 0 1", "r3k3/8/8/8/8/8/8/R3K3 w - - 0 1"]
    batch = kb.GameBatch.from_fens(fens)
    batch.step([kb.code_from_uci(u) for u in ("e1e2", "e8e7", "e1e2")])
    assert batch.ends(2).tolist() == [kb.ONGOING] * 3
    assert batch.ends(1).tolist() == [kb.PLY_LIMIT] * 3 and kb.OUTCOME_NAMES[kb.PLY_LIMIT] == "ply limit"
    assert batch.score().tolist() == [1.0, 0.0, 0.5]  # by material: ahead, behind, level
    assert batch.score(adjudicate="draw").tolist() == [0.5] * 3


def test_outcome_names_are_one_per_code():
    codes = ["ONGOING", "KING_CAPTURED", "CHECKMATE", "STALEMATE", "REPETITION", "NO_MOVE", "FIFTY_MOVES",
             "PLY_LIMIT"]
    assert [getattr(kb, code) for code in codes] == list(range(len(codes)))
    assert kb.OUTCOME_NAMES == tuple(code.lower().replace("_", " ") for code in codes)
    assert set(codes) <= set(kb.__all__)


@pytest.mark.parametrize("call, error", [
    (lambda b: b.score(adjudicate="coin"), ValueError),
    (lambda b: b.score(adjudicate=0), TypeError),
    (lambda b: b.score("material"), TypeError),
    (lambda b: b.ends(-1), ValueError),
    (lambda b: b.ends(True), TypeError),
    (lambda b: b.ends(1.5), TypeError),
    (lambda b: b.ends(), TypeError),
], ids=["unknown adjudication", "adjudication not text", "positional", "negative limit", "bool limit",
        "float limit", "no limit"])
def test_score_and_ends_refuse_bad_arguments(call, error):
    batch = kb.GameBatch(2)
    before = batch.__reduce__()[1][0]
    with pytest.raises(error):
        call(batch)
    assert batch.__reduce__()[1][0] == before
    assert kb.GameBatch(1).ends(np.int64(0)).tolist() == [kb.PLY_LIMIT]


# ---- What a move wins -----------------------------------------------------------------------------------------------

VALUES = np.array(kb.PIECE_VALUES[:5], dtype=np.int64)


def gains_from_the_board(observations):
    """The gains as NumPy works them out from the newest frame: the piece seen on the target (a king KING_GAIN),
    a pawn moving to another file onto a square where no piece is seen, what a promotion adds."""
    layout = kb.LAYOUT
    newest = observations[:, :, layout.newest_frame:layout.newest_frame + layout.planes] > 0.5
    victims = newest[:, :, layout.opponent_pieces.start:layout.opponent_pieces.stop] @ np.array([*VALUES, kb.KING_GAIN])
    empty = ~newest[:, :, :layout.unseen_plane].any(axis=2)
    origin, target = np.divmod(np.arange(kb.FROM_TO_ACTIONS), 64)
    pawns = newest[:, :, layout.own_pieces.start]
    en_passant = pawns[:, origin] & empty[:, target] & (origin % 8 != target % 8)
    added = VALUES[[4, 3, 2, 1]] - VALUES[0]
    promotions = np.broadcast_to(np.tile(added, 64), (len(observations), kb.ACTIONS - kb.FROM_TO_ACTIONS))
    return np.concatenate([victims[:, target] + en_passant, promotions], axis=1)


@pytest.mark.parametrize("rules", ["kelvarn", "dark"])
def test_move_gains_are_what_the_mover_sees_taken(rules):
    """Against the NumPy rule over the whole index range, and against the material each legal move really takes
    (what the opponent loses, a promotion what its piece adds), float32 and uint8, contiguous or strided."""
    for batch, observations in played(rules, seed=3, plies=60):
        gains = kb.move_gains(observations)
        assert gains.dtype == np.int32 and gains.shape == (len(batch), kb.ACTIONS)
        assert np.array_equal(gains, gains_from_the_board(observations))
        assert np.array_equal(kb.move_gains(observations.astype(np.uint8)), gains)
        padded = np.zeros((len(batch), 64, 2 * 106), np.float32)[:, :, ::2]
        padded[...] = observations
        assert np.array_equal(kb.move_gains(padded), gains)
        codes, counts = batch.legal_moves()
        indices = batch.action_indices(codes)
        material = batch.material
        for i in range(len(batch)):
            if counts[i] == 0 or batch.terminal[i]:
                continue
            pick = int(np.random.default_rng(i).integers(counts[i]))
            copy = kb.GameBatch.from_games([batch.game(i)], rules=rules)
            mover = 0 if batch.turn[i] else 1
            copy.step([int(codes[i, pick])])
            after = copy.material[0]
            taken = int(material[i, 1 - mover] - after[1 - mover])
            added = int(after[mover] - material[i, mover])
            if copy.outcome[0] == kb.KING_CAPTURED:
                taken = kb.KING_GAIN
            move = kb.code_to_move(int(codes[i, pick]))
            expected = added if move.promotion else taken
            assert gains[i, indices[i, pick]] == expected, (batch.game(i).board, move)


def test_move_gains_into_a_buffer_and_of_no_inputs():
    observations = kb.GameBatch(3).observe(view="own")
    out = np.full((3, kb.ACTIONS), -7, np.int32)
    assert kb.move_gains(observations, out=out) is out
    assert np.array_equal(out, kb.move_gains(observations))
    assert kb.move_gains(np.zeros((0, 64, 106), np.uint8)).shape == (0, kb.ACTIONS)


@pytest.mark.parametrize("observations, out, error", [
    (np.zeros((2, 64, 106)), None, TypeError),
    (np.zeros((2, 64, 105), np.float32), None, ValueError),
    (np.zeros((64, 106), np.float32), None, ValueError),
    ([[[0.0] * 106] * 64], None, TypeError),
    (np.zeros((2, 64, 106), np.float32), np.zeros((2, kb.ACTIONS), np.int64), TypeError),
    (np.zeros((2, 64, 106), np.float32), np.zeros((3, kb.ACTIONS), np.int32), ValueError),
    (np.zeros((2, 64, 106), np.float32), np.zeros((2, 2 * kb.ACTIONS), np.int32)[:, ::2], ValueError),
    (np.zeros((2, 64, 106), np.float32), "out", TypeError),
], ids=["float64", "narrow", "one input", "list", "int64 out", "out of other length", "strided out", "text out"])
def test_move_gains_refuse_bad_input_and_write_nothing(observations, out, error):
    with pytest.raises(error):
        kb.move_gains(observations, out=out)
    if isinstance(out, np.ndarray):
        assert (out == 0).all()
    readonly = np.zeros((2, kb.ACTIONS), np.int32)
    readonly.flags.writeable = False
    with pytest.raises(ValueError, match="writable"):
        kb.move_gains(np.zeros((2, 64, 106), np.float32), out=readonly)
    assert (readonly == 0).all()


# ---- Copies of games, and what a player's side of a position is -------------------------------------------------

@pytest.mark.parametrize("rules", ["kelvarn", "dark"])
def test_repeat_and_concatenate_copy_games_as_they_stand(rules):
    """A copy shows what its game shows (input with its history, legal moves, how it ends) and plays on apart from
    it: its moves change neither the original nor the other copies."""
    batch, observations = next(b for number, b in enumerate(played(rules, seed=4, plies=30)) if number == 29)
    counts = np.array([2, 0, 1, 3, 1])
    copies = batch.repeat(counts)
    rows = np.repeat(np.arange(len(batch)), counts)
    assert np.array_equal(copies.observe(view="own"), observations[rows])
    assert np.array_equal(copies.legal_mask(), batch.legal_mask()[rows])
    assert np.array_equal(copies.ends(60), batch.ends(60)[rows])
    joined = kb.GameBatch.concatenate([copies, batch])
    assert np.array_equal(joined.observe(view="own"), np.concatenate([observations[rows], observations]))
    mask = copies.legal_mask()
    copies.step_index(np.argmax(mask, axis=1))
    assert np.array_equal(batch.observe(view="own"), observations)
    assert np.array_equal(joined.observe(view="own")[len(copies):], observations)


@pytest.mark.parametrize("call, error", [
    (lambda b: b.repeat([1, 2]), "counts must have length 5"),
    (lambda b: b.repeat([1, -1, 0, 0, 0]), "counts must be from 0 to 65535"),
    (lambda b: b.repeat([0] * 5), "at least one game"),
    (lambda b: kb.GameBatch.concatenate([b, kb.GameBatch(1, rules="dark")]), "different rules"),
    (lambda b: kb.GameBatch.concatenate([]), "at least one game"),
], ids=["counts of another length", "a negative count", "no copies", "mixed rules", "no batches"])
def test_copies_refuse_bad_counts_and_leave_the_batch_as_it_was(call, error):
    batch = kb.GameBatch.from_fens(FENS)
    before = batch.observe(view="own")
    with pytest.raises(ValueError, match=error):
        call(batch)
    assert np.array_equal(batch.observe(view="own"), before)


@pytest.mark.parametrize("rules", ["kelvarn", "dark"])
def test_the_player_facts_agree_with_the_board_and_the_input(rules):
    """king_squares and occupied are the board's; seen_squares(side to move) is what its input shows seen, and
    view_keys(side to move) the key frame_keys reads from that input; can_take_king is a legal move onto a king."""
    layout = kb.LAYOUT
    unseen = layout.newest_frame + layout.unseen_plane
    for batch, observations in played(rules, seed=2, plies=30):
        kings, occupied = batch.king_squares, batch.occupied
        mask = batch.legal_mask()
        for i, white in enumerate(batch.turn):
            squares = {(file + 8 * (7 - rank)): piece for rank, row in enumerate(batch.game(i).board)
                       for file, piece in enumerate(row) if piece}
            for side, sign in ((0, 1), (1, -1)):
                king = [s for s, p in squares.items() if p == 6 * sign]
                assert kings[i, side] == (king[0] if king else -1)
                assert int(occupied[i, side]) == sum(1 << s for s, p in squares.items() if p * sign > 0)
            shown = observations[i][kb.rows_of(np.arange(64), bool(white)), unseen] == 0
            assert int(batch.seen_squares(bool(white))[i]) == sum(1 << int(s) for s in np.flatnonzero(shown))
        for white in (True, False):
            to_move = np.flatnonzero(batch.turn == white)
            assert np.array_equal(batch.view_keys(white)[to_move], kb.frame_keys(observations[to_move]))
        takes = (mask & (kb.move_gains(observations) == kb.KING_GAIN)).any(axis=1)
        assert np.array_equal(batch.can_take_king, takes)


def _king_room_oracle(king, free):
    """Breadth-first king steps (python-chess's attack table) over `free`, from the king's square."""
    room, frontier = 1 << king, [king]
    while frontier:
        square = frontier.pop()
        for step in chess.SquareSet(chess.BB_KING_ATTACKS[square] & free & ~room):
            room |= 1 << step
            frontier.append(step)
    return room


def _king_exposure_oracle(king, unseen, seen_pieces):
    """Each of the eight lines walked square by square from the king, then the knight's squares (python-chess)."""
    count = chess.popcount(chess.BB_KNIGHT_ATTACKS[king] & unseen)
    for df, dr in [(1, 0), (-1, 0), (0, 1), (0, -1), (1, 1), (1, -1), (-1, 1), (-1, -1)]:
        file, rank = chess.square_file(king) + df, chess.square_rank(king) + dr
        while 0 <= file < 8 and 0 <= rank < 8:
            bit = 1 << chess.square(file, rank)
            if unseen & bit:
                count += 1
            if (unseen | seen_pieces) & bit:
                break
            file, rank = file + df, rank + dr
    return count


@pytest.mark.parametrize("rules", ["kelvarn", "dark"])
def test_king_room_and_exposure_agree_with_a_walk_over_the_board(rules):
    """king_room(c): king steps over the squares the other side does not see; king_exposure(c): the lines from the
    king whose first square not empty-and-seen is unseen, plus the unseen knight's squares; 0 for a taken king."""
    everything = (1 << 64) - 1
    for batch, _ in played(rules, seed=3, plies=60):
        kings, occupied = batch.king_squares, batch.occupied
        for side, white in ((0, True), (1, False)):
            room, exposure = batch.king_room(white), batch.king_exposure(white)
            theirs, mine = batch.seen_squares(not white), batch.seen_squares(white)
            for i, king in enumerate(kings[:, side]):
                if king < 0:
                    assert room[i] == 0 and exposure[i] == 0
                    continue
                assert int(room[i]) == _king_room_oracle(int(king), everything & ~int(theirs[i]))
                unseen = everything & ~int(mine[i])
                pieces = int(occupied[i, 0] | occupied[i, 1]) & ~unseen
                assert int(exposure[i]) == _king_exposure_oracle(int(king), unseen, pieces)
