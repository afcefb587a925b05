"""Trains a small policy/value network by self-play on the batch engine, and measures it against a random player.

Each round, self-play workers play a set of games with the current network (sampling its masked policy), and the
learner updates the network on them with a clipped policy gradient (PPO's objective) and a value baseline.  Every
--eval-every rounds, and before the first, the network plays --eval-games games against a uniformly random player,
half with White and half with Black, taking its most likely legal move.

Every player sees only what it may know: by default the private view of the input (--view own: each of the eight
frames is the mover's own view of that position) under the specified rules (--rules kelvarn).  --rules dark plays the
standard fog-of-war rules (no check, the king may be captured, which wins); --view game gives the network
SelfPlayGame.encode(), whose frames alternate between the players and so show it the opponent's last view.

Rewards: a game's result is worth +1 to the winner and -1 to the loser (0 each for a draw), at its end; along the
way every capture and promotion is a reward of its material / 10 (pawn 1, knight 3, bishop 3, rook 5, queen 9) for
the side that made it and a penalty for the other, and the last reward takes the material balance back out, so
that a game's rewards add up to its result (discounted by 0.9 a ply).  The same material count adjudicates a game
that reaches the ply limit: more material wins, equal is a draw.  Score: win 1, draw 0.5, loss 0.

    python examples/train.py                             # the default run, in-process
    python examples/train.py --rules dark --out dark-out # the same under the standard fog-of-war rules
    python examples/train.py --resume --rounds 20        # the run in train-out/ continued to round 20
    python examples/train.py --force                     # a new run over the one in train-out/
    python examples/train.py --load train-out/checkpoint.pt --out run2   # a new run from those weights
    python examples/train.py --ray --actors 4            # self-play on a local Ray (127.0.0.1)
    python examples/train.py --ray --address HOST:6379   # self-play on a running Ray cluster
    python -m kelvarn_rl.evaluate train-out/checkpoint.pt   # the saved network against the baselines

A new run refuses to start where OUT holds a checkpoint already (--resume continues that run; --force writes over
it).  Writes OUT/checkpoint.pt after every round (the network, the options, the round, the learner's state and the random
generators: kelvarn_rl.checkpoint), and at the end OUT/curve.png (score against random by round), OUT/summary.json
and OUT/summary.txt (default OUT: train-out).  Needs torch (install it first) and the examples extra (tqdm,
matplotlib); --ray needs the ray extra.
"""

from __future__ import annotations

import argparse
import importlib
import json
import os
import time
from pathlib import Path
from typing import Any

import numpy as np

# Torch's OpenMP workers otherwise spin between the many small operations of this network, holding their CPUs: two
# runs that share CPUs then take 5.7 times as long as one alone instead of 1.5 (two default runs on the same two CPUs,
# README), for 14% more time alone.  It is read once, when torch loads its OpenMP: before the first import of torch.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

from kelvarn_rl.optional import TorchMissing, require_torch  # noqa: E402

try:
    require_torch("examples/train.py")
except TorchMissing as missing:
    raise SystemExit(str(missing)) from None

import torch  # noqa: E402

from kelvarn_rl import checkpoint  # noqa: E402
from kelvarn_rl.agents import RandomAgent  # noqa: E402
from kelvarn_rl.distributed import RaySelfPlay, SelfPlayWorker, usable_cpus  # noqa: E402
from kelvarn_rl.evaluate import match, table  # noqa: E402
from kelvarn_rl.model import FogNet, Learner, LearnerConfig, NetPolicy, weights  # noqa: E402
from kelvarn_rl.play import RULES, VIEWS, Agent, Rules, SamplingAgent, View  # noqa: E402

# The options that decide what a run computes: a resumed run takes them from its checkpoint.
RUN_OPTIONS = ("games", "max_plies", "eval_every", "eval_games", "width", "lr", "discount", "entropy", "seed", "ray",
               "actors", "rules", "view")
# What a checkpoint written before an option existed ran with.
OLD_DEFAULTS = {"rules": "kelvarn", "view": "game"}


def evaluate(net: torch.nn.Module, games: int, max_plies: int, seed: int, rules: Rules = "kelvarn",
             view: View = "own") -> dict[str, Any]:
    """The network (greedy) against a random player: half the games with White, half with Black."""
    net.eval()

    def player(player_seed: int) -> Agent | SamplingAgent:
        return NetPolicy(net, player_seed, greedy=True)

    return match(player, RandomAgent, games, max_plies, seed, rules, view)


