"""Moves as the policy sees them: action conversion, action indices and the legal move list."""
import chess
import pytest

import kelvarn
from support import messages
from support.views import START_FEN, codes_of

SelfPlayGame = kelvarn.SelfPlayGame
BLACK_START = START_FEN.replace(" w ", " b ")
STALEMATE = "7k/5Q2/6K1/8/8/8/8/8 b - - 0 1"


class Boom(Exception):
    """Raised by callbacks; it must reach the caller as it is."""


class UciMethod:
    def __init__(self, result):
        self.result = result

    def uci(self):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


class UciAttribute:
    def __init__(self, value):
        self.uci = value


class UciProperty:
    def __init__(self, error):
        self.error = error

    @property
    def uci(self):
        raise self.error


class SlottedUci:
    """Like a python-chess Move: uci is a function of the class and instances have no dictionary."""

    __slots__ = ("text",)

    def __init__(self, text):
        self.text = text

    def uci(self):
        return self.text


class InheritedUci(SlottedUci):
    """uci comes from a base class, and a subclass may override it."""

    __slots__ = ()


class OverriddenUci(SlottedUci):
    __slots__ = ()

    def uci(self):
        return "g1f3"


class ShadowedUci:
    """The instance's own uci attribute hides the class's function, as attribute lookup says it must."""

    def __init__(self, text):
        self.uci = text

    def uci(self):  # noqa: F811 - hidden by the instance attribute
        return "a1a1"


class RedirectedUci:
    """A class with its own attribute lookup: its uci is whatever __getattribute__ gives."""

    __slots__ = ()

    def __getattribute__(self, name):
        if name == "uci":
            return lambda: "g1f3"
        return object.__getattribute__(self, name)

    def uci(self):
        return "a1a1"


class OverridingMeta(type):
    """A data descriptor on the metaclass is seen when the class is asked, never when an instance is."""

    @property
    def uci(cls):
        return lambda self: "a1a1"


class UciUnderMeta(metaclass=OverridingMeta):
    __slots__ = ()

    def uci(self):
        return "g1f3"


class TextWithUciMethod(str):
    def uci(self):
        return "a1a1"


class TextWithUciAttribute(str):
    uci = "a1a1"


class TextWithRaisingUci(str):
    def uci(self):
        raise Boom("a str is taken as text, its uci is never called")


class SurrogateTextWithUci(str):
    def uci(self):
        return "g1f3"


# Accepted action values, from the start position: (action, the plain text it stands for, its index).
ACCEPTED = [
    pytest.param("e2e4", "e2e4", 796, id="plain text"),
    pytest.param(TextWithUciMethod("g1f3"), "g1f3", 405, id="str subclass with a uci method is text"),
    pytest.param(TextWithUciAttribute("g1f3"), "g1f3", 405, id="str subclass with a uci attribute is text"),
    pytest.param(TextWithRaisingUci("e2e4"), "e2e4", 796, id="str subclass whose uci raises is text"),
    pytest.param(chess.Move.from_uci("g1f3"), "g1f3", 405, id="python-chess move"),
    pytest.param(chess.Move(chess.E2, chess.E4, chess.QUEEN), "e2e4q", 4144, id="python-chess move with promotion"),
    pytest.param(UciMethod("b1c3"), "b1c3", 82, id="object with a uci method"),
    pytest.param(UciMethod(TextWithUciMethod("b1c3")), "b1c3", 82, id="uci method returning a str subclass"),
    pytest.param(SlottedUci("b1c3"), "b1c3", 82, id="slotted class with a uci function"),
    pytest.param(InheritedUci("b1c3"), "b1c3", 82, id="uci inherited from a slotted base"),
    pytest.param(OverriddenUci("b1c3"), "g1f3", 405, id="a subclass's own uci wins"),
    pytest.param(ShadowedUci("e2e4"), "e2e4", 796, id="instance attribute hides the class's uci"),
    pytest.param(RedirectedUci(), "g1f3", 405, id="own attribute lookup decides uci"),
    pytest.param(UciUnderMeta(), "g1f3", 405, id="a metaclass descriptor does not reach instances"),
    pytest.param(UciAttribute("e2e4"), "e2e4", 796, id="object with a plain str uci attribute"),
    pytest.param(UciAttribute(lambda: "g1f3"), "g1f3", 405, id="callable uci attribute"),
    pytest.param(SurrogateTextWithUci("e2\ud800e4"), "g1f3", 405,
                 id="str subclass with lone surrogates uses its uci method"),
    pytest.param("e2e4q", "e2e4q", 4144, id="five bytes promote"),
    pytest.param("e2e4n", "e2e4n", 4147, id="five bytes promote to knight"),
    pytest.param("e2e4xyz", "e2e4", 796, id="seven bytes ignore the rest"),
    pytest.param("e2e4qq", "e2e4", 796, id="six bytes never promote"),
    pytest.param("e2e4\u00e9", "e2e4", 796, id="two-byte fifth character makes six bytes"),
    pytest.param("e2e4\uff51", "e2e4", 796, id="fullwidth q makes seven bytes and no promotion"),
    pytest.param("g1f3\U0001f600", "g1f3", 405, id="four-byte character after the move"),
    pytest.param("e2e4 e", "e2e4", 796, id="six bytes with a blank ignore the rest"),
]

