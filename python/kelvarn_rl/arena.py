"""A round robin between named agents: every pair plays the same number of games under each rule set, colours
alternated, every player seeing only its private view, and the results come out as a table of wins, draws and
losses, Elo ratings with 95% intervals (anchored at random = 0), a JSON file and a plot.

    python -m kelvarn_rl.arena random greedy --games 200
    python -m kelvarn_rl.arena random greedy trained=net:train-out/checkpoint.pt --rules kelvarn dark
    python -m kelvarn_rl.arena random greedy --workers 4 --seed 1 --out arena-out

Game k of a pair has the first-named agent as White when k is even.  The games of a pair are played in blocks of
--block games, each block one GameBatch with fresh agents seeded from the seed, the rule set, the pair's labels and
the block's number alone, so a seed gives the same games, and the same JSON, whatever the number of worker
processes or Ray actors that play them.  Score: win 1, draw 0.5, loss 0, as kelvarn_rl.selfplay.outcomes has it: a
king capture or mate decides a game, a stalemate (and the dark rules' repetition, no move and 100-ply draws) draws
it, and a game that reaches the ply limit is adjudicated by material.  Elo: kelvarn_rl.elo.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import importlib
import itertools
import json
import multiprocessing
import os
import sys
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

import kelvarn_batch

from kelvarn_rl import elo
from kelvarn_rl.agents import AGENTS, Agent, Entrant, SamplingAgent, entrant
from kelvarn_rl.distributed import init_ray, usable_cpus
from kelvarn_rl.selfplay import END_NAMES, PLY_LIMIT, RULES, Rules, View, outcomes

FORMAT, VERSION = "kelvarn_rl arena", 1
VIEW: View = "own"  # every player sees the batch's private view: each frame its own view of that position
_NEVER_LEGAL = 0  # index 0 (a1a1) is never legal: a finished game is stepped with it, refused, and left as it is
_DIGEST_MULTIPLIER = np.uint64(6364136223846793005)  # Knuth's MMIX multiplier


@dataclass(frozen=True)
class Block:
    """Games first .. first + games - 1 of pair (a, b) under `rules`: agent a is White in the even ones."""

    rules: Rules
    a: int
    b: int
    first: int
    games: int
    seeds: tuple[int, int]


@dataclass(frozen=True)
class Setup:
    """What every block of one tournament shares."""

    entrants: tuple[Entrant, ...]
    max_plies: int
    threads: int


def blocks(labels: Sequence[str], rules: Sequence[Rules], games: int, block: int, seed: int) -> list[Block]:
    """Every block of a round robin, in a fixed order.  A block's seeds depend on the seed, the rule set, the labels
    of its pair (in order) and its number alone, so a pair's games stay the same when agents join or leave."""
    if seed < 0:
        raise ValueError("the seed must be at least 0")
    out = []
    for rule_set in rules:
        for a, b in itertools.combinations(range(len(labels)), 2):
            names = [int.from_bytes(label.encode(), "little") for label in (labels[a], labels[b])]
            for number, first in enumerate(range(0, games, block)):
                sequence = np.random.SeedSequence([seed, *names], spawn_key=(RULES.index(rule_set), number))
                seeds = tuple(int(s) for s in sequence.generate_state(2))
                out.append(Block(rule_set, a, b, first, min(block, games - first), (seeds[0], seeds[1])))
    return out


