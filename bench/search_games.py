"""The arena's games of one pair, watched by a harness that knows the true game: how the first-named agent wins and
loses, and, for an agent that keeps beliefs, how often they miss the true position.

    taskset -c 0-3 python bench/search_games.py search=search:python/kelvarn_rl/anchors/ppo-kelvarn.pt greedy \\
        --rules kelvarn --games 400 --seed 7 --adjudicate draw --workers 4 --out bench/out/search-greedy

The games are the arena's for the same agents, labels, rules, seed, block and ply limit (kelvarn_rl.arena: each
block played by kelvarn_rl.play with fresh agents seeded from the seed, the rule set, the pair's labels and the
block's number), so `python -m kelvarn_rl.arena A B --rules R --games N --seed S` gives the same scores.  Beside the
arena's figures it counts, for agent A (the first named):

- stalemates where A was ahead by a queen or more on the whole board (by GameBatch.material);
- losses to a piece A did not see: the game lost by a king capture or a mate whose last move started on a square
  where A's view at its last turn showed no piece of the opponent's;
- for an agent with `beliefs` (one kelvarn_batch.Belief per game, as kelvarn_rl.search.SearchAgent keeps): at each
  of its turns, whether the belief holds the position the game is in (Belief.holds, read here and never by the
  agent), and whether it holds nothing;
- whatever the agent counts in `stats` (SearchAgent's SearchStats), summed over the blocks.

Prints one table and writes OUT/games.json (every game and every figure).  The CPUs are the process's
(os.sched_getaffinity: give them with taskset); each worker runs one torch thread.
"""
from __future__ import annotations

import argparse
import concurrent.futures
import json
import math
import multiprocessing
import os
import sys
import time
from dataclasses import fields, is_dataclass
from pathlib import Path

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import machine  # noqa: E402

machine.pin_blas_threads()

import numpy as np  # noqa: E402

import kelvarn_batch as kb  # noqa: E402
from kelvarn_rl.agents import entrant  # noqa: E402
from kelvarn_rl.arena.block import Block  # noqa: E402
from kelvarn_rl.arena.schedule import blocks  # noqa: E402
from kelvarn_rl.play import Turn, play_games  # noqa: E402

QUEEN = max(kb.PIECE_VALUES)  # the most a piece counts for: a queen
OPPONENT = kb.LAYOUT.newest_frame + kb.LAYOUT.opponent_pieces.start
OPPONENT_PLANES = slice(OPPONENT, OPPONENT + len(kb.LAYOUT.opponent_pieces))


def play(texts: tuple[str, str], rules: str, max_plies: int, adjudicate: str, block: Block) -> dict:
    """One block, as the arena plays it, watched."""
    import torch

    torch.set_num_threads(1)
    made = [entrant(text).make(seed, rules) for text, seed in zip(texts, block.seeds)]
    agent = made[0]
    a_white = block.a_white()
    n = block.games
    last_view = np.zeros((n, kb.LAYOUT.rows, len(kb.LAYOUT.opponent_pieces)), bool)  # A's newest frame's opponent
    last_origin = np.full(n, -1, np.int64)  # the square the opponent's last move started on
    turns = misses = empties = 0
    batch = kb.GameBatch(n, rules=rules)

    def watch(turn: Turn) -> None:
        nonlocal turns, misses, empties
        if turn.seat == 0:
            last_view[turn.games] = turn.observations[:, :, OPPONENT_PLANES] > 0
            beliefs = getattr(turn.agent, "beliefs", None)
            if beliefs is not None:
                for g in turn.games:
                    turns += 1
                    misses += not beliefs[g].holds(batch, int(g))
                    empties += len(beliefs[g]) == 0
        else:
            origins, _targets, _promotions = kb.index_squares(turn.actions)
            for g, origin, white in zip(turn.games, origins, turn.white):
                last_origin[g] = int(kb.rows_of([origin], bool(white))[0])

    played = play_games(batch, made[0], made[1], a_white=a_white, max_plies=max_plies, adjudicate=adjudicate,
                        on_move=watch, view="own")
    a_scores = np.where(a_white, played.scores, 1.0 - played.scores)
    a_balance = np.where(a_white, played.balance, -played.balance)
    unseen = np.zeros(n, bool)
    for g in range(n):
        lost = a_scores[g] == 0 and played.ends[g] in (kb.KING_CAPTURED, kb.CHECKMATE) and last_origin[g] >= 0
        if lost:
            row = int(kb.rows_of([last_origin[g]], bool(a_white[g]))[0])
            unseen[g] = not last_view[g, row].any()
    stats = getattr(agent, "stats", None)
    counted = {}
    if stats is not None and is_dataclass(stats):
        for f in fields(stats):
            value = getattr(stats, f.name)
            if isinstance(value, (int, float)):
                counted[f.name] = value
    return {"score": a_scores.tolist(), "a_white": a_white.tolist(), "end": played.ends.tolist(),
            "plies": played.plies.tolist(), "a_balance": a_balance.tolist(), "unseen_loss": unseen.tolist(),
            "seconds": played.seconds[0], "moves": played.decisions[0], "belief_turns": turns,
            "belief_misses": misses, "belief_empty": empties, "stats": counted}


def _start() -> None:
    machine.pin_blas_threads()