# Refused action values, from the start position: (action, exception type, the module's own message or None).
REFUSED = [
    pytest.param(5, ValueError, messages.ACTION, id="int"),
    pytest.param(None, ValueError, messages.ACTION, id="None"),
    pytest.param(b"e2e4", ValueError, messages.ACTION, id="bytes"),
    pytest.param(bytearray(b"e2e4"), ValueError, messages.ACTION, id="bytearray"),
    pytest.param(object(), ValueError, messages.ACTION, id="object without uci"),
    pytest.param(UciAttribute(42), ValueError, messages.ACTION, id="non-str uci attribute"),
    pytest.param(UciAttribute(b"e2e4"), ValueError, messages.ACTION, id="bytes uci attribute"),
    pytest.param(UciAttribute("e2\udc80e4"), ValueError, messages.ACTION, id="uci attribute with lone surrogates"),
    pytest.param(UciProperty(RuntimeError("lookup")), ValueError, messages.ACTION, id="uci property raising"),
    pytest.param(UciProperty(AttributeError("uci")), ValueError, messages.ACTION,
                 id="uci property raising AttributeError"),
    pytest.param("e2\ud800e4", ValueError, messages.ACTION, id="lone surrogates fall through to the uci lookup"),
    pytest.param("e2e4\ud800", ValueError, messages.ACTION, id="lone surrogate after the move still has no text"),
    pytest.param(UciMethod(Boom("from uci")), Boom, None, id="uci method raising"),
    pytest.param(UciMethod(42), TypeError, None, id="uci method returning 42"),
    pytest.param(UciMethod(None), TypeError, None, id="uci method returning None"),
    pytest.param(UciMethod(b"e2e4"), TypeError, None, id="uci method returning bytes"),
    pytest.param(UciMethod("e2e4\udc80"), UnicodeEncodeError, None, id="uci method returning lone surrogates"),
    pytest.param(UciMethod("e9e4"), ValueError, messages.UCI, id="uci method returning a bad square"),
    pytest.param(chess.Move.null(), ValueError, messages.UCI, id="python-chess null move"),
    pytest.param("", ValueError, messages.UCI, id="empty text"),
    pytest.param("e2e", ValueError, messages.UCI, id="three bytes"),
    pytest.param("0000", ValueError, messages.UCI, id="null move text"),
    pytest.param("e9e4", ValueError, messages.UCI, id="rank nine"),
    pytest.param("e2e0", ValueError, messages.UCI, id="rank zero"),
    pytest.param("i2e4", ValueError, messages.UCI, id="file i"),
    pytest.param("E2E4", ValueError, messages.UCI, id="uppercase files"),
    pytest.param("e7e8Q", ValueError, messages.UCI, id="uppercase promotion"),
    pytest.param("e7e8k", ValueError, messages.UCI, id="king promotion"),
    pytest.param("e7e8p", ValueError, messages.UCI, id="pawn promotion"),
    pytest.param("e2e4 ", ValueError, messages.UCI, id="five bytes ending in a blank"),
    pytest.param("e2e41", ValueError, messages.UCI, id="five bytes ending in a digit"),
    pytest.param("e\uff12e4", ValueError, messages.UCI, id="fullwidth digit"),
    pytest.param("e2e\u0664", ValueError, messages.UCI, id="arabic-indic digit"),
    pytest.param("\u00e92e4", ValueError, messages.UCI, id="accented file letter"),
    pytest.param("e2e\u00e9", ValueError, messages.UCI, id="five bytes with a two-byte fourth character"),
]


