"""The standard fog-of-war rules (GameBatch rules="dark") and the private view (observe(view="own")).

The rules are checked against OpenSpiel's dark_chess (where open_spiel is installed): at every position of many
random games the move sets, what the side to move sees and what stands there, what the other side sees, the
castling rights each side is shown, and the end of the game with its returns.  They are also checked without
OpenSpiel against a model built on python-chess (support/fog.py), which also models the private view frame
by frame.  The no-leak tests build pairs of games that differ only in what the side to move never saw.
"""
import pickle
import random

import chess
import numpy as np
import pytest

import kelvarn
import kelvarn_batch as kb
from support import fog, models

START = chess.STARTING_FEN
# Starts besides the initial position: sparse ones, where games last long enough for repetitions and the 100-ply
# rule, castling on both wings, promotions and en-passant captures on offer.
FENS = [
    START,
    "r3k2r/pppppppp/8/8/8/8/PPPPPPPP/R3K2R w KQkq - 0 1",
    "4k3/8/8/8/8/8/8/4K2R w K - 0 1",
    "r3k3/8/8/8/8/8/8/4K1N1 b q - 0 1",
    "4k3/1P6/8/8/8/8/6p1/4K3 w - - 0 1",
    "4k3/pp6/8/2P5/8/8/6PP/4K3 b - - 0 1",
    "rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6 0 3",
    "4k3/8/8/8/8/8/8/R3K2N w Q - 90 60",
    "7k/8/8/1p6/1Pp5/B1Pp4/RB1P4/KRB5 b - - 0 1",  # after any move Black has, White has none
]


def sight_of_text(text):
    """{square: symbol or ""} of the squares an OpenSpiel dark FEN shows ("?" for an unseen square)."""
    shown = {}
    for rank, row in zip(range(7, -1, -1), text.split()[0].split("/")):
        file = 0
        for c in row:
            if c.isdigit():
                for _ in range(int(c)):
                    shown[chess.square(file, rank)] = ""
                    file += 1
            else:
                if c != "?":
                    shown[chess.square(file, rank)] = c
                file += 1
    return shown


def block(observation, j):
    """Frame j (0 oldest .. 7 newest) of one game's observation, as 64 lists of 13 values."""
    return [list(observation[r, 13 * j: 13 * j + 13]) for r in range(64)]


def castling_text(observation, white):
    """The castling field of a dark FEN for the rights in the observation's columns 104 and 105."""
    king, queen = observation[0, 104], observation[1, 104]
    text = ("K" if king else "") + ("Q" if queen else "")
    return (text if white else text.lower()) or "-"


def move_set(batch, i=0):
    codes, counts = batch.legal_moves()
    return {kb.code_to_uci(int(c)) for c in codes[i, :counts[i]]}


class Policy:
    """Random play that also repeats itself (playing back its own last move) and avoids captures and pawn moves
    now and then, so that games reach repetitions and the 100-ply rule, not only captured kings."""

    def __init__(self, rng):
        self.rng = rng
        self.last = {}

    def choose(self, board, moves):
        rng, side = self.rng, board.turn
        back = self.last.get(side)
        if back in moves and rng.random() < 0.3:
            choice = back
        else:
            quiet = [m for m in sorted(moves) if not self.loud(board, m)]
            choice = rng.choice(quiet if quiet and rng.random() < 0.6 else sorted(moves))
        self.last[side] = choice[2:4] + choice[0:2]
        return choice

    @staticmethod
    def loud(board, uci):
        move = chess.Move.from_uci(uci)
        return board.piece_type_at(move.from_square) == chess.PAWN or board.piece_at(move.to_square) is not None


# ---- against OpenSpiel's dark_chess ------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def spiel():
    pyspiel = pytest.importorskip("pyspiel", reason="open_spiel is not installed")
    return pyspiel


def spiel_moves(spiel, state):
    """{UCI text: action} of an OpenSpiel state's legal actions."""
    board = spiel.load_game("chess").new_initial_state(state.to_string()).board()
    return {spiel.chess.action_to_move(action, board).to_lan(): action for action in state.legal_actions()}