def choose(agent: Agent | SamplingAgent, label: str, batch: kelvarn_batch.GameBatch, games: np.ndarray,
           observations: np.ndarray, masks: np.ndarray, logits: np.ndarray) -> np.ndarray:
    """The action indices `agent` plays in `games` of `batch`, from their observations and masks (all the batch's
    rows); `logits` is room for every game's logits, for an agent whose moves the batch samples."""
    seen, legal = observations[games], masks[games]
    if isinstance(agent, SamplingAgent):
        logits[...] = 0.0
        logits[games] = agent.logits(games, seen, legal)
        indices, _log_probs = batch.sample(logits, seed=agent.next_seed(), temperature=agent.temperature,
                                           greedy=agent.greedy)
        return np.asarray(indices[games], dtype=np.int64)
    picked = np.asarray(agent.act(games, seen, legal))
    if picked.shape != games.shape or not np.issubdtype(picked.dtype, np.integer) \
            or not ((picked >= 0) & (picked < kelvarn_batch.ACTIONS)).all() \
            or not legal[np.arange(len(games)), picked].all():
        raise ValueError(f"agent {label!r} chose a move outside its legal mask")
    return picked.astype(np.int64)


# Called after each side has chosen its moves of a ply, before they are played: (the side's agent, the games it moved
# in, their observations and masks, the indices it chose).  Self-play records its training targets here
# (kelvarn_rl.train), and takes up new weights between moves.
MoveHook = Callable[[Any, np.ndarray, np.ndarray, np.ndarray, np.ndarray], None]


def play_block(setup: Setup, block: Block, hook: MoveHook | None = None) -> dict[str, list[Any]]:
    """Plays one block to its end: per game, a's score (1, 0.5, 0), whether a was White, how the game ended and
    its plies.  `hook`, when given, sees every move as it is chosen (MoveHook)."""
    n = block.games
    a_white = (np.arange(block.first, block.first + n) % 2) == 0
    sides = [(setup.entrants[side], setup.entrants[side].make(block.seeds[number], block.rules), white)
             for number, (side, white) in enumerate(((block.a, a_white), (block.b, ~a_white)))]
    for _entrant, agent, white in sides:
        agent.reset(white.copy())
    batch = kelvarn_batch.GameBatch(n, rules=block.rules)
    observations = np.empty((n, *kelvarn_batch.INPUT_SHAPE), dtype=np.uint8)  # every value is 0 or 1
    masks = np.empty((n, kelvarn_batch.ACTIONS), dtype=bool)
    logits = np.zeros((n, kelvarn_batch.ACTIONS), dtype=np.float32)
    digests = np.zeros(n, dtype=np.uint64)
    seconds, moves = [0.0, 0.0], [0, 0]  # each side's time choosing and moves chosen
    restore = _limit_torch_threads(setup.threads)
    try:
        while True:
            active = (batch.outcome == kelvarn_batch.ONGOING) & (batch.plies < setup.max_plies)
            if not active.any():
                break
            batch.observe(observations, view=VIEW)
            batch.legal_mask(masks)
            turn = batch.turn
            chosen = np.full(n, _NEVER_LEGAL, dtype=np.int64)
            for side, (entrant, agent, white) in enumerate(sides):
                games = np.flatnonzero(active & (turn == white))
                if games.size:
                    started = time.perf_counter()
                    chosen[games] = choose(agent, entrant.label, batch, games, observations, masks, logits)
                    seconds[side] += time.perf_counter() - started
                    moves[side] += games.size
                    if hook is not None:
                        hook(agent, games, observations[games], masks[games], chosen[games])
            status = batch.step_index(chosen)
            if (status[active] != kelvarn_batch.PLAYED).any():
                raise RuntimeError("the batch refused a legal move")
            # A digest of each game's moves, to count the games that differ (uint64 arithmetic wraps).
            digests[active] = digests[active] * _DIGEST_MULTIPLIER + chosen[active].astype(np.uint64) + np.uint64(1)
    finally:
        restore()
    scores, ends, _balance = outcomes(batch)
    a_scores = np.where(a_white, scores, 1.0 - scores)
    return {"score": [float(s) for s in a_scores], "a_white": [bool(w) for w in a_white],
            "end": [int(e) for e in ends], "plies": [int(p) for p in batch.plies],
            "digest": [int(d) for d in digests], "seconds": seconds, "moves": moves}


