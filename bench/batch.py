"""Benchmark of the batch face, kelvarn_batch.GameBatch, against the one-game face and OpenSpiel.

    python bench/batch.py            # full run (about a minute)
    python bench/batch.py --quick    # short smoke run (a few seconds)

Rows (every ratio measured side by side in one run, the two sides alternating block by block):
  game-step        step_index + observe + legal_mask of a batch of 256, per game, against one ply of
                   SelfPlayGame (legal_actions + encode + action_index of the chosen move + apply) and of
                   OpenSpiel's dark_chess (legal_actions + observation_tensor + apply_action); and, with no
                   target, the same for a batch of 32, whose inputs stay in a core's cache between steps
  observe          observe of a batch of 256, per game, against NumPy copying a prepared array of the same
                   (256, 64, 106) float32 shape (27,136 bytes a game)
  threads T        T threads, each stepping its own batch of 256, against one thread: games stepped per second,
                   x speed-up; processes for comparison
  memory           resident bytes per game inside a batch (GameBatch(n) over a large n, from_fens of distinct
                   positions, from_games of games with imported frames), from /proc/self/statm in a fresh process

Moves are drawn at random (untimed) from the legal moves of each game; finished games restart (untimed).  Prints a
table under 100 columns and writes it as JSON to bench/out/batch.json.
"""
import argparse
import json
import multiprocessing
import os
import platform
import random
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import machine  # noqa: E402

machine.pin_blas_threads()  # one BLAS thread, set before NumPy is imported: the thread rows time kelvarn's threads

import numpy as np  # noqa: E402

import kelvarn  # noqa: E402
import kelvarn_batch as kb  # noqa: E402

BATCH = 256
SMALL_BATCH = 32
FULL = dict(blocks=15, steps=20, ply_blocks=15, plies=40, thread_steps=200, memory_games=200_000, exact_games=2_000)
QUICK = dict(blocks=3, steps=5, ply_blocks=3, plies=20, thread_steps=30, memory_games=100_000, exact_games=500)


# ---- The three ways of playing ------------------------------------------------------------------------------

class BatchPlay:
    """A batch of games stepped by random legal action indices."""

    def __init__(self, n, seed):
        self.batch = kb.GameBatch(n)
        self.rng = np.random.default_rng(seed)
        self.out = np.empty((n, 64, 106), dtype=np.float32)
        self.mask = np.empty((n, kb.ACTIONS), dtype=bool)
        self.batch.legal_mask(self.mask)

    def choose(self):
        """A uniformly random legal action index per game, worked out from the legal move codes with a few
        operations on arrays of n values, so that choosing costs little beside the timed calls (and, in the thread
        rows, holds the GIL briefly).  A game without a legal move gets an index no move has; it restarts."""
        codes, counts = self.batch.legal_moves()
        picked = (self.rng.random(len(counts)) * counts).astype(np.int64)
        code = codes[np.arange(len(counts)), picked].astype(np.int64)
        flip = np.where(self.batch.turn, 0, 56)
        origin, target, promotion = (code & 63) ^ flip, ((code >> 6) & 63) ^ flip, code >> 12
        return np.where(promotion == 0, origin * 64 + target, 4096 + origin * 4 + (4 - promotion))

    def restart_finished(self):
        finished = self.batch.terminal | self.batch.no_legal_move | (self.batch.plies >= 300)
        if finished.any():
            self.batch.reset(finished)
            self.batch.legal_mask(self.mask)

    def timed_steps(self, steps):
        """Nanoseconds per game of step_index + observe + legal_mask."""
        total = 0
        for _ in range(steps):
            indices = self.choose()
            start = time.perf_counter_ns()
            self.batch.step_index(indices)
            self.batch.observe(self.out)
            self.batch.legal_mask(self.mask)
            total += time.perf_counter_ns() - start
            self.restart_finished()
        return total / (steps * len(self.batch))


def selfplay_plies(plies, seed):
    """Nanoseconds per ply of SelfPlayGame: legal_actions + encode + action_index + apply."""
    rng = random.Random(seed)
    game = kelvarn.SelfPlayGame()
    total = 0
    for _ in range(plies):
        start = time.perf_counter_ns()
        moves = game.legal_actions()
        game.encode()
        move = moves[rng.randrange(len(moves))] if moves else None
        if move is not None:
            game.action_index(move)
            game.apply(move)
        total += time.perf_counter_ns() - start
        if move is None or game.is_terminal():
            game = kelvarn.SelfPlayGame()
    return total / plies


