"""Benchmark of kelvarn_rl's Gymnasium vector environment against the batch's own fused step and against Gymnasium's
SyncVectorEnv over one-game environments.

    python bench/vector.py            # full run (about a minute)
    python bench/vector.py --quick    # short smoke run (some seconds)

Three ways of playing 256 games, each step a learner's move in every game and a random opponent's reply:
  fused     the batch face alone: step_index with the private view and legal mask written in the same call and
            the games that end restarted inside it (reset=True), the learner's index from that mask, the
            opponent's drawn by sample() on zero logits (the least a training loop over the batch does)
  vector    FogChessVectorEnv(256, opponent="random"), NEXT_STEP auto-reset, copy=True: the learner's index from
            infos["action_mask"]
  sync      gymnasium.vector.SyncVectorEnv over 256 gymnasium.make("kelvarn/FogChess-v0"), the same learner
The learner plays the lowest legal index (cheap, the same for all three).  Rows are env steps per second (a learner
move and the reply in one game) and plies per second; the sides alternate block by block and each ratio is the
median of the blocks' ratios.  uint8 and float32 observations.  BLAS runs one thread.  Writes bench/out/vector.json.
"""
import argparse
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import machine  # noqa: E402

machine.pin_blas_threads()

import gymnasium  # noqa: E402
import numpy as np  # noqa: E402

import kelvarn_batch as kb  # noqa: E402
import kelvarn_rl  # noqa: E402
from kelvarn_rl.vector import FogChessVectorEnv  # noqa: E402

GAMES = 256
MAX_PLIES = 300


class Fused:
    """The batch face driven directly."""

    def __init__(self, dtype):
        self.batch = kb.GameBatch(GAMES)
        self.zero = np.broadcast_to(np.float32(0.0), (GAMES, kb.ACTIONS))
        self.obs = np.empty((GAMES, *kb.INPUT_SHAPE), dtype)
        self.mask = np.empty((GAMES, kb.ACTIONS), bool)
        self.batch.observe(self.obs, view="own"), self.batch.legal_mask(self.mask)
        self.seed = 0

    def step(self):
        batch = self.batch
        before = batch.plies
        # Each ply restarts the games it ends inside the same native call, before the outputs are written.
        _, ends, _ = batch.step_index(self.mask.argmax(axis=1), observe=self.obs, legal_mask=self.mask, view="own",
                                      reset=True, max_plies=MAX_PLIES)
        ended = ends != kb.ONGOING
        played = int(np.where(ended, 1, batch.plies - before).sum())
        before = batch.plies
        self.seed += 1
        _, ends, _ = batch.step_index(batch.sample(self.zero, seed=self.seed)[0], observe=self.obs,
                                      legal_mask=self.mask, view="own", reset=True, max_plies=MAX_PLIES)
        ended = ends != kb.ONGOING
        return played + int(np.where(ended, 1, batch.plies - before).sum())


class Vector:
    def __init__(self, dtype, **kwargs):
        self.env = FogChessVectorEnv(GAMES, opponent="random", dtype=dtype, max_plies=MAX_PLIES, **kwargs)
        _, self.infos = self.env.reset(seed=0)

    def step(self):
        before, restarting = self.env.batch.plies, self.env._ended.copy()
        _, _, _, _, self.infos = self.env.step(self.infos["action_mask"].argmax(axis=1))
        after = self.env.batch.plies
        return int(np.where(restarting, after, after - before).sum())


class Sync:
    def __init__(self, dtype):
        self.env = gymnasium.vector.SyncVectorEnv(
            [lambda: gymnasium.make(kelvarn_rl.ENV_ID, dtype=dtype, max_plies=MAX_PLIES) for _ in range(GAMES)])
        _, self.infos = self.env.reset(seed=0)

    def step(self):
        _, _, terminated, truncated, self.infos = self.env.step(self.infos["action_mask"].argmax(axis=1))
        return 2 * GAMES  # about two plies a game (one at a forfeit or an end on the learner's move)


def rate(player, steps):
    started, plies = time.perf_counter(), 0
    for _ in range(steps):
        plies += player.step()
    seconds = time.perf_counter() - started
    return GAMES * steps / seconds, plies / seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="short smoke run")
    args = parser.parse_args()
    # Many short blocks: on a loaded machine a block that loses its CPU spoils its own ratio only.
    blocks, steps, sync_steps = (2, 5, 1) if args.quick else (41, 40, 2)
    load = os.getloadavg()
    print(f"{machine.cpus_text()}, load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f} at the start")
    rows = {}
    for dtype in ("uint8", "float32"):
        players = {"fused": Fused(dtype), "vector": Vector(dtype), "sync": Sync(dtype)}
        for player in players.values():  # warm: pages touched, games under way
            for _ in range(3):
                player.step()
        samples = {name: [] for name in players}
        for _ in range(blocks):
            for name, player in players.items():
                samples[name].append(rate(player, sync_steps if name == "sync" else steps))
        for name in players:
            steps_per_second = statistics.median(s[0] for s in samples[name])
            plies_per_second = statistics.median(s[1] for s in samples[name])
            rows[f"{name} {dtype}"] = {"env_steps_per_s": steps_per_second, "plies_per_s": plies_per_second}
        vector_over_sync = statistics.median(v[0] / s[0] for v, s in zip(samples["vector"], samples["sync"]))
        fused_over_vector = statistics.median(f[0] / v[0] for f, v in zip(samples["fused"], samples["vector"]))
        rows[f"ratios {dtype}"] = {"vector_over_sync": vector_over_sync, "fused_over_vector": fused_over_vector}
    load = os.getloadavg()
    print(f"load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f} at the end")
    print(f"{'':<16}{'env steps/s':>14}{'plies/s':>14}")
    for name, row in rows.items():
        if name.startswith("ratios"):
            print(f"{name:<16}vector/sync {row['vector_over_sync']:.1f}x (target >= 10x), "
                  f"fused/vector {row['fused_over_vector']:.2f}x (target <= 1.5x)")
        else:
            print(f"{name:<16}{row['env_steps_per_s']:>14,.0f}{row['plies_per_s']:>14,.0f}")
    os.makedirs(os.path.join(HERE, "out"), exist_ok=True)
    with open(os.path.join(HERE, "out", "vector.json"), "w") as out:
        json.dump({"cpus": machine.cpus_text(), "rows": rows}, out, indent=1)


if __name__ == "__main__":
    main()
