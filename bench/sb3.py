"""Benchmark of sb3-contrib's MaskablePPO on kelvarn_rl.sb3.FogChessVecEnv against the same learner on the AEC
environment through SuperSuit's vector glue.

    python bench/sb3.py            # full run (a few minutes)
    python bench/sb3.py --quick    # short smoke run

Both learners are MaskablePPO("MlpPolicy", n_steps=32, batch_size=512, n_epochs=1) over 64 environment slots:
  vector    FogChessVecEnv(64, opponent="random"): 64 games, each slot the learner's side against the opponent
  supersuit kelvarn_rl.env() -> pettingzoo's turn_based_aec_to_parallel -> supersuit.pettingzoo_env_to_vec_env_v1
            -> concat_vec_envs_v1(32, base_class="stable_baselines3"), and a small VecEnvWrapper that hands
            MaskablePPO the masks from the observations (as a user of that glue writes it): 32 games, two slots
            each (the agent not to move plays nothing)
Rows are environment steps per second as SB3 counts them (num_timesteps over the wall clock of learn(), learning
included), of the rollouts alone (collect_rollouts), and of the environment alone (the same VecEnv stepped with
the lowest legal index, no learner); the sides alternate block by block and each ratio is the
median of the blocks' ratios.  torch and BLAS run one thread.  Writes bench/out/sb3.json.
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

import numpy as np  # noqa: E402
import torch  # noqa: E402

torch.set_num_threads(1)

try:
    import supersuit
    from pettingzoo.utils.conversions import turn_based_aec_to_parallel
    from sb3_contrib import MaskablePPO
    from stable_baselines3.common.callbacks import BaseCallback
    from stable_baselines3.common.vec_env import VecEnvWrapper
except ImportError as missing:  # a smoke run where the stacks are not installed
    print(f"bench/sb3.py skipped: {missing}")
    sys.exit(0)

import kelvarn_rl  # noqa: E402
from kelvarn_rl.sb3 import FogChessVecEnv  # noqa: E402

SLOTS, N_STEPS = 64, 32


class MasksFromObservations(VecEnvWrapper):
    """What a user of SuperSuit's glue writes for MaskablePPO: the Dict observation split into the input and the
    action masks, which env_method("action_masks") returns."""

    def __init__(self, venv):
        super().__init__(venv, observation_space=venv.observation_space["observation"])
        self.masks = None

    def reset(self):
        observations = self.venv.reset()
        self.masks = observations["action_mask"].astype(bool)
        return observations["observation"]

    def step_wait(self):
        observations, rewards, dones, infos = self.venv.step_wait()
        self.masks = observations["action_mask"].astype(bool)
        return observations["observation"], rewards, dones, infos

    def has_attr(self, attr_name):
        return attr_name == "action_masks" or self.venv.has_attr(attr_name)

    def env_method(self, method_name, *method_args, indices=None, **method_kwargs):
        if method_name == "action_masks":
            return list(self.masks)
        return self.venv.env_method(method_name, *method_args, indices=indices, **method_kwargs)


def supersuit_env():
    parallel = turn_based_aec_to_parallel(kelvarn_rl.env())
    vector = supersuit.pettingzoo_env_to_vec_env_v1(parallel)
    vector = supersuit.concat_vec_envs_v1(vector, SLOTS // 2, num_cpus=0, base_class="stable_baselines3")
    return MasksFromObservations(vector)


class RolloutTime(BaseCallback):
    def __init__(self):
        super().__init__()
        self.seconds, self.started = 0.0, 0.0

    def _on_rollout_start(self):
        self.started = time.perf_counter()

    def _on_rollout_end(self):
        self.seconds += time.perf_counter() - self.started

    def _on_step(self):
        return True


class Learner:
    def __init__(self, env):
        self.model = MaskablePPO("MlpPolicy", env, n_steps=N_STEPS, batch_size=512, n_epochs=1, verbose=0)
        self.model.learn(SLOTS * N_STEPS)  # warm

    def run(self, rounds):
        timer = RolloutTime()
        steps = self.model.num_timesteps
        started = time.perf_counter()
        self.model.learn(SLOTS * N_STEPS * rounds, callback=timer, reset_num_timesteps=False)
        seconds = time.perf_counter() - started
        steps = self.model.num_timesteps - steps
        return steps / seconds, steps / timer.seconds


def env_alone(env, steps):
    """Environment steps per second of the environment without the learner: the lowest legal index of each slot
    (any index in a slot with no legal move)."""
    env.reset()
    started = time.perf_counter()
    for _ in range(steps):
        masks = np.stack(env.env_method("action_masks"))
        env.step(masks.argmax(axis=1))
    return SLOTS * steps / (time.perf_counter() - started)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="short smoke run")
    args = parser.parse_args()
    blocks, rounds = (1, 1) if args.quick else (5, 4)
    load = os.getloadavg()
    print(f"{machine.cpus_text()}, torch 1 thread, load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f} at the "
          "start")
    learners = {"vector": Learner(FogChessVecEnv(SLOTS, opponent="random")), "supersuit": Learner(supersuit_env())}
    samples = {name: [] for name in learners}
    alone = {name: [] for name in learners}
    for _ in range(blocks):
        for name, learner in learners.items():
            samples[name].append(learner.run(rounds))
            alone[name].append(env_alone(learner.model.get_env(), 20 * rounds))
    load = os.getloadavg()
    print(f"load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f} at the end")
    rows = {name: {"steps_per_s": statistics.median(s[0] for s in samples[name]),
                   "rollout_steps_per_s": statistics.median(s[1] for s in samples[name]),
                   "env_alone_steps_per_s": statistics.median(alone[name])} for name in learners}
    alone_ratio = statistics.median(v / s for v, s in zip(alone["vector"], alone["supersuit"]))
    ratio = statistics.median(v[0] / s[0] for v, s in zip(samples["vector"], samples["supersuit"]))
    rollout_ratio = statistics.median(v[1] / s[1] for v, s in zip(samples["vector"], samples["supersuit"]))
    print(f"{'':<12}{'steps/s (learn)':>18}{'steps/s (rollouts)':>20}{'steps/s (env alone)':>21}")
    for name, row in rows.items():
        print(f"{name:<12}{row['steps_per_s']:>18,.0f}{row['rollout_steps_per_s']:>20,.0f}"
              f"{row['env_alone_steps_per_s']:>21,.0f}")
    print(f"vector/supersuit: {ratio:.1f}x with learning, {rollout_ratio:.1f}x in the rollouts (target >= 5x), "
          f"{alone_ratio:.1f}x for the environments alone")
    os.makedirs(os.path.join(HERE, "out"), exist_ok=True)
    with open(os.path.join(HERE, "out", "sb3.json"), "w") as out:
        json.dump({"cpus": machine.cpus_text(), "rows": rows, "ratio": ratio, "rollout_ratio": rollout_ratio,
                   "env_alone_ratio": alone_ratio}, out, indent=1)


if __name__ == "__main__":
    main()
