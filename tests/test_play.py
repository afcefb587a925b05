"""Playing moves: placement, special moves, castling rights, the check and pin sets a move records,
refused moves, and the end of a game."""
import random

import chess
import numpy
import pytest

import kelvarn
from support import messages
from support.views import START_FEN, codes_of, frame_of, ucis
from support.views import played as played_moves

Game = kelvarn.SelfPlayGame


def code_at(game, name):
    square = chess.parse_square(name)
    return game.board[7 - square // 8][square % 8]


def played(fen, moves):
    return played_moves(fen, *moves)


def rights_of_both(game, reply):
    """(White's, Black's) castling rights: the mover's read now, the other side's after a quiet reply on a copy."""
    now = game.castle_eligible()
    copy = game.clone()
    copy.apply(reply)
    later = copy.castle_eligible()
    return (now, later) if game.turn else (later, now)


# --- ordinary moves and the history ---------------------------------------------------------------------------

@pytest.mark.parametrize("play", [
    lambda g: g.apply("e2e4"),
    lambda g: g.apply(chess.Move.from_uci("e2e4")),
    lambda g: g.apply(action="e2e4"),
], ids=["text", "python-chess move", "keyword"])
def test_e2e4_moves_the_pawn(play, rows):
    game = Game()
    assert play(game) is None
    cb = chess.Board()
    cb.push_uci("e2e4")
    assert game.board == codes_of(cb)
    assert (code_at(game, "e2"), code_at(game, "e4"), game.turn) == (0, 1, False)
    newest = frame_of(rows(game), 7)
    assert newest[4][5] == 1.0  # Black's own king on its back rank
    assert newest[36][12] == 1.0 and newest[36][6] == 0.0  # the pawn on e4 is out of Black's sight


def test_each_move_appends_one_frame(rows):
    game = played(START_FEN, ["e2e4"])
    after_one = rows(game)
    game.apply("d7d5")
    after_two = rows(game)
    assert frame_of(after_two, 6) == frame_of(after_one, 7)
    assert frame_of(after_two, 5) == frame_of(after_one, 6)
    newest = frame_of(after_two, 7)
    assert newest[35][6] == 1.0  # the pawn on e4 sees the Black pawn on d5
    assert newest != frame_of(after_two, 6)


@pytest.mark.parametrize("seed", range(4))
def test_random_games_agree_with_python_chess(seed):
    rng = random.Random(seed)
    cb = chess.Board()
    game = Game()
    for ply in range(200):
        legal = list(cb.legal_moves)
        assert sorted(ucis(game)) == sorted(m.uci() for m in legal)
        if not legal:
            break
        # lean towards the moves with side effects so that every game meets a few of them
        special = [m for m in legal if cb.is_castling(m) or cb.is_en_passant(m) or m.promotion or cb.is_capture(m)]
        move = rng.choice(special if special and rng.random() < 0.5 else legal)
        game.apply(move if ply % 2 else move.uci())
        cb.push(move)
        assert game.board == codes_of(cb)
        assert game.turn == cb.turn
        assert game.castle_eligible() == (cb.has_kingside_castling_rights(cb.turn),
                                          cb.has_queenside_castling_rights(cb.turn))
        assert not game.is_terminal()


# --- en passant ------------------------------------------------------------------------------------------------

EP_LINE = ["e2e4", "a7a6", "e4e5", "d7d5"]


def test_en_passant_is_offered_after_the_double_step_beside_a_pawn():
    game = played(START_FEN, EP_LINE)
    assert "e5d6" in ucis(game)


@pytest.mark.parametrize("fen, moves, expected", [
    (START_FEN, EP_LINE + ["e5d6"], {"d6": 1, "d5": 0, "e5": 0}),
    ("4k3/8/8/8/3p4/8/4P3/4K3 w - - 0 1", ["e2e4", "d4e3"], {"e3": -1, "e4": 0, "d4": 0}),
    (START_FEN, EP_LINE + ["h2h3", "h7h6", "e5d6"], {"d6": 1, "d5": -1}),
    (START_FEN, EP_LINE + ["e5f6"], {"f6": 1, "d5": -1}),
    ("4k3/8/8/8/2p5/8/4P3/4K3 w - - 0 1", ["e2e4", "c4e3"], {"e3": -1, "e4": 1}),
], ids=[
    "white takes en passant",
    "black takes en passant",
    "the chance lapses after one move",
    "a diagonal step to another square takes nothing",
    "no pawn is recorded without a capturer beside it",
])
def test_en_passant(fen, moves, expected):
    game = played(fen, moves)
    assert {name: code_at(game, name) for name in expected} == expected


# --- promotion -------------------------------------------------------------------------------------------------

PAWN_ON_E7 = "k7/4P3/8/8/8/8/8/4K3 w - - 0 1"


@pytest.mark.parametrize("fen, move, square, code", [
    (PAWN_ON_E7, "e7e8", "e8", 1),
    (PAWN_ON_E7, "e7e8q", "e8", 5),
    (PAWN_ON_E7, "e7e8r", "e8", 4),
    (PAWN_ON_E7, "e7e8b", "e8", 3),
    (PAWN_ON_E7, "e7e8n", "e8", 2),
    (PAWN_ON_E7, "e7e8qq", "e8", 1),
    (PAWN_ON_E7, "e7e8\u00e9", "e8", 1),
    (START_FEN, "e2e4q", "e4", 5),
    ("4k3/8/8/8/8/8/4p3/K7 b - - 0 1", "e2e1n", "e1", -2),
    (START_FEN, "g1f3q", "f3", 2),
], ids=[
    "no letter leaves a pawn on the last rank",
    "queen",
    "rook",
    "bishop",
    "knight",
    "six bytes carry no promotion",
    "six bytes ending in a two-byte letter carry no promotion",
    "a pawn promotes on rank 4",
    "black promotes to a knight",
    "a letter on a knight move is ignored",
])
def test_promotion(fen, move, square, code):
    game = played(fen, [move])
    assert code_at(game, square) == code
    assert code_at(game, move[:2]) == 0


# --- castling --------------------------------------------------------------------------------------------------

ROOKS_HOME = "r3k2r/p7/8/8/8/8/P7/R3K2R {} KQkq - 0 1"


@pytest.mark.parametrize("side, move, reply, expected, rights", [
    ("w", "e1g1", "a7a6", {"g1": 6, "f1": 4, "e1": 0, "h1": 0}, ((False, False), (True, True))),
    ("w", "e1c1", "a7a6", {"c1": 6, "d1": 4, "e1": 0, "a1": 0, "b1": 0}, ((False, False), (True, True))),
    ("b", "e8g8", "a2a3", {"g8": -6, "f8": -4, "e8": 0, "h8": 0}, ((True, True), (False, False))),
    ("b", "e8c8", "a2a3", {"c8": -6, "d8": -4, "e8": 0, "a8": 0, "b8": 0}, ((True, True), (False, False))),
], ids=["white king side", "white queen side", "black king side", "black queen side"])
def test_castling_moves_the_rook_and_clears_the_movers_rights(side, move, reply, expected, rights):
    fen = ROOKS_HOME.format(side)
    game = played(fen, [move])
    cb = chess.Board(fen)
    cb.push_uci(move)
    assert game.board == codes_of(cb)
    assert {name: code_at(game, name) for name in expected} == expected
    assert rights_of_both(game, reply) == rights


ALL_RIGHTS = "r3k2r/8/8/3q4/3Q4/8/8/R3K2R {} KQkq - 0 1"
BOTH, NONE, KING_SIDE, QUEEN_SIDE = (True, True), (False, False), (True, False), (False, True)


@pytest.mark.parametrize("fen, move, reply, white, black", [
    (ALL_RIGHTS.format("w"), "a1a2", "d5d6", KING_SIDE, BOTH),
    (ALL_RIGHTS.format("w"), "e1e2", "d5d6", NONE, BOTH),
    (ALL_RIGHTS.format("w"), "h1h2", "d5d6", QUEEN_SIDE, BOTH),
    (ALL_RIGHTS.format("w"), "d4a8", "d5d6", BOTH, KING_SIDE),
    (ALL_RIGHTS.format("w"), "d4e8", "d5d6", BOTH, NONE),
    (ALL_RIGHTS.format("w"), "d4h8", "d5d6", BOTH, QUEEN_SIDE),
    ("r3k2r/8/8/3q4/3Q4/8/8/4K3 w kq - 0 1", "d4a1", "d5d6", NONE, BOTH),
    ("r3k2r/8/8/3q4/3Q4/8/8/4K3 w kq - 0 1", "d4h1", "d5d6", NONE, BOTH),
    (ALL_RIGHTS.format("b"), "a8a7", "d4d3", BOTH, KING_SIDE),
    (ALL_RIGHTS.format("b"), "e8e7", "d4d3", BOTH, NONE),
    (ALL_RIGHTS.format("b"), "h8h7", "d4d3", BOTH, QUEEN_SIDE),
    (ALL_RIGHTS.format("b"), "d5a1", "d4d3", KING_SIDE, BOTH),
    (ALL_RIGHTS.format("b"), "d5e1", "d4d3", NONE, BOTH),
    (ALL_RIGHTS.format("b"), "d5h1", "d4d3", QUEEN_SIDE, BOTH),
    ("4k3/8/8/3q4/3Q4/8/8/R3K2R b KQ - 0 1", "d5a8", "d4d3", BOTH, NONE),
    ("4k3/8/8/3q4/3Q4/8/8/R3K2R b KQ - 0 1", "d5h8", "d4d3", BOTH, NONE),
], ids=[
    "white leaves a1: its queen side only",
    "white leaves e1: both its rights",
    "white leaves h1: its king side only",
    "white lands on a8: black's queen side",
    "white lands on e8: both of black's rights",
    "white lands on h8: black's king side",
    "white lands on its own a1: black keeps both",
    "white lands on its own h1: black keeps both",
    "black leaves a8: its queen side only",
    "black leaves e8: both its rights",
    "black leaves h8: its king side only",
    "black lands on a1: white's queen side",
    "black lands on e1: both of white's rights",
    "black lands on h1: white's king side",
    "black lands on its own a8: white keeps both",
    "black lands on its own h8: white keeps both",
])
def test_rights_carried_by_squares(fen, move, reply, white, black):
    game = played(fen, [move])
    assert rights_of_both(game, reply) == (white, black)


@pytest.mark.parametrize("fen, moves, expected", [
    (START_FEN, [], BOTH),
    (START_FEN, ["e2e4"], BOTH),
    ("r3k2r/8/8/8/8/8/8/R3K2R w - - 0 1", [], NONE),
    ("r3k2r/8/8/8/8/8/8/R3K2R w Kq - 0 1", [], KING_SIDE),
    ("r3k2r/8/8/8/8/8/8/R3K2R b Kq - 0 1", [], QUEEN_SIDE),
    (START_FEN, ["e2e4", "e7e5", "g1f3", "b8c6", "f1c4", "g8f6", "e1g1"], BOTH),
    (START_FEN, ["e2e4", "e7e5", "g1f3", "b8c6", "f1c4", "g8f6", "e1g1", "f8c5"], NONE),
    (ROOKS_HOME.format("w"), ["h1h2", "a7a6", "h2h1", "a6a5"], QUEEN_SIDE),
    ("r3k2r/8/8/8/8/8/1b4P1/R3K2R b KQkq - 0 1", ["b2a1", "g2g3", "a1b2"], KING_SIDE),
], ids=[
    "start position with pieces in between",
    "black to move after e2e4",
    "a dash gives none",
    "Kq with white to move",
    "Kq with black to move",
    "black keeps both after white castles",
    "white after castling e1g1",
    "a rook gone from h1 and back stays without the right",
    "a capture on a1 takes the right though the capturer leaves",
])
def test_castle_eligible(fen, moves, expected):
    assert played(fen, moves).castle_eligible() == expected


# --- check and pin sets, seen through the move list -------------------------------------------------------------

@pytest.mark.parametrize("fen, move, expected", [
    ("2n1k3/8/8/3p4/4P3/8/8/K3R3 w - - 0 1", "e4d5",
     ["c8e7", "e8d7", "e8f7", "e8d8", "e8f8"]),
    ("4k3/8/1r6/8/4N3/8/8/K7 w - - 0 1", "e4d6",
     ["b6d6", "e8d7", "e8e7", "e8d8", "e8f8"]),
    ("4k3/8/1r1P4/8/8/8/8/K7 w - - 0 1", "d6d7",
     ["e8d7", "e8e7", "e8f7", "e8d8", "e8f8"]),
    ("7r/1P6/2k5/8/8/8/8/K7 w - - 0 1", "b7b8n",
     ["h8b8", "c6b5", "c6c5", "c6d5", "c6b6", "c6d6", "c6b7", "c6c7"]),
    ("4k3/8/1r6/8/4N3/8/8/K3R3 w - - 0 1", "e4d6",
     ["e8d7", "e8d8", "e8f8"]),
    ("4k3/8/4n3/8/8/8/R7/K7 w - - 0 1", "a2e2",
     ["e8d7", "e8e7", "e8f7", "e8d8", "e8f8"]),
    ("4k3/p7/4n3/8/8/8/4R3/K7 w - - 0 1", "a1b1",
     ["a7a5", "a7a6", "e8d7", "e8e7", "e8f7", "e8d8", "e8f8"]),
], ids=[
    "a pawn capture discovers a rook check",
    "a knight check leaves only its capture and king steps",
    "a pawn step gives check",
    "a promotion to a knight gives check",
    "a knight check discovering a rook check leaves only king steps",
    "a rook move pins a knight",
    "a pin held by a rook that did not move",
])
def test_recorded_checks_and_pins(fen, move, expected):
    game = played(fen, [move])
    assert ucis(game) == expected
    cb = chess.Board(fen)
    cb.push_uci(move)
    assert sorted(expected) == sorted(m.uci() for m in cb.legal_moves)


def test_a_knight_check_left_standing_is_not_recorded():
    # The knight checks, Black ignores it and White moves its king: the knight still attacks e8 but did not
    # move, so it is not in the check set. Black's other pieces move freely; the king still avoids f7.
    game = played("4k3/p7/1r6/8/4N3/8/8/K7 w - - 0 1", ["e4d6", "a7a6", "a1a2"])
    assert ucis(game) == [
        "a6a5",
        "b6b1", "b6b2", "b6b3", "b6b4", "b6b5", "b6c6", "b6d6", "b6b7", "b6b8",
        "e8d7", "e8e7", "e8d8", "e8f8",
    ]


# --- refused moves ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("fen, moves, move, message", [
    (START_FEN, [], "e3e4", messages.EMPTY_FROM),
    (START_FEN, ["g1f3", "g8f6"], "e3e4", messages.EMPTY_FROM),
    (START_FEN, ["g1f3"], "e2e4", messages.NOT_MOVERS),
    (START_FEN, ["g1f3", "g8f6"], "d1d2", messages.OWN_PIECE),
    (START_FEN, ["g1f3"], "d8d7", messages.OWN_PIECE),
    (START_FEN, ["g1f3", "g8f6"], "e2e2", messages.SAME_SQUARE),
    ("4k3/7p/8/8/8/8/8/4K3 b - - 0 1", ["h7h6"], "e1g1", messages.NO_ROOK),
    ("4k3/7p/8/8/8/8/8/4K3 b - - 0 1", ["h7h6"], "e1c1", messages.NO_ROOK),
    ("4k3/8/8/8/8/8/7P/4K3 w - - 0 1", ["h2h3"], "e8g8", messages.NO_ROOK),
    ("4k3/7p/8/8/8/8/8/4KB1R b K - 0 1", ["h7h6"], "e1g1", messages.ROOK_BLOCKED),
    ("4k3/7p/8/8/8/8/8/R2QK3 b Q - 0 1", ["h7h6"], "e1c1", messages.ROOK_BLOCKED),
], ids=[
    "empty from-square e3e4 at the start",
    "empty from-square after two moves",
    "a piece of the side not to move",
    "white captures its own pawn",
    "black captures its own pawn",
    "to-square equals from-square",
    "king side castling without a rook on h1",
    "queen side castling without a rook on a1",
    "black castling without a rook on h8",
    "king side castling with f1 occupied",
    "queen side castling with d1 occupied",
])
def test_refused_move_leaves_the_game_unchanged(fen, moves, move, message, snapshot):
    game = played(fen, moves)
    before = snapshot(game)
    with pytest.raises(ValueError) as excinfo:
        game.apply(move)
    messages.assert_own_error(excinfo.value, message)
    assert snapshot(game) == before
    # and it plays on as one that never saw the refused move
    twin = played(fen, moves)
    reply = ucis(game)[0]
    game.apply(reply)
    twin.apply(reply)
    assert snapshot(game) == snapshot(twin)


