"""Fuzz target: apply() and action_index() with arbitrary text and objects, on positions reached by playing
fuzz-chosen moves: legal ones, well-formed moves that break the rules, and play on after a king is captured.

Every call is checked, not just survived:
- the exception, if any, is one the module documents (its fixed messages, TypeError, RuntimeError) or the one the
  fuzz object raised where the module passes it on; an exception the module must discard never escapes;
- move text is judged independently: text the module must refuse gives "Invalid UCI move", text it must accept
  gives the index worked out here (ranks mirrored for Black), and apply refuses exactly the moves that have no
  result on the board, with the message that names the problem;
- a failed call leaves the game as it was (board, turn, castling rights, terminal state, every encoded value), and
  so does every action_index call;
- a played move flips the side to move and puts a piece of the mover on the to-square.

    python fuzz/fuzz_moves.py [libFuzzer flags] [corpus dir]     (see scripts/fuzz.sh)
"""
import chess

import common
from common import Game, Raised, Swallowed
from support import messages
from support.models import SQUARES, action_index, has_utf8, parse_uci, pieces_of, refusal
from support.snapshot import snapshot

FENS = [
    None,
    "r3k2r/pppppppp/8/8/8/8/PPPPPPPP/R3K2R w KQkq - 0 1",
    "r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1",
    "4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1",
    "1n2k3/P6p/8/8/8/8/p6P/1N2K3 w - - 0 1",
    "4k3/8/8/8/8/8/3q4/4K3 w - - 0 1",
    "rnb1kbnr/pppp1ppp/8/4p3/6Pq/5P2/PPPPP2P/RNBQKBNR w KQkq - 1 3",
]
ACTION_MESSAGES = {messages.ACTION, messages.UCI}
APPLY_MESSAGES = ACTION_MESSAGES | messages.REFUSALS


def pick(fdp, values):
    return values[fdp.ConsumeIntInRange(0, len(values) - 1)]


def piece_at(board, square):
    return board[7 - square // 8][square % 8]


class TextSubclass(str):
    """A str subclass is move text itself, whatever its own `uci` says."""

    def uci(self):
        raise Swallowed("a str subclass is not asked for uci()")


def move_text(fdp, game):
    kind = fdp.ConsumeIntInRange(0, 5)
    if kind == 0:
        return fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 8))
    if kind == 1:
        moves = game.legal_actions()
        if moves:
            return pick(fdp, moves).uci()
    squares = SQUARES
    text = pick(fdp, squares) + pick(fdp, squares)
    tail = pick(fdp, ["", "", "q", "r", "b", "n", "k", "p", "Q", " ", "qq", "xyz", "\u00e9", "\ud800", "\x00"])
    text += tail
    if kind == 5:
        chars = list(text)
        chars[fdp.ConsumeIntInRange(0, len(chars) - 1)] = pick(fdp, ["i", "9", "0", "A", "E", "\u00e9", "-"])
        text = "".join(chars)
    return text


def action(fdp, game):
    """(action object, its text as the module must read it or None, the error it must give when text is None)."""
    kind = fdp.ConsumeIntInRange(0, 13)
    if kind <= 4:
        text = move_text(fdp, game)
        if not has_utf8(text):  # no UTF-8 form: the str is asked for its uci, which it has not
            return text, None, ("value", messages.ACTION)
        return text, text, None
    if kind == 5:
        # a python-chess Move of any two squares and promotion: the module reads its uci()
        promotion = pick(fdp, [None, None, chess.KNIGHT, chess.BISHOP, chess.ROOK, chess.QUEEN, chess.KING])
        move = chess.Move(fdp.ConsumeIntInRange(0, 63), fdp.ConsumeIntInRange(0, 63), promotion)
        return move, move.uci(), None
    if kind == 6:
        text = move_text(fdp, game)
        if not has_utf8(text):
            return TextSubclass("e2e4"), "e2e4", None
        return TextSubclass(text), text, None
    text = move_text(fdp, game)
    if kind == 7:
        return type("UciText", (), {"uci": text})(), (text if has_utf8(text) else None), (
            None if has_utf8(text) else ("value", messages.ACTION))
    if kind == 8:
        return type("UciMethod", (), {"uci": lambda self: text})(), (text if has_utf8(text) else None), (
            None if has_utf8(text) else ("codec",))
    if kind == 9:
        def uci(self):
            raise Raised("uci() failed")
        return type("UciRaises", (), {"uci": uci})(), None, ("raised",)
    if kind == 10:
        result = pick(fdp, [42, None, b"e2e4", ["e2e4"]])
        return type("UciNotStr", (), {"uci": lambda self: result})(), None, ("type",)
    if kind == 11:
        # reads the game from inside the call: fine inside action_index, refused inside apply
        def uci(self):
            game.turn
            return text
        return type("UciReads", (), {"uci": uci})(), (text if has_utf8(text) else None), ("reads",)
    if kind == 12:
        # plays on the game from inside the call: always refused, since the caller holds the game
        def uci(self):
            game.apply("e2e4")
            return text
        return type("UciPlays", (), {"uci": uci})(), None, ("runtime",)
    value = pick(fdp, [5, None, b"e2e4", 1.5, ["e2e4"], object(),
                       type("UciProperty", (), {"uci": property(
                           lambda self: (_ for _ in ()).throw(Swallowed("uci lookup failed")))})(),
                       type("UciNumber", (), {"uci": 7})()])
    return value, None, ("value", messages.ACTION)


