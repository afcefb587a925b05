"""Random self-play through kelvarn_rl: plies per second of this tree against an earlier commit, built side by side.

    python bench/selfplay_speed.py                     # against 5aedc9d, the commit before the one-engine rework
    python bench/selfplay_speed.py --base REV --games 256 --blocks 7
    python bench/selfplay_speed.py --quick

The earlier commit is exported with `git archive` into build/selfplay-base/REV and built there with pip into a
folder of its own (`pip install --target`, no dependencies), once; this tree's kelvarn is the one installed in this
interpreter.  Each side runs in a fresh interpreter per block, the two alternating, so that noise falls on both:
`kelvarn_rl.selfplay.play_games` on GameBatch(--games) with a uniform random policy for both colours
(the random agent: sampled by the batch from zero logits here, drawn in NumPy there), recording every move, to a
100-ply limit, after one untimed warm-up round.  The figure is the median over blocks of the plies per second
ratio.  BLAS runs one thread.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DEFAULT_BASE = "5aedc9d"
TARGET = 3.0

ROUND = r"""
import os, sys, time
for v in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[v] = "1"
import kelvarn_batch
from kelvarn_rl.selfplay import play_games
try:
    from kelvarn_rl.agents import RandomAgent as random_policy
except ImportError:  # a commit from before the baselines moved beside the other agents
    from kelvarn_rl.selfplay import random_policy
games, rounds = int(sys.argv[1]), int(sys.argv[2])
batch = kelvarn_batch.GameBatch(games)
played = play_games(batch, random_policy(0), random_policy(1), max_plies=100)  # warm up
plies, seconds = 0, 0.0
for number in range(rounds):
    batch.reset()
    start = time.perf_counter()
    played = play_games(batch, random_policy(2 * number + 2), random_policy(2 * number + 3), max_plies=100)
    seconds += time.perf_counter() - start
    plies += len(played)
print(plies / seconds, kelvarn_batch.__file__)
"""


def build_base(revision):
    """The earlier commit's kelvarn, built into a folder of its own; returns that folder."""
    sha = subprocess.run(["git", "rev-parse", "--short", revision], cwd=ROOT, capture_output=True, text=True,
                         check=True).stdout.strip()
    work = os.path.join(ROOT, "build", "selfplay-base", sha)
    site = os.path.join(work, "site")
    if os.path.isdir(os.path.join(site, "kelvarn_rl")):
        return sha, site
    source = os.path.join(work, "src")
    os.makedirs(source, exist_ok=True)
    archive = subprocess.run(["git", "archive", sha], cwd=ROOT, capture_output=True, check=True).stdout
    subprocess.run(["tar", "-x", "-C", source], input=archive, check=True)
    env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL=os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4"))
    subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-deps", "--no-build-isolation",
                    "--target", site, source], check=True, env=env)
    return sha, site


def plies_per_second(site, games, rounds):
    env = dict(os.environ)
    if site:
        env["PYTHONPATH"] = site + os.pathsep + env.get("PYTHONPATH", "")
    out = subprocess.run([sys.executable, "-c", ROUND, str(games), str(rounds)], capture_output=True, text=True,
                         check=True, env=env, cwd="/").stdout.split()
    if site and not out[1].startswith(site):
        raise RuntimeError(f"the base run loaded {out[1]}, not the build in {site}")
    return float(out[0])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--base", default=DEFAULT_BASE, help=f"the earlier commit (default {DEFAULT_BASE})")
    parser.add_argument("--games", type=int, default=256, help="games per batch (default 256)")
    parser.add_argument("--blocks", type=int, default=5, help="alternating blocks (default 5)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of games per block (default 3)")
    parser.add_argument("--quick", action="store_true", help="2 blocks of 1 round of 64 games")
    parser.add_argument("--out", default=os.path.join(HERE, "out"), help="directory for selfplay_speed.json")
    args = parser.parse_args()
    if args.quick:
        args.games, args.blocks, args.rounds = 64, 2, 1
    sha, site = build_base(args.base)
    ours, base, ratios = [], [], []
    for _ in range(args.blocks):
        ours.append(plies_per_second(None, args.games, args.rounds))
        base.append(plies_per_second(site, args.games, args.rounds))
        ratios.append(ours[-1] / base[-1])
    ratio = statistics.median(ratios)
    cpus = len(os.sched_getaffinity(0))
    print(f"random self-play through kelvarn_rl, GameBatch({args.games}), 100-ply limit, {cpus} CPUs for this process")
    print(f"this tree {statistics.median(ours):10.0f} plies/s   {sha} {statistics.median(base):10.0f} plies/s   "
          f"x{ratio:.2f}   target >= x{TARGET:g}   {'PASS' if ratio >= TARGET else 'FAIL'}")
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "selfplay_speed.json"), "w") as out:
        json.dump(dict(base=sha, games=args.games, cpus=cpus, ours=ours, base_rates=base, ratios=ratios,
                       ratio=ratio, target=TARGET), out, indent=1)


if __name__ == "__main__":
    main()