accepted = pytest.mark.parametrize("action, text, index", ACCEPTED)


@accepted
def test_action_index_accepts(action, text, index, snapshot):
    game = SelfPlayGame()
    before = snapshot(game)
    result = game.action_index(action)
    assert type(result) is int
    assert result == index
    assert snapshot(game) == before


@accepted
def test_apply_accepts(action, text, index, snapshot):
    game, reference = SelfPlayGame(), SelfPlayGame()
    assert game.apply(action) is None
    reference.apply(text)
    assert snapshot(game) == snapshot(reference)
    expected = chess.Board()
    expected.push(chess.Move.from_uci(text))  # a promotion letter is honoured on any rank
    assert game.board == codes_of(expected)
    assert game.turn is False


@pytest.mark.parametrize("method", ["action_index", "apply"])
@pytest.mark.parametrize("action, error, message", REFUSED)
def test_refused_action_leaves_game_unchanged(method, action, error, message, snapshot):
    game = SelfPlayGame()
    before = snapshot(game)
    with pytest.raises(error) as excinfo:
        getattr(game, method)(action)
    assert type(excinfo.value) is error
    if message is not None:
        messages.assert_own_error(excinfo.value, message)
    if isinstance(action, UciMethod) and isinstance(action.result, BaseException):
        assert excinfo.value is action.result
    assert snapshot(game) == before


class Reentrant:
    """An action whose uci method uses the game it is being played on."""

    def __init__(self, game, use):
        self.game, self.use = game, use

    def uci(self):
        self.use(self.game)
        return "e2e4"


@pytest.mark.parametrize(
    "method, use",
    [
        pytest.param("apply", lambda g: g.turn, id="reading turn inside apply"),
        pytest.param("apply", lambda g: g.board, id="reading board inside apply"),
        pytest.param("apply", lambda g: g.action_index("e2e4"), id="indexing inside apply"),
        pytest.param("action_index", lambda g: g.apply("e2e4"), id="applying inside action_index"),
    ],
)
def test_conflicting_use_from_uci_callback(method, use, snapshot):
    game = SelfPlayGame()
    before = snapshot(game)
    with pytest.raises(RuntimeError):
        getattr(game, method)(Reentrant(game, use))
    assert snapshot(game) == before


def test_reading_from_uci_callback_inside_action_index():
    game = SelfPlayGame()
    seen = []
    assert game.action_index(Reentrant(game, lambda g: seen.append((g.turn, g.action_index("g1f3"))))) == 796
    assert seen == [(True, 405)]


INDICES = [
    pytest.param(START_FEN, "e2e4", 796, id="white pawn push"),
    pytest.param(START_FEN, "g1f3", 405, id="white knight"),
    pytest.param(START_FEN, "e1g1", 262, id="white king side castling"),
    pytest.param(START_FEN, "e1c1", 258, id="white queen side castling"),
    pytest.param(BLACK_START, "e7e5", 796, id="black to move mirrors the pawn push"),
    pytest.param(BLACK_START, "g8f6", 405, id="black to move mirrors the knight"),
    pytest.param(BLACK_START, "e8g8", 262, id="black to move mirrors castling"),
    pytest.param(START_FEN, "e7e8q", 4304, id="queen promotion"),
    pytest.param(START_FEN, "e7e8r", 4305, id="rook promotion"),
    pytest.param(START_FEN, "e7e8b", 4306, id="bishop promotion"),
    pytest.param(START_FEN, "e7e8n", 4307, id="knight promotion"),
    pytest.param(START_FEN, "e7d8q", 4304, id="capture left shares the advance's index"),
    pytest.param(START_FEN, "e7f8q", 4304, id="capture right shares the advance's index"),
    pytest.param(BLACK_START, "e2e1q", 4304, id="black queen promotion"),
    pytest.param(BLACK_START, "e2d1q", 4304, id="black capture promotion shares the index"),
    pytest.param(BLACK_START, "e2e1n", 4307, id="black knight promotion"),
    pytest.param(START_FEN, "a1a1", 0, id="a1a1 is the first index"),
    pytest.param(START_FEN, "h8h8", 4095, id="h8h8 is the last move without promotion"),
    pytest.param(START_FEN, "a1a2q", 4096, id="a1a2q is the first promotion index"),
    pytest.param(START_FEN, "h8h7n", 4351, id="h8h7n is the last index"),
    pytest.param(START_FEN, "e2e4q", 4144, id="promotion letter on an ordinary move is honoured"),
    pytest.param(BLACK_START, "e2e4", 3364, id="black to move mirrors a white pawn's move"),
]