def check_failure(exc, allowed, expected_error, text, apply_call):
    common.check_exception(exc, allowed, codec_error=True)
    if expected_error is None:
        return
    kind = expected_error[0]
    if kind == "value":
        assert type(exc) is ValueError and str(exc) == expected_error[1], f"expected {expected_error}, got {exc!r}"
    elif kind == "raised":
        assert isinstance(exc, Raised), f"uci()'s exception comes out unchanged, got {exc!r}"
    elif kind == "type":
        assert type(exc) is TypeError, f"uci() giving a non-str is a TypeError, got {exc!r}"
    elif kind == "codec":
        assert type(exc) is UnicodeEncodeError, f"expected the codec's error, got {exc!r}"
    elif kind == "runtime":
        assert type(exc) is RuntimeError, f"a conflicting call from inside uci() fails, got {exc!r}"
    elif kind == "reads" and apply_call:
        assert type(exc) is RuntimeError, f"reading the game inside apply's uci() fails, got {exc!r}"


def step(fdp, game):
    before = snapshot(game)
    board, white = before[0], before[1]
    value, text, expected_error = action(fdp, game)
    use_apply = fdp.ConsumeIntInRange(0, 2) != 0
    method = game.apply if use_apply else game.action_index
    by_keyword = fdp.ConsumeBool()
    parsed = parse_uci(text) if text is not None else None
    # the text the module reads decides the outcome, unless a callback fails first
    if expected_error is None or (expected_error[0] == "reads" and not use_apply):
        if text is not None and parsed is None:
            expected_error = ("value", messages.UCI)
        elif use_apply and parsed is not None:
            reason = refusal(pieces_of(board), white, parsed[0], parsed[1])
            if reason is not None:
                expected_error = ("value", reason)
        if expected_error is not None and expected_error[0] == "reads":
            expected_error = None
    try:
        result = method(action=value) if by_keyword else method(value)
    except Exception as exc:  # noqa: BLE001 - every exception is checked
        check_failure(exc, APPLY_MESSAGES if use_apply else ACTION_MESSAGES, expected_error, text, use_apply)
        assert snapshot(game) == before, f"a failed {method.__name__}({value!r}) changed the game"
        return
    assert expected_error is None, f"{method.__name__}({value!r}) succeeded, expected {expected_error}"
    assert parsed is not None
    if not use_apply:
        assert result == action_index(*parsed, white), (text, result)
        assert snapshot(game) == before, "action_index changed the game"
        return
    assert result is None
    after = snapshot(game)
    assert after[1] is (not white), "a played move passes the turn"
    from_sq, to_sq, _ = parsed
    mover = 1 if white else -1
    assert piece_at(after[0], to_sq) * mover > 0, f"{text}: the to-square holds the mover's piece"
    assert piece_at(after[0], from_sq) == 0, f"{text}: the from-square is left empty"


def TestOneInput(data):
    fdp = common.Provider(data)
    game = Game(pick(fdp, FENS))
    for _ in range(fdp.ConsumeIntInRange(1, 40)):
        if fdp.remaining_bytes() == 0:
            break
        if fdp.ConsumeIntInRange(0, 3) == 0:
            # a legal move, so that play goes deep (and past a captured king)
            moves = game.legal_actions()
            if moves:
                game.apply(pick(fdp, moves))
                continue
        step(fdp, game)
        if fdp.ConsumeIntInRange(0, 15) == 0:
            copy = game.clone()
            assert snapshot(copy) == snapshot(game), "a clone reads like its source"
            game = copy


if __name__ == "__main__":
    common.run(TestOneInput)