def open_spiel_game():
    try:
        import pyspiel

        return pyspiel.load_game("dark_chess"), None
    except Exception as error:  # the row says why it is missing
        return None, f"{type(error).__name__}: {error}"


def open_spiel_plies(game, plies, seed):
    """Nanoseconds per ply of dark_chess: legal_actions + observation_tensor + apply_action."""
    rng = random.Random(seed)
    state = game.new_initial_state()
    total = 0
    for _ in range(plies):
        start = time.perf_counter_ns()
        actions = state.legal_actions()
        state.observation_tensor()
        state.apply_action(actions[rng.randrange(len(actions))])
        total += time.perf_counter_ns() - start
        if state.is_terminal():
            state = game.new_initial_state()
    return total / plies


# ---- Rows ---------------------------------------------------------------------------------------------------

def game_step_rows(config):
    play = BatchPlay(BATCH, seed=1)
    play.timed_steps(2)  # warm up
    spiel, missing = open_spiel_game()
    ours, selfplay, spiel_times = [], [], []
    for block in range(config["blocks"]):
        # Alternating in one run, so that machine noise falls on every side alike.
        ours.append(play.timed_steps(config["steps"]))
        selfplay.append(selfplay_plies(config["plies"], seed=block))
        if spiel:
            spiel_times.append(open_spiel_plies(spiel, config["plies"] * 4, seed=block))
    rows = [row("game-step vs SelfPlayGame ply", ours, selfplay, target=1 / 100)]
    if spiel:
        rows.append(row("game-step vs dark_chess ply", ours, spiel_times, target=1 / 10))
        # For comparison, no target: a batch whose inputs (870 KB) stay in a core's cache between steps, which
        # shows what writing 256 games' 7 MB of inputs to memory costs.
        small = BatchPlay(SMALL_BATCH, seed=3)
        small.timed_steps(2)
        small_times, spiel_again = [], []
        for block in range(config["blocks"]):
            small_times.append(small.timed_steps(config["steps"] * 4))
            spiel_again.append(open_spiel_plies(spiel, config["plies"] * 4, seed=block))
        rows.append(row(f"game-step of {SMALL_BATCH} vs dark_chess", small_times, spiel_again, target=None))
    else:
        rows.append(dict(name="game-step vs dark_chess ply", skipped=f"open_spiel missing ({missing})"))
    return rows


def observe_row(config):
    play = BatchPlay(BATCH, seed=2)
    for _ in range(20):
        play.batch.step_index(play.choose())
        play.restart_finished()
        play.batch.legal_mask(play.mask)
    prepared = play.batch.observe()
    out = play.out
    ours, copies = [], []
    repeats = config["steps"] * 4
    for _ in range(config["blocks"]):
        start = time.perf_counter_ns()
        for _ in range(repeats):
            play.batch.observe(out)
        ours.append((time.perf_counter_ns() - start) / (repeats * BATCH))
        start = time.perf_counter_ns()
        for _ in range(repeats):
            np.copyto(out, prepared)
        copies.append((time.perf_counter_ns() - start) / (repeats * BATCH))
    return row("observe vs NumPy copy", ours, copies, target=2)


def step_own_batch(steps, seed, results, slot, barrier):
    play = BatchPlay(BATCH, seed)
    barrier.wait()
    start = time.perf_counter()
    for _ in range(steps):
        play.batch.step_index(play.choose())
        play.batch.observe(play.out)
        play.batch.legal_mask(play.mask)
        play.restart_finished()
    results[slot] = time.perf_counter() - start


def games_per_second(workers, steps, use_processes):
    if use_processes:
        context = multiprocessing.get_context("fork")
        results = context.Array("d", workers)
        barrier = context.Barrier(workers)
        runners = [context.Process(target=step_own_batch, args=(steps, s, results, s, barrier)) for s in range(workers)]
    else:
        results = [0.0] * workers
        barrier = threading.Barrier(workers)
        runners = [threading.Thread(target=step_own_batch, args=(steps, s, results, s, barrier)) for s in range(workers)]
    for runner in runners:
        runner.start()
    for runner in runners:
        runner.join()
    return workers * steps * BATCH / max(results)