def as_move(text):
    promotion = chess.PIECE_SYMBOLS.index(text[4]) if len(text) == 5 else None
    return chess.Move(chess.parse_square(text[:2]), chess.parse_square(text[2:4]), promotion)


@pytest.mark.parametrize("fen, text, index", INDICES)
def test_action_index_examples(fen, text, index):
    game = SelfPlayGame(fen)
    assert game.action_index(text) == index
    assert game.action_index(action=text) == index
    move = as_move(text)
    if move.uci() == text:  # python-chess writes a1a1 as the null move
        assert game.action_index(move) == index


def test_action_index_follows_the_side_to_move():
    game = SelfPlayGame()
    assert game.action_index("e2e4") == 796
    game.apply("e2e4")
    assert game.action_index("e2e4") == 3364
    assert game.action_index("e7e5") == 796


START_MOVES = (
    "a2a3 a2a4 b2b3 b2b4 c2c3 c2c4 d2d3 d2d4 e2e3 e2e4 f2f3 f2f4 g2g3 g2g4 h2h3 h2h4 b1a3 b1c3 g1f3 g1h3"
).split()

LISTINGS = [
    pytest.param(START_FEN, "", START_MOVES, id="start position"),
    pytest.param(
        START_FEN, "e2e4 a7a6 e4e5 d7d5",
        "a2a3 a2a4 b2b3 b2b4 c2c3 c2c4 d2d3 d2d4 f2f3 f2f4 g2g3 g2g4 h2h3 h2h4 e5e6 e5d6 b1a3 b1c3 g1e2 g1f3 "
        "g1h3 f1e2 f1d3 f1c4 f1b5 f1a6 d1e2 d1f3 d1g4 d1h5 e1e2".split(),
        id="en passant group follows the last pawn group",
    ),
    pytest.param(
        "r1n4k/1P6/8/8/8/8/8/7K w - - 0 1", "",
        "b7a8q b7a8n b7a8r b7a8b b7b8q b7b8n b7b8r b7b8b b7c8q b7c8n b7c8r b7c8b h1g1 h1g2 h1h2".split(),
        id="promotions queen knight rook bishop",
    ),
    pytest.param(
        "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", "",
        "a1b1 a1c1 a1d1 a1a2 a1a3 a1a4 a1a5 a1a6 a1a7 a1a8 h1f1 h1g1 h1h2 h1h3 h1h4 h1h5 h1h6 h1h7 h1h8 "
        "e1c1 e1d1 e1f1 e1g1 e1d2 e1e2 e1f2".split(),
        id="castling in square order among the king moves",
    ),
    pytest.param(
        "k3r3/8/8/8/8/8/4R3/4K3 w - - 0 1", "",
        "e2e3 e2e4 e2e5 e2e6 e2e7 e2e8 e1d1 e1f1 e1d2 e1f2".split(),
        id="pinned rook stays on the pin line",
    ),
    pytest.param(
        "k3r3/8/8/8/8/2N5/8/4K3 w - - 0 1", "",
        "c3e2 c3e4 e1d1 e1f1 e1d2 e1f2".split(),
        id="single check by a rook",
    ),
    pytest.param(
        "1k2r3/8/8/8/8/3n4/8/R2QK2R w KQ - 0 1", "",
        ["e1f1", "e1d2"],
        id="double check leaves king moves only and no castling",
    ),
    pytest.param("rnb1kbnr/pppp1ppp/8/4p3/6Pq/5P2/PPPPP2P/RNBQKBNR w KQkq - 1 3", "", [], id="checkmate"),
    pytest.param(STALEMATE, "", [], id="stalemate"),
    pytest.param(
        "4k3/R7/8/8/8/8/8/4K3 b - - 0 1", "e8e7",
        "a7a1 a7a2 a7a3 a7a4 a7a5 a7a6 a7b7 a7c7 a7d7 a7e7 a7a8 e1d1 e1f1 e1d2 e1e2 e1f2".split(),
        id="capturable opponent king is listed in the rook's group",
    ),
    pytest.param(
        "r7/8/8/8/8/8/3k1K2/8 b - - 0 1", "d2e1 f2e1",
        "a8a1 a8a2 a8a3 a8a4 a8a5 a8a6 a8a7 a8b8 a8c8 a8d8 a8e8 a8f8 a8g8 a8h8".split(),
        id="side without a king moves its lone rook",
    ),
    # The black pawn jumps over the piece on d6; the en-passant pawn is recorded, but its
    # capture square is taken, so no en-passant move may appear.
    pytest.param(
        "7k/3p4/3N4/4P3/8/8/8/7K b - - 0 1", "d7d5",
        "e5e6 d6c4 d6e4 d6b5 d6f5 d6b7 d6f7 d6c8 d6e8 h1g1 h1g2 h1h2".split(),
        id="no en passant onto an own piece",
    ),
    pytest.param(
        "7k/3p4/3n4/4P3/8/8/8/7K b - - 0 1", "d7d5",
        "e5d6 e5e6 h1g1 h1g2 h1h2".split(),
        id="en passant square holding an opponent piece is an ordinary capture once",
    ),
    pytest.param("P3P2P/8/8/8/8/8/8/k6K w - - 0 1", "", "h1g1 h1g2 h1h2".split(),
                 id="white pawns on the last rank have no move"),
    pytest.param("k6K/8/8/8/8/8/8/p3p2p b - - 0 1", "", "a8a7 a8b7 a8b8".split(),
                 id="black pawns on the last rank have no move"),
]


