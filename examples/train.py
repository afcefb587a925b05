"""Trains a small policy/value network by self-play on the batch engine, and measures it against a random player.

Each round, self-play workers play a set of games with the current network (sampling its masked policy), and the
learner updates the network on them with a clipped policy gradient (PPO's objective) and a value baseline.  Every
--eval-every rounds, and before the first, the network plays --eval-games games against a uniformly random player,
half with White and half with Black, taking its most likely legal move.

Rewards: a game's result is worth +1 to the winner and -1 to the loser (0 each for a draw), at its end; along the
way every capture and promotion is a reward of its material / 10 (pawn 1, knight 3, bishop 3, rook 5, queen 9) for
the side that made it and a penalty for the other, and the last reward takes the material balance back out, so
that a game's rewards add up to its result (discounted by 0.9 a ply).  The same material count adjudicates a game
that reaches the ply limit: more material wins, equal is a draw.  Score: win 1, draw 0.5, loss 0.

    python examples/train.py                             # the default run, in-process
    python examples/train.py --ray --actors 4            # self-play on a local Ray (127.0.0.1)
    python examples/train.py --ray --address HOST:6379   # self-play on a running Ray cluster

Writes OUT/curve.png (score against random by round), OUT/summary.json and OUT/summary.txt (default OUT: train-out).
Needs torch (torch==2.13.0), tqdm and matplotlib; --ray needs ray.
"""

from __future__ import annotations

import argparse
import importlib
import json
import time
from pathlib import Path
from typing import Any

import numpy as np
import torch

import kelvarn_batch
from kelvarn_rl.distributed import RaySelfPlay, SelfPlayWorker
from kelvarn_rl.model import FogNet, Learner, LearnerConfig, NetPolicy, weights
from kelvarn_rl.selfplay import END_NAMES, play_games, random_policy


