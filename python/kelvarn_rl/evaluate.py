"""Plays a trained network against the baselines and prints its score: an arena of two for each baseline.

    python -m kelvarn_rl.evaluate train-out/checkpoint.pt                    # 200 games against each baseline
    python -m kelvarn_rl.evaluate train-out/checkpoint.pt --games 50 --opponent greedy

The network plays its most likely legal move, half the games with White and half with Black, under the rules and
with the view of the input it was trained with (the checkpoint's options; a checkpoint without them: the kelvarn
rules and view="game", as runs were before the private view).  Every player sees only its own view.  The baselines
are kelvarn_rl.agents': `random`, uniform over the legal moves, and `greedy` (`capture` is another name for it), the
greedy capturer: the move that wins the most material it sees, at random among equals.  The games are the arena's
(kelvarn_rl.arena: two blocks a match, the network White in the first), scored as it scores them: win 1, draw 0.5,
loss 0; a king capture or mate decides a game, a stalemate and the dark rules' repetition, no move and 100-ply
draws draw it, and a game that reaches the ply limit is adjudicated by material.  Besides the score it prints the
share of games that the ply limit decided.  Needs torch.
"""

from __future__ import annotations

import argparse
from collections.abc import Callable, Mapping, Sequence
from pathlib import Path
from typing import Any

import numpy as np

import kelvarn_batch

from kelvarn_rl.agents import Entrant, GreedyAgent, RandomAgent
from kelvarn_rl.arena import Setup, match_blocks, play_all
from kelvarn_rl.optional import TorchMissing, require_torch
from kelvarn_rl.play import RULES, VIEWS, Agent, Rules, SamplingAgent, View, end_counts

AgentMaker = Callable[[int], "Agent | SamplingAgent"]  # seed -> agent
BASELINES: dict[str, AgentMaker] = {"random": RandomAgent, "greedy": GreedyAgent}
ALIASES = {"capture": "greedy"}  # the greedy capturer's name here before it had one everywhere


def _entrant(label: str, maker: AgentMaker) -> Entrant:
    return Entrant(label, label, None, lambda argument, seed, rules: maker(seed))


def match(player: AgentMaker, opponent: AgentMaker, games: int, max_plies: int, seed: int,
          rules: Rules = "kelvarn", view: View = "own", threads: int = 0) -> dict[str, Any]:
    """`player` against `opponent` over `games` games under `rules`, both seeing `view`, the first half (rounded up)
    with `player` as White, in this process (torch on `threads` threads while they play; 0: as it is): its score
    (mean of win 1, draw 0.5, loss 0), wins, draws, losses, how the games ended, and the share of them that the ply
    limit decided."""
    if games < 1:
        raise ValueError("a match needs at least one game")
    setup = Setup((_entrant("player", player), _entrant("opponent", opponent)), max_plies, threads, view)
    results = play_all(setup, match_blocks(rules, games, seed), workers=1)
    scores = np.concatenate([result["score"] for result in results])
    ends = np.concatenate([result["end"] for result in results])
    return {"score": float(scores.mean()), "wins": int((scores == 1).sum()), "draws": int((scores == 0.5).sum()),
            "losses": int((scores == 0).sum()), "ends": end_counts(ends),
            "ply_limit_share": float((ends == kelvarn_batch.PLY_LIMIT).mean())}


def table(heading: str, rows: Sequence[tuple[str, Mapping[str, Any]]]) -> list[str]:
    """Results of match() as text, one line each under `heading`."""
    width = max([len(heading)] + [len(label) for label, _result in rows])
    lines = [f"{heading:>{width}}  score   wins draws losses  ply limit  ends"]
    for label, result in rows:
        ends = ", ".join(f"{name} {count}" for name, count in result["ends"].items() if count)
        lines.append(f"{label:>{width}}  {result['score']:.3f}  {result['wins']:>5} {result['draws']:>5} "
                     f"{result['losses']:>6}  {result['ply_limit_share']:>9.1%}  {ends}")
    return lines


def main(argv: list[str] | None = None) -> dict[str, dict[str, Any]]:
    parser = argparse.ArgumentParser(prog="python -m kelvarn_rl.evaluate",
                                     description="Plays a saved network against the baselines and prints its score.")
    parser.add_argument("checkpoint", type=Path, help="a checkpoint of examples/train.py (OUT/checkpoint.pt)")
    parser.add_argument("--games", type=int, default=200, help="games against each opponent (default 200)")
    parser.add_argument("--max-plies", type=int, help="ply limit of every game (default: the run's, else 100)")
    parser.add_argument("--seed", type=int, default=0, help="seed of the opponents' choices (default 0)")
    parser.add_argument("--opponent", action="append", choices=[*BASELINES, *ALIASES],
                        help="an opponent to play (repeat it for more; default: all of them)")
    parser.add_argument("--threads", type=int, default=0, help="torch threads (default: torch's)")
    parser.add_argument("--rules", choices=RULES, help="the rules (default: the run's)")
    parser.add_argument("--view", choices=VIEWS, help="the view of the input (default: the run's)")
    args = parser.parse_args(argv)
    if args.games < 1:
        parser.error("--games must be at least 1")
    try:
        require_torch(parser.prog)
    except TorchMissing as error:
        parser.error(str(error))
    from kelvarn_rl import checkpoint
    from kelvarn_rl.model import NetPolicy, describe

    try:
        saved = checkpoint.load(args.checkpoint)
        net = checkpoint.network(saved)
    except (OSError, ValueError) as error:
        parser.error(str(error))
    options = saved.get("options", {})
    max_plies = args.max_plies if args.max_plies is not None else int(options.get("max_plies", 100))
    opponents = list(dict.fromkeys(ALIASES.get(name, name) for name in args.opponent or BASELINES))
    rules: Rules = args.rules or options.get("rules", "kelvarn")
    view: View = args.view or options.get("view", "game")

    def player(seed: int) -> Agent | SamplingAgent:
        return NetPolicy(net, seed, greedy=True)

    results = {name: match(player, BASELINES[name], args.games, max_plies, args.seed, rules, view, args.threads)
               for name in opponents}
    trained = f"after {saved['round']} rounds" if "round" in saved else "(weights only)"
    print(f"{args.checkpoint}: {describe(net)} {trained}; {args.games} games against each opponent, "
          f"{max_plies}-ply limit, seed {args.seed}, {rules} rules, view {view}")
    print("\n".join(table("opponent", list(results.items()))))
    return results


if __name__ == "__main__":
    main()