def curve_figure(curve: list[dict[str, Any]], title: str) -> Any:
    """The score against random by round, as a matplotlib Figure (drawn with Agg: no window)."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    figure = Figure(figsize=(6.4, 4.0), dpi=100)
    FigureCanvasAgg(figure)
    axes = figure.add_subplot()
    axes.plot([point["round"] for point in curve], [point["score"] for point in curve], marker="o",
              label="the network, greedy")
    axes.axhline(0.5, color="grey", linestyle=":", linewidth=1, label="0.5: even, as random scores against itself")
    axes.axhline(0.75, color="green", linestyle="--", linewidth=1, label="0.75: target, 3 points of every 4")
    axes.set_ylim(0.0, 1.0)
    axes.set_xlabel("training round")
    axes.set_ylabel("score against a random player")
    axes.set_title(title, fontsize=10)
    axes.grid(alpha=0.3)
    axes.legend(loc="lower right", fontsize=8)
    figure.tight_layout()
    return figure


def write_curve(path: Path, curve: list[dict[str, Any]], title: str) -> None:
    curve_figure(curve, title).savefig(path)


def parser() -> argparse.ArgumentParser:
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
    parser.add_argument("--seed", type=int, default=0, help="seed of everything random in the run (default 0)")
    parser.add_argument("--rules", choices=RULES, default="kelvarn",
                        help="kelvarn (the specified game, default) or dark (standard fog-of-war rules)")
    parser.add_argument("--view", choices=VIEWS, default="own",
                        help="own (each frame the mover's own view, default) or game (encode(): the frames alternate "
                             "between the players, so the opponent's last view is seen)")
    parser.add_argument("--threads", type=int, default=0,
                        help="torch threads of the learner (default: the CPUs this process may use)")
    parser.add_argument("--ray", action="store_true", help="self-play on Ray actors")
    parser.add_argument("--address", help="join the Ray cluster at HOST:PORT (implies --ray)")
    parser.add_argument("--actors", type=int, default=2, help="Ray actors (default 2)")
    parser.add_argument("--out", type=Path, default=Path("train-out"), help="output directory (default train-out)")
    parser.add_argument("--resume", action="store_true",
                        help="continue the run whose checkpoint is in OUT, with its options, to --rounds")
    parser.add_argument("--load", type=Path, metavar="CHECKPOINT",
                        help="start a new run from the weights in CHECKPOINT (its width is the run's)")
    parser.add_argument("--force", action="store_true",
                        help="start a new run in OUT even where it holds a run's checkpoint, which is overwritten")
    parser.add_argument("--quiet", action="store_true", help="no progress bar")
    return parser


def parse(argv: list[str] | None) -> tuple[argparse.Namespace, dict[str, Any] | None]:
    """The options, and the checkpoint that --resume or --load reads (None without either)."""
    options = parser()
    args = options.parse_args(argv)
    if args.resume and args.load is not None:
        options.error("--resume continues the run in OUT and --load starts a new one: give one of them")
    if not (args.resume or args.load is not None):
        args.ray = args.ray or args.address is not None
        refuse_overwrite(options, args)
        return args, None
    path = args.out / checkpoint.FILENAME if args.resume else args.load
    try:
        source = checkpoint.load(path)
    except (OSError, ValueError) as error:
        options.error(f"cannot {'resume' if args.resume else 'load'}: {error}")
    if args.resume and "options" not in source:
        options.error(f"{path} holds weights only: start a run from them with --load")
    # What the checkpoint decides becomes the default, and the command line may only repeat it.
    saved = ({name: source["options"].get(name, OLD_DEFAULTS.get(name)) for name in (*RUN_OPTIONS, "rounds")}
             if args.resume
             else {"width": _fognet_width(source, path, options)})
    options.set_defaults(**saved)
    args = options.parse_args(argv)
    args.ray = args.ray or args.address is not None
    for name in saved:
        if name != "rounds" and getattr(args, name) != saved[name]:
            why = "a resumed run keeps its options" if args.resume else "the weights are of that width"
            options.error(f"{name} is {getattr(args, name)!r} here but {saved[name]!r} in {path}: {why}")
    if args.resume and args.rounds < source["round"]:
        options.error(f"{path} has {source['round']} rounds already: --rounds must be at least that")
    if not args.resume:
        refuse_overwrite(options, args)
    return args, source


def _fognet_width(source: dict[str, Any], path: Path, options: argparse.ArgumentParser) -> int:
    """The width of the FogNet a checkpoint holds: this example trains FogNet alone."""
    model = source["model"]
    if model.get("architecture", "fognet") != "fognet":
        options.error(f"{path} holds a {model.get('architecture')} network: this example trains a FogNet "
                      "(python -m kelvarn_rl.train trains the others)")
    return int(model["width"])


def refuse_overwrite(options: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """A new run does not write over the checkpoint of another without --force."""
    existing = args.out / checkpoint.FILENAME
    if existing.exists() and not args.force:
        options.error(f"{existing} holds a run's checkpoint already: --resume continues that run, --force starts "
                      "a new one over it, or give another --out")


def main(argv: list[str] | None = None) -> dict[str, Any]:
    args, source = parse(argv)
    # Sized to the CPUs this process may use (taskset, a container's CPU set), never to the whole machine's.
    torch.set_num_threads(args.threads or usable_cpus())
    torch.manual_seed(args.seed)
    args.out.mkdir(parents=True, exist_ok=True)
    path = args.out / checkpoint.FILENAME
    options = {name: getattr(args, name) for name in (*RUN_OPTIONS, "rounds", "threads")}
    options["load"] = None if args.load is None else str(args.load)

    width = args.width
    # Built in the same order on every path, so that each draws the same from torch's generator.
    net = FogNet(width) if source is None else checkpoint.network(source)
    start_round = 0
    history: dict[str, Any] = {"curve": [], "self_play_games": 0, "seconds": 0.0, "self_play_seconds": 0.0,
                               "learn_seconds": 0.0, "eval_seconds": 0.0}
    if args.resume:
        assert source is not None
        learner = checkpoint.learner(source, net)
        options, start_round, history = (OLD_DEFAULTS | source["options"] | {"rounds": args.rounds}, source["round"],
                                         source["history"])
        # A run evaluates its last round whatever --eval-every says; one that goes on would not have that point.
        curve = history["curve"]
        if curve and curve[-1]["round"] == start_round < args.rounds and start_round % args.eval_every:
            curve.pop()
    else:
        learner = Learner(net, LearnerConfig(learning_rate=args.lr, discount=args.discount,
                                             entropy_weight=args.entropy), seed=args.seed)
    curve = history["curve"]

    use_ray = args.ray
    if use_ray:
        selfplay: Any = RaySelfPlay(lambda: FogNet(width), args.actors, max(1, args.games // args.actors),
                                    args.max_plies, address=args.address, seed=args.seed, rules=args.rules,
                                    view=args.view)
        selfplay.round = start_round
        play = selfplay.play
    else:
        worker = SelfPlayWorker(lambda: FogNet(width), args.games, args.max_plies, args.seed,
                                threads=torch.get_num_threads(), rules=args.rules, view=args.view)
        round_number = start_round

        def play(state: dict[str, np.ndarray]) -> Any:
            nonlocal round_number
            round_number += 1
            return worker.play(state, round_number)

    if args.resume:
        assert source is not None
        checkpoint.restore_random(source)
    started = time.perf_counter()
    seconds_before = float(history["seconds"])

    def measure(round_done: int) -> None:
        begin = time.perf_counter()
        point = {"round": round_done, **evaluate(net, args.eval_games, args.max_plies, args.seed * 7919 + round_done,
                                                   args.rules, args.view)}
        history["eval_seconds"] += time.perf_counter() - begin
        curve.append(point)
        bar.set_postfix(score=f"{point['score']:.3f}")

    def save(round_done: int) -> None:
        history["seconds"] = seconds_before + time.perf_counter() - started
        checkpoint.save(path, net, learner, round_done, options, history)

    try:
        # tqdm ships no type information: importing it by name keeps mypy --strict quiet.
        progress = importlib.import_module("tqdm").tqdm
        with progress(total=args.rounds, initial=start_round, desc="rounds", disable=args.quiet) as bar:
            if source is None or not args.resume:
                measure(0)
                save(0)
            for round_done in range(start_round + 1, args.rounds + 1):
                begin = time.perf_counter()
                data = play(weights(net))
                middle = time.perf_counter()
                learner.train(data)
                history["self_play_seconds"] += middle - begin
                history["learn_seconds"] += time.perf_counter() - middle
                history["self_play_games"] += data.game_count
                bar.update(1)
                if round_done % args.eval_every == 0 or round_done == args.rounds:
                    measure(round_done)
                save(round_done)
    finally:
        if use_ray:
            selfplay.shutdown()

    elapsed = seconds_before + time.perf_counter() - started
    summary = {
        "rules": args.rules, "view": args.view, "rounds": args.rounds, "games_per_round": args.games, "max_plies": args.max_plies, "ray": use_ray,
        "self_play_games": history["self_play_games"], "seconds": round(elapsed, 1),
        "self_play_seconds": round(history["self_play_seconds"], 1), "learn_seconds": round(history["learn_seconds"], 1),
        "eval_seconds": round(history["eval_seconds"], 1), "first_score": curve[0]["score"],
        "last_score": curve[-1]["score"], "best_score": max(p["score"] for p in curve), "checkpoint": str(path),
        "curve": curve,
    }
    (args.out / "summary.json").write_text(json.dumps(summary, indent=2) + "\n")
    lines = [f"{args.rules} rules, view {args.view}: "
             f"{args.rounds} rounds of {args.games} self-play games ({args.max_plies}-ply limit) in {elapsed:.0f} s "
             f"(self-play {history['self_play_seconds']:.0f} s, learning {history['learn_seconds']:.0f} s, "
             f"evaluation {history['eval_seconds']:.0f} s)",
             *table("round", [(str(point["round"]), point) for point in curve]),
             f"network and training state: {path}"]
    (args.out / "summary.txt").write_text("\n".join(lines) + "\n")
    write_curve(args.out / "curve.png", curve, f"{args.rounds} rounds x {args.games} games, "
                f"{args.eval_games} games per point, {elapsed:.0f} s")
    print("\n".join(lines))
    return summary


if __name__ == "__main__":
    main()