def passed_square_shown(state_text, viewer_white):
    """The squares OpenSpiel's dark_chess shows beyond the rules to the side that has just advanced a pawn two
    squares beside an opposing pawn: its sight lets that side's own pawns take on the en-passant square, so it
    shows the square passed over (when one of its pawns stands diagonally behind it) and the one behind that."""
    fields = state_text.split()
    if fields[3] == "-":
        return set()
    passed = chess.parse_square(fields[3])
    board = chess.Board(state_text)
    side = chess.WHITE if viewer_white else chess.BLACK
    if board.turn == side:
        return set()
    behind = passed + (-8 if side == chess.WHITE else 8)
    capturers = board.attackers(side, passed) & board.pieces(chess.PAWN, side)
    return {passed, behind} if capturers else set()


GAMES = 300  # games against OpenSpiel: about 22 000 positions


def test_dark_rules_agree_with_openspiel(spiel):
    rng = random.Random(2016)
    counts = dict(positions=0, views=0, capture=0, repetition=0, quiet=0, no_move=0, en_passant=0, castling=0,
                  promotion=0, passed_shown=0)
    for g in range(GAMES):
        fen = FENS[g % len(FENS)]
        state = spiel.load_game("dark_chess", {"fen": fen}).new_initial_state()
        batch = kb.GameBatch.from_fens([fen], rules="dark")
        board, policy = chess.Board(fen), Policy(rng)
        before = None  # OpenSpiel's state text and the sight of the side that moves next, one ply back
        while True:
            counts["positions"] += 1
            white = board.turn == chess.WHITE
            player = 1 if white else 0  # OpenSpiel's player 0 is Black
            where = f"game {g} from {fen}, position {state.to_string()}"
            observation = batch.observe(view="own")[0]
            assert bool(batch.terminal[0]) == state.is_terminal(), where
            # What the side to move sees, and what stands there; the castling rights it is shown.
            text = state.observation_string(player)
            assert fog.sight(block(observation, 7), white) == sight_of_text(text), where
            assert castling_text(observation, white) == text.split()[2], where
            # What the side to move saw one ply back, while the other side was to move, is the frame before.
            # OpenSpiel shows it the same, and at most the squares passed_square_shown names besides, empty.
            if before is not None:
                state_text, other_text = before
                ours, theirs = fog.sight(block(observation, 6), white), sight_of_text(other_text)
                assert all(theirs.get(s) == v for s, v in ours.items()), where
                more = set(theirs) - set(ours)
                assert more <= passed_square_shown(state_text, white), where
                assert all(theirs[s] == "" for s in more), where
                counts["passed_shown"] += bool(more)
                counts["views"] += 1
            if state.is_terminal():
                returns = state.returns()
                assert (returns[1], returns[0]) == (batch.value[0], -batch.value[0]), where
                kind = "capture" if returns[0] else "no_move" if not move_set(batch) else \
                    "quiet" if board.halfmove_clock >= 100 else "repetition"
                counts[kind] += 1
                break
            moves = spiel_moves(spiel, state)
            assert move_set(batch) == set(moves), where
            counts["en_passant"] += any(board.is_en_passant(chess.Move.from_uci(m)) for m in moves)
            counts["castling"] += any(board.is_castling(chess.Move.from_uci(m)) for m in moves)
            counts["promotion"] += any(len(m) == 5 for m in moves)
            uci = policy.choose(board, set(moves))
            before = (state.to_string(), state.observation_string(1 - player))
            state.apply_action(moves[uci])
            board.push(chess.Move.from_uci(uci))
            assert batch.step([kb.code_from_uci(uci)])[0] == kb.PLAYED
    print("compared with OpenSpiel:", counts)
    assert counts["positions"] > 15_000
    for kind in ("capture", "repetition", "quiet", "no_move", "en_passant", "castling", "promotion", "passed_shown"):
        assert counts[kind] > 0, kind


