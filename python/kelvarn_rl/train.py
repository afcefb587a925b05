"""Training by search-guided self-play (expert iteration, as AlphaZero trains): the search agent teaches the network.

    python -m kelvarn_rl.train --out runs/kelvarn --minutes 60             # on every CPU this process may use
    taskset -c 0-7 python -m kelvarn_rl.train --rules dark --out runs/dark  # on 8 of them
    python -m kelvarn_rl.train --resume --out runs/kelvarn --minutes 90    # the same run, on to 90 minutes
    python -m kelvarn_rl.train --ray --out runs/ray                        # actors on a local Ray (loopback)
    python -m kelvarn_rl.train --address HOST:6379 --out runs/cluster      # actors on a running Ray cluster

Actors play many games at once, one `GameBatch` each, with the search agent (kelvarn_rl.search) on both sides, each
side searching its own belief fed with nothing but its private observations and legal masks.  For every move they
record what the mover saw (its private observation and legal mask), the share of the search's root visits each
legal move got (the policy target) and, once the game is over, its result for the mover (the value target: +1, 0,
-1; a game cut off at the ply limit is adjudicated by material, as everywhere in kelvarn_rl).  The learner keeps the
newest positions in a replay buffer of bounded size, trains the network on minibatches drawn from it (cross-entropy
to the visit shares over the legal moves, squared error of the value), and publishes its weights, which the actors
take up between moves.  Every few minutes the current network, alone (its most likely legal move) and with the
search, plays fixed anchors (random, the greedy capturer, the default network of examples/train.py, shipped in
kelvarn_rl/anchors/, and the best network so far); the ratings of every point, fitted together with the anchors'
games among themselves (kelvarn_rl.elo, random = 0), make the run's Elo curve.

Where it runs: the learner in this process, the actors in processes of their own (multiprocessing, nothing to
start), or as Ray actors with `--ray` / `--address`; the evaluation in a pool of processes.  Each part is pinned to
CPUs of its own (os.sched_setaffinity) from those this process may use, and sizes torch's threads to them.

The run folder (--out) holds config.json (every option of the run), checkpoint.pt (the network, the optimiser, the
counters and the Elo log; kelvarn_rl.checkpoint reads it), replay.npz (the replay buffer), best.pt (the best
network so far), elo.json and elo.png (the curve), and evals/ (the network of each evaluation point).  Every file
is written beside its name and renamed over it, so that a run stopped at any moment leaves each one whole; Ctrl-C
writes a last checkpoint and says where it is.  A new run does not start where --out holds one: --resume goes on
with that run, --force removes its files and starts afresh.  Needs torch, and Ray for --ray.
"""

from __future__ import annotations

if __name__ == "__main__":
    # Run as a command: say how to install torch, which the imports below need, rather than fail inside them.
    from kelvarn_rl.optional import TorchMissing, require_torch

    try:
        require_torch("python -m kelvarn_rl.train")
    except TorchMissing as missing:
        raise SystemExit(str(missing)) from None

import argparse
import concurrent.futures
import dataclasses
import json
import multiprocessing
import os
import queue
import shutil
import signal
import socket
import textwrap
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field, fields
from pathlib import Path
from typing import Any, cast

import numpy as np

import kelvarn_batch

from kelvarn_rl import arena, elo
from kelvarn_rl.agents import entrant
from kelvarn_rl.distributed import init_ray, usable_cpus
from kelvarn_rl.search import SearchAgent, SearchConfig, parse_options
from kelvarn_rl.play import RULES, Rules, Turn, end_counts, play_games

FORMAT, VERSION = "kelvarn_rl checkpoint", 1  # kelvarn_rl.checkpoint's: checkpoint.load reads a run's checkpoint
RUN = "kelvarn_rl.train"
ANCHORS = Path(__file__).with_name("anchors")
SQUARES, FEATURES = kelvarn_batch.INPUT_SHAPE
ACTIONS = kelvarn_batch.ACTIONS
POLICY_ENTRIES = 96  # the most legal moves a recorded visit distribution keeps (the most visited; few have more)
_OBSERVATION_BYTES = (FEATURES + 7) // 8
_MASK_BYTES = ACTIONS // 8


def ppo_anchor(rules: str) -> Path:
    """The default network of examples/train.py for `rules` (its seed-0 run, `python examples/train.py [--rules
    dark]`), kept as a FogNet's bare state_dict: the anchor every run's curve is measured against."""
    return ANCHORS / f"ppo-{rules}.pt"


@dataclass(frozen=True)
class TrainConfig:
    """Every option of a run (config.json in the run folder).  `check` says which is out of range."""

    rules: str = "kelvarn"
    minutes: float = 60.0             # wall-clock budget of the run (with --resume: in all)
    max_steps: int = 0                # stop after this many learner steps as well (0: no such limit)
    actors: int = 0                   # actor processes (0: the CPUs left by the learner and the evaluation)
    learner_cpus: int = 1
    eval_cpus: int = 1
    games_per_actor: int = 16         # games each actor plays at once, in one GameBatch
    max_plies: int = 200              # self-play's ply limit (adjudicated by material)
    # Self-play's search (kelvarn_rl.search.parse_options).  capacity=1000: a search over 1,000 held positions
    # played level with one over 10,000 at under half the cost (docs/training.md).
    search: str = "sims=24,dets=4,capacity=1000,material=0.1,noise=0.3,tmoves=12"
    network: str = "boardnet"         # boardnet or fognet
    channels: int = 32                # BoardNet's
    blocks: int = 4                   # BoardNet's
    width: int = 64                   # FogNet's
    buffer: int = 150_000             # positions the replay buffer keeps, the newest
    min_positions: int = 2_000        # positions in the buffer before the learner starts
    batch: int = 256                  # positions a learner step
    lr: float = 1e-3
    weight_decay: float = 1e-4
    value_weight: float = 1.0
    replay_ratio: float = 4.0         # the most positions trained on per position played (0: no limit)
    publish_every: int = 10           # learner steps between the weights the actors take up
    eval_minutes: float = 5.0         # minutes between evaluations (one at the start and one at the end besides)
    eval_games: int = 40              # games against each anchor, half with each colour
    eval_block: int = 10              # games played together in one evaluation block
    eval_max_plies: int = 300         # the arena's ply limit
    eval_opening: int = 4             # random opening plies of each evaluation game, the same for both colours
    eval_search: str = ""             # the search of the evaluation (empty: self-play's, without noise or temperature)
    checkpoint_minutes: float = 5.0
    progress_seconds: float = 30.0
    seed: int = 0

    def check(self) -> None:
        """A ValueError naming the first option out of range; nothing else is done."""
        def need(ok: bool, name: str, what: str) -> None:
            if not ok:
                raise ValueError(f"--{name.replace('_', '-')} {what} (got {getattr(self, name)!r})")

        need(self.rules in RULES, "rules", f"must be one of {', '.join(RULES)}")
        need(self.network in ("boardnet", "fognet"), "network", "must be boardnet or fognet")
        for name in ("minutes", "eval_minutes", "checkpoint_minutes", "progress_seconds", "lr"):
            need(getattr(self, name) > 0, name, "must be above 0")
        for name in ("learner_cpus", "eval_cpus", "games_per_actor", "max_plies", "channels", "width", "buffer",
                     "batch", "publish_every", "eval_games", "eval_block", "eval_max_plies"):
            need(getattr(self, name) >= 1, name, "must be at least 1")
        for name in ("max_steps", "actors", "blocks", "min_positions", "seed", "eval_opening"):
            need(getattr(self, name) >= 0, name, "must be at least 0")
        for name in ("weight_decay", "value_weight", "replay_ratio"):
            need(getattr(self, name) >= 0, name, "must be at least 0")
        need(self.min_positions <= self.buffer, "min_positions", "must not exceed --buffer")
        need(self.batch <= self.buffer, "batch", "must not exceed --buffer")
        for name in ("search", "eval_search"):
            try:
                parse_options(getattr(self, name))
            except ValueError as error:
                raise ValueError(f"--{name.replace('_', '-')}: {error}") from None

    def self_play_search(self) -> SearchConfig:
        return parse_options(self.search)

    def evaluation_search(self) -> str:
        """The search options of the evaluation's search agent."""
        if self.eval_search:
            return self.eval_search
        played = self.self_play_search()
        return f"sims={played.simulations},dets={played.determinizations},c={played.exploration}," \
               f"capacity={played.capacity},material={played.material}"

    def network_blueprint(self) -> dict[str, Any]:
        if self.network == "fognet":
            return {"architecture": "fognet", "width": self.width}
        return {"architecture": "boardnet", "channels": self.channels, "blocks": self.blocks}


