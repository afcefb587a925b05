"""The arena's command line: `python -m kelvarn_rl.arena AGENT AGENT ... [options]`."""

from __future__ import annotations

import argparse
import importlib
import json
import time
from pathlib import Path
from typing import Any

from kelvarn_rl.agents import AGENTS, entrant
from kelvarn_rl.arena.report import plot, tables
from kelvarn_rl.arena.schedule import tournament
from kelvarn_rl.distributed import usable_cpus
from kelvarn_rl.optional import TorchMissing
from kelvarn_rl.play import ADJUDICATIONS, RULES


class _NoBar:
    """The progress bar of a quiet run: nothing shown, nothing imported."""

    def update(self, count: int = 1) -> None:
        pass

    def close(self) -> None:
        pass


def parser() -> argparse.ArgumentParser:
    kinds = "\n".join(f"  {kind:<22} {(factory.__doc__ or '').strip().splitlines()[0]}"
                      for kind, factory in AGENTS.items())
    parser = argparse.ArgumentParser(
        prog="python -m kelvarn_rl.arena", formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Plays a round robin between agents and rates them (Elo, random = 0).",
        epilog=f"agents, named [LABEL=]KIND[:ARGUMENT]:\n{kinds}\n"
               f"  {'MODULE:FACTORY[:ARG]':<22} an agent of your own: MODULE's FACTORY(argument, seed, rules) "
               "(kelvarn_rl.agents)")
    parser.add_argument("agents", nargs="+", help="the agents, at least two")
    parser.add_argument("--games", type=int, default=100, help="games per pair and rule set (default 100)")
    parser.add_argument("--rules", nargs="+", choices=RULES,
                        help="rule sets to play (default: both)")
    parser.add_argument("--max-plies", type=int, default=300, help="ply limit of every game (default 300)")
    parser.add_argument("--adjudicate", choices=ADJUDICATIONS, default="material",
                        help="how a game that reaches the ply limit is scored: by material on the whole board "
                             "(default) or as a draw")
    parser.add_argument("--opening", type=int, default=0, metavar="PLIES",
                        help="the first PLIES plies of each game drawn at random, the same for the two games of a "
                             "pair, one with each colour (default 0)")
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
    return parser


def main(argv: list[str] | None = None) -> dict[str, Any]:
    options = parser()
    args = options.parse_args(argv)
    rules = args.rules or list(RULES)
    for number in ("games", "max_plies", "block", "workers", "threads"):
        if getattr(args, number) < 1:
            options.error(f"--{number.replace('_', '-')} must be at least 1")
    if args.opening < 0:
        options.error("--opening must be at least 0")
    try:
        entrants = [entrant(text) for text in args.agents]
    except ValueError as error:
        options.error(str(error))
    pairs = len(entrants) * (len(entrants) - 1) // 2
    blocks_per_pair = -(-args.games // args.block)
    workers = min(args.workers, pairs * blocks_per_pair * len(rules))
    # tqdm ships no type information: importing it by name keeps mypy --strict quiet.  --quiet needs no tqdm.
    bar: Any = (_NoBar() if args.quiet else
                importlib.import_module("tqdm").tqdm(total=pairs * args.games * len(rules), unit="game"))
    started = time.perf_counter()
    try:
        report = tournament(entrants, rules, args.games, args.max_plies, args.seed, workers, args.block,
                            args.threads, progress=bar.update, ray=args.ray, address=args.address,
                            adjudicate=args.adjudicate, opening=args.opening)
    except (ValueError, TorchMissing) as error:
        bar.close()
        options.error(str(error))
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