@pytest.mark.parametrize("text", ["", "e2", "e2e", "e9e4", "i2i4", "0000", "e7e8Q", "E2E4", "e2e4 ", "e7e8k"],
                         ids=["empty", "one square", "three bytes", "rank nine", "file i", "null move",
                              "capital promotion", "capitals", "trailing blank", "king promotion"])
def test_unparsable_text_leaves_the_game_unchanged(text, snapshot):
    game = played(START_FEN, ["g1f3", "g8f6"])
    before = snapshot(game)
    with pytest.raises(ValueError) as excinfo:
        game.apply(text)
    messages.assert_own_error(excinfo.value, messages.UCI)
    assert snapshot(game) == before


def test_python_chess_null_move_is_unparsable(snapshot):
    game = Game()
    before = snapshot(game)
    with pytest.raises(ValueError) as excinfo:
        game.apply(chess.Move.null())
    messages.assert_own_error(excinfo.value, messages.UCI)
    assert snapshot(game) == before


# --- king capture and the end of a game ------------------------------------------------------------------------

def test_king_capture_ends_the_game_and_play_goes_on():
    # Black steps into the queen's file, the queen takes the king
    game = played("r2k4/8/8/8/8/8/8/3QK3 b - - 0 1", ["d8d7", "d1d7"])
    assert game.is_terminal() is True
    assert game.turn is False
    assert all(-6 not in row for row in game.board)
    assert (game.terminal_value(True), game.terminal_value(False)) == (1.0, -1.0)
    # a side without a king has no check or pin set and no king moves
    assert ucis(game) == ["a8a1", "a8a2", "a8a3", "a8a4", "a8a5", "a8a6", "a8a7",
                          "a8b8", "a8c8", "a8d8", "a8e8", "a8f8", "a8g8", "a8h8"]
    game.apply("a8a1")
    assert code_at(game, "a1") == -4 and game.turn is True
    # the rook on a1 is recorded as giving check to the White king
    assert ucis(game) == ["d7d1", "e1d2", "e1e2", "e1f2"]
    assert game.is_terminal() is True
    assert (game.terminal_value(True), game.terminal_value(False)) == (1.0, -1.0)


