"""Self-play throughput of the training pipeline's actors: searched positions per second per core (search, beliefs,
network and recording included), one actor alone against N side by side, beside a spin control of N processes.

    taskset -c 0-7 python bench/train_throughput.py            # 8 actors on the 8 CPUs given, one alone first
    python bench/train_throughput.py --actors 4 --plies 40 --search sims=16,dets=4

Each actor is a process pinned to one CPU of those this process may use, with torch on one thread, playing one block
of --games games to --plies plies (the pipeline's SelfPlayActor, default network and search unless told).  First,
the default network's time a position (forward pass, batches of 256, one thread) beside FogNet's.  The spin
control is the same number of processes counting in a pure-Python loop for the same time: what the machine gives N
processes at once, whatever else runs on it.  The scaling of each is the rate of N together over N times the rate of
one alone.
"""

from __future__ import annotations

import argparse
import json
import multiprocessing
import os
import sys
import time

SPIN_SECONDS = float(os.environ.get("SPIN_SECONDS", "10"))


def _actor(cpu: int, search: str, games: int, plies: int, rules: str, results: multiprocessing.Queue) -> None:
    from kelvarn_rl import train

    train.pin([cpu], threads=1)
    config = train.TrainConfig(rules=rules, search=search, games_per_actor=games, max_plies=plies)
    actor = train.SelfPlayActor(config, seed=cpu)
    started, cpu_started = time.perf_counter(), time.process_time()
    played = actor.play(lambda: None)
    seconds = time.perf_counter() - started
    results.put({"cpu": cpu, "positions": len(played["value"]), "seconds": seconds,
                 "cpu_seconds": time.process_time() - cpu_started})


def _spin(cpu: int, seconds: float, results: multiprocessing.Queue) -> None:
    os.sched_setaffinity(0, {cpu})
    count, end = 0, time.perf_counter() + seconds
    while time.perf_counter() < end:
        for _ in range(1000):
            count += 1
    results.put({"cpu": cpu, "rate": count / seconds})


def _together(target, cpus, arguments):
    context = multiprocessing.get_context("spawn")
    results = context.Queue()
    processes = [context.Process(target=target, args=(cpu, *arguments, results)) for cpu in cpus]
    for process in processes:
        process.start()
    out = [results.get() for _ in processes]
    for process in processes:
        process.join()
    return out


def _network_time(cpu: int, results: multiprocessing.Queue) -> None:
    """Microseconds a position of the default network's forward pass (batches of 256, one thread), and FogNet's."""
    import torch

    from kelvarn_rl import model, train

    train.pin([cpu], threads=1)
    out = {}
    for net in (model.build(train.TrainConfig().network_blueprint()), model.FogNet()):
        net.eval()
        x = torch.rand(256, *model.kelvarn_batch.INPUT_SHAPE)
        with torch.inference_mode():
            net(x)
            started = time.perf_counter()
            for _ in range(20):
                net(x)
        out[model.describe(net)] = round((time.perf_counter() - started) / (20 * 256) * 1e6, 1)
    results.put(out)


def main() -> None:
    options = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    options.add_argument("--actors", type=int, default=0, help="actors side by side (default: the CPUs given)")
    options.add_argument("--games", type=int, default=16, help="games a block (default 16)")
    options.add_argument("--plies", type=int, default=60, help="plies a game (default 60)")
    options.add_argument("--search", default="sims=16,dets=4,noise=0.3,tmoves=12", help="the actors' search")
    options.add_argument("--rules", default="kelvarn")
    args = options.parse_args()
    cpus = sorted(os.sched_getaffinity(0))
    count = args.actors or len(cpus)
    if count > len(cpus):
        sys.exit(f"--actors {count} needs as many CPUs; this process may use {len(cpus)}")
    used = cpus[:count]
    arguments = (args.search, args.games, args.plies, args.rules)
    network = _together(_network_time, used[:1], ())[0]
    alone = _together(_actor, used[:1], arguments)[0]
    together = _together(_actor, used, arguments)
    spin_alone = _together(_spin, used[:1], (SPIN_SECONDS,))[0]
    spin_together = _together(_spin, used, (SPIN_SECONDS,))
    rate_alone = alone["positions"] / alone["seconds"]
    rates = [r["positions"] / r["seconds"] for r in together]
    report = {
        "cpus": used, "load": open("/proc/loadavg").read().split()[:3], "search": args.search, "games": args.games,
        "plies": args.plies, "rules": args.rules,
        "positions_per_second_alone": round(rate_alone, 1),
        "positions_per_second_each_together": [round(r, 1) for r in rates],
        "actor_scaling": round(sum(rates) / (count * rate_alone), 3),
        "spin_scaling": round(sum(r["rate"] for r in spin_together) / (count * spin_alone["rate"]), 3),
        "cpu_share_alone": round(alone["cpu_seconds"] / alone["seconds"], 3),
        "network_microseconds_a_position": network,
    }
    print(json.dumps(report, indent=2))


if __name__ == "__main__":
    main()
