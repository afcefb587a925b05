"""Benchmark of kelvarn_rl's Gymnasium vector environment against the batch's own fused step and against Gymnasium's
SyncVectorEnv over one-game environments.

    python bench/vector.py            # full run (some 15 seconds)
    python bench/vector.py --quick    # short smoke run (some seconds)

Three ways of playing the same thing in 256 games, each step a learner's move in every game and a random
opponent's reply, the learner playing White and the lowest legal index (cheap, the same for all three):
  fused     the batch face alone, as a training loop over it would do the same: the learner's move (the index from
            its mask) by step_index writing the opponent's input, its private view as uint8 and bool mask, then
            the opponent's reply, drawn by sample() on zero logits (a uniform policy) and played by step_index
            writing the learner's input, its private view in the dtype measured and its mask; both steps restart
            the games they end inside the native call (reset=True, max_plies=300) and return how they ended
  vector    FogChessVectorEnv(256, opponent="random", max_plies=300), NEXT_STEP auto-reset, copy=True: the same
            two steps with the same outputs, the uniform opponent asked for its logits, plus its bookkeeping
            (actions checked, forfeits, rewards, flags, outcome codes, the last observations of ended games, one
            GameBatch.ends); the learner's index from infos["action_mask"].  The loop keeps the last infos and drops
            the observations, so the learner's observations are written into the same array again and its masks
            into two taking turns (the fused loop writes one of each); under copy=False (two sets of both taking
            turns) and under SAME_STEP auto-reset (as SB3 steps it) too
  sync      gymnasium.vector.SyncVectorEnv over 256 gymnasium.make("kelvarn/FogChess-v0"), the same learner
Rows are env steps per second (a learner move and the reply in one game) and plies per second.  The fused loop and
the vector env's games differ only in what follows an end (the vector env's NEXT_STEP step that restarts a game
plays no learner move there), so the target ratio is of plies per second.  Plies are counted on an untimed twin of
each side (the same seed, the same steps), whose batches count the PLAYED statuses of their steps, so that the
timed sides do nothing but play.  The sides alternate block by block and each ratio is the median of the blocks'
ratios.  uint8 and float32 observations.  BLAS runs one thread.  Writes bench/out/vector.json.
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


class CountedBatch:
    """A GameBatch whose steps count the plies they play (PLAYED statuses): the batch of each untimed twin."""

    def __init__(self, batch):
        self.batch, self.plies = batch, 0

    def step_index(self, *args, **kwargs):
        result = self.batch.step_index(*args, **kwargs)
        self.plies += int(np.count_nonzero((result[0] if isinstance(result, tuple) else result) == kb.PLAYED))
        return result

    def __len__(self):
        return len(self.batch)

    def __getattr__(self, name):
        return getattr(self.batch, name)


class Fused:
    """The batch face driven directly: the two plies of a step, each one native step with its outputs."""

    def __init__(self, dtype):
        self.batch = kb.GameBatch(GAMES)
        self.zero = np.broadcast_to(np.float32(0.0), (GAMES, kb.ACTIONS))
        self.seen = np.empty((GAMES, *kb.INPUT_SHAPE), np.uint8)  # the opponent's input
        self.seen_mask = np.empty((GAMES, kb.ACTIONS), bool)
        self.obs = np.empty((GAMES, *kb.INPUT_SHAPE), dtype)  # the learner's
        self.mask = np.empty((GAMES, kb.ACTIONS), bool)
        self.batch.observe(self.obs, view="own"), self.batch.legal_mask(self.mask)
        self.seed = 0

    def count(self):
        self.batch = CountedBatch(self.batch)

    def step(self):
        batch = self.batch
        batch.step_index(self.mask.argmax(axis=1), observe=self.seen, legal_mask=self.seen_mask, view="own",
                         reset=True, max_plies=MAX_PLIES)
        self.seed += 1
        replies, _ = batch.sample(self.zero, seed=self.seed)
        batch.step_index(replies, observe=self.obs, legal_mask=self.mask, view="own", reset=True,
                         max_plies=MAX_PLIES)


class Vector:
    def __init__(self, dtype, copy=True, autoreset_mode="NextStep"):
        self.env = FogChessVectorEnv(GAMES, opponent="random", dtype=dtype, max_plies=MAX_PLIES, copy=copy,
                                     autoreset_mode=autoreset_mode)
        _, self.infos = self.env.reset(seed=0)

    def count(self):
        self.env._batch = CountedBatch(self.env._batch)
        self.batch = self.env._batch

    def step(self):
        _, _, _, _, self.infos = self.env.step(self.infos["action_mask"].argmax(axis=1))


class Sync:
    def __init__(self, dtype):
        self.env = gymnasium.vector.SyncVectorEnv(
            [lambda: gymnasium.make(kelvarn_rl.ENV_ID, dtype=dtype, max_plies=MAX_PLIES) for _ in range(GAMES)])
        _, self.infos = self.env.reset(seed=0)

    def count(self):
        self.batches = []
        for env in self.env.envs:
            games = env.unwrapped.games
            games._batch = CountedBatch(games._batch)
            self.batches.append(games._batch)

    @property
    def batch(self):
        return self  # the plies of all its one-game batches

    @property
    def plies(self):
        return sum(batch.plies for batch in self.batches)

    def step(self):
        _, _, _, _, self.infos = self.env.step(self.infos["action_mask"].argmax(axis=1))


def seconds(player, steps):
    started = time.perf_counter()
    for _ in range(steps):
        player.step()
    return time.perf_counter() - started


def plies(twin, steps):
    before = twin.batch.plies
    for _ in range(steps):
        twin.step()
    return twin.batch.plies - before


PLAYERS = {"fused": Fused, "vector": Vector, "vector copy=False": lambda dtype: Vector(dtype, copy=False),
           "vector SAME_STEP": lambda dtype: Vector(dtype, autoreset_mode="SameStep"), "sync": Sync}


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
        players = {name: make(dtype) for name, make in PLAYERS.items()}
        twins = {name: make(dtype) for name, make in PLAYERS.items()}  # the same games, stepped untimed
        for name in players:  # warm: pages touched, games under way
            for _ in range(3):
                players[name].step(), twins[name].step()
            twins[name].count()
        samples = {name: [] for name in players}
        for _ in range(blocks):
            for name, player in players.items():
                count = sync_steps if name == "sync" else steps
                taken = seconds(player, count)
                samples[name].append((GAMES * count / taken, plies(twins[name], count) / taken))
        for name in players:
            rows[f"{name} {dtype}"] = {"env_steps_per_s": statistics.median(s[0] for s in samples[name]),
                                       "plies_per_s": statistics.median(s[1] for s in samples[name])}

        def ratio(a, b, column):
            return statistics.median(x[column] / y[column] for x, y in zip(samples[a], samples[b]))

        rows[f"ratios {dtype}"] = {"vector_over_sync": ratio("vector", "sync", 0),
                                   "fused_over_vector_plies": ratio("fused", "vector", 1),
                                   "fused_over_vector_steps": ratio("fused", "vector", 0),
                                   "fused_over_vector_copy_false_plies": ratio("fused", "vector copy=False", 1),
                                   "fused_over_vector_same_step_plies": ratio("fused", "vector SAME_STEP", 1)}
    load = os.getloadavg()
    print(f"load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f} at the end")
    print(f"{'':<28}{'env steps/s':>14}{'plies/s':>14}")
    for name, row in rows.items():
        if name.startswith("ratios"):
            print(f"{name:<28}fused/vector {row['fused_over_vector_plies']:.2f}x by plies (target <= 1.5x), "
                  f"{row['fused_over_vector_steps']:.2f}x by steps, "
                  f"{row['fused_over_vector_copy_false_plies']:.2f}x under copy=False, "
                  f"{row['fused_over_vector_same_step_plies']:.2f}x under SAME_STEP; "
                  f"vector/sync {row['vector_over_sync']:.1f}x (target >= 10x)")
        else:
            print(f"{name:<28}{row['env_steps_per_s']:>14,.0f}{row['plies_per_s']:>14,.0f}")
    os.makedirs(os.path.join(HERE, "out"), exist_ok=True)
    with open(os.path.join(HERE, "out", "vector.json"), "w") as out:
        json.dump({"cpus": machine.cpus_text(), "rows": rows}, out, indent=1)


if __name__ == "__main__":
    main()
