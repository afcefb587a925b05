"""Self-play with kelvarn: plays complete games of fog-of-war chess and prints a summary.

Each ply lists the legal moves, builds the network input with encode(), picks a move and plays it.  By default
each side picks uniformly among the legal moves; with --net a tiny, untrained PyTorch policy/value network picks
them (see tinynet.py): it reads encode() every ply and its policy is masked to the legal moves through
action_index().

Moves from legal_actions() are the legal moves of ordinary chess, so these games end when the side to move has no
legal move (mate or stalemate) or at the ply limit.  A king is captured only when a policy plays an illegal move,
which neither policy here does; the summary still counts king captures, for policies of your own.

    python examples/selfplay.py                        # 24 random games, about ten seconds
    python examples/selfplay.py --net --games 8        # the network plays
    python examples/selfplay.py --seed 3 --verbose     # one line per game

Every game is determined by --seed and its number: game N of a seed is the same whatever --games says (fogview.py
draws them).  The torch seed is set too, so the network's weights and its sampling repeat as well.
"""

from __future__ import annotations

import argparse
import importlib
import random
import sys
import time
from collections import Counter
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Optional, TypeVar

import chess

import kelvarn
from kelvarn_rl.optional import TorchMissing, require_torch

if TYPE_CHECKING:
    import torch

# A policy picks one of the legal moves of the game's side to move, given the game, those moves and the game's
# encode() (None when the loop runs without torch).
Policy = Callable[[kelvarn.SelfPlayGame, list[chess.Move], Optional["torch.Tensor"]], chess.Move]

T = TypeVar("T")


@dataclass
class GameResult:
    plies: int
    value_for_white: float  # terminal_value(True): 1.0, -1.0, or 0.0 when no king was captured
    reason: str  # "king captured", "no legal move" or "ply limit"
    side_to_move: bool  # at the end; for "no legal move", the side that had none (True for White)
    in_check: bool  # for "no legal move": mate (True) or stalemate (False)
    moves: list[str] = field(default_factory=list)  # UCI text of every move played


def game_seed(seed: int, number: int) -> int:
    """The seed of game `number` (1, 2, ...) of a run with `seed`; the same for any number of games."""
    return random.Random(f"kelvarn-selfplay:{seed}:{number}").getrandbits(63)


def random_policy(seed: int) -> Policy:
    """Picks uniformly among the legal moves."""
    rng = random.Random(seed)
    return lambda game, moves, x: rng.choice(moves)


def in_check(game: kelvarn.SelfPlayGame) -> bool:
    """Whether the side to move is in check, worked out by python-chess from the module's `board` view."""
    board = chess.Board(None)
    for row, codes in enumerate(game.board):
        for file, code in enumerate(codes):
            if code:
                board.set_piece_at(chess.square(file, 7 - row), chess.Piece(abs(code), code > 0))
    board.turn = game.turn
    return board.is_check()


def play_game(policy: Policy, max_plies: int, encode: bool = True) -> GameResult:
    """Plays one game from the start position until a king is captured, no legal move is left, or `max_plies`."""
    game = kelvarn.SelfPlayGame()
    moves_played: list[str] = []
    reason = "ply limit"
    while len(moves_played) < max_plies:
        if game.is_terminal():
            reason = "king captured"
            break
        moves = game.legal_actions()
        if not moves:
            reason = "no legal move"
            break
        x = game.encode() if encode else None  # a training loop stores x with the move's policy target
        move = policy(game, moves, x)
        game.apply(move)
        moves_played.append(move.uci())
    else:
        if game.is_terminal():  # the last move allowed captured a king
            reason = "king captured"
    return GameResult(
        plies=len(moves_played),
        value_for_white=game.terminal_value(True),
        reason=reason,
        side_to_move=game.turn,
        in_check=reason == "no legal move" and in_check(game),
        moves=moves_played,
    )


def describe(result: GameResult) -> str:
    side = "White" if result.side_to_move else "Black"
    if result.reason == "king captured":
        text = ("White" if result.value_for_white > 0 else "Black") + " captured the king"
    elif result.reason == "no legal move":
        text = f"no legal move for {side} ({'mate' if result.in_check else 'stalemate'})"
    else:
        text = "ply limit reached"
    return f"{text} after {result.plies} plies (value for White {result.value_for_white:+.1f})"


