"""EnvPool's native C++ chess (Chess-v1), random legal play, timed per game-step on one thread: the reference
bench/batch.py compares the batch with.  EnvPool needs Python >= 3.12, so this runs in a venv of its own:

    python3.12 -m venv build/envpool-venv && build/envpool-venv/bin/pip install envpool numpy
    build/envpool-venv/bin/python bench/envpool_chess.py --games 256 --steps 50

Prints one JSON line: EnvPool's version and the nanoseconds per game of env.step (each game's observations for
both players, its legal-action mask in the info, its own auto-reset), the choice of moves untimed.
"""
import argparse
import json
import time

import envpool
import numpy as np


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--games", type=int, default=256)
    parser.add_argument("--steps", type=int, default=50)
    args = parser.parse_args()
    env = envpool.make("Chess-v1", env_type="gymnasium", num_envs=args.games, batch_size=args.games, num_threads=1,
                       seed=1)
    _, info = env.reset()
    rng = np.random.default_rng(1)
    total = 0
    for _ in range(args.steps):
        mask = info["legal_action_mask"]
        # A uniformly random legal action per game: the largest of uniform noise over the legal ones.
        actions = np.argmax(np.where(mask, rng.random(mask.shape), -1.0), axis=1).astype(np.int32)
        start = time.perf_counter_ns()
        _, _, _, _, info = env.step(actions)
        total += time.perf_counter_ns() - start
    print(json.dumps(dict(version=envpool.__version__, ns=total / (args.steps * args.games))))


if __name__ == "__main__":
    main()