def test_openspiel_shows_the_square_a_pawn_passed_to_the_side_that_advanced_it(spiel):
    """The one difference of definition: after e2e4 beside Black's d4 pawn, OpenSpiel shows White e3 (d2's capture
    square, which its sight counts as an en-passant capture of White's own) and e2.  Our White sees that position
    as it stands with White to move: no en-passant capture is White's there."""
    fen = "4k3/8/8/8/3p4/8/3PP3/7K w - - 0 1"
    state = spiel.load_game("dark_chess", {"fen": fen}).new_initial_state()
    state.apply_action(spiel_moves(spiel, state)["e2e4"])
    theirs = sight_of_text(state.observation_string(1))
    batch = kb.GameBatch.from_fens([fen], rules="dark")
    batch.step([kb.code_from_uci("e2e4"), ])
    batch.step([kb.code_from_uci("e8d8")])
    ours = fog.sight(block(batch.observe(view="own")[0], 6), True)
    assert set(theirs) - set(ours) == {chess.E3, chess.E2}
    assert theirs[chess.E3] == theirs[chess.E2] == ""
    assert set(ours) <= set(theirs)
    # Without the pawn on d2 OpenSpiel shows neither.
    fen = "4k3/8/8/8/3p4/8/4P3/7K w - - 0 1"
    state = spiel.load_game("dark_chess", {"fen": fen}).new_initial_state()
    state.apply_action(spiel_moves(spiel, state)["e2e4"])
    assert chess.E3 not in sight_of_text(state.observation_string(1))


# ---- against the python-chess model --------------------------------------------------------------------------------


def random_dark_games(rng, games, fens=FENS, plies=400):
    """Yields (batch, boards) after every ply of random dark games, boards the python-chess positions so far."""
    for g in range(games):
        fen = fens[g % len(fens)]
        batch = kb.GameBatch.from_fens([fen], rules="dark")
        boards, policy = [chess.Board(fen)], Policy(rng)
        yield batch, boards
        for _ in range(plies):
            if batch.terminal[0]:
                break
            moves = fog.dark_moves(boards[-1])
            uci = policy.choose(boards[-1], moves)
            assert batch.step([kb.code_from_uci(uci)])[0] == kb.PLAYED
            board = boards[-1].copy(stack=False)
            board.push(chess.Move.from_uci(uci))
            boards.append(board)
            yield batch, boards


def test_dark_moves_agree_with_python_chess():
    rng = random.Random(7)
    positions = 0
    for batch, boards in random_dark_games(rng, 60):
        if boards[-1].king(chess.WHITE) is None or boards[-1].king(chess.BLACK) is None:
            continue  # nothing is played once a king is taken
        assert move_set(batch) == fog.dark_moves(boards[-1]), boards[-1].fen()
        white = boards[-1].turn == chess.WHITE
        indices = {models.action_index(*models.parse_uci(u), white) for u in fog.dark_moves(boards[-1])}
        assert set(np.flatnonzero(batch.legal_mask()[0])) == indices
        positions += 1
    assert positions > 3000


@pytest.mark.parametrize("rules", ["kelvarn", "dark"])
def test_the_private_view_frame_by_frame(rules):
    """Every frame of observe(view="own") is the side to move's view of that position, worked out from the position
    with that side to move (support/fog.py), and the castling columns are its own."""
    rng = random.Random(11)
    positions = 0
    for g in range(30):
        fen = FENS[g % len(FENS)]
        batch = kb.GameBatch.from_fens([fen], rules=rules)
        boards = [chess.Board(fen)]
        for _ in range(120):
            expected = np.array(fog.private_input(boards, rules), dtype=np.float32)
            assert batch.observe(view="own")[0].tobytes() == expected.tobytes(), (fen, len(boards))
            positions += 1
            moves = fog.dark_moves(boards[-1]) if rules == "dark" else \
                {m.uci() for m in kelvarn.SelfPlayGame(boards[-1].fen()).legal_actions()}
            if batch.terminal[0] or not moves or boards[-1].king(chess.WHITE) is None or \
                    boards[-1].king(chess.BLACK) is None:
                break
            uci = rng.choice(sorted(moves))
            batch.step([kb.code_from_uci(uci)])
            board = boards[-1].copy(stack=False)
            board.push(chess.Move.from_uci(uci))
            boards.append(board)
    assert positions > 1500