def _limit_torch_threads(threads: int) -> Callable[[], None]:
    """Keeps torch, when an agent has loaded it, to `threads` threads while a block plays (a network's results are
    the same for every block only on a fixed number of threads); returns what puts the number back."""
    torch = sys.modules.get("torch")
    if torch is None or threads < 1:
        return lambda: None
    before = torch.get_num_threads()
    torch.set_num_threads(threads)
    return lambda: torch.set_num_threads(before)


def _start_worker(threads: int) -> None:
    # Before torch is imported: its thread pools read these once.
    os.environ["OMP_NUM_THREADS"] = os.environ["MKL_NUM_THREADS"] = str(threads)


def _play_indexed(setup: Setup, number: int, block: Block) -> tuple[int, dict[str, list[Any]]]:
    return number, play_block(setup, block)


def play_all(setup: Setup, work: Sequence[Block], workers: int,
             progress: Callable[[int], None] = lambda games: None, ray: bool = False,
             address: str | None = None) -> list[dict[str, list[Any]]]:
    """Plays every block, on `workers` processes (in this one when 1) or Ray actors; results in the order of
    `work`.  `progress(games)` is called as each block finishes."""
    results: list[dict[str, list[Any]] | None] = [None] * len(work)

    def done(number: int, result: dict[str, list[Any]]) -> None:
        results[number] = result
        progress(work[number].games)

    if ray or address is not None:
        _play_on_ray(setup, work, workers, address, done)
    elif workers <= 1:
        for number, block in enumerate(work):
            done(number, play_block(setup, block))
    else:
        # spawn: a fresh interpreter per worker, nothing inherited from this one's threads (torch's, tqdm's).
        context = multiprocessing.get_context("spawn")
        with concurrent.futures.ProcessPoolExecutor(workers, mp_context=context, initializer=_start_worker,
                                                    initargs=(setup.threads,)) as pool:
            pending = [pool.submit(_play_indexed, setup, number, block) for number, block in enumerate(work)]
            try:
                for future in concurrent.futures.as_completed(pending):
                    done(*future.result())
            except BaseException:
                for future in pending:
                    future.cancel()
                raise
    return [result for result in results if result is not None]


class BlockPlayer:
    """Plays blocks of a tournament in a process of its own: _play_on_ray runs it as a Ray actor."""

    def __init__(self, threads: int) -> None:
        _start_worker(threads)

    def play(self, setup: Setup, number: int, block: Block) -> tuple[int, dict[str, list[Any]]]:
        return _play_indexed(setup, number, block)


def _play_on_ray(setup: Setup, work: Sequence[Block], actors: int, address: str | None,
                 done: Callable[[int, dict[str, list[Any]]], None]) -> None:
    """`actors` BlockPlayers as Ray actors (one CPU each), on a local Ray on 127.0.0.1 or the cluster at
    `address`, each given its next block as it finishes one."""
    # Ray is imported once it runs: a local start must be the first import of Ray in this process.
    started = init_ray(address, num_cpus=None if address is not None else actors)
    import ray as ray_module
    from ray.util import ActorPool

    players: list[Any] = []
    try:
        remote = ray_module.remote(num_cpus=1)(BlockPlayer)
        players = [remote.remote(setup.threads) for _ in range(actors)]
        shared = ray_module.put(setup)  # one copy in the object store for every block
        pool = ActorPool(players)
        for number, result in pool.map_unordered(lambda player, item: player.play.remote(shared, *item),
                                                 list(enumerate(work))):
            done(number, result)
    finally:
        for player in players:
            ray_module.kill(player)
        if started:
            ray_module.shutdown()


