"""The report of a tournament: per rule set the pairs' results and the agents' ratings (what arena.json holds), the
agents' times (timing.json), and the same as text and as a plot."""

from __future__ import annotations

import itertools
from collections.abc import Sequence
from pathlib import Path
from typing import Any

import numpy as np

import kelvarn_batch

from kelvarn_rl import elo
from kelvarn_rl.agents import Entrant
from kelvarn_rl.arena.block import Block, Setup
from kelvarn_rl.play import end_counts

FORMAT, VERSION = "kelvarn_rl arena", 2


def report(setup: Setup, seed: int, games: int, block: int, rules: Sequence[str], work: Sequence[Block],
           results: Sequence[dict[str, list[Any]]]) -> dict[str, Any]:
    """The report of a round robin of `games` a pair in blocks of `block`: what arena.json holds, and its timing."""
    entrants = setup.entrants
    labels = [e.label for e in entrants]
    return {
        "format": FORMAT, "version": VERSION, "seed": seed, "games_per_pair": games, "max_plies": setup.max_plies,
        "adjudicate": setup.adjudicate, "block": block, "rules": list(rules), "view": setup.view,
        "opening": setup.opening,
        "agents": [{"label": e.label, "kind": e.kind, "argument": e.argument} for e in entrants],
        "results": summarise(entrants, rules, work, results),
        "timing": timing(entrants, rules, work, results),
        "game_columns": ["rules", "white", "black", "white_score", "end", "plies", "balance"],
        "games": [[blk.rules, labels[blk.a] if w else labels[blk.b], labels[blk.b] if w else labels[blk.a],
                   s if w else 1.0 - s, kelvarn_batch.OUTCOME_NAMES[end], plies, balance]
                  for blk, r in zip(work, results)
                  for s, w, end, plies, balance in zip(r["score"], r["a_white"], r["end"], r["plies"], r["balance"])],
    }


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
                # Won or lost by material at the ply limit, rather than by a mate or a king taken.
                at_limit = ends == kelvarn_batch.PLY_LIMIT
                games[a, b] = games[b, a] = len(score)
                points[a, b], points[b, a] = score.sum(), len(score) - score.sum()
                wins[[a, b]] += (won, lost)
                losses[[a, b]] += (lost, won)
                draws[[a, b]] += drawn
                pairs.append({
                    "a": labels[a], "b": labels[b], "games": len(score), "a_wins": won, "draws": drawn,
                    "a_losses": lost, "a_wins_adjudicated": int((at_limit & (score == 1)).sum()),
                    "a_losses_adjudicated": int((at_limit & (score == 0)).sum()), "a_score": float(score.mean()),
                    "a_score_interval": _interval(score),
                    "a_score_as_white": float(score[a_white].mean()) if a_white.any() else None,
                    "a_score_as_black": float(score[~a_white].mean()) if (~a_white).any() else None,
                    "ply_limit_share": float((ends == kelvarn_batch.PLY_LIMIT).mean()), "mean_plies": float(plies.mean()),
                    "distinct_games": len(set(zip(digests, a_white.tolist()))),
                    "ends": end_counts(ends),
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
                [np.asarray(r["end"]) == kelvarn_batch.PLY_LIMIT for blk, r in zip(work, results) if blk.rules == rule_set]))),
        }
    return out


def _interval(scores: np.ndarray) -> list[float]:
    """The 95% interval of a mean score, from the spread of the games' scores (the normal approximation)."""
    half = 1.959964 * float(scores.std(ddof=1)) / np.sqrt(len(scores)) if len(scores) > 1 else 0.0
    mean = float(scores.mean())
    return [max(mean - half, 0.0), min(mean + half, 1.0)]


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
        limit = "scored as a draw" if report["adjudicate"] == "draw" else "scored by material"
        lines.append(f"{rule_set} rules: {report['games_per_pair']} games per pair, {report['max_plies']}-ply limit "
                     f"{limit}, seed {report['seed']}, view {report['view']!r}"
                     + (f", {report['opening']} random opening plies" if report.get("opening") else ""))
        lines.append(f"{'pair':<{width}}  games   wins  (adj)  draws losses  (adj)  score   ±95%  ply limit  distinct  "
                     "ms/move  ends")
        for p, timed in zip(part["pairs"], report["timing"][rule_set]):
            ends = ", ".join(f"{name} {count}" for name, count in p["ends"].items() if count)
            lines.append(f"{p['a'] + ' - ' + p['b']:<{width}}  {p['games']:>5}  {p['a_wins']:>5}  "
                         f"{'(' + str(p['a_wins_adjudicated']) + ')':>5}  {p['draws']:>5} {p['a_losses']:>6}  "
                         f"{'(' + str(p['a_losses_adjudicated']) + ')':>5}  {p['a_score']:.3f}  "
                         f"{(p['a_score_interval'][1] - p['a_score_interval'][0]) / 2:.3f}  "
                         f"{p['ply_limit_share']:>9.1%}  {p['distinct_games']:>8}  "
                         f"{timed['a_ms_per_move']:>3.0f}/{timed['b_ms_per_move']:<3.0f}  {ends}")
        ratings = part["ratings"]
        note = "; one virtual draw added to each pair (an agent won or lost all its games)" \
            if ratings["virtual_draws"] else ""
        lines.append(f"Elo, {ratings['anchor']} = 0, 95% intervals from the curvature of the likelihood{note}")
        width = max(len("agent"), *(len(r["agent"]) for r in ratings["agents"]))
        lines.append(f"{'agent':<{width}}     Elo   95% interval      score  games")
        for r in sorted(ratings["agents"], key=lambda r: -r["elo"]):
            interval = "(anchor)" if r["agent"] == ratings["anchor"] else f"[{r['low']:+.0f}, {r['high']:+.0f}]"
            lines.append(f"{r['agent']:<{width}}  {r['elo']:>+6.0f}   {interval:<16} {r['score']:.3f}  {r['games']:>5}")
        lines.append(f"games that reached the ply limit: {part['ply_limit_share']:.1%}; (adj): of the wins and losses, "
                     "those by material there rather than by a mate or a king taken")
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