def test_the_game_view_under_dark_rules_shows_each_frame_as_its_mover_saw_it():
    rng = random.Random(5)
    for batch, boards in random_dark_games(rng, 12, plies=40):
        frames = [fog.frame(board, board.turn, "dark") for board in boards[-8:]]
        frames = [frames[0]] * (8 - len(frames)) + frames
        observation = batch.observe(view="game")[0]
        for j in range(8):
            assert block(observation, j) == frames[j]


def test_the_game_view_stays_encode(rows):
    rng = random.Random(3)
    games = [kelvarn.SelfPlayGame() for _ in range(4)]
    batch = kb.GameBatch(4)
    for _ in range(60):
        moves = [rng.choice(g.legal_actions()) if g.legal_actions() and not g.is_terminal() else None for g in games]
        if None in moves:
            break
        batch.step([kb.code_from_move(m) for m in moves])
        for g, m in zip(games, moves):
            g.apply(m)
        game_view = batch.observe(view="game")
        assert game_view.tobytes() == batch.observe().tobytes()
        for i, g in enumerate(games):
            assert game_view[i].tobytes() == np.array(rows(g), dtype=np.float32).tobytes()


# ---- no leak -----------------------------------------------------------------------------------------------------


def replay(fen, moves, rules):
    batch = kb.GameBatch.from_fens([fen], rules=rules)
    boards = [chess.Board(fen)]
    for uci in moves:
        if batch.step([kb.code_from_uci(uci)])[0] != kb.PLAYED:
            return None, None
        board = boards[-1].copy(stack=False)
        board.push(chess.Move.from_uci(uci))
        boards.append(board)
    return batch, boards


def hidden_variants(rng, board, side):
    """FEN texts of starts that differ from `board` by one piece of `side` (not its king): moved to an empty
    square of ranks 3 to 6, removed, or added on one, with the castling rights that still have their rook."""
    pieces = [s for s, p in board.piece_map().items() if p.color == side and p.piece_type != chess.KING]
    empty = [s for s in chess.SQUARES if board.piece_at(s) is None and 2 <= chess.square_rank(s) <= 5]
    for kind in ("moved", "removed", "added"):
        changed = board.copy(stack=False)
        if kind == "added":
            changed.set_piece_at(rng.choice(empty), chess.Piece(rng.choice([1, 2, 3, 4, 5]), side))
        else:
            piece = changed.remove_piece_at(rng.choice(pieces))
            if kind == "moved":
                changed.set_piece_at(rng.choice(empty), piece)
        yield kind, changed.fen()


@pytest.mark.parametrize("rules", ["kelvarn", "dark"])
def test_no_leak_games_differing_only_in_what_the_mover_never_saw(rules):
    """Pairs of games whose side to move saw every past position the same, but whose hidden opponent pieces
    differ (moved, added, removed): the private observation is equal, and under the dark rules the legal mask."""
    rng = random.Random(23 if rules == "dark" else 29)
    pairs, kinds, game_views_differ = 0, set(), 0
    for attempt in range(250):
        fen = rng.choice([START, "r3k2r/pppppppp/8/8/8/8/PPPPPPPP/R3K2R w KQkq - 0 1",
                          "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b KQkq - 0 1"])
        length = rng.randrange(1, 12)
        start = chess.Board(fen)
        batch, boards = None, [start]
        moves = []
        for _ in range(length):
            legal = fog.dark_moves(boards[-1]) if rules == "dark" else \
                {m.uci() for m in kelvarn.SelfPlayGame(boards[-1].fen()).legal_actions()}
            quiet = sorted(m for m in legal if not Policy.loud(boards[-1], m) or rng.random() < 0.3)
            if not quiet:
                break
            moves.append(rng.choice(quiet))
            board = boards[-1].copy(stack=False)
            board.push(chess.Move.from_uci(moves[-1]))
            boards.append(board)
        # The side to move at the end; the pieces to vary are the other side's.
        mover = boards[-1].turn
        for kind, variant_fen in hidden_variants(rng, start, not mover):
            try:
                a, boards_a = replay(fen, moves, rules)
                b, boards_b = replay(variant_fen, moves, rules)
            except ValueError:
                continue  # a variant no FEN reading accepts
            if b is None:
                continue
            if any(board.king(chess.WHITE) is None or board.king(chess.BLACK) is None for board in boards_b):
                continue
            # Only pairs in which the mover saw every position alike, and played moves it could play in both.
            views_a = [fog.frame(x, mover, rules) for x in boards_a]
            views_b = [fog.frame(x, mover, rules) for x in boards_b]
            if views_a != views_b or boards_a[-1].board_fen() == boards_b[-1].board_fen():
                continue
            allowed = all(moves[k] in (fog.dark_moves(boards_b[k]) if rules == "dark" else
                                       {m.uci() for m in kelvarn.SelfPlayGame(boards_b[k].fen()).legal_actions()})
                          for k in range(len(moves)))
            if not allowed:
                continue
            assert a.observe(view="own").tobytes() == b.observe(view="own").tobytes(), (fen, variant_fen, moves)
            if rules == "dark":
                assert (a.legal_mask() == b.legal_mask()).all(), (fen, variant_fen, moves)
                assert move_set(a) == move_set(b)
            game_views_differ += a.observe().tobytes() != b.observe().tobytes()
            pairs += 1
            kinds.add(kind)
    assert pairs > 60 and kinds == {"moved", "removed", "added"}
    assert game_views_differ > 0  # the game's view, one ply back, shows the opponent's own


