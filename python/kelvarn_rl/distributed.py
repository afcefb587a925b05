"""Self-play spread over Ray actors: each actor owns a GameBatch and a copy of the policy network, plays whole games
with one batched forward pass per ply, and returns NumPy trajectories; the learner trains on them and broadcasts
the new weights at the start of the next round (one object in Ray's store, read by every actor).

    selfplay = RaySelfPlay(lambda: FogNet(), actors=4, games_per_actor=32, max_plies=80)   # a local Ray
    selfplay = RaySelfPlay(..., address="10.0.0.1:6379")                                    # a running cluster
    data = selfplay.play(weights(net))      # Trajectories of 4 x 32 games
    selfplay.shutdown()

A local Ray is pinned to 127.0.0.1 with no dashboard, and usage reporting is off: left to itself, Ray binds the
machine's outside address and reports its use over the internet.
"""

from __future__ import annotations

import contextlib
import os
from collections.abc import Callable, Iterator
from typing import Any, cast

import numpy as np

import kelvarn_batch

from kelvarn_rl.selfplay import Trajectories, play_games

ModelFactory = Callable[[], Any]  # () -> torch.nn.Module


class SelfPlayWorker:
    """One GameBatch and one policy network; `play` runs a round of self-play with the weights it is given.
    Works in-process as it is; RaySelfPlay runs it as a Ray actor."""

    def __init__(self, model_factory: ModelFactory, games: int, max_plies: int, seed: int, threads: int = 1) -> None:
        import torch

        from kelvarn_rl.model import NetPolicy

        torch.set_num_threads(threads)
        self.net = model_factory()
        self.net.eval()
        self.batch = kelvarn_batch.GameBatch(games)
        self.max_plies, self.seed = max_plies, seed
        self.policy = NetPolicy(self.net, seed)

    def play(self, state: dict[str, np.ndarray] | None, round_number: int) -> Trajectories:
        from kelvarn_rl.model import load_weights

        if state is not None:
            load_weights(self.net, state)
        self.policy.generator.manual_seed(self.seed * 1_000_003 + round_number)
        self.batch.reset()
        return play_games(self.batch, self.policy, self.policy, self.max_plies)

    def node_id(self) -> str:
        import ray

        return str(ray.get_runtime_context().get_node_id())


def local_ray_options(num_cpus: int | None = None) -> dict[str, Any]:
    """ray.init arguments for a Ray on this machine alone, on loopback."""
    return {"num_cpus": num_cpus, "include_dashboard": False, "_node_ip_address": "127.0.0.1",
            "configure_logging": False, "log_to_driver": False}


@contextlib.contextmanager
def loopback_only() -> Iterator[None]:
    """While Ray starts inside it, makes Ray keep to 127.0.0.1.

    Ray turns a node address of 127.0.0.1 into the machine's outside address unless it believes it runs without a
    cluster, as on macOS and Windows.  The processes it starts read that from the environment, and this process
    read it once, when it imported Ray: both are set for the start and put back afterwards, so that a later
    `ray start` or cluster join from this process is unaffected."""
    from ray._private import ray_constants

    saved_environment = os.environ.get(_NO_CLUSTER)
    saved_constant = ray_constants.ENABLE_RAY_CLUSTER
    os.environ[_NO_CLUSTER] = "0"
    ray_constants.ENABLE_RAY_CLUSTER = False
    try:
        yield
    finally:
        ray_constants.ENABLE_RAY_CLUSTER = saved_constant
        if saved_environment is None:
            del os.environ[_NO_CLUSTER]
        else:
            os.environ[_NO_CLUSTER] = saved_environment


_NO_CLUSTER = "RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"


def init_ray(address: str | None = None, num_cpus: int | None = None) -> bool:
    """Starts a local Ray on 127.0.0.1 (nothing listens on any other address), or joins the cluster at `address`
    ("HOST:PORT" of a `ray start --head`).  Usage reporting is off either way.  Returns whether this call started
    Ray (and so should shut it down)."""
    os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")
    import ray

    if ray.is_initialized():
        return False
    if address is None:
        with loopback_only():
            ray.init(**local_ray_options(num_cpus))
    else:
        ray.init(address=address, log_to_driver=False)
    return True


class RaySelfPlay:
    """`actors` SelfPlayWorkers as Ray actors (one CPU each), spread by Ray over the cluster's nodes."""

    def __init__(self, model_factory: ModelFactory, actors: int, games_per_actor: int, max_plies: int,
                 address: str | None = None, num_cpus: int | None = None, seed: int = 0,
                 scheduling: str = "DEFAULT") -> None:
        import ray

        self.started = init_ray(address, num_cpus)
        # ray.remote's overloads do not take a strategy given as a str variable.
        remote = cast(Any, ray).remote(num_cpus=1, scheduling_strategy=scheduling)(SelfPlayWorker)
        self.actors = [remote.remote(model_factory, games_per_actor, max_plies, seed * 1000 + number)
                       for number in range(actors)]
        self.round = 0

    def play(self, state: dict[str, np.ndarray] | None) -> Trajectories:
        """One round: every actor plays its games with `state` (None keeps the weights they have)."""
        import ray

        shared = ray.put(state)  # one copy in the object store, whatever the number of actors
        parts = ray.get([actor.play.remote(shared, self.round) for actor in self.actors])
        self.round += 1
        return Trajectories.concatenate(parts)

    def node_ids(self) -> list[str]:
        import ray

        return list(ray.get([actor.node_id.remote() for actor in self.actors]))

    def shutdown(self) -> None:
        import ray

        for actor in self.actors:
            ray.kill(actor)
        self.actors = []
        if self.started:
            ray.shutdown()
            self.started = False