@pytest.mark.parametrize("fen, played, expected", LISTINGS)
def test_legal_actions_in_order(fen, played, expected):
    game = SelfPlayGame(fen)
    for move in played.split():
        game.apply(move)
    assert [m.uci() for m in game.legal_actions()] == expected


KING_MOVES = [
    pytest.param("4k3/8/8/8/8/8/8/R3K2R w KQ - 0 1", "e1c1 e1d1 e1f1 e1g1 e1d2 e1e2 e1f2",
                 id="both sides free"),
    pytest.param("4kr2/8/8/8/8/8/8/R3K2R w KQ - 0 1", "e1c1 e1d1 e1d2 e1e2", id="attacked f1 stops king side"),
    pytest.param("4k1r1/8/8/8/8/8/8/R3K2R w KQ - 0 1", "e1c1 e1d1 e1f1 e1d2 e1e2 e1f2",
                 id="attacked g1 stops king side"),
    pytest.param("3rk3/8/8/8/8/8/8/R3K2R w KQ - 0 1", "e1f1 e1g1 e1e2 e1f2", id="attacked d1 stops queen side"),
    pytest.param("2r1k3/8/8/8/8/8/8/R3K2R w KQ - 0 1", "e1d1 e1f1 e1g1 e1d2 e1e2 e1f2",
                 id="attacked c1 stops queen side"),
    pytest.param("1r2k3/8/8/8/8/8/8/R3K2R w KQ - 0 1", "e1c1 e1d1 e1f1 e1g1 e1d2 e1e2 e1f2",
                 id="attacked b1 does not stop queen side"),
    pytest.param("4k3/8/8/8/8/8/8/RN2K2R w KQ - 0 1", "e1d1 e1f1 e1g1 e1d2 e1e2 e1f2",
                 id="piece on b1 stops queen side"),
    pytest.param("4k3/8/8/8/8/8/8/R3K1NR w KQ - 0 1", "e1c1 e1d1 e1f1 e1d2 e1e2 e1f2",
                 id="piece on g1 stops king side"),
    pytest.param("4r1k1/8/8/8/8/8/8/R3K2R w KQ - 0 1", "e1d1 e1f1 e1d2 e1f2", id="no castling out of check"),
    pytest.param("r3k2r/8/8/8/8/8/8/1R2K3 b kq - 0 1", "e8d7 e8e7 e8f7 e8c8 e8d8 e8f8 e8g8",
                 id="attacked b8 does not stop black queen side"),
]


@pytest.mark.parametrize("fen, expected", KING_MOVES)
def test_castling_and_attacked_squares(fen, expected):
    listed = [m.uci() for m in SelfPlayGame(fen).legal_actions()]
    expected = expected.split()
    assert listed[-len(expected):] == expected
    king = expected[0][:2]
    assert [u for u in listed if u.startswith(king)] == expected
    assert sorted(listed) == sorted(m.uci() for m in chess.Board(fen).legal_moves)