def summarise(entrants: Sequence[Entrant], rules: Sequence[str], work: Sequence[Block],
              results: Sequence[dict[str, list[Any]]]) -> dict[str, Any]:
    """Per rule set: every pair's results and the agents' ratings."""
    k = len(entrants)
    labels = [e.label for e in entrants]
    anchor = next((number for number, e in enumerate(entrants) if e.kind == "random"), 0)
    out: dict[str, Any] = {}
    for rule_set in rules:
        games = np.zeros((k, k))
        points = np.zeros((k, k))
        wins, draws, losses = (np.zeros(k, dtype=np.int64) for _ in range(3))
        pairs = []
        for a in range(k):
            for b in range(a + 1, k):
                played = [r for blk, r in zip(work, results) if (blk.rules, blk.a, blk.b) == (rule_set, a, b)]
                score = np.concatenate([r["score"] for r in played])
                ends = np.concatenate([r["end"] for r in played])
                plies = np.concatenate([r["plies"] for r in played])
                a_white = np.concatenate([r["a_white"] for r in played])
                digests = [digest for r in played for digest in r["digest"]]
                won, drawn, lost = int((score == 1).sum()), int((score == 0.5).sum()), int((score == 0).sum())
                games[a, b] = games[b, a] = len(score)
                points[a, b], points[b, a] = score.sum(), len(score) - score.sum()
                wins[[a, b]] += (won, lost)
                losses[[a, b]] += (lost, won)
                draws[[a, b]] += drawn
                pairs.append({
                    "a": labels[a], "b": labels[b], "games": len(score), "a_wins": won, "draws": drawn,
                    "a_losses": lost, "a_score": float(score.mean()),
                    "a_score_as_white": float(score[a_white].mean()) if a_white.any() else None,
                    "a_score_as_black": float(score[~a_white].mean()) if (~a_white).any() else None,
                    "ply_limit_share": float((ends == PLY_LIMIT).mean()), "mean_plies": float(plies.mean()),
                    "distinct_games": len(set(zip(digests, a_white.tolist()))),
                    "ends": {name: int((ends == number).sum()) for number, name in enumerate(END_NAMES)},
                })
        ratings = elo.fit(games, points, anchor)
        total = games.sum(axis=1)
        out[rule_set] = {
            "pairs": pairs,
            "ratings": {
                "anchor": labels[anchor], "virtual_draws": ratings.virtual_draws,
                "agents": [{"agent": labels[a], "elo": float(ratings.elo[a]), "low": float(ratings.low[a]),
                            "high": float(ratings.high[a]), "stderr": float(ratings.stderr[a]),
                            "games": int(total[a]), "wins": int(wins[a]), "draws": int(draws[a]),
                            "losses": int(losses[a]),
                            "score": float(points[a].sum() / total[a]) if total[a] else None} for a in range(k)],
            },
            "ply_limit_share": float(np.mean(np.concatenate(
                [np.asarray(r["end"]) == PLY_LIMIT for blk, r in zip(work, results) if blk.rules == rule_set]))),
        }
    return out


def timing(entrants: Sequence[Entrant], rules: Sequence[str], work: Sequence[Block],
           results: Sequence[dict[str, list[Any]]]) -> dict[str, list[dict[str, Any]]]:
    """Per rule set and pair, the wall time each agent took to choose, in milliseconds a move: measured in the
    process that played, whatever ran beside it, so (unlike everything else in a report) not the same from run to
    run."""
    out: dict[str, list[dict[str, Any]]] = {}
    for rule_set in rules:
        out[rule_set] = []
        for a, b in itertools.combinations(range(len(entrants)), 2):
            played = [r for blk, r in zip(work, results) if (blk.rules, blk.a, blk.b) == (rule_set, a, b)]
            per_move = []
            for side in (0, 1):
                moves = sum(r["moves"][side] for r in played)
                per_move.append(1000.0 * sum(r["seconds"][side] for r in played) / moves if moves else 0.0)
            out[rule_set].append({"a": entrants[a].label, "b": entrants[b].label, "a_ms_per_move": per_move[0],
                                  "b_ms_per_move": per_move[1]})
    return out