def summary(results: list[dict]) -> dict:
    join = {key: np.concatenate([np.asarray(r[key]) for r in results])
            for key in ("score", "end", "plies", "a_balance", "unseen_loss")}
    score, end = join["score"], join["end"]
    n = len(score)
    half = 1.959964 * float(score.std(ddof=1)) / math.sqrt(n) if n > 1 else 0.0
    outright = np.isin(end, (kb.KING_CAPTURED, kb.CHECKMATE))
    at_limit = end == kb.PLY_LIMIT
    losses = int((score == 0).sum())
    moves = sum(r["moves"] for r in results)
    turns = sum(r["belief_turns"] for r in results)
    stats: dict[str, float] = {}
    for r in results:
        for key, value in r["stats"].items():
            stats[key] = stats.get(key, 0) + value
    return {
        "games": n, "score": float(score.mean()), "interval": [float(score.mean()) - half, float(score.mean()) + half],
        "wins": int((score == 1).sum()), "draws": int((score == 0.5).sum()), "losses": losses,
        "wins_outright": int(((score == 1) & outright).sum()), "wins_at_limit": int(((score == 1) & at_limit).sum()),
        "losses_outright": int(((score == 0) & outright).sum()),
        "ply_limit_share": float(at_limit.mean()), "mean_plies": float(join["plies"].mean()),
        "ends": {kb.OUTCOME_NAMES[code]: int((end == code).sum()) for code in range(1, len(kb.OUTCOME_NAMES))
                 if (end == code).any()},
        "repetition_share": float((end == kb.REPETITION).mean()),
        "stalemates_a_queen_ahead": int(((end == kb.STALEMATE) & (join["a_balance"] >= QUEEN)).sum()),
        "unseen_losses": int(join["unseen_loss"].sum()),
        "ms_per_move": 1000.0 * sum(r["seconds"] for r in results) / moves if moves else 0.0,
        "belief_turns": turns, "belief_misses": sum(r["belief_misses"] for r in results),
        "belief_empty": sum(r["belief_empty"] for r in results), "stats": stats,
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("a", help="the agent watched, as the arena names agents")
    parser.add_argument("b", help="its opponent")
    parser.add_argument("--rules", choices=("kelvarn", "dark"), default="kelvarn")
    parser.add_argument("--games", type=int, default=400)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--max-plies", type=int, default=300)
    parser.add_argument("--adjudicate", choices=("material", "draw"), default="draw")
    parser.add_argument("--block", type=int, default=50)
    parser.add_argument("--workers", type=int, default=machine.usable_cpus())
    parser.add_argument("--out", type=Path, default=Path(HERE) / "out" / "search_games")
    args = parser.parse_args()
    texts = (args.a, args.b)
    labels = [entrant(text).label for text in texts]
    work = blocks(labels, [args.rules], args.games, args.block, args.seed)
    started = time.perf_counter()
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(min(args.workers, len(work)), mp_context=context,
                                                initializer=_start) as pool:
        results = list(pool.map(play, *zip(*[(texts, args.rules, args.max_plies, args.adjudicate, blk)
                                              for blk in work])))
    elapsed = time.perf_counter() - started
    figures = summary(results)
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "games.json").write_text(json.dumps({
        "agents": list(texts), "rules": args.rules, "games": args.games, "seed": args.seed,
        "max_plies": args.max_plies, "adjudicate": args.adjudicate, "block": args.block, "summary": figures,
        "blocks": results}, indent=1) + "\n")
    f = figures
    print(f"{labels[0]} - {labels[1]}, {args.rules} rules, {f['games']} games, seed {args.seed}, {args.max_plies}-ply "
          f"limit scored {'as a draw' if args.adjudicate == 'draw' else 'by material'}, {machine.cpus_text()}, "
          f"{elapsed:.0f} s, load {os.getloadavg()[0]:.1f}")
    print(f"  score {f['score']:.3f} [{f['interval'][0]:.3f}, {f['interval'][1]:.3f}]: {f['wins']} won "
          f"({f['wins_outright']} by a mate or a king taken, {f['wins_at_limit']} at the limit), {f['draws']} drawn, "
          f"{f['losses']} lost ({f['losses_outright']} outright)")
    print(f"  ends: {', '.join(f'{k} {v}' for k, v in f['ends'].items())}; ply limit {f['ply_limit_share']:.1%}, "
          f"repetition {f['repetition_share']:.1%}, mean {f['mean_plies']:.0f} plies")
    print(f"  stalemates a queen ahead: {f['stalemates_a_queen_ahead']} ({f['stalemates_a_queen_ahead'] / f['games']:.1%}); "
          f"losses to a piece it did not see: {f['unseen_losses']} ({f['unseen_losses'] / f['games']:.1%} of games, "
          f"of {f['losses_outright']} outright losses)")
    if f["belief_turns"]:
        print(f"  beliefs: {f['belief_misses']} of {f['belief_turns']} turns without the true position "
              f"({f['belief_misses'] / f['belief_turns']:.2%}), {f['belief_empty']} empty")
    print(f"  {f['ms_per_move']:.1f} ms a move; stats {json.dumps({k: round(v, 2) for k, v in f['stats'].items()})}")


if __name__ == "__main__":
    main()