def test_legal_actions_are_new_moves_each_call(snapshot):
    game = SelfPlayGame()
    before = snapshot(game)
    first, second = game.legal_actions(), game.legal_actions()
    assert type(first) is list and first is not second
    assert all(type(m) is chess.Move for m in first)
    assert first == second == [chess.Move.from_uci(u) for u in START_MOVES]
    assert all(a is not b for a, b in zip(first, second))
    assert snapshot(game) == before


def test_legal_actions_hold_what_from_uci_returns(monkeypatch):
    calls = []

    def from_uci(*args, **kwargs):
        calls.append((args, kwargs))
        return ("made", args[0])

    monkeypatch.setattr(chess.Move, "from_uci", from_uci)
    assert SelfPlayGame().legal_actions() == [("made", u) for u in START_MOVES]
    assert calls == [((u,), {}) for u in START_MOVES]
    assert all(type(args[0]) is str for args, _ in calls)


def test_from_uci_error_passes_through(monkeypatch, snapshot):
    game = SelfPlayGame()
    before = snapshot(game)
    error = Boom("from_uci failed")
    seen = []

    def from_uci(text):
        seen.append(text)
        if len(seen) == 3:
            raise error
        return text

    with monkeypatch.context() as patch:
        patch.setattr(chess.Move, "from_uci", from_uci)
        with pytest.raises(Boom) as excinfo:
            game.legal_actions()
    assert excinfo.value is error
    assert seen == START_MOVES[:3]
    assert snapshot(game) == before


@pytest.mark.parametrize("fen", [START_FEN, STALEMATE], ids=["start position", "even with no move"])
def test_legal_actions_without_python_chess(fen, no_chess):
    with pytest.raises(ValueError) as excinfo:
        SelfPlayGame(fen).legal_actions()
    messages.assert_own_error(excinfo.value, messages.CHESS)


def test_legal_actions_imports_through_a_replaced_import(monkeypatch):
    # The import goes through builtins.__import__, as an import statement does, so an import hook that hides
    # python-chess hides it from legal_actions() too, and one that lets it through is used on every call.
    import builtins

    real_import, asked = builtins.__import__, []

    def hook(name, *args, **kwargs):
        asked.append(name)
        if name == "chess" and hide:
            raise ImportError("hidden")
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", hook)
    hide = True
    with pytest.raises(ValueError) as excinfo:
        SelfPlayGame().legal_actions()
    messages.assert_own_error(excinfo.value, messages.CHESS)
    hide = False
    assert len(SelfPlayGame().legal_actions()) == 20
    assert asked.count("chess") == 2


# Moves that apply refuses outright, with the game left as it was.
REFUSED_MOVES = [
    pytest.param(START_FEN, "e3e4", messages.EMPTY_FROM, id="empty from-square"),
    pytest.param(START_FEN, "e7e5", messages.NOT_MOVERS, id="piece of the side not to move"),
    pytest.param(START_FEN, "d1d2", messages.OWN_PIECE, id="to-square holds an own piece"),
    pytest.param(START_FEN, "e2e2", messages.SAME_SQUARE, id="to-square equals from-square"),
    pytest.param("4k3/8/8/8/8/8/8/4K3 w - - 0 1", "e1g1", messages.NO_ROOK, id="castling without a rook on h1"),
    pytest.param("4k3/8/8/8/8/8/8/4K3 w - - 0 1", "e1c1", messages.NO_ROOK, id="castling without a rook on a1"),
    pytest.param("4k3/8/8/8/8/8/8/4K2N w - - 0 1", "e1g1", messages.NO_ROOK,
                 id="castling with a knight on the corner"),
    pytest.param("4k3/8/8/8/8/8/8/4KB1R w K - 0 1", "e1g1", messages.ROOK_BLOCKED, id="castling with f1 occupied"),
    pytest.param("r2qk3/8/8/8/8/8/8/4K3 b q - 0 1", "e8c8", messages.ROOK_BLOCKED,
                 id="black castling with d8 occupied"),
]


@pytest.mark.parametrize("fen, move, message", REFUSED_MOVES)
def test_apply_refuses_move(fen, move, message, snapshot):
    game = SelfPlayGame(fen)
    before = snapshot(game)
    with pytest.raises(ValueError) as excinfo:
        game.apply(move)
    messages.assert_own_error(excinfo.value, message)
    assert snapshot(game) == before