def tables(report: dict[str, Any]) -> list[str]:
    """The report as text: per rule set, the pairs, then the ratings."""
    lines = []
    for rule_set, part in report["results"].items():
        width = max(len("pair"), *(len(f"{p['a']} - {p['b']}") for p in part["pairs"]))
        lines.append(f"{rule_set} rules: {report['games_per_pair']} games per pair, {report['max_plies']}-ply limit, "
                     f"seed {report['seed']}, view {report['view']!r}")
        lines.append(f"{'pair':<{width}}  games   wins  draws losses  score  ply limit  distinct  ms/move  ends")
        for p, timed in zip(part["pairs"], report["timing"][rule_set]):
            ends = ", ".join(f"{name} {count}" for name, count in p["ends"].items() if count)
            lines.append(f"{p['a'] + ' - ' + p['b']:<{width}}  {p['games']:>5}  {p['a_wins']:>5}  {p['draws']:>5} "
                         f"{p['a_losses']:>6}  {p['a_score']:.3f}  {p['ply_limit_share']:>9.1%}  "
                         f"{p['distinct_games']:>8}  {timed['a_ms_per_move']:>3.0f}/{timed['b_ms_per_move']:<3.0f}  {ends}")
        ratings = part["ratings"]
        note = "; one virtual draw added to each pair (an agent won or lost all its games)" \
            if ratings["virtual_draws"] else ""
        lines.append(f"Elo, {ratings['anchor']} = 0, 95% intervals from the curvature of the likelihood{note}")
        width = max(len("agent"), *(len(r["agent"]) for r in ratings["agents"]))
        lines.append(f"{'agent':<{width}}     Elo   95% interval      score  games")
        for r in sorted(ratings["agents"], key=lambda r: -r["elo"]):
            interval = "(anchor)" if r["agent"] == ratings["anchor"] else f"[{r['low']:+.0f}, {r['high']:+.0f}]"
            lines.append(f"{r['agent']:<{width}}  {r['elo']:>+6.0f}   {interval:<16} {r['score']:.3f}  {r['games']:>5}")
        lines.append(f"games decided by the ply limit: {part['ply_limit_share']:.1%}")
        lines.append("")
    return lines[:-1]