def test_no_leak_from_imported_frames():
    """Imported frames hold no position: the private view shows them unseen, so games that differ only in what the
    caller imported give the same private input; the newest stands for the current position and shows it."""
    frames_a = [np.random.default_rng(1).random((64, 13), dtype=np.float32) for _ in range(3)]
    frames_b = [np.zeros((64, 13), dtype=np.float32) for _ in range(5)]
    a = kb.GameBatch.from_games([kelvarn.SelfPlayGame(None, frames_a)])
    b = kb.GameBatch.from_games([kelvarn.SelfPlayGame(None, frames_b)])
    own = a.observe(view="own")[0]
    assert own.tobytes() == b.observe(view="own")[0].tobytes()
    assert a.observe().tobytes() != b.observe().tobytes()
    unseen = fog.unseen_frame()
    for j in range(7):
        assert block(own, j) == unseen
    assert block(own, 7) == fog.frame(chess.Board(), chess.WHITE, "kelvarn")
    a.step([kb.code_from_uci("e2e4")])
    b.step([kb.code_from_uci("e2e4")])
    own = a.observe(view="own")[0]
    assert own.tobytes() == b.observe(view="own")[0].tobytes()
    assert block(own, 6) == unseen  # the imported frame that stood for the start position holds no position
    board = chess.Board()
    board.push_uci("e2e4")
    assert block(own, 7) == fog.frame(board, chess.BLACK, "kelvarn")


# ---- the surface, draws, reset and pickling -------------------------------------------------------------------


@pytest.mark.parametrize("call, error, message", [
    (lambda: kb.GameBatch(2, rules="chess"), ValueError, 'rules must be "kelvarn" or "dark"'),
    (lambda: kb.GameBatch(2, rules=None), TypeError, "rules must be a str, not NoneType"),
    (lambda: kb.GameBatch(2, "dark"), TypeError, None),
    (lambda: kb.GameBatch.from_fens([START], rules=b"dark"), TypeError, "rules must be a str, not bytes"),
    (lambda: kb.GameBatch(2).observe(view="mine"), ValueError, 'view must be "game" or "own"'),
    (lambda: kb.GameBatch(2).observe(None, "own"), TypeError, None),
    (lambda: kb.GameBatch(2).observe(view=1), TypeError, "view must be a str, not int"),
])
def test_rules_and_view_arguments_are_checked(call, error, message):
    with pytest.raises(error) as caught:
        call()
    if message:
        assert str(caught.value) == message


@pytest.mark.parametrize("call", [
    lambda b: b.step([kb.code_from_uci("e2e4")] * 2, view="mine"),
    lambda b: b.step_index([796, 796], observe=np.empty((2, 64, 106), np.float32), view=b"own"),
    lambda b: b.step([kb.code_from_uci("e2e4")] * 2, observe=np.empty((2, 64, 106), np.float64), view="own"),
])
def test_a_refused_step_changes_nothing(call):
    batch = kb.GameBatch(2, rules="dark")
    play_codes(batch, "g1f3")
    before = pickle.dumps(batch)
    with pytest.raises((TypeError, ValueError)):
        call(batch)
    assert pickle.dumps(batch) == before
    assert list(batch.plies) == [1, 1]