def summary(results: list[GameResult], seconds: float, policy_name: str) -> str:
    plies = sum(r.plies for r in results)
    wins = Counter("White" if r.value_for_white > 0 else "Black" if r.value_for_white < 0 else "neither"
                   for r in results)
    no_move = Counter((r.side_to_move, r.in_check) for r in results if r.reason == "no legal move")
    ends = Counter(r.reason for r in results)

    def stuck(side: bool) -> str:
        name = "White" if side else "Black"
        mates, stalemates = no_move[(side, True)], no_move[(side, False)]
        return f"no legal move for {name} {mates + stalemates} ({mates} mate, {stalemates} stalemate)"

    return "\n".join([
        f"{len(results)} games ({policy_name} policy)",
        f"results (terminal_value): White won {wins['White']}, Black won {wins['Black']}, "
        f"neither {wins['neither']}",
        "  (terminal_value scores king captures only: mate and stalemate leave it 0.0, so mates count as neither)",
        f"endings: king captured {ends['king captured']}, {stuck(True)}, {stuck(False)}, "
        f"ply limit {ends['ply limit']}",
        f"plies: {plies} in all, {plies / max(len(results), 1):.1f} per game, "
        f"{plies / seconds if seconds > 0 else 0.0:.0f} per second",
    ])


def _tqdm() -> Any:
    """tqdm's progress-bar class, or None when tqdm is not installed (`pip install kelvarn[examples]`).

    tqdm ships no type information; importing it by name keeps `mypy --strict` quiet whether it is installed or not.
    """
    try:
        return importlib.import_module("tqdm").tqdm
    except ImportError:
        return None


def progress(items: Iterable[T], total: int) -> Iterator[T]:
    """A tqdm progress bar over the games (on stderr), or the plain items when tqdm is not installed."""
    bar = _tqdm()
    if bar is None:
        yield from items
    else:
        yield from bar(items, total=total, unit="game", file=sys.stderr)


def note(text: str) -> None:
    """Prints a line without breaking a progress bar."""
    bar = _tqdm()
    if bar is None:
        print(text)
    else:
        bar.write(text)


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0] if __doc__ else None)
    parser.add_argument("--games", type=int, default=24, help="number of games (default 24)")
    parser.add_argument("--seed", type=int, default=0, help="seed of the games and of torch (default 0)")
    parser.add_argument("--max-plies", type=int, default=300, help="plies after which a game stops (default 300)")
    parser.add_argument("--net", action="store_true", help="let a tiny untrained policy/value network play")
    parser.add_argument("--no-encode", action="store_true",
                        help="random policy only: skip encode(), so that torch is not needed")
    parser.add_argument("-v", "--verbose", action="store_true", help="print one line per game")
    args = parser.parse_args(argv)
    if args.net and args.no_encode:
        parser.error("--net reads encode() every ply")
    if args.games < 1 or args.max_plies < 1:
        parser.error("--games and --max-plies must be at least 1")

    make_policy: Callable[[int], Policy] = random_policy
    if not args.no_encode:
        try:
            require_torch("examples/selfplay.py (encode() makes a torch tensor; --no-encode plays without it)")
        except TorchMissing as error:
            parser.error(str(error))
        import torch  # imported up front, so that its start-up is not counted in the rate

        torch.manual_seed(args.seed)
        torch.set_num_threads(1)  # a tiny network gains nothing from threads, and one thread repeats exactly
    if args.net:
        from tinynet import PolicyValueNet, network_policy

        net = PolicyValueNet()  # weights drawn from the torch seed set above
        make_policy = lambda seed: network_policy(net, seed)  # noqa: E731

    results: list[GameResult] = []
    start = time.perf_counter()
    for number in progress(range(1, args.games + 1), total=args.games):
        result = play_game(make_policy(game_seed(args.seed, number)), args.max_plies, encode=not args.no_encode)
        results.append(result)
        if args.verbose:
            note(f"game {number}: {describe(result)}")
    elapsed = time.perf_counter() - start
    print(summary(results, elapsed, "network" if args.net else "random"))


if __name__ == "__main__":
    main()
