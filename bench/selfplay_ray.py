"""Self-play throughput on Ray: games per second with 1, 2, 4 and 8 actors against one process.

    python bench/selfplay_ray.py            # 1, 2, 4, 8 actors, 3 timed rounds each
    python bench/selfplay_ray.py --quick    # 1 and 2 actors, 1 timed round

Every actor is a kelvarn_rl SelfPlayWorker on one CPU: a GameBatch of --games games and an untrained FogNet,
playing whole games to a --max-plies limit with one forward pass per ply (as examples/train.py does).  The single
process is the same worker in this process, with one torch thread.  A round broadcasts the weights and gathers the
trajectories, so Ray's transfer of them is in the figure.  The local Ray is on 127.0.0.1.  Each configuration plays
one untimed warm-up round first; the figure is the median over the timed rounds.  Wall-clock on a shared machine
is noisy: read the ratios to the single process, measured in the same run.
"""
import argparse
import json
import os
import statistics
import sys
import time

import torch

from kelvarn_rl.distributed import RaySelfPlay, SelfPlayWorker
from kelvarn_rl.model import FogNet, weights

HERE = os.path.dirname(os.path.abspath(__file__))


def rounds_per_second(play, rounds):
    play()
    times = []
    for _ in range(rounds):
        begin = time.perf_counter()
        play()
        times.append(time.perf_counter() - begin)
    return statistics.median(times)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="short smoke run")
    parser.add_argument("--games", type=int, default=32, help="games per actor (default 32)")
    parser.add_argument("--max-plies", type=int, default=100, help="ply limit (default 100)")
    parser.add_argument("--out", default=os.path.join(HERE, "out", "selfplay_ray.json"))
    args = parser.parse_args(argv)
    counts = [1, 2] if args.quick else [1, 2, 4, 8]
    rounds = 1 if args.quick else 3
    torch.manual_seed(0)
    state = weights(FogNet())

    worker = SelfPlayWorker(FogNet, args.games, args.max_plies, seed=0, threads=1)
    number = iter(range(10**9))
    single = args.games / rounds_per_second(lambda: worker.play(state, next(number)), rounds)
    rows = [("1 process", 1, single)]
    for actors in counts:
        selfplay = RaySelfPlay(FogNet, actors, args.games, args.max_plies, num_cpus=max(counts))
        try:
            rate = actors * args.games / rounds_per_second(lambda: selfplay.play(state), rounds)
        finally:
            selfplay.shutdown()
        rows.append((f"Ray, {actors} actor{'s' if actors > 1 else ''}", actors, rate))

    print(f"{os.cpu_count()} cores, {args.games} games per actor, {args.max_plies}-ply limit"
          f"{' (quick)' if args.quick else ''}")
    print(f"{'':<18}{'games/s':>10}{'x 1 process':>14}")
    for name, _actors, rate in rows:
        print(f"{name:<18}{rate:>10.1f}{rate / single:>14.2f}")
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as handle:
        json.dump({"cores": os.cpu_count(), "games_per_actor": args.games, "max_plies": args.max_plies,
                   "rows": [{"name": n, "actors": a, "games_per_second": r, "ratio": r / single}
                            for n, a, r in rows]}, handle, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