@pytest.mark.parametrize("fen, moves, terminal, for_white, for_black", [
    (START_FEN, [], False, 0.0, 0.0),
    ("4k3/7p/8/8/8/8/4R3/4K3 b - - 0 1", ["h7h6", "e2e8"], True, 1.0, -1.0),
    ("4k3/7p/8/8/8/8/4R3/4K3 b - - 0 1", ["h7h6", "e2e8", "h6h5"], True, 1.0, -1.0),
    ("4k3/4r3/8/8/8/8/7P/4K3 w - - 0 1", ["h2h3", "e7e1"], True, -1.0, 1.0),
    ("4k3/7r/8/8/8/8/4R3/4K3 b - - 0 1", ["h7h1", "e2e8", "h1e1"], True, -1.0, 1.0),
    ("4k3/4r3/8/8/8/8/7R/4K3 w - - 0 1", ["h2h8", "e7e1", "h8e8"], True, -1.0, 1.0),
], ids=[
    "both kings stand",
    "black king gone, black to move",
    "black king gone, white to move",
    "white king gone",
    "both gone, black's first",
    "both gone, white's first",
])
def test_terminal_state_and_value(fen, moves, terminal, for_white, for_black):
    game = played(fen, moves)
    assert game.is_terminal() is terminal
    values = (game.terminal_value(True), game.terminal_value(False))
    assert values == (for_white, for_black)
    assert all(type(v) is float for v in values)


