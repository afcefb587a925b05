"""Benchmark of sb3-contrib's MaskablePPO on kelvarn_rl.sb3.FogChessVecEnv against the same learner on the AEC
environment through SuperSuit's vector glue, and what bounds the ratio.

    python bench/sb3.py            # full run (a few minutes)
    python bench/sb3.py --quick    # short smoke run

Both learners are MaskablePPO("MlpPolicy", n_steps=32, batch_size=512, n_epochs=1) over 64 environment slots,
float32 observations, torch on one thread; once with MlpPolicy as it comes (its inputs flattened) and once with
kelvarn_rl.sb3.SquareFeatures as its features extractor, the same on both sides:
  vector    FogChessVecEnv(64, opponent="random"): 64 games, each slot the learner's side against the opponent
  supersuit kelvarn_rl.env() -> pettingzoo's turn_based_aec_to_parallel -> supersuit.pettingzoo_env_to_vec_env_v1
            -> concat_vec_envs_v1(32, base_class="stable_baselines3"), and a small VecEnvWrapper that hands
            MaskablePPO the masks from the observations (as a user of that glue writes it): 32 games, two slots
            each (the agent not to move plays nothing)
Rows are environment steps per second as SB3 counts them (num_timesteps over the wall clock of learn(), learning
included), of the rollouts alone (collect_rollouts), and of the environment alone (the same VecEnv stepped with
the lowest legal index, no learner); then the split of learn()'s time per environment step between the
environment (its step, reset and action masks, timed where MaskablePPO calls them) and the learner (the rest), and
the ratio the split bounds: with the vector environment taking no time at all, learn() would run
(learner + supersuit's environment) / learner times as many steps as on SuperSuit.  The sides alternate block by
block and each ratio is the median of the blocks' ratios.  BLAS runs one thread.  Writes bench/out/sb3.json.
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
from kelvarn_rl.sb3 import FogChessVecEnv, SquareFeatures  # noqa: E402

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


def time_environment(env):
    """Wraps the VecEnv's own methods that MaskablePPO calls (step_async and step_wait through step, env_method for
    the masks, reset) with a clock; returns the list whose one item sums their seconds."""
    spent = [0.0]
    for name in ("step_async", "step_wait", "env_method", "reset"):
        method = getattr(env, name)

        def timed(*args, method=method, **kwargs):
            started = time.perf_counter()
            try:
                return method(*args, **kwargs)
            finally:
                spent[0] += time.perf_counter() - started

        setattr(env, name, timed)
    return spent


class Learner:
    def __init__(self, env, policy_kwargs):
        self.model = MaskablePPO("MlpPolicy", env, n_steps=N_STEPS, batch_size=512, n_epochs=1, verbose=0,
                                 policy_kwargs=policy_kwargs)
        self.model.learn(SLOTS * N_STEPS)  # warm
        self.environment_seconds = time_environment(self.model.get_env())

    def run(self, rounds):
        timer = RolloutTime()
        steps = self.model.num_timesteps
        environment = self.environment_seconds[0]
        started = time.perf_counter()
        self.model.learn(SLOTS * N_STEPS * rounds, callback=timer, reset_num_timesteps=False)
        seconds = time.perf_counter() - started
        steps = self.model.num_timesteps - steps
        environment = self.environment_seconds[0] - environment
        return steps / seconds, steps / timer.seconds, environment / steps, (seconds - environment) / steps


def env_alone(env, steps):
    """Environment steps per second of the environment without the learner: the lowest legal index of each slot
    (any index in a slot with no legal move)."""
    env.reset()
    started = time.perf_counter()
    for _ in range(steps):
        masks = np.stack(env.env_method("action_masks"))
        env.step(masks.argmax(axis=1))
    return SLOTS * steps / (time.perf_counter() - started)


POLICIES = {"MlpPolicy": {}, "MlpPolicy, SquareFeatures": {"features_extractor_class": SquareFeatures}}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="short smoke run")
    args = parser.parse_args()
    blocks, rounds = (1, 1) if args.quick else (5, 4)
    load = os.getloadavg()
    print(f"{machine.cpus_text()}, torch 1 thread, load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f} at the "
          "start")
    results = {}
    for policy, policy_kwargs in POLICIES.items():
        learners = {"vector": Learner(FogChessVecEnv(SLOTS, opponent="random"), policy_kwargs),
                    "supersuit": Learner(supersuit_env(), policy_kwargs)}
        samples = {name: [] for name in learners}
        alone = {name: [] for name in learners}
        for _ in range(blocks):
            for name, learner in learners.items():
                samples[name].append(learner.run(rounds))
                alone[name].append(env_alone(learner.model.get_env(), 20 * rounds))
        rows = {name: {"steps_per_s": statistics.median(s[0] for s in samples[name]),
                       "rollout_steps_per_s": statistics.median(s[1] for s in samples[name]),
                       "env_alone_steps_per_s": statistics.median(alone[name]),
                       "env_us_per_step": 1e6 * statistics.median(s[2] for s in samples[name]),
                       "learner_us_per_step": 1e6 * statistics.median(s[3] for s in samples[name])}
                for name in learners}
        learner, theirs = rows["vector"]["learner_us_per_step"], rows["supersuit"]["env_us_per_step"]
        results[policy] = {
            "rows": rows,
            "ratio": statistics.median(v[0] / s[0] for v, s in zip(samples["vector"], samples["supersuit"])),
            "rollout_ratio": statistics.median(v[1] / s[1] for v, s in zip(samples["vector"], samples["supersuit"])),
            "env_alone_ratio": statistics.median(v / s for v, s in zip(alone["vector"], alone["supersuit"])),
            "bound": (learner + theirs) / learner}
    load = os.getloadavg()
    print(f"load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f} at the end")
    for policy, result in results.items():
        print(f"{policy}:")
        print(f"  {'':<12}{'steps/s (learn)':>17}{'(rollouts)':>12}{'(env alone)':>13}"
              f"{'env us/step':>13}{'learner us/step':>17}{'env share':>11}")
        for name, row in result["rows"].items():
            share = row["env_us_per_step"] / (row["env_us_per_step"] + row["learner_us_per_step"])
            print(f"  {name:<12}{row['steps_per_s']:>17,.0f}{row['rollout_steps_per_s']:>12,.0f}"
                  f"{row['env_alone_steps_per_s']:>13,.0f}{row['env_us_per_step']:>13,.1f}"
                  f"{row['learner_us_per_step']:>17,.0f}{share:>10.1%}")
        print(f"  vector/supersuit: {result['ratio']:.2f}x with learning (target >= 5x), {result['rollout_ratio']:.2f}x "
              f"in the rollouts, {result['env_alone_ratio']:.1f}x for the environments alone; at most "
              f"{result['bound']:.2f}x with this learner even if the vector env took no time")
    os.makedirs(os.path.join(HERE, "out"), exist_ok=True)
    with open(os.path.join(HERE, "out", "sb3.json"), "w") as out:
        json.dump({"cpus": machine.cpus_text(), "policies": results}, out, indent=1)


if __name__ == "__main__":
    main()