# What may differ when a run is resumed: the budget and how often it reports.
RESUMABLE = ("minutes", "max_steps", "progress_seconds", "checkpoint_minutes", "actors", "learner_cpus", "eval_cpus")


# ---------------------------------------------------------------------------------------------------- records ----

def _empty_records() -> dict[str, np.ndarray]:
    return {"observations": np.zeros((0, SQUARES, _OBSERVATION_BYTES), np.uint8),
            "masks": np.zeros((0, _MASK_BYTES), np.uint8),
            "policy_index": np.zeros((0, POLICY_ENTRIES), np.uint16),
            "policy_share": np.zeros((0, POLICY_ENTRIES), np.float16),
            "value": np.zeros(0, np.float32)}


def sparse_policy(policy: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """(k, 4352) visit shares -> the POLICY_ENTRIES largest of each row, as indices and shares (rescaled to add up
    to 1 when some are dropped), NULL_ACTION (never legal) and share 0 for the rest."""
    order = np.argsort(-policy, axis=1, kind="stable")[:, :POLICY_ENTRIES]
    shares = np.take_along_axis(policy, order, axis=1)
    total = shares.sum(axis=1, keepdims=True)
    shares = np.divide(shares, total, out=np.zeros_like(shares), where=total > 0)
    index = np.where(shares > 0, order, kelvarn_batch.NULL_ACTION)
    return index.astype(np.uint16), shares.astype(np.float16)


def dense_policy(index: np.ndarray, share: np.ndarray) -> np.ndarray:
    """The inverse of sparse_policy: (k, 4352) float32."""
    out = np.zeros((len(index), ACTIONS), np.float32)
    np.add.at(out, (np.arange(len(index))[:, None], index.astype(np.int64)), share.astype(np.float32))
    return out


def unpack_observations(bits: np.ndarray) -> np.ndarray:
    return np.unpackbits(bits, axis=-1, count=FEATURES)


def unpack_masks(bits: np.ndarray) -> np.ndarray:
    return np.unpackbits(bits, axis=-1, count=ACTIONS).astype(bool)


class ReplayBuffer:
    """The newest `capacity` positions played, packed: observations and masks as bits, visit shares sparse (about
    1.8 KB a position), in a ring."""

    def __init__(self, capacity: int) -> None:
        self.capacity, self.size, self.next = capacity, 0, 0
        empty = _empty_records()
        self.arrays = {name: np.zeros((capacity, *array.shape[1:]), array.dtype) for name, array in empty.items()}

    def __len__(self) -> int:
        return self.size

    def add(self, records: dict[str, np.ndarray]) -> None:
        count = len(records["value"])
        if count >= self.capacity:
            records = {name: records[name][count - self.capacity:] for name in self.arrays}
            count = self.capacity
        rows = (self.next + np.arange(count)) % self.capacity
        for name, array in self.arrays.items():
            array[rows] = records[name]
        self.next = int((self.next + count) % self.capacity)
        self.size = min(self.capacity, self.size + count)

    def ordered(self) -> dict[str, np.ndarray]:
        """The positions held, oldest first."""
        rows = (self.next - self.size + np.arange(self.size)) % self.capacity
        return {name: array[rows] for name, array in self.arrays.items()}

    def sample(self, count: int, random: np.random.Generator) -> dict[str, np.ndarray]:
        rows = random.integers(0, self.size, count)
        return {name: array[rows] for name, array in self.arrays.items()}

    def save(self, path: Path) -> None:
        partial = path.with_name(path.name + ".partial")
        with open(partial, "wb") as out:
            cast(Any, np.savez)(out, **self.ordered())
        os.replace(partial, path)

    @classmethod
    def load(cls, path: Path, capacity: int) -> ReplayBuffer:
        buffer = cls(capacity)
        try:
            with np.load(path) as data:
                records = {name: data[name] for name in buffer.arrays}
        except (OSError, KeyError, ValueError) as error:
            raise ValueError(f"{path} is not a replay buffer of this run: {error}") from None
        for name, array in buffer.arrays.items():
            if records[name].shape[1:] != array.shape[1:] or records[name].dtype != array.dtype:
                raise ValueError(f"{path} holds {name} of shape {records[name].shape[1:]}, not {array.shape[1:]}")
        buffer.add(records)
        return buffer


# ----------------------------------------------------------------------------------------------------- actors ----

def flat_weights(net: Any) -> np.ndarray:
    """Every tensor of the network's state_dict, in order, as one float32 vector (BatchNorm's counts too)."""
    return np.concatenate([t.detach().reshape(-1).float().numpy() for t in net.state_dict().values()])


def load_flat_weights(net: Any, flat: np.ndarray) -> None:
    import torch

    state, offset = {}, 0
    for name, tensor in net.state_dict().items():
        size = tensor.numel()
        state[name] = torch.from_numpy(np.asarray(flat[offset:offset + size])).reshape(tensor.shape).to(tensor.dtype)
        offset += size
    net.load_state_dict(state)


def pin(cpus: Sequence[int], threads: int | None = None) -> int:
    """Keeps this process to `cpus` (where the system lets it) and sizes torch's threads and those of the BLAS and
    OpenMP of anything it starts to them (or to `threads`); returns their number."""
    if cpus and hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, set(cpus))
    count = threads or usable_cpus()
    for name in ("OMP_NUM_THREADS", "MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
        os.environ[name] = str(count)
    import torch

    torch.set_num_threads(count)
    return count


class SelfPlayActor:
    """Plays blocks of self-play games with the search agent on both sides and returns their records.  `take_up`
    is called between moves and returns new flat weights or None."""

    def __init__(self, config: TrainConfig, seed: int) -> None:
        import torch

        from kelvarn_rl.model import build

        torch.manual_seed(seed)
        self.config = config
        self.net = build(config.network_blueprint()).eval()
        self.search = config.self_play_search()
        self.random = np.random.default_rng(seed)
        self.blocks = 0

    def play(self, take_up: Callable[[], np.ndarray | None]) -> dict[str, Any]:
        """One block of games_per_actor games to their ends (kelvarn_rl.play's loop, a search agent in each seat,
        one with White in every game): their records, and how long it took."""
        c = self.config
        rules = cast(Rules, c.rules)
        seeds = self.random.integers(0, 2**62, 2)
        white, black = (SearchAgent(self.net, rules, self.search, int(seed)) for seed in seeds)
        rows: dict[str, list[np.ndarray]] = {name: [] for name in ("game", "white", "observations", "masks",
                                                                   "policy_index", "policy_share", "action")}
        weight_seconds = 0.0

        def record(turn: Turn) -> None:
            nonlocal weight_seconds
            assert isinstance(turn.agent, SearchAgent)
            rows["game"].append(turn.games.copy())
            rows["white"].append(turn.white.copy())
            rows["observations"].append(np.packbits(turn.observations.astype(bool), axis=-1))
            rows["masks"].append(np.packbits(turn.masks, axis=-1))
            index, share = sparse_policy(turn.agent.last_policy)
            rows["policy_index"].append(index)
            rows["policy_share"].append(share)
            rows["action"].append(turn.actions.copy())
            started = time.perf_counter()
            flat = take_up()  # between moves: the next choice is made with the weights taken up here
            if flat is not None:
                load_flat_weights(self.net, flat)
            weight_seconds += time.perf_counter() - started

        started = time.perf_counter()
        played = play_games(kelvarn_batch.GameBatch(c.games_per_actor, rules=rules), white, black,
                            max_plies=c.max_plies, a_white=True, on_move=record, names=("white", "black"))
        seconds = time.perf_counter() - started
        self.blocks += 1
        joined = {name: np.concatenate(parts) for name, parts in rows.items()}
        # Rows in play order: by ply, and by game within a ply; sorted by game (stably), each game's in play order.
        order = np.argsort(joined["game"], kind="stable")
        joined = {name: array[order] for name, array in joined.items()}
        white_score = np.asarray(played.scores, dtype=np.float64)  # a game stopped at the ply limit: by material
        games = joined["game"].astype(np.int64)
        mover_white = joined["white"].astype(bool)
        value = np.where(mover_white, 2.0 * white_score[games] - 1.0, 1.0 - 2.0 * white_score[games])
        return {"observations": joined["observations"].reshape(-1, SQUARES, _OBSERVATION_BYTES).astype(np.uint8),
                "masks": joined["masks"].reshape(-1, _MASK_BYTES).astype(np.uint8),
                "policy_index": joined["policy_index"], "policy_share": joined["policy_share"],
                "value": value.astype(np.float32),
                # Not kept in the buffer: what the record's checks replay the games from.
                "game": games, "action": joined["action"].astype(np.int64), "white": mover_white,
                "white_score": white_score.astype(np.float32), "ends": np.asarray(played.ends, np.int64),
                "plies": np.asarray(played.plies, np.int64), "seconds": seconds, "weight_seconds": weight_seconds}


class _Stopped(Exception):
    """The run has stopped: an actor leaves the block it is playing."""


class _Throttle:
    """Calls `check` at most every `seconds`."""

    def __init__(self, check: Callable[[], np.ndarray | None], seconds: float) -> None:
        self.check, self.seconds, self.last = check, seconds, 0.0

    def __call__(self) -> np.ndarray | None:
        now = time.monotonic()
        if now - self.last < self.seconds:
            return None
        self.last = now
        return self.check()


def _actor_main(number: int, cpus: list[int], config: TrainConfig, seed: int, weights: Any, version: Any,
                records: Any, stop: Any) -> None:
    """An actor process: plays blocks until `stop` is set, taking up the newest published weights between moves."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # Ctrl-C is the learner's: it stops the actors through `stop`
    pin(cpus)
    actor = SelfPlayActor(config, seed)
    seen = -1

    def take_up() -> np.ndarray | None:
        nonlocal seen
        if stop.value:
            raise _Stopped
        before = version.value
        if before == seen or before % 2:  # nothing new, or the learner is writing: the next move will tell
            return None
        flat = np.frombuffer(weights, dtype=np.float32).copy()
        if version.value != before:  # written over while copied
            return None
        seen = before
        return flat

    throttled = _Throttle(take_up, 0.05)
    try:
        first = take_up()
        while first is None:
            time.sleep(0.01)
            first = take_up()
        load_flat_weights(actor.net, first)
        while True:
            played = actor.play(throttled)
            played["actor"] = number
            records.put(played)
    except _Stopped:
        pass


class ProcessActors:
    """Actors as processes of this machine: weights in one shared array, records through a queue of each actor's.

    Nothing an actor touches is locked, so that one killed at any moment leaves the others and the learner going:
    the weights carry a version that the learner makes odd while it writes them (a sequence lock: an actor copies
    them, and keeps the copy if the version was even and the same before and after), the stop flag is a plain
    shared value, and each actor has a queue of its own, dropped with it (a process killed while it writes to a
    multiprocessing queue can leave the queue locked, or a message torn)."""

    def __init__(self, config: TrainConfig, cpus: list[list[int]], seed: int, flat: np.ndarray) -> None:
        self.context = multiprocessing.get_context("spawn")
        self.config, self.cpus, self.seed = config, cpus, seed
        self.weights = self.context.Array("f", len(flat), lock=False)
        self.version = self.context.Value("q", 0, lock=False)
        self.stopping = self.context.Value("b", 0, lock=False)
        self.publish(flat)
        self.processes: list[Any] = [None] * len(cpus)
        self.queues: list[Any] = [None] * len(cpus)
        self.restarts = 0
        for number in range(len(cpus)):
            self._start(number)

    def _start(self, number: int) -> None:
        seed = int(np.random.SeedSequence([self.seed, number, self.restarts]).generate_state(1)[0])
        if self.queues[number] is not None:
            self.queues[number].cancel_join_thread()  # what the dead actor left in it is dropped, never waited for
        self.queues[number] = self.context.Queue()
        process = self.context.Process(target=_actor_main, name=f"kelvarn-actor-{number}", daemon=True,
                                       args=(number, self.cpus[number], self.config, seed, self.weights,
                                             self.version, self.queues[number], self.stopping))
        process.start()
        self.processes[number] = process

    def publish(self, flat: np.ndarray) -> None:
        self.version.value += 1  # odd: being written
        np.frombuffer(self.weights, dtype=np.float32)[:] = flat
        self.version.value += 1

    def receive(self, timeout: float) -> list[dict[str, Any]]:
        """What the live actors have sent, waiting up to `timeout` seconds for something."""
        out: list[dict[str, Any]] = []
        deadline = time.monotonic() + timeout
        while True:
            for process, records in zip(self.processes, self.queues):
                if not process.is_alive():  # its queue may hold a torn message: check() replaces it
                    continue
                try:
                    while True:
                        out.append(records.get_nowait())
                except queue.Empty:
                    pass
            if out or time.monotonic() >= deadline:
                return out
            time.sleep(min(0.005, max(0.0, deadline - time.monotonic())))

    def check(self) -> list[str]:
        """Restarts every actor that died; what happened, one line each."""
        notes = []
        for number, process in enumerate(self.processes):
            if not process.is_alive() and not self.stopping.value:
                self.restarts += 1
                notes.append(f"actor {number} (pid {process.pid}) died with exit code {process.exitcode}: restarted")
                self._start(number)
        return notes

    def stop(self) -> None:
        self.stopping.value = 1
        deadline = time.monotonic() + 30
        while any(p.is_alive() for p in self.processes) and time.monotonic() < deadline:
            self.receive(0.1)  # a process does not exit while what it put on its queue is unread
        for process in self.processes:
            if process.is_alive():
                process.terminate()
            process.join(5)
        for records in self.queues:
            records.cancel_join_thread()
            records.close()


class RayActorMain:
    """An actor on Ray: plays until the weight store says stop, taking up its newest weights between moves and
    putting its records on the run's queue."""

    def node(self) -> str:
        import ray

        return str(cast(Any, ray.util).get_node_ip_address())  # untyped in Ray

    def run(self, number: int, config: TrainConfig, seed: int, store: Any, records: Any) -> int:
        import ray

        pin([], threads=1)  # Ray gives the actor one CPU, placed by Ray
        actor = SelfPlayActor(config, seed)
        seen = -1

        def take_up() -> np.ndarray | None:
            nonlocal seen
            current, refs, stop = ray.get(store.latest.remote(seen))
            if stop:
                raise _Stopped
            if refs is None:
                return None
            seen = current
            return np.asarray(ray.get(refs[0]))

        throttled = _Throttle(take_up, 0.5)
        node = str(cast(Any, ray.util).get_node_ip_address())  # untyped in Ray
        try:
            load_flat_weights(actor.net, take_up())  # type: ignore[arg-type]
            while True:
                played = actor.play(throttled)
                played["actor"], played["node"] = number, node
                records.put(played)
        except _Stopped:
            pass
        return actor.blocks


class WeightStore:
    """The newest weights as an object in Ray's store, with their version; and the run's stop flag."""

    def __init__(self) -> None:
        self.version, self.stop = 0, False
        self.refs: list[Any] | None = None

    def publish(self, version: int, refs: list[Any]) -> None:
        self.version, self.refs = version, refs

    def latest(self, seen: int) -> tuple[int, list[Any] | None, bool]:
        return (self.version, self.refs, self.stop) if self.version != seen else (seen, None, self.stop)

    def set_stop(self) -> None:
        self.stop = True


class RayActors:
    """Actors as Ray actors (one CPU each), on a local Ray kept to loopback or the cluster at `address`."""

    def __init__(self, config: TrainConfig, count: int, seed: int, flat: np.ndarray, address: str | None,
                 num_cpus: int) -> None:
        self.started = init_ray(address, num_cpus=None if address is not None else num_cpus)
        import ray
        from ray.util.queue import Queue

        self.ray, self.config, self.seed = ray, config, seed
        self.store: Any = ray.remote(num_cpus=0)(WeightStore).remote()
        self.records = Queue(actor_options={"num_cpus": 0})
        self.remote = ray.remote(num_cpus=1, max_restarts=0)(RayActorMain)
        self.version, self.restarts = 0, 0
        self.publish(flat)
        self.actors: list[Any] = [None] * count
        self.runs: list[Any] = [None] * count
        self.placed: list[Any] = [None] * count
        for number in range(count):
            self._start(number)

    def _start(self, number: int) -> None:
        seed = int(np.random.SeedSequence([self.seed, number, self.restarts]).generate_state(1)[0])
        self.actors[number] = self.remote.remote()
        # An actor runs its calls in order: node() answers before run() starts.
        self.placed[number] = self.actors[number].node.remote()
        self.runs[number] = self.actors[number].run.remote(number, self.config, seed, self.store, self.records)

    def nodes(self) -> list[str]:
        """The address of the node each actor runs on."""
        return [str(address) for address in self.ray.get(self.placed)]

    def publish(self, flat: np.ndarray) -> None:
        self.version += 1
        self.ray.get(self.store.publish.remote(self.version, [self.ray.put(flat)]))

    def receive(self, timeout: float) -> list[dict[str, Any]]:
        from ray.util.queue import Empty

        try:
            first = self.records.get(timeout=timeout)
        except Empty:
            return []
        return [first, *self.records.get_nowait_batch(self.records.qsize())] if self.records.qsize() else [first]

    def check(self) -> list[str]:
        notes = []
        ready, _ = self.ray.wait(self.runs, num_returns=len(self.runs), timeout=0)
        for ref in ready:
            number = self.runs.index(ref)
            try:
                self.ray.get(ref)
                why = "stopped"
            except Exception as error:  # RayActorError, or what the actor raised
                why = f"died ({type(error).__name__})"
            self.restarts += 1
            notes.append(f"Ray actor {number} {why}: restarted")
            self._start(number)
        return notes

    def stop(self) -> None:
        self.ray.get(self.store.set_stop.remote())
        try:
            self.ray.wait(self.runs, num_returns=len(self.runs), timeout=60)
            while self.records.qsize():
                self.records.get_nowait_batch(self.records.qsize())
        finally:
            for actor in self.actors:
                self.ray.kill(actor)
            if self.started:
                self.ray.shutdown()


# ---------------------------------------------------------------------------------------------------- learner ----

class PolicyValueLearner:
    """AdamW on the network: cross-entropy of its masked policy to the visit shares, plus `value_weight` times the
    squared error of its value to the game's result for the mover."""

    def __init__(self, net: Any, config: TrainConfig) -> None:
        import torch

        self.net, self.config = net, config
        self.optimizer = torch.optim.AdamW(net.parameters(), lr=config.lr, weight_decay=config.weight_decay)

    def step(self, sample: dict[str, np.ndarray]) -> dict[str, float]:
        import torch

        from kelvarn_rl.model import masked_log_softmax

        observations = torch.from_numpy(unpack_observations(sample["observations"])).float()
        masks = torch.from_numpy(unpack_masks(sample["masks"]))
        target = torch.from_numpy(dense_policy(sample["policy_index"], sample["policy_share"]))
        value_target = torch.from_numpy(sample["value"])
        self.net.train()
        logits, value = self.net(observations)
        log_probs = masked_log_softmax(logits, masks).masked_fill(~masks, 0.0)
        policy_loss = -(target * log_probs).sum(dim=1).mean()
        value_loss = (value - value_target).pow(2).mean()
        loss = policy_loss + self.config.value_weight * value_loss
        self.optimizer.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(self.net.parameters(), 1.0)
        self.optimizer.step()
        self.net.eval()
        return {"policy": float(policy_loss.item()), "value": float(value_loss.item())}


# ------------------------------------------------------------------------------------------------- evaluation ----

def _start_evaluator(cpus: list[int]) -> None:
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    pin(cpus)
    import torch

    torch.set_num_threads(1)  # one block a process: the arena's results are the same on one thread


@dataclass
class EloLog:
    """Every evaluation game so far, as the arena's tables: agents, games and points between each pair; and the
    evaluation points (each the network alone and with the search at some moment of the run)."""

    agents: list[str] = field(default_factory=lambda: ["random", "greedy", "ppo"])
    games: list[list[float]] = field(default_factory=lambda: [[0.0] * 3 for _ in range(3)])
    points: list[list[float]] = field(default_factory=lambda: [[0.0] * 3 for _ in range(3)])
    evaluations: list[dict[str, Any]] = field(default_factory=list)
    ply_limit: list[int] = field(default_factory=lambda: [0, 0])  # games the ply limit decided, of all

    def add_agent(self, label: str) -> int:
        if label not in self.agents:
            self.agents.append(label)
            for row in (*self.games, *self.points):
                row.append(0.0)
            self.games.append([0.0] * len(self.agents))
            self.points.append([0.0] * len(self.agents))
        return self.agents.index(label)

    def add(self, a: str, b: str, a_points: float, games: int) -> None:
        i, j = self.add_agent(a), self.add_agent(b)
        self.games[i][j] += games
        self.games[j][i] += games
        self.points[i][j] += a_points
        self.points[j][i] += games - a_points

    def ratings(self) -> dict[str, dict[str, float]]:
        games, points = np.array(self.games), np.array(self.points)
        played = games.sum(axis=1) > 0
        labels = [label for label, p in zip(self.agents, played) if p]
        if len(labels) < 2:
            return {}
        keep = np.flatnonzero(played)
        fitted = elo.fit(games[np.ix_(keep, keep)], points[np.ix_(keep, keep)], labels.index("random"))
        return {label: {"elo": float(fitted.elo[n]), "low": float(fitted.low[n]), "high": float(fitted.high[n])}
                for n, label in enumerate(labels)}


class Evaluation:
    """One evaluation point in flight: its blocks on the evaluation pool."""

    def __init__(self, pool: concurrent.futures.Executor, number: int, snapshot: Path,
                 best: tuple[str, Path] | None, config: TrainConfig, with_anchors: bool,
                 when: dict[str, Any]) -> None:
        self.number, self.when, self.snapshot = number, when, snapshot
        self.net, self.searcher = f"net@{number}", f"search@{number}"
        texts = [f"{self.net}=net:{snapshot}", f"{self.searcher}=search:{snapshot},{config.evaluation_search()}",
                 "random", "greedy", f"ppo=net:{ppo_anchor(config.rules)}"]
        if best is not None:  # the best network so far, under its own point's label
            texts.append(f"{best[0]}=net:{best[1]}")
        entrants = tuple(entrant(text) for text in texts)
        self.labels = [e.label for e in entrants]
        pairs = [(player, anchor) for player in (0, 1) for anchor in range(2, len(entrants))]
        if with_anchors:
            pairs += [(2, 3), (2, 4), (3, 4)]
        setup = arena.Setup(entrants, config.eval_max_plies, threads=1, opening=config.eval_opening)
        self.blocks = []
        for pair_number, (a, b) in enumerate(pairs):
            for first in range(0, config.eval_games, config.eval_block):
                sequence = np.random.SeedSequence([config.seed, number, pair_number, first])
                seeds = tuple(int(s) for s in sequence.generate_state(2))
                self.blocks.append(arena.Block(config.rules, a, b, first,  # type: ignore[arg-type]
                                               min(config.eval_block, config.eval_games - first),
                                               (seeds[0], seeds[1])))
        self.futures = [pool.submit(arena.play_block, setup, block) for block in self.blocks]

    def done(self) -> bool:
        return all(future.done() for future in self.futures)

    def fold(self, log: EloLog) -> tuple[dict[str, float], dict[str, int]]:
        """Adds the point's games to `log`; its scores against each opponent, and the games of each pair that
        differ (by their moves and colours)."""
        scores: dict[str, list[float]] = {}
        games: dict[str, set[tuple[int, bool]]] = {}
        for block, future in zip(self.blocks, self.futures):
            result = future.result()
            a, b = self.labels[block.a], self.labels[block.b]
            log.add(a, b, float(np.sum(result["score"])), len(result["score"]))
            key = f"{a} - {b}"
            scores.setdefault(key, []).extend(result["score"])
            games.setdefault(key, set()).update(zip(result["digest"], result["a_white"]))
            log.ply_limit[0] += int(np.sum(np.asarray(result["end"]) == kelvarn_batch.PLY_LIMIT))
            log.ply_limit[1] += len(result["end"])
        return ({key: float(np.mean(values)) for key, values in scores.items()},
                {key: len(distinct) for key, distinct in games.items()})


def elo_figure(log: EloLog, ratings: dict[str, dict[str, float]], title: str) -> Any:
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    figure = Figure(figsize=(10, 4.2), dpi=100)
    FigureCanvasAgg(figure)
    axes = figure.subplots(1, 2, sharey=True)
    for column, (key, label) in enumerate((("minutes", "wall time (minutes)"),
                                           ("positions", "self-play positions"))):
        ax = axes[column]
        for kind, colour in (("net", "tab:blue"), ("search", "tab:orange")):
            points = [(e[key], ratings[e[kind]]) for e in log.evaluations if e[kind] in ratings]
            if points:
                x = [p[0] for p in points]
                y = [p[1]["elo"] for p in points]
                err = [[p[1]["elo"] - p[1]["low"] for p in points], [p[1]["high"] - p[1]["elo"] for p in points]]
                ax.errorbar(x, y, yerr=err, marker="o", capsize=3, color=colour,
                            label="network alone" if kind == "net" else "network + search")
        for anchor, style in (("greedy", ":"), ("ppo", "--")):
            if anchor in ratings:
                ax.axhline(ratings[anchor]["elo"], color="grey", linestyle=style, linewidth=1,
                           label=f"{anchor} {ratings[anchor]['elo']:+.0f}")
        ax.axhline(0.0, color="black", linewidth=0.6)
        ax.set_xlabel(label)
        ax.grid(alpha=0.3)
    axes[0].set_ylabel("Elo (random = 0), 95% intervals")
    axes[0].legend(fontsize=8, loc="upper left")
    figure.suptitle("\n".join(textwrap.wrap(title, 120)), fontsize=10)  # a long search's options on two lines
    figure.tight_layout()
    return figure


# -------------------------------------------------------------------------------------------------------- run ----

def _write_json(path: Path, data: Any) -> None:
    partial = path.with_name(path.name + ".partial")
    partial.write_text(json.dumps(data, indent=2) + "\n")
    os.replace(partial, path)


def _save_torch(path: Path, data: Any) -> None:
    import torch

    partial = path.with_name(path.name + ".partial")
    torch.save(data, partial)
    os.replace(partial, path)


def check_address(address: str) -> None:
    """A ValueError unless a Ray head answers at HOST:PORT: before anything starts, since joining waits long."""
    host, sep, port = address.rpartition(":")
    if not sep or not host or not port.isdigit():
        raise ValueError(f"--address {address!r} is not HOST:PORT")
    try:
        socket.create_connection((host, int(port)), timeout=5).close()
    except OSError as error:
        raise ValueError(f"--address {address}: no Ray head answers there ({error.strerror or error})") from None


def assign_cpus(cpus: list[int], config: TrainConfig, actors: int) -> tuple[list[int], list[int], list[list[int]]]:
    """The learner's, the evaluation's and each actor's CPUs, in that order from `cpus`; where there are fewer CPUs
    than parts, they are shared in turn."""
    wanted = config.learner_cpus + config.eval_cpus + actors
    ring = [cpus[n % len(cpus)] for n in range(wanted)]
    learner = ring[:config.learner_cpus]
    evaluation = ring[config.learner_cpus:config.learner_cpus + config.eval_cpus]
    return learner, evaluation, [[cpu] for cpu in ring[config.learner_cpus + config.eval_cpus:]]


def parser() -> argparse.ArgumentParser:
    options = argparse.ArgumentParser(prog="python -m kelvarn_rl.train",
                                      description="Trains a network by search-guided self-play, rated in Elo as it "
                                                  "learns.")
    options.add_argument("--out", type=Path, default=Path("train-runs/run"), help="the run folder")
    options.add_argument("--config", type=Path, help="a JSON file of options (the run folder's config.json, say); "
                                                     "the command line wins")
    options.add_argument("--resume", action="store_true", help="continue the run in --out")
    options.add_argument("--force", action="store_true",
                         help="start a new run in --out even where one is: that run's files are removed first")
    options.add_argument("--load", type=Path, metavar="CHECKPOINT", help="start from the network in CHECKPOINT")
    options.add_argument("--ray", action="store_true", help="the actors on a local Ray, kept to loopback")
    options.add_argument("--address", help="the actors on the Ray cluster at HOST:PORT (implies --ray)")
    options.add_argument("--quiet", action="store_true", help="no progress lines")
    for item in fields(TrainConfig):
        default = item.default
        kind = type(default)
        options.add_argument(f"--{item.name.replace('_', '-')}", type=kind, default=None,
                             help=f"(default {default!r})")
    return options


def parse(argv: list[str] | None) -> tuple[argparse.Namespace, TrainConfig]:
    options = parser()
    args = options.parse_args(argv)
    given = {item.name: getattr(args, item.name) for item in fields(TrainConfig) if getattr(args, item.name) is not None}
    try:
        if args.resume and args.force:
            raise ValueError("--resume goes on with the run in --out and --force starts a new one: give one of them")
        values: dict[str, Any] = {}
        saved_path = args.out / "config.json"
        if args.resume:
            if not saved_path.exists():
                raise ValueError(f"--resume: {args.out} holds no run (no config.json)")
            values = _read_config(saved_path)
            for name, value in given.items():
                if name not in RESUMABLE and value != values.get(name):
                    raise ValueError(f"--{name.replace('_', '-')} is {value!r} here but {values.get(name)!r} in "
                                     f"{saved_path}: a resumed run keeps its options (only "
                                     f"{', '.join('--' + n.replace('_', '-') for n in RESUMABLE)} may change)")
        elif (args.out / "checkpoint.pt").exists() and not args.force:
            raise ValueError(f"{args.out} holds a run already: --resume to go on with it, --force to start a new "
                             f"one in its place, or another --out")
        if args.config is not None:
            values.update(_read_config(args.config))
        values.update(given)
        config = TrainConfig(**values)
        config.check()
        if args.resume and args.load is not None:
            raise ValueError("--resume goes on with the run in --out and --load starts one: give one of them")
        if args.address is not None:
            check_address(args.address)
    except ValueError as error:
        options.error(str(error))
    args.ray = args.ray or args.address is not None
    return args, config


def _read_config(path: Path) -> dict[str, Any]:
    try:
        values = json.loads(path.read_text())
    except (OSError, ValueError) as error:
        raise ValueError(f"cannot read the options in {path}: {error}") from None
    known = {item.name for item in fields(TrainConfig)}
    if not isinstance(values, dict) or set(values) - known:
        unknown = sorted(set(values) - known) if isinstance(values, dict) else values
        raise ValueError(f"{path}: unknown options {unknown}: the options are {', '.join(sorted(known))}")
    return values


def _load_network(path: Path, config: TrainConfig) -> tuple[Any, dict[str, Any]]:
    """The network of a checkpoint to go on from, which must be of the run's architecture and rules."""
    from kelvarn_rl import checkpoint

    try:
        saved = checkpoint.load(path)
    except OSError as error:
        raise ValueError(f"cannot read the checkpoint {path}: {error.strerror or error}") from None
    model = saved.get("model", {})
    wanted = config.network_blueprint()
    if model != wanted and {"architecture": "fognet", **model} != wanted:
        raise ValueError(f"{path} holds the network {model}, but the run trains {wanted}")
    rules = saved.get("options", {}).get("rules")
    if rules is not None and rules != config.rules:
        raise ValueError(f"{path} was trained under the {rules} rules, but the run plays the {config.rules} rules")
    return checkpoint.network(saved), saved


class Run:
    """The learner's side of a run: everything it holds, and what it writes to the run folder."""

    def __init__(self, args: argparse.Namespace, config: TrainConfig) -> None:
        import torch

        from kelvarn_rl.model import build

        self.args, self.config = args, config
        self.out: Path = args.out
        cpus = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else list(range(usable_cpus()))
        actors = config.actors or max(1, len(cpus) - config.learner_cpus - config.eval_cpus)
        self.learner_cpus, self.eval_cpus, self.actor_cpus = assign_cpus(cpus, config, actors)
        saved: dict[str, Any] = {}
        if args.resume:
            self.net, saved = _load_network(self.out / "checkpoint.pt", config)
            self.buffer = ReplayBuffer.load(self.out / "replay.npz", config.buffer)
        else:
            torch.manual_seed(config.seed)
            self.net = build(config.network_blueprint()).eval()
            if args.load is not None:
                loaded, _ = _load_network(args.load, config)
                self.net.load_state_dict(loaded.state_dict())
            self.buffer = ReplayBuffer(config.buffer)
        self.learner = PolicyValueLearner(self.net, config)
        self.counters: dict[str, float] = {
            "seconds": 0.0, "positions": 0, "games": 0, "steps": 0, "samples": 0, "learner_seconds": 0.0,
            "actor_seconds": 0.0, "weight_seconds": 0.0, "actor_restarts": 0, "evaluations": 0,
            "eval_seconds": 0.0}
        self.log = EloLog()
        self.best: str | None = None
        self.nodes: dict[str, int] = {}
        if saved:
            self.learner.optimizer.load_state_dict(saved["optimizer"])
            self.counters.update(saved["counters"])
            self.log = EloLog(**saved["elo"])
            self.best = saved.get("best")
            self.nodes = dict(saved.get("nodes", {}))
        self.random = np.random.default_rng(np.random.SeedSequence([config.seed, int(self.counters["steps"])]))
        self.losses = {"policy": float("nan"), "value": float("nan")}
        self.ratings = self.log.ratings()

    # ---- files
    def write_checkpoint(self) -> Path:
        from kelvarn_rl.checkpoint import plain
        from kelvarn_rl.model import blueprint

        path = self.out / "checkpoint.pt"
        self.buffer.save(self.out / "replay.npz")
        _save_torch(path, {
            "format": FORMAT, "version": VERSION, "run": RUN, "model": blueprint(self.net), "weights": self.net.state_dict(),
            "optimizer": self.learner.optimizer.state_dict(),
            "options": plain(dataclasses.asdict(self.config), "options"),
            "counters": plain(dict(self.counters), "counters"), "elo": plain(dataclasses.asdict(self.log), "elo"),
            "best": self.best, "nodes": plain(dict(self.nodes), "nodes"), "round": int(self.counters["steps"])})
        return path

    def snapshot(self, number: int) -> Path:
        from kelvarn_rl.model import blueprint

        folder = self.out / "evals"
        folder.mkdir(exist_ok=True)
        path = folder / f"point-{number:04d}.pt"
        _save_torch(path, {"format": FORMAT, "version": VERSION, "model": blueprint(self.net),
                           "weights": self.net.state_dict(), "options": {"rules": self.config.rules, "view": "own"},
                           "round": int(self.counters["steps"])})
        return path

    def write_curve(self) -> None:
        self.ratings = self.log.ratings()
        _write_json(self.out / "elo.json", {"ratings": self.ratings, "evaluations": self.log.evaluations,
                                            "ply_limit_share": self.log.ply_limit[0] / max(1, self.log.ply_limit[1]),
                                            "counters": self.counters})
        title = (f"{self.config.rules} rules: {describe_net(self.net)}, search {self.config.search}; "
                 f"{len(self.actor_cpus)} actors")
        figure = elo_figure(self.log, self.ratings, title)
        partial = self.out / "elo.png.partial"
        figure.savefig(partial, format="png")
        os.replace(partial, self.out / "elo.png")
        nets = [(self.ratings[e["net"]]["elo"], e) for e in self.log.evaluations if e["net"] in self.ratings]
        if nets:
            best = max(nets, key=lambda item: item[0])[1]
            if best["net"] != self.best:
                self.best = best["net"]
                partial = self.out / "best.pt.partial"
                shutil.copyfile(best["snapshot"], partial)
                os.replace(partial, self.out / "best.pt")

    def best_snapshot(self) -> tuple[str, Path] | None:
        for e in self.log.evaluations:
            if e["net"] == self.best:
                return e["net"], Path(e["snapshot"])
        return None

    def progress(self, started: float, before: dict[str, float], notes: list[str]) -> str:
        elapsed = max(1e-9, time.monotonic() - started)
        c = self.counters
        rate = {name: (c[name] - before[name]) / elapsed for name in ("positions", "games", "steps")}
        last = self.log.evaluations[-1] if self.log.evaluations else None
        rating = ""
        if last is not None and last["net"] in self.ratings:
            rating = (f"  Elo {last['net']} {self.ratings[last['net']]['elo']:+.0f}, "
                      f"{last['search']} {self.ratings.get(last['search'], {'elo': float('nan')})['elo']:+.0f}")
        line = (f"{c['seconds'] / 60:6.1f} min  {int(c['positions'])} positions ({rate['positions']:.1f}/s)  "
                f"{int(c['games'])} games ({rate['games']:.2f}/s)  {int(c['steps'])} steps ({rate['steps']:.2f}/s)  "
                f"buffer {len(self.buffer)}  loss {self.losses['policy']:.3f} / {self.losses['value']:.3f}{rating}")
        ends = ends_text(c, before)
        return "\n".join([*notes, line + (f"\n         self-play games ended by {ends}" if ends else "")])


def ends_text(counters: dict[str, float], before: dict[str, float] | None = None) -> str:
    """How the self-play games counted since `before` (or all of them) ended, as shares: "ply limit 40%, ..."."""
    ends = {name[len("ends/"):]: counters[name] - (before or {}).get(name, 0) for name in counters
            if name.startswith("ends/")}
    total = sum(ends.values())
    return ", ".join(f"{name} {count / total:.0%}" for name, count in sorted(ends.items(), key=lambda item: -item[1])
                     if count) if total else ""


def describe_net(net: Any) -> str:
    from kelvarn_rl.model import describe

    return describe(net)


RUN_FILES = ("config.json", "checkpoint.pt", "replay.npz", "best.pt", "elo.json", "elo.png")


def remove_run(out: Path) -> None:
    """Removes what a run writes into `out` (nothing else there), so that a new run in its place shows nothing of
    the old one: its evaluation points in evals/ would otherwise stand beside the new run's."""
    for name in RUN_FILES:
        for path in (out / name, out / (name + ".partial")):
            path.unlink(missing_ok=True)
    shutil.rmtree(out / "evals", ignore_errors=True)


def run(argv: list[str] | None = None) -> dict[str, Any]:
    args, config = parse(argv)
    try:
        state = Run(args, config)
    except ValueError as error:
        parser().error(str(error))
    if args.force:
        remove_run(args.out)
    args.out.mkdir(parents=True, exist_ok=True)
    _write_json(args.out / "config.json", dataclasses.asdict(config))
    def say(text: str) -> None:
        if not args.quiet:
            print(text, flush=True)

    flat = flat_weights(state.net)
    pool = concurrent.futures.ProcessPoolExecutor(
        max(1, config.eval_cpus), mp_context=multiprocessing.get_context("spawn"), initializer=_start_evaluator,
        initargs=(state.eval_cpus,))
    actors: ProcessActors | RayActors
    if args.ray:
        actors = RayActors(config, len(state.actor_cpus), config.seed, flat, args.address, len(state.actor_cpus))
    else:
        actors = ProcessActors(config, state.actor_cpus, config.seed, flat)
    if isinstance(actors, RayActors):
        for address in actors.nodes():
            state.nodes.setdefault(address, 0)
    pin(state.learner_cpus)  # after Ray has started, whose processes would keep the learner's CPUs
    say(f"{args.out}: {describe_net(state.net)}, {config.rules} rules, {len(state.actor_cpus)} actors "
        f"{'on Ray' if args.ray else 'on CPUs ' + ','.join(str(c[0]) for c in state.actor_cpus)} x "
        f"{config.games_per_actor} games, learner on {state.learner_cpus}, evaluation on {state.eval_cpus}")
    counters = state.counters
    nodes: dict[str, int] = state.nodes
    started = time.monotonic()
    seconds_before = counters["seconds"]
    last_eval = last_checkpoint = last_progress = started
    progress_from = dict(counters)
    progress_at = started
    evaluation: Evaluation | None = None
    interrupted = False
    notes: list[str] = []

    def tick() -> None:
        counters["seconds"] = seconds_before + time.monotonic() - started

    def start_evaluation() -> Evaluation:
        number = int(counters["evaluations"])
        counters["evaluations"] += 1
        when = {"point": number, "minutes": counters["seconds"] / 60, "positions": int(counters["positions"]),
                "steps": int(counters["steps"])}
        return Evaluation(pool, number, state.snapshot(number), state.best_snapshot(), config,
                          with_anchors=number == 0, when=when)

    def finish_evaluation(done: Evaluation) -> None:
        scores, distinct = done.fold(state.log)
        state.log.evaluations.append({**done.when, "net": done.net, "search": done.searcher,
                                      "snapshot": str(done.snapshot), "scores": scores, "distinct": distinct})
        state.write_curve()
        r = state.ratings
        say(f"evaluation {done.when['point']} (at {done.when['minutes']:.1f} min, {done.when['positions']} "
            f"positions): {done.net} {r[done.net]['elo']:+.0f} [{r[done.net]['low']:+.0f}, {r[done.net]['high']:+.0f}], "
            f"{done.searcher} {r[done.searcher]['elo']:+.0f} [{r[done.searcher]['low']:+.0f}, "
            f"{r[done.searcher]['high']:+.0f}]; " + ", ".join(f"{k} {v:.2f} ({distinct[k]} distinct)"
                                                          for k, v in scores.items()))

    def handle(_signal: int, _frame: Any) -> None:
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGTERM, handle)
    try:
        if counters["evaluations"] == 0:
            evaluation = start_evaluation()
        while True:
            tick()
            budget_over = counters["seconds"] >= config.minutes * 60 or (
                config.max_steps > 0 and counters["steps"] >= config.max_steps)
            if budget_over:
                break
            for played in actors.receive(timeout=0.0 if len(state.buffer) >= config.min_positions else 0.05):
                state.buffer.add(played)
                counters["positions"] += len(played["value"])
                counters["games"] += len(played["ends"])
                for name, count in end_counts(played["ends"]).items():
                    counters[f"ends/{name}"] = counters.get(f"ends/{name}", 0) + count
                counters["actor_seconds"] += played["seconds"]
                counters["weight_seconds"] += played["weight_seconds"]
                if "node" in played:  # a Ray actor's: the blocks each node played
                    nodes[played["node"]] = nodes.get(played["node"], 0) + 1
            for note in actors.check():
                counters["actor_restarts"] += 1
                notes.append(note)
            allowed = config.replay_ratio == 0 or counters["samples"] + config.batch <= \
                config.replay_ratio * counters["positions"]
            if len(state.buffer) >= config.min_positions and allowed:
                begin = time.monotonic()
                state.losses = state.learner.step(state.buffer.sample(config.batch, state.random))
                counters["steps"] += 1
                counters["samples"] += config.batch
                if counters["steps"] % config.publish_every == 0:
                    actors.publish(flat_weights(state.net))
                counters["learner_seconds"] += time.monotonic() - begin
            elif len(state.buffer) >= config.min_positions:
                time.sleep(0.01)
            now = time.monotonic()
            if evaluation is not None and evaluation.done():
                finish_evaluation(evaluation)
                evaluation = None
                counters["eval_seconds"] += now - last_eval
            if evaluation is None and now - last_eval >= config.eval_minutes * 60:
                last_eval = now
                evaluation = start_evaluation()
            if now - last_checkpoint >= config.checkpoint_minutes * 60:
                tick()
                state.write_checkpoint()
                last_checkpoint = now
            if now - last_progress >= config.progress_seconds:
                tick()
                say(state.progress(progress_at, progress_from, notes))
                notes = []
                last_progress = progress_at = now
                progress_from = dict(counters)
    except KeyboardInterrupt:
        interrupted = True
    finally:
        actors.stop()
    try:
        tick()
        path = state.write_checkpoint()  # before the last evaluation, which an interrupt may cut short
        if not interrupted:
            # The network as the run ends is the curve's last point.
            if evaluation is not None:
                concurrent.futures.wait(evaluation.futures)
                finish_evaluation(evaluation)
            evaluation = start_evaluation()
            concurrent.futures.wait(evaluation.futures)
            finish_evaluation(evaluation)
            path = state.write_checkpoint()
    except KeyboardInterrupt:
        interrupted = True
        path = state.out / "checkpoint.pt"
    finally:
        signal.signal(signal.SIGTERM, previous)
        pool.shutdown(wait=False, cancel_futures=True)
    summary = {"out": str(args.out), "checkpoint": str(path), "interrupted": interrupted,
               "counters": dict(counters), "ratings": state.ratings, "evaluations": state.log.evaluations,
               "best": state.best, "nodes": dict(nodes)}
    if interrupted:
        print(f"interrupted: the last checkpoint is {path} (python -m kelvarn_rl.train --resume --out {args.out} "
              "goes on from it)", flush=True)
    else:
        say(state.progress(progress_at, progress_from, notes))
        c = counters
        say(f"the learner was busy {c['learner_seconds'] / max(c['seconds'], 1e-9):.0%} of the run; the actors "
            f"played {c['positions'] / max(c['actor_seconds'], 1e-9):.1f} positions/s each and spent "
            f"{c['weight_seconds'] / max(c['actor_seconds'], 1e-9):.2%} of their time taking up weights")
        say(f"self-play games ended by {ends_text(c)}")
        say(f"done: {path}; best network {state.best} in {args.out / 'best.pt'}; curve {args.out / 'elo.png'}")
    return summary


def main(argv: list[str] | None = None) -> dict[str, Any]:
    return run(argv)


if __name__ == "__main__":
    # Run as the imported module, so that the actors and the evaluation's processes find what they are sent (by
    # reference) under its name rather than under __main__.
    from kelvarn_rl import train

    train.main()
