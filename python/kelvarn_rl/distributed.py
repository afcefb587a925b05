"""Self-play spread over Ray actors: each actor owns a GameBatch and a copy of the policy network, plays whole games
with one batched forward pass per ply, and returns NumPy trajectories; the learner trains on them and broadcasts
the new weights at the start of the next round (one object in Ray's store, read by every actor).

    selfplay = RaySelfPlay(lambda: FogNet(), actors=4, games_per_actor=32, max_plies=80)   # a local Ray
    selfplay = RaySelfPlay(..., address="10.0.0.1:6379")                                    # a running cluster
    data = selfplay.play(weights(net))      # Trajectories of 4 x 32 games
    selfplay.shutdown()

A local Ray keeps to this machine (see init_ray): left to itself, Ray listens on the machine's outside address, and
its dashboard process asks the network for a cloud provider's metadata service even with usage statistics off.
"""

from __future__ import annotations

import contextlib
import ipaddress
import os
from collections.abc import Callable, Iterator
from typing import Any, cast

import numpy as np

import kelvarn_batch

from kelvarn_rl.play import Rules, View
from kelvarn_rl.selfplay import Trajectories, play_games

ModelFactory = Callable[[], Any]  # () -> torch.nn.Module


class SelfPlayWorker:
    """One GameBatch and one policy network; `play` runs a round of self-play with the weights it is given.
    Works in-process as it is; RaySelfPlay runs it as a Ray actor."""

    def __init__(self, model_factory: ModelFactory, games: int, max_plies: int, seed: int, threads: int = 1,
                 rules: Rules = "kelvarn", view: View = "own") -> None:
        import torch

        from kelvarn_rl.model import NetPolicy

        torch.set_num_threads(threads)
        self.net = model_factory()
        self.net.eval()
        self.batch = kelvarn_batch.GameBatch(games, rules=rules)
        self.max_plies, self.seed, self.view = max_plies, seed, view
        self.policy = NetPolicy(self.net, seed)

    def play(self, state: dict[str, np.ndarray] | None, round_number: int) -> Trajectories:
        from kelvarn_rl.model import load_weights

        if state is not None:
            load_weights(self.net, state)
        self.policy.generator.manual_seed(self.seed * 1_000_003 + round_number)
        self.batch.reset()
        return play_games(self.batch, self.policy, self.policy, self.max_plies, view=self.view)

    def node_id(self) -> str:
        import ray

        return str(ray.get_runtime_context().get_node_id())


def usable_cpus() -> int:
    """The CPUs this process may run on: its affinity mask, which `taskset` or a container's CPU set makes smaller than
    the machine (the machine's count where there are no affinity masks, as on macOS)."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


# The environment of a local start: every Ray process reads it when it starts, and this one when it imports Ray.
LOCAL_ENVIRONMENT = {
    # Ray's documented switch for machines that take part in no cluster (the note on Windows and macOS in Ray's
    # cluster overview), on by default on Linux: at 0 the node takes 127.0.0.1 for its address, so every listener is
    # on loopback, and no process looks for the machine's outside address (a UDP connect to 8.8.8.8).
    "RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER": "0",
    # No usage statistics are collected or reported.
    "RAY_USAGE_STATS_ENABLED": "0",
    # No Ray setting stops the lookup of the cloud provider that Ray's dashboard process makes when it starts, with or
    # without usage statistics and the dashboard (HTTP requests to 169.254.169.254 port 80 and, by name, to
    # metadata.google.internal, so a DNS query too).  It asks through Python's proxy settings, so Ray's processes get
    # a proxy at a closed port on loopback: each request fails there at once, and no name is looked up.  no_proxy
    # keeps connections to loopback direct (Ray's own gRPC among them, should RAY_grpc_enable_http_proxy be set).
    "http_proxy": "http://127.0.0.1:9",
    "https_proxy": "http://127.0.0.1:9",
    "no_proxy": "localhost,127.0.0.1,::1",
}


def local_ray_options(num_cpus: int | None = None) -> dict[str, Any]:
    """ray.init arguments for a Ray on this machine alone: always a new one (not a cluster that RAY_ADDRESS or a
    `ray start` on this machine names), with the CPUs this process may use and no dashboard."""
    return {"address": "local", "num_cpus": usable_cpus() if num_cpus is None else num_cpus,
            "include_dashboard": False, "configure_logging": False, "log_to_driver": False}


@contextlib.contextmanager
def environment(values: dict[str, str]) -> Iterator[None]:
    """Sets `values` in os.environ for the block, then puts back what was there."""
    saved = {name: os.environ.get(name) for name in values}
    os.environ.update(values)
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def init_ray(address: str | None = None, num_cpus: int | None = None) -> bool:
    """Starts a local Ray that keeps to this machine, or joins the cluster at `address` ("HOST:PORT" of a
    `ray start --head`); a Ray this process already runs is used as it is.  Returns whether this call started Ray
    (and so should shut it down).

    The local Ray gets `num_cpus` CPUs (by default those this process may run on), listens on 127.0.0.1 alone and
    connects to loopback addresses and Unix sockets alone: LOCAL_ENVIRONMENT holds the settings and why.  One of them
    is no Ray setting: Ray has none that stops its dashboard process from looking up the cloud provider (requests to
    169.254.169.254 and metadata.google.internal), so the HTTP proxy of Ray's processes, actors included, is a closed
    port on loopback, and an actor of this Ray cannot fetch anything over HTTP or HTTPS; start Ray yourself
    (ray.init) before RaySelfPlay if yours must.  Ray reads the switch to 127.0.0.1 once in each process, when it is
    imported: if this process imported Ray before without RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER=0, a local start raises
    RuntimeError and starts nothing, since Ray would start on the machine's outside address; and once a local start
    has imported Ray, this process joins no cluster.

    With `address`, Ray is as that cluster has it; usage statistics are off here unless RAY_USAGE_STATS_ENABLED says
    otherwise."""
    if address is not None:
        os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")
        import ray

        if ray.is_initialized():
            return False
        ray.init(address=address, log_to_driver=False)
        return True
    with environment(LOCAL_ENVIRONMENT):
        import ray

        if ray.is_initialized():
            return False
        node_address: str = cast(Any, ray.util).get_node_ip_address()  # untyped in Ray
        if not ipaddress.ip_address(node_address).is_loopback:
            raise RuntimeError(
                f"Ray was imported before init_ray could keep it to this machine, and would start on {node_address}: "
                "import Ray after starting a local Ray, or set RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER=0 before importing it")
        ray.init(**local_ray_options(num_cpus))
    return True


class RaySelfPlay:
    """`actors` SelfPlayWorkers as Ray actors (one CPU each), spread by Ray over the cluster's nodes."""

    def __init__(self, model_factory: ModelFactory, actors: int, games_per_actor: int, max_plies: int,
                 address: str | None = None, num_cpus: int | None = None, seed: int = 0,
                 scheduling: str = "DEFAULT", rules: Rules = "kelvarn", view: View = "own") -> None:
        self.started = init_ray(address, num_cpus)  # before this module imports Ray: see init_ray
        import ray

        # ray.remote's overloads do not take a strategy given as a str variable.
        remote = cast(Any, ray).remote(num_cpus=1, scheduling_strategy=scheduling)(SelfPlayWorker)
        self.actors = [remote.remote(model_factory, games_per_actor, max_plies, seed * 1000 + number, rules=rules,
                                     view=view)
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