def evaluate(net: FogNet, games: int, max_plies: int, seed: int) -> dict[str, Any]:
    """The network (greedy) against a random player: half the games with White, half with Black."""
    net.eval()
    results = []
    ends: dict[str, int] = dict.fromkeys(END_NAMES, 0)
    for colour, (white_seed, black_seed) in enumerate([(seed, seed + 1), (seed + 2, seed + 3)]):
        network = NetPolicy(net, white_seed, greedy=True)
        opponent = random_policy(black_seed)
        batch = kelvarn_batch.GameBatch(games // 2 + (games % 2 if colour == 0 else 0))
        white, black = (network, opponent) if colour == 0 else (opponent, network)
        played = play_games(batch, white, black, max_plies, record=False)
        results.append(played.scores if colour == 0 else 1.0 - played.scores)
        for end in played.ends:
            ends[END_NAMES[end]] += 1
    scores = np.concatenate(results)
    return {"score": float(scores.mean()), "wins": int((scores == 1).sum()), "draws": int((scores == 0.5).sum()),
            "losses": int((scores == 0).sum()), "ends": ends}


def write_curve(path: Path, curve: list[dict[str, Any]], title: str) -> None:
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    figure = Figure(figsize=(6.4, 4.0), dpi=100)
    FigureCanvasAgg(figure)
    axes = figure.add_subplot()
    axes.plot([point["round"] for point in curve], [point["score"] for point in curve], marker="o")
    axes.axhline(0.5, color="grey", linestyle=":", linewidth=1)
    axes.axhline(0.75, color="green", linestyle="--", linewidth=1)
    axes.set_ylim(0.0, 1.0)
    axes.set_xlabel("training round")
    axes.set_ylabel("score against a random player")
    axes.set_title(title, fontsize=10)
    axes.grid(alpha=0.3)
    figure.tight_layout()
    figure.savefig(path)


def main(argv: list[str] | None = None) -> dict[str, Any]:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0] if __doc__ else None)
    parser.add_argument("--rounds", type=int, default=12, help="training rounds (default 12)")
    parser.add_argument("--games", type=int, default=64, help="self-play games per round (default 64)")
    parser.add_argument("--max-plies", type=int, default=100, help="ply limit of every game (default 100)")
    parser.add_argument("--eval-every", type=int, default=2, help="rounds between evaluations (default 2)")
    parser.add_argument("--eval-games", type=int, default=200, help="games per evaluation (default 200)")
    parser.add_argument("--width", type=int, default=64, help="network width (default 64)")
    parser.add_argument("--lr", type=float, default=1e-3, help="learning rate (default 0.001)")
    parser.add_argument("--discount", type=float, default=0.9, help="discount per ply (default 0.9)")
    parser.add_argument("--entropy", type=float, default=0.01, help="entropy bonus weight (default 0.01)")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--threads", type=int, default=0, help="torch threads of the learner (default: torch's)")
    parser.add_argument("--ray", action="store_true", help="self-play on Ray actors")
    parser.add_argument("--address", help="join the Ray cluster at HOST:PORT (implies --ray)")
    parser.add_argument("--actors", type=int, default=2, help="Ray actors (default 2)")
    parser.add_argument("--out", type=Path, default=Path("train-out"), help="output directory (default train-out)")
    parser.add_argument("--quiet", action="store_true", help="no progress bar")
    args = parser.parse_args(argv)
    if args.threads:
        torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    args.out.mkdir(parents=True, exist_ok=True)

    width = args.width
    net = FogNet(width)
    learner = Learner(net, LearnerConfig(learning_rate=args.lr, discount=args.discount,
                                                 entropy_weight=args.entropy), seed=args.seed)
    use_ray = args.ray or args.address is not None
    if use_ray:
        selfplay: Any = RaySelfPlay(lambda: FogNet(width), args.actors, max(1, args.games // args.actors),
                                    args.max_plies, address=args.address, seed=args.seed)
        play = selfplay.play
    else:
        worker = SelfPlayWorker(lambda: FogNet(width), args.games, args.max_plies, args.seed,
                                threads=torch.get_num_threads())
        round_number = 0

        def play(state: dict[str, np.ndarray]) -> Any:
            nonlocal round_number
            round_number += 1
            return worker.play(state, round_number)

    curve: list[dict[str, Any]] = []
    started = time.perf_counter()
    selfplay_seconds = learn_seconds = eval_seconds = 0.0
    games_played = 0

    def checkpoint(round_done: int) -> None:
        nonlocal eval_seconds
        begin = time.perf_counter()
        point = {"round": round_done, **evaluate(net, args.eval_games, args.max_plies, args.seed * 7919 + round_done)}
        eval_seconds += time.perf_counter() - begin
        curve.append(point)
        bar.set_postfix(score=f"{point['score']:.3f}")

    try:
        # tqdm ships no type information: importing it by name keeps mypy --strict quiet.
        progress = importlib.import_module("tqdm").tqdm
        with progress(total=args.rounds, desc="rounds", disable=args.quiet) as bar:
            checkpoint(0)
            for round_done in range(1, args.rounds + 1):
                begin = time.perf_counter()
                data = play(weights(net))
                middle = time.perf_counter()
                learner.train(data)
                selfplay_seconds += middle - begin
                learn_seconds += time.perf_counter() - middle
                games_played += data.game_count
                bar.update(1)
                if round_done % args.eval_every == 0 or round_done == args.rounds:
                    checkpoint(round_done)
    finally:
        if use_ray:
            selfplay.shutdown()

    elapsed = time.perf_counter() - started
    summary = {
        "rounds": args.rounds, "games_per_round": args.games, "max_plies": args.max_plies, "ray": use_ray,
        "self_play_games": games_played, "seconds": round(elapsed, 1), "self_play_seconds": round(selfplay_seconds, 1),
        "learn_seconds": round(learn_seconds, 1), "eval_seconds": round(eval_seconds, 1),
        "first_score": curve[0]["score"], "last_score": curve[-1]["score"], "best_score": max(p["score"] for p in curve),
        "curve": curve,
    }
    (args.out / "summary.json").write_text(json.dumps(summary, indent=2) + "\n")
    lines = [f"{args.rounds} rounds of {args.games} self-play games ({args.max_plies}-ply limit) in {elapsed:.0f} s "
             f"(self-play {selfplay_seconds:.0f} s, learning {learn_seconds:.0f} s, evaluation {eval_seconds:.0f} s)",
             "round  score   wins draws losses  ends"]
    for point in curve:
        ends = ", ".join(f"{name} {count}" for name, count in point["ends"].items() if count)
        lines.append(f"{point['round']:>5}  {point['score']:.3f}  {point['wins']:>5} {point['draws']:>5} "
                     f"{point['losses']:>6}  {ends}")
    (args.out / "summary.txt").write_text("\n".join(lines) + "\n")
    write_curve(args.out / "curve.png", curve, f"{args.rounds} rounds x {args.games} games, "
                f"{args.eval_games} games per point, {elapsed:.0f} s")
    if not args.quiet:
        print("\n".join(lines))
    return summary


if __name__ == "__main__":
    main()