def test_rules_property_and_defaults():
    assert kb.GameBatch(1).rules == "kelvarn"
    assert kb.GameBatch(1, rules="kelvarn").rules == "kelvarn"
    assert kb.GameBatch(1, rules="dark").rules == "dark"
    assert kb.GameBatch.from_fens([START], rules="dark").rules == "dark"
    assert kb.GameBatch.from_games([kelvarn.SelfPlayGame()]).rules == "kelvarn"
    # Under the specified rules a check leaves only the legal moves; under the dark rules every pseudo-legal one.
    fen = "4k3/8/8/8/8/8/4q3/4K3 w - - 0 1"
    assert move_set(kb.GameBatch.from_fens([fen])) == {"e1e2"}
    assert move_set(kb.GameBatch.from_fens([fen], rules="dark")) == {"e1d1", "e1d2", "e1e2", "e1f1", "e1f2"}


def play_codes(batch, text):
    for uci in text.split():
        assert (batch.step([kb.code_from_uci(uci)] * len(batch)) == kb.PLAYED).all(), uci


def test_draws_end_the_game_and_reset_starts_it_again():
    batch = kb.GameBatch(2, rules="dark")
    play_codes(batch, "g1f3 g8f6 f3g1 f6g8 g1f3 g8f6 f3g1")
    assert not batch.terminal.any()
    play_codes(batch, "f6g8")
    assert batch.terminal.all() and (batch.value == 0).all() and (batch.outcome == kb.REPETITION).all()
    # The draw stays whatever is played after it.
    play_codes(batch, "e2e4")
    assert batch.terminal.all() and (batch.outcome == kb.REPETITION).all()
    batch.reset(np.array([True, False]))
    assert list(batch.terminal) == [False, True]
    assert list(batch.outcome) == [kb.ONGOING, kb.REPETITION]
    # A FEN's halfmove clock counts toward the 100-ply rule, and a reset restores it.
    clock = kb.GameBatch.from_fens(["4k3/8/8/8/8/8/8/4K2N w - - 99 70"], rules="dark")
    play_codes(clock, "h1g3")
    assert clock.terminal[0] and clock.value[0] == 0 and clock.outcome[0] == kb.FIFTY_MOVES
    clock.reset()
    assert not clock.terminal[0]
    assert kb.GameBatch.from_fens(["4k3/8/8/8/8/8/8/4K2N w - - 99 70"]).terminal[0] == False  # noqa: E712
    # No move at all is a draw from the start.
    boxed = kb.GameBatch.from_fens(["7k/8/8/1p6/1Pp5/B1Pp4/RB1P4/KRB5 w - - 0 1"], rules="dark")
    assert boxed.terminal[0] and boxed.no_legal_move[0] and boxed.value[0] == 0 and boxed.outcome[0] == kb.NO_MOVE
    # A captured king: the game is won.
    king = kb.GameBatch.from_fens(["4k3/8/8/8/8/8/4q3/4K3 w - - 0 1"], rules="dark")
    play_codes(king, "e1f1 e2f1")
    assert king.terminal[0] and king.value[0] == -1 and king.outcome[0] == kb.KING_CAPTURED
    # Under the specified rules the same start goes on: taking the queen is White's one legal move.
    assert kb.GameBatch.from_fens(["4k3/8/8/8/8/8/4q3/4K3 w - - 0 1"]).outcome[0] == kb.ONGOING