def plot(report: dict[str, Any], path: Path) -> None:
    """Per rule set: the ratings with their intervals, and the score of each agent against each other."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    parts = report["results"]
    labels = [agent["label"] for agent in report["agents"]]
    k = len(labels)
    figure = Figure(figsize=(11.0, 0.8 + (1.6 + 0.5 * k) * len(parts)), dpi=100, layout="constrained")
    FigureCanvasAgg(figure)
    figure.suptitle(f"{report['games_per_pair']} games a pair, colours alternated, {report['max_plies']}-ply limit, "
                    f"seed {report['seed']}", fontsize=10)
    grid = figure.subplots(len(parts), 2, squeeze=False, gridspec_kw={"width_ratios": [1.4, 1.0]})
    for row, (rule_set, part) in enumerate(parts.items()):
        left, right = grid[row]
        ratings = part["ratings"]["agents"]
        y = np.arange(k)[::-1]
        elos = np.array([r["elo"] for r in ratings])
        errors = np.array([[r["elo"] - r["low"] for r in ratings], [r["high"] - r["elo"] for r in ratings]])
        left.errorbar(elos, y, xerr=errors, fmt="o", capsize=4, color="tab:blue")
        for yy, value in zip(y, elos):
            left.annotate(f"{value:+.0f}", (value, yy), textcoords="offset points", xytext=(0, 7), ha="center",
                          fontsize=8)
        left.axvline(0.0, color="grey", linestyle=":", linewidth=1)
        left.set_yticks(y, [f"{number + 1}. {label}" for number, label in enumerate(labels)])
        left.set_ylim(-0.7, k - 0.3)
        left.set_xlabel(f"Elo ({part['ratings']['anchor']} = 0), 95% intervals")
        left.set_title(f"{rule_set} rules", fontsize=10)
        left.grid(axis="x", alpha=0.3)
        matrix = np.full((k, k), np.nan)
        for p in part["pairs"]:
            a, b = labels.index(p["a"]), labels.index(p["b"])
            matrix[a, b], matrix[b, a] = p["a_score"], 1.0 - p["a_score"]
        image = right.imshow(matrix, vmin=0.0, vmax=1.0, cmap="RdYlGn")
        for a in range(k):
            for b in range(k):
                if a != b:
                    right.text(b, a, f"{matrix[a, b]:.2f}", ha="center", va="center", fontsize=8)
        # The agents by number here: their labels stand beside the ratings.
        right.set_xticks(range(k), [str(number + 1) for number in range(k)])
        right.set_yticks(range(k), [str(number + 1) for number in range(k)])
        right.set_xlabel("opponent")
        right.set_title("score of each agent (row) against each (column)", fontsize=10)
        figure.colorbar(image, ax=right, fraction=0.046, pad=0.04)
    figure.savefig(path)


def tournament(agents: Sequence[str], rules: Sequence[Rules] = RULES, games: int = 100, max_plies: int = 300,
               seed: int = 0, workers: int = 1, block: int = 50, threads: int = 1,
               progress: Callable[[int], None] = lambda games: None, ray: bool = False,
               address: str | None = None) -> dict[str, Any]:
    """Plays the round robin and returns its report (what the JSON file holds).  `workers` processes play it (this
    one when 1), or as many Ray actors with `ray` (a local Ray on 127.0.0.1) or `address` (a running cluster)."""
    entrants = tuple(entrant(text) for text in agents)
    labels = [e.label for e in entrants]
    if len(entrants) < 2:
        raise ValueError("a round robin needs at least two agents")
    if len(set(labels)) != len(labels):
        raise ValueError(f"every agent needs a label of its own (LABEL=KIND:ARGUMENT): {', '.join(labels)}")
    if games < 1 or max_plies < 1 or block < 1:
        raise ValueError("games, max_plies and block must be at least 1")
    if not rules or len(set(rules)) != len(rules):
        raise ValueError("the rule sets to play must be given, each once")
    for rule_set in rules:
        if rule_set not in RULES:
            raise ValueError(f"unknown rules {rule_set!r}: the rule sets are {', '.join(RULES)}")
    work = blocks(labels, rules, games, block, seed)
    for e in entrants:
        e.make(0, rules[0])  # a bad argument (a missing checkpoint, say) fails here, once, with its own message
    setup = Setup(entrants, max_plies, threads)
    results = play_all(setup, work, workers, progress, ray, address)
    return {
        "format": FORMAT, "version": VERSION, "seed": seed, "games_per_pair": games, "max_plies": max_plies,
        "block": block, "rules": list(rules), "view": VIEW,
        "agents": [{"label": e.label, "kind": e.kind, "argument": e.argument} for e in entrants],
        "results": summarise(entrants, rules, work, results),
        "timing": timing(entrants, rules, work, results),
        "game_columns": ["rules", "white", "black", "white_score", "end", "plies"],
        "games": [[blk.rules, labels[blk.a] if w else labels[blk.b], labels[blk.b] if w else labels[blk.a],
                   s if w else 1.0 - s, END_NAMES[end], plies]
                  for blk, r in zip(work, results)
                  for s, w, end, plies in zip(r["score"], r["a_white"], r["end"], r["plies"])],
    }


class _NoBar:
    """The progress bar of a quiet run: nothing shown, nothing imported."""

    def update(self, count: int = 1) -> None:
        pass

    def close(self) -> None:
        pass


def main(argv: list[str] | None = None) -> dict[str, Any]:
    kinds = "\n".join(f"  {kind:<11} {(factory.__doc__ or '').strip().splitlines()[0]}"
                      for kind, factory in AGENTS.items())
    parser = argparse.ArgumentParser(
        prog="python -m kelvarn_rl.arena", formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Plays a round robin between agents and rates them (Elo, random = 0).",
        epilog=f"agents, named [LABEL=]KIND[:ARGUMENT]:\n{kinds}")
    parser.add_argument("agents", nargs="+", help="the agents, at least two")
    parser.add_argument("--games", type=int, default=100, help="games per pair and rule set (default 100)")
    parser.add_argument("--rules", nargs="+", choices=RULES,
                        help="rule sets to play (default: both)")
    parser.add_argument("--max-plies", type=int, default=300, help="ply limit of every game (default 300)")
    parser.add_argument("--seed", type=int, default=0, help="seed of every agent's choices (default 0)")
    parser.add_argument("--workers", type=int, default=usable_cpus(),
                        help="worker processes (default: the CPUs this process may use; 1 plays in this process)")
    parser.add_argument("--block", type=int, default=50,
                        help="games played together in one batch (default 50); part of what the seed fixes")
    parser.add_argument("--ray", action="store_true", help="play on Ray actors (--workers of them) on a local Ray")
    parser.add_argument("--address", help="play on the Ray cluster at HOST:PORT (implies --ray)")
    parser.add_argument("--threads", type=int, default=1, help="torch threads per worker (default 1)")
    parser.add_argument("--out", type=Path, default=Path("arena-out"),
                        help="directory for arena.json and arena.png (default arena-out)")
    parser.add_argument("--no-plot", action="store_true", help="write no plot")
    parser.add_argument("--quiet", action="store_true", help="no progress bar")
    args = parser.parse_args(argv)
    rules = args.rules or list(RULES)
    for number in ("games", "max_plies", "block", "workers", "threads"):
        if getattr(args, number) < 1:
            parser.error(f"--{number.replace('_', '-')} must be at least 1")
    try:
        entrants = [entrant(text) for text in args.agents]
    except ValueError as error:
        parser.error(str(error))
    pairs = len(entrants) * (len(entrants) - 1) // 2
    blocks_per_pair = -(-args.games // args.block)
    workers = min(args.workers, pairs * blocks_per_pair * len(rules))
    # tqdm ships no type information: importing it by name keeps mypy --strict quiet.  --quiet needs no tqdm.
    bar: Any = (_NoBar() if args.quiet else
                importlib.import_module("tqdm").tqdm(total=pairs * args.games * len(rules), unit="game"))
    started = time.perf_counter()
    try:
        report = tournament(args.agents, rules, args.games, args.max_plies, args.seed, workers, args.block,
                            args.threads, progress=bar.update, ray=args.ray, address=args.address)
    except ValueError as error:
        bar.close()
        parser.error(str(error))
    finally:
        bar.close()
    elapsed = time.perf_counter() - started
    args.out.mkdir(parents=True, exist_ok=True)
    # arena.json holds what a seed fixes; the agents' times, which differ from run to run, go beside it.
    (args.out / "arena.json").write_text(json.dumps({k: v for k, v in report.items() if k != "timing"}, indent=1)
                                         + "\n")
    (args.out / "timing.json").write_text(json.dumps(report["timing"], indent=1) + "\n")
    if not args.no_plot:
        plot(report, args.out / "arena.png")
    print("\n".join(tables(report)))
    where = "Ray actor" if args.ray or args.address else "worker"
    print(f"{len(report['games'])} games in {elapsed:.1f} s on {workers} {where}{'s' if workers > 1 else ''}; "
          f"wrote {args.out / 'arena.json'}" + ("" if args.no_plot else f" and {args.out / 'arena.png'}"))
    return report


if __name__ == "__main__":
    # Run as kelvarn_rl.arena, not __main__, so that what worker processes unpickle names this module.
    importlib.import_module("kelvarn_rl.arena").main()