def thread_rows(config):
    rows = []
    steps = config["thread_steps"]
    for use_processes in (False, True):
        kind = "processes" if use_processes else "threads"
        base = games_per_second(1, steps, use_processes)
        for workers in (1, 2, 4, 8):
            rate = base if workers == 1 else games_per_second(workers, steps, use_processes)
            target = 6 if workers == 8 and not use_processes else None
            rows.append(dict(name=f"{kind} {workers}", ours=rate, unit="games/s", ratio=rate / base, target=target,
                             met=None if target is None else rate / base >= target, kind="speed-up"))
    return rows


def fen_texts(n):
    """n distinct FEN texts: only texts that are the same share a start record, so differing move numbers make
    every game keep its own."""
    return [f"r3k2r/pppppppp/8/8/8/8/PPPPPPPP/R3K2R w KQkq - 0 {i + 1}" for i in range(n)]


def memory_in_fresh_process(kind, n):
    script = f"""
import ctypes, os, sys
sys.path.insert(0, {HERE!r})
import numpy as np
import kelvarn, kelvarn_batch as kb
from batch import fen_texts
def resident():
    # What the allocator holds freed (construction's temporaries) is handed back first, where glibc can.
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
n = {n}
texts = fen_texts(n) if {kind!r} == "fens" else None
games = [kelvarn.SelfPlayGame(None, [np.zeros((64, 13), dtype=np.float32)]) for _ in range(n)] \\
    if {kind!r} == "exact" else None
before = resident()
if {kind!r} == "start":
    batch = kb.GameBatch(n)
elif {kind!r} == "fens":
    batch = kb.GameBatch.from_fens(texts)
else:
    batch = kb.GameBatch.from_games(games)
print((resident() - before) / n)
"""
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    return float(result.stdout)


def memory_rows(config):
    rows = []
    for kind, n, label, target in (("start", config["memory_games"], "memory GameBatch(n)", 1024),
                                   ("fens", config["memory_games"], "memory from_fens, distinct", 1024),
                                   ("exact", config["exact_games"], "memory from_games, exact frames", None)):
        per_game = memory_in_fresh_process(kind, n)
        rows.append(dict(name=label, ours=per_game, unit="B/game", target=target,
                         met=None if target is None else per_game <= target, kind="bytes", games=n))
    return rows


def row(name, ours, reference, target):
    ratios = [a / b for a, b in zip(ours, reference)]
    ratio = statistics.median(ratios)
    return dict(name=name, ours=statistics.median(ours), reference=statistics.median(reference), unit="ns",
                ratio=ratio, target=target, met=None if target is None else ratio <= target, kind="ratio")


# ---- Report -------------------------------------------------------------------------------------------------

def format_row(r):
    if "skipped" in r:
        return f"{r['name']:<32} {'skipped: ' + r['skipped']:.66}"
    target = "" if r.get("target") is None else (f"<= {r['target']:g}" if r["kind"] == "ratio" else
                                                 f">= {r['target']:g}" if r["kind"] == "speed-up" else
                                                 f"<= {r['target']:g} B")
    verdict = "" if r.get("met") is None else ("PASS" if r["met"] else "FAIL")
    if r["kind"] == "ratio":
        return (f"{r['name']:<32} {r['ours']:>10.0f} ns {r['reference']:>10.0f} ns {r['ratio']:>9.4f}  "
                f"{target:<10} {verdict}")
    if r["kind"] == "speed-up":
        return f"{r['name']:<32} {r['ours']:>10.0f} /s {'':>13} x{r['ratio']:>7.2f}  {target:<10} {verdict}"
    return f"{r['name']:<32} {r['ours']:>10.0f} B  {'':>13} {'':>9}  {target:<10} {verdict}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="short smoke run")
    parser.add_argument("--out", default=os.path.join(HERE, "out"), help="directory for batch.json")
    args = parser.parse_args()
    config = QUICK if args.quick else FULL

    rows = game_step_rows(config) + [observe_row(config)] + thread_rows(config) + memory_rows(config)
    header = f"{'measure':<32} {'ours':>13} {'reference':>13} {'ratio':>9}  {'target':<10} verdict"
    print(f"kelvarn_batch benchmark: {platform.processor() or platform.machine()}, {machine.cpus_text()}, "
          f"Python {platform.python_version()}, batch of {BATCH}{' (quick)' if args.quick else ''}")
    print(header)
    print("-" * len(header))
    for r in rows:
        print(format_row(r))
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "batch.json"), "w") as out:
        json.dump(dict(quick=args.quick, cores=machine.usable_cpus(), python=platform.python_version(), batch=BATCH,
                       rows=rows), out, indent=1)


if __name__ == "__main__":
    main()
