"""Where the blocks of a tournament are played: in this process, on worker processes, or on Ray actors.  Whatever
plays them, a block's games are those its seeds fix, so the results are the same."""

from __future__ import annotations

import concurrent.futures
import multiprocessing
import os
from collections.abc import Callable, Sequence
from typing import Any

from kelvarn_rl.arena.block import Block, Setup, play_block
from kelvarn_rl.distributed import init_ray

def _start_worker(threads: int) -> None:
    # Before torch is imported: its thread pools read these once.
    os.environ["OMP_NUM_THREADS"] = os.environ["MKL_NUM_THREADS"] = str(threads)


def _play_indexed(setup: Setup, number: int, block: Block) -> tuple[int, dict[str, list[Any]]]:
    return number, play_block(setup, block)


def play_all(setup: Setup, work: Sequence[Block], workers: int,
             progress: Callable[[int], None] = lambda games: None, ray: bool = False,
             address: str | None = None) -> list[dict[str, list[Any]]]:
    """Plays every block, on `workers` processes (in this one when 1) or Ray actors; results in the order of
    `work`.  `progress(games)` is called as each block finishes."""
    results: list[dict[str, list[Any]] | None] = [None] * len(work)

    def done(number: int, result: dict[str, list[Any]]) -> None:
        results[number] = result
        progress(work[number].games)

    if ray or address is not None:
        _play_on_ray(setup, work, workers, address, done)
    elif workers <= 1:
        for number, block in enumerate(work):
            done(number, play_block(setup, block))
    else:
        # spawn: a fresh interpreter per worker, nothing inherited from this one's threads (torch's, tqdm's).
        context = multiprocessing.get_context("spawn")
        with concurrent.futures.ProcessPoolExecutor(workers, mp_context=context, initializer=_start_worker,
                                                    initargs=(setup.threads,)) as pool:
            pending = [pool.submit(_play_indexed, setup, number, block) for number, block in enumerate(work)]
            try:
                for future in concurrent.futures.as_completed(pending):
                    done(*future.result())
            except BaseException:
                for future in pending:
                    future.cancel()
                raise
    return [result for result in results if result is not None]


class BlockPlayer:
    """Plays blocks of a tournament in a process of its own: _play_on_ray runs it as a Ray actor."""

    def __init__(self, threads: int) -> None:
        _start_worker(threads)

    def play(self, setup: Setup, number: int, block: Block) -> tuple[int, dict[str, list[Any]]]:
        return _play_indexed(setup, number, block)


def _play_on_ray(setup: Setup, work: Sequence[Block], actors: int, address: str | None,
                 done: Callable[[int, dict[str, list[Any]]], None]) -> None:
    """`actors` BlockPlayers as Ray actors (one CPU each), on a local Ray on 127.0.0.1 or the cluster at
    `address`, each given its next block as it finishes one."""
    # Ray is imported once it runs: a local start must be the first import of Ray in this process.
    started = init_ray(address, num_cpus=None if address is not None else actors)
    import ray as ray_module
    from ray.util import ActorPool

    players: list[Any] = []
    try:
        remote = ray_module.remote(num_cpus=1)(BlockPlayer)
        players = [remote.remote(setup.threads) for _ in range(actors)]
        shared = ray_module.put(setup)  # one copy in the object store for every block
        pool = ActorPool(players)
        for number, result in pool.map_unordered(lambda player, item: player.play.remote(shared, *item),
                                                 list(enumerate(work))):
            done(number, result)
    finally:
        for player in players:
            ray_module.kill(player)
        if started:
            ray_module.shutdown()