@pytest.mark.parametrize("fen", ["7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", "7k/6Q1/6K1/8/8/8/8/8 b - - 0 1"],
                         ids=["stalemate", "checkmate"])
def test_no_move_left_is_not_an_end(fen):
    game = Game(fen)
    assert game.legal_actions() == []
    assert game.is_terminal() is False
    assert (game.terminal_value(True), game.terminal_value(False)) == (0.0, 0.0)


@pytest.fixture
def black_king_gone():
    return played("4k3/7p/8/8/8/8/4R3/4K3 b - - 0 1", ["h7h6", "e2e8"])


@pytest.mark.parametrize("flag, value", [
    (True, 1.0), (False, -1.0), (numpy.True_, 1.0), (numpy.False_, -1.0),
], ids=["True", "False", "numpy True", "numpy False"])
def test_terminal_value_accepts_booleans(black_king_gone, flag, value):
    assert black_king_gone.terminal_value(flag) == value
    assert black_king_gone.terminal_value(player_is_white=flag) == value


@pytest.mark.parametrize("flag", [1, 0, None, "x", 1.0, numpy.int64(1)],
                         ids=["one", "zero", "None", "text", "float", "numpy integer"])
def test_terminal_value_refuses_other_values(black_king_gone, flag):
    with pytest.raises(TypeError, match="player_is_white"):
        black_king_gone.terminal_value(flag)
