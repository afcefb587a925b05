"""Self-play throughput on Ray: games per second with 1, 2, 4 and 8 actors (as many as there are CPUs to run them)
against one process.

    python bench/selfplay_ray.py            # 1, 2, 4, 8 actors, 3 timed rounds each
    python bench/selfplay_ray.py --quick    # 1 and 2 actors, 1 timed round

Every actor is a kelvarn_rl SelfPlayWorker on one CPU: a GameBatch of --games games and an untrained FogNet,
playing whole games to a --max-plies limit with one forward pass per ply (as examples/train.py does).  The single
process is the same worker in this process, with one torch thread.  A round broadcasts the weights and gathers the
trajectories, so Ray's transfer of them is in the figure.  Each configuration plays one untimed warm-up round first;
the figure is the median over the timed rounds.  Wall-clock on a shared machine is noisy: read the ratios to the
single process, measured in the same run.  BLAS runs one thread, and the local Ray gets the CPUs this process may
run on (`taskset -c 0-7 python bench/selfplay_ray.py` gives it 8).

The whole run happens in a network namespace of its own with loopback alone (support/netns.py), which the
script enters itself; where none can be made it says why and measures nothing.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, os.pardir))
import machine  # noqa: E402
from support import netns  # noqa: E402

machine.pin_blas_threads()  # one BLAS thread, set before torch and NumPy are imported

import torch  # noqa: E402

from kelvarn_rl.distributed import RaySelfPlay, SelfPlayWorker  # noqa: E402
from kelvarn_rl.model import FogNet, weights  # noqa: E402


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
    argv = sys.argv[1:] if argv is None else argv
    args = parser.parse_args(argv)
    if not netns.only_loopback():
        try:
            return subprocess.run(netns.command([sys.executable, os.path.abspath(__file__), *argv])).returncode
        except netns.Unavailable as why:
            print(f"skipped: Ray runs here only in a network namespace with loopback alone, and {why}", file=sys.stderr)
            return 0
    counts = [n for n in ([1, 2] if args.quick else [1, 2, 4, 8]) if n <= machine.usable_cpus()] or [1]
    rounds = 1 if args.quick else 3
    torch.manual_seed(0)
    state = weights(FogNet())

    worker = SelfPlayWorker(FogNet, args.games, args.max_plies, seed=0, threads=1)
    number = iter(range(10**9))
    single = args.games / rounds_per_second(lambda: worker.play(state, next(number)), rounds)
    rows = [("1 process", 1, single)]
    for actors in counts:
        selfplay = RaySelfPlay(FogNet, actors, args.games, args.max_plies)
        try:
            rate = actors * args.games / rounds_per_second(lambda: selfplay.play(state), rounds)
        finally:
            selfplay.shutdown()
        rows.append((f"Ray, {actors} actor{'s' if actors > 1 else ''}", actors, rate))

    print(f"{machine.cpus_text()}, {args.games} games per actor, {args.max_plies}-ply limit"
          f"{' (quick)' if args.quick else ''}")
    print(f"{'':<18}{'games/s':>10}{'x 1 process':>14}")
    for name, _actors, rate in rows:
        print(f"{name:<18}{rate:>10.1f}{rate / single:>14.2f}")
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as handle:
        json.dump({"cores": machine.usable_cpus(), "games_per_actor": args.games, "max_plies": args.max_plies,
                   "rows": [{"name": n, "actors": a, "games_per_second": r, "ratio": r / single}
                            for n, a, r in rows]}, handle, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