def test_pickling_keeps_the_rules_and_the_draw_records():
    # The first game repeats the start position, the second (its halfmove clock at 93) nears the 100-ply rule.
    batch = kb.GameBatch.from_fens([START, START.replace(" 0 1", " 93 1")], rules="dark")
    play_codes(batch, "g1f3 g8f6 f3g1 f6g8 g1f3 g8f6")
    restored = pickle.loads(pickle.dumps(batch))
    assert restored.rules == "dark"
    for view in ("game", "own"):
        assert restored.observe(view=view).tobytes() == batch.observe(view=view).tobytes()
    assert (restored.legal_mask() == batch.legal_mask()).all()
    for b in (batch, restored):
        play_codes(b, "f3g1")
        assert list(b.terminal) == [False, True]  # 100 plies without a pawn move or capture
        play_codes(b, "f6g8")
        assert list(b.terminal) == [True, True]   # the start position a third time
        b.reset()
        assert not b.terminal.any()
    assert pickle.loads(pickle.dumps(kb.GameBatch(1))).rules == "kelvarn"


def test_garbled_dark_records_are_refused():
    """A dark record is refused when its newest key is not the position's, when it holds no position or more than
    the plies allow, or an unknown outcome; the keys of earlier positions hold nothing to check them against."""
    batch = kb.GameBatch(1, rules="dark")
    play_codes(batch, "g1f3 g8f6")
    data = batch.__reduce__()[1][0]
    assert data[4] == 2  # the dark layout
    record = len(data) - 4 - 3 * 8  # the game's dark record: held, quiet plies, outcome, three keys
    assert (data[record], data[record + 1], data[record + 3]) == (3, 2, 0)

    def refused(change):
        garbled = bytearray(data)
        change(garbled)
        with pytest.raises(ValueError, match="^the bytes are not a GameBatch written by this version"):
            kb._restore(bytes(garbled))
        return True

    for bit in range(64):
        assert refused(lambda d: d.__setitem__(len(d) - 8 + bit // 8, d[len(d) - 8 + bit // 8] ^ 1 << bit % 8))
    assert refused(lambda d: d.__setitem__(record + 3, 1))   # says a king was captured
    assert refused(lambda d: d.__setitem__(record + 3, 9))   # no such outcome
    assert refused(lambda d: d.__setitem__(record + 1, 1))   # three positions in one quiet ply
    assert refused(lambda d: d.__setitem__(slice(len(d) - 1, len(d)), b""))
    assert refused(lambda d: d.extend(b"\0"))
    assert kb._restore(bytes(data)).observe(view="own").tobytes() == batch.observe(view="own").tobytes()


def test_the_fused_step_threads_and_uint8_give_the_same_private_view():
    """step(..., observe=, view="own") writes what observe(view="own") gives after the step, as float32 or uint8,
    and a batch split over threads gives the same bytes; legal masks and moves come from the dark rules."""
    rng = random.Random(41)
    one = kb.GameBatch(24, rules="dark")
    four = kb.GameBatch(24, rules="dark", threads=4)
    observed = np.empty((24, 64, 106), np.float32)
    small = np.empty((24, 64, 106), np.uint8)
    mask = np.empty((24, kb.ACTIONS), bool)
    for _ in range(60):
        codes, counts = one.legal_moves()
        chosen = [int(codes[i, rng.randrange(counts[i])]) if counts[i] else 0 for i in range(24)]
        statuses = one.step(chosen, observe=observed, legal_mask=mask, view="own")
        assert (four.step(chosen, observe=small, view="own") == statuses).all()
        assert observed.tobytes() == one.observe(view="own").tobytes()
        assert small.tobytes() == observed.astype(np.uint8).tobytes()
        assert (mask == one.legal_mask()).all() and (four.legal_mask() == mask).all()
        assert (one.terminal == four.terminal).all() and (one.outcome == four.outcome).all()
        one.reset(one.terminal)
        four.reset(four.terminal)


def test_from_games_under_the_dark_rules():
    game = kelvarn.SelfPlayGame()
    for uci in ("g1f3", "g8f6", "f3g1", "f6g8"):
        game.apply(uci)
    batch = kb.GameBatch.from_games([game], rules="dark")
    assert batch.rules == "dark"
    # The start position stood twice in the SelfPlayGame; the batch counts from the position it was given.
    play_codes(batch, "g1f3 g8f6 f3g1 f6g8")
    assert not batch.terminal[0]
    play_codes(batch, "g1f3 g8f6 f3g1 f6g8")
    assert batch.outcome[0] == kb.REPETITION
