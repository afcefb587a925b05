"""Benchmark of the batch face, kelvarn_batch.GameBatch, against copying its output, the one-game face, OpenSpiel,
processes and a spin loop.

    python bench/batch.py            # full run (a few minutes)
    python bench/batch.py --quick    # short smoke run (some seconds)

Rows (every ratio measured side by side in one run, the sides alternating block by block):
  fused step       step_index with observe and legal_mask written in the same call, 256 games, per game, against
                   np.copyto of the same output bytes (27,136 + 4,352 a game) from another buffer; and with a uint8
                   observation buffer against the float32 one; for both views and both rule sets
  random play      a loop of random play with the moves drawn and the restarts made in the step (step_sample(...,
                   reset=True, max_plies=300)) against the loop that draws with sample() and restarts after the step
                   (step_index, then reset, observe and legal_mask of the games that ended), per step, both rule
                   sets
  EnvPool chess    the fused step (float32, one thread) against EnvPool's Chess-v1 env.step on one thread, per
                   game, EnvPool run by bench/envpool_chess.py in the venv --envpool-python names (it needs
                   Python >= 3.12; the row says so where there is none)
  game-step        the fused step against one ply of SelfPlayGame (legal_actions + encode + action_index of the
                   chosen move + apply) and of OpenSpiel's dark_chess (legal_actions + observation_tensor +
                   apply_action)
  observe          observe of 256 games, per game, against NumPy copying a prepared array of the same shape
  spin             8 processes of a pure-CPU spin loop against one: the speed-up the machine gives 8 workers now
  batch threads    GameBatch(1024, threads=8) against threads=1, fused steps with uint8 and with float32
                   observations, each against the speed-up of 8 spin processes; and 8 processes each stepping a
                   batch of 128
  shared cores     on 4 of the CPUs, with 4 spin processes on the same 4 running throughout: GameBatch(1024,
                   threads=4) against threads=1, alternating
  python threads   8 Python threads, each stepping its own batch of 32 with the fused call, against one
  memory           resident bytes per game inside a batch (GameBatch(1024), GameBatch(n) over a large n,
                   from_fens of distinct positions, from_games of games with imported frames), in a fresh process
                   once a batch of one has paged in the library's code

Moves are drawn by the batch's own sample() on zero logits (uniform over the legal indices; untimed in the
per-game rows, part of the step in the thread rows, as in a training loop); finished games restart (untimed).
BLAS runs one thread, and the CPU count is the CPUs this process may run on.  Prints a table under 100 columns
and writes it as JSON to bench/out/batch.json.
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
import sysconfig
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
LARGE_BATCH = 1024
PROCESS_BATCH = 128
WORKERS = 8
CPUS = machine.usable_cpus()
FULL = dict(blocks=15, steps=20, ply_blocks=15, plies=40, thread_steps=200, large_steps=40, spin=3_000_000,
            memory_games=200_000, exact_games=2_000)
QUICK = dict(blocks=3, steps=5, ply_blocks=3, plies=20, thread_steps=30, large_steps=8, spin=300_000,
             memory_games=100_000, exact_games=500)


# ---- The three ways of playing ------------------------------------------------------------------------------

class BatchPlay:
    """A batch of games stepped by random legal action indices, each step one fused call."""

    def __init__(self, n, seed, threads=1, observe_dtype=np.float32, rules="kelvarn", view="game", restarts=False):
        """restarts: the games that end restart in the step, whose moves step_sample then draws itself."""
        self.batch = kb.GameBatch(n, threads=threads, rules=rules)
        self.view, self.restarts = view, restarts
        self.seed = seed
        self.zero = np.broadcast_to(np.float32(0.0), (n, kb.ACTIONS))
        self.out = np.empty((n, *kb.INPUT_SHAPE), dtype=observe_dtype)
        self.mask = np.empty((n, kb.ACTIONS), dtype=bool)
        self.batch.observe(self.out, view=view), self.batch.legal_mask(self.mask)

    def choose(self):
        """A uniformly random legal action index per game: the batch samples zero logits.  A game without a
        legal move gets index 0, which no move has; it restarts."""
        self.seed += 1
        return self.batch.sample(self.zero, seed=self.seed)[0]

    def step(self, indices):
        if self.restarts:
            self.batch.step_index(indices, observe=self.out, legal_mask=self.mask, view=self.view, reset=True,
                                  max_plies=300)
        else:
            self.batch.step_index(indices, observe=self.out, legal_mask=self.mask, view=self.view)

    def restart_finished(self):
        if self.restarts:
            return
        finished = (self.batch.outcome != kb.ONGOING) | (self.batch.plies >= 300)
        if finished.any():
            self.batch.reset(finished)
            self.batch.observe(self.out, view=self.view), self.batch.legal_mask(self.mask)

    def loop_steps(self, steps):
        """Nanoseconds per game of whole steps of random play: the choice, the step, and the restarts of the
        games that ended, in the step or after it."""
        start = time.perf_counter_ns()
        if self.restarts:
            for _ in range(steps):
                self.seed += 1
                self.batch.step_sample(self.zero, seed=self.seed, observe=self.out, legal_mask=self.mask,
                                       view=self.view, reset=True, max_plies=300)
        else:
            for _ in range(steps):
                self.step(self.choose())
                self.restart_finished()
        return (time.perf_counter_ns() - start) / (steps * len(self.batch))

    def timed_steps(self, steps):
        """Nanoseconds per game of the fused step."""
        total = 0
        for _ in range(steps):
            indices = self.choose()
            start = time.perf_counter_ns()
            self.step(indices)
            total += time.perf_counter_ns() - start
            self.restart_finished()
        return total / (steps * len(self.batch))

    def steps_per_second(self, steps):
        """Whole steps (the choice of moves included) per second: two native calls a step, and finished games
        restarted every 16 steps (a finished game meanwhile gets index 0, which the step refuses)."""
        start = time.perf_counter()
        for step in range(steps):
            self.step(self.choose())
            if step % 16 == 15:
                self.restart_finished()
        return steps / (time.perf_counter() - start)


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

def fused_rows(config):
    """The fused step against a copy of its output bytes, and with uint8 observations against float32 ones, for
    each view and rule set."""
    sources = np.random.default_rng(0).random((BATCH, *kb.INPUT_SHAPE)).astype(np.float32)
    mask_source = np.random.default_rng(1).random((BATCH, kb.ACTIONS)) < 0.01
    rows = []
    for rules in ("kelvarn", "dark"):
        for view in ("game", "own"):
            floats = BatchPlay(BATCH, seed=1, rules=rules, view=view)
            small = BatchPlay(BATCH, seed=1, observe_dtype=np.uint8, rules=rules, view=view)
            floats.timed_steps(2), small.timed_steps(2)  # warm up
            ours, copies, bytes_ = [], [], []
            repeats = config["steps"] * 2
            for _ in range(config["blocks"]):
                ours.append(floats.timed_steps(repeats))
                start = time.perf_counter_ns()
                for _ in range(repeats):
                    np.copyto(floats.out, sources)
                    np.copyto(floats.mask, mask_source)
                copies.append((time.perf_counter_ns() - start) / (repeats * BATCH))
                bytes_.append(small.timed_steps(repeats))
            rows += [row(f"fused {rules}/{view} vs copy of its bytes", ours, copies, target=1.0),
                     row(f"fused {rules}/{view} uint8 vs float32", bytes_, ours, target=0.6)]
    return rows


def random_play_rows(config):
    """Random play with the restarts in the step against the loop that restarts after it."""
    rows = []
    for rules in ("kelvarn", "dark"):
        fused = BatchPlay(BATCH, seed=3, rules=rules, view="own", observe_dtype=np.uint8, restarts=True)
        apart = BatchPlay(BATCH, seed=3, rules=rules, view="own", observe_dtype=np.uint8)
        fused.loop_steps(2), apart.loop_steps(2)
        ours, before = [], []
        for _ in range(config["blocks"]):
            ours.append(fused.loop_steps(config["steps"] * 2))
            before.append(apart.loop_steps(config["steps"] * 2))
        rows.append(row(f"random play {rules}, step_sample + restarts", ours, before, target=1 / 1.3))
    return rows


def envpool_row(config, python):
    """The fused step against EnvPool's chess, both on one thread, blocks alternating."""
    name = "fused step vs EnvPool Chess-v1"
    if not python or not os.path.exists(python):
        return dict(name=name, skipped=f"no EnvPool venv ({python}); EnvPool needs Python >= 3.12")
    play = BatchPlay(BATCH, seed=4)
    play.timed_steps(2)
    ours, theirs, version = [], [], None
    for _ in range(max(2, config["blocks"] // 3)):
        ours.append(play.timed_steps(config["steps"]))
        result = subprocess.run([python, os.path.join(HERE, "envpool_chess.py"), "--games", str(BATCH), "--steps",
                                 str(config["steps"])], capture_output=True, text=True)
        if result.returncode != 0:
            return dict(name=name, skipped=f"EnvPool failed: {result.stderr.strip().splitlines()[-1:]}")
        measured = json.loads(result.stdout.strip().splitlines()[-1])
        theirs.append(measured["ns"])
        version = measured["version"]
    r = row(f"{name} {version}", ours, theirs, target=1 / 20)
    r["envpool"] = version
    return r


def game_step_rows(config):
    play, dark = BatchPlay(BATCH, seed=1), BatchPlay(BATCH, seed=1, rules="dark", view="own")
    play.timed_steps(2), dark.timed_steps(2)  # warm up
    spiel, missing = open_spiel_game()
    ours, ours_dark, selfplay, spiel_times = [], [], [], []
    for block in range(config["blocks"]):
        # Alternating in one run, so that machine noise falls on every side alike.
        ours.append(play.timed_steps(config["steps"]))
        ours_dark.append(dark.timed_steps(config["steps"]))
        selfplay.append(selfplay_plies(config["plies"], seed=block))
        if spiel:
            spiel_times.append(open_spiel_plies(spiel, config["plies"] * 4, seed=block))
    rows = [row("game-step vs SelfPlayGame ply", ours, selfplay, target=1 / 100)]
    if spiel:
        rows.append(row("dark game-step vs dark_chess ply", ours_dark, spiel_times, target=0.06))
    else:
        rows.append(dict(name="game-step vs dark_chess ply", skipped=f"open_spiel missing ({missing})"))
    return rows


def observe_row(config):
    play = BatchPlay(BATCH, seed=2)
    for _ in range(20):
        play.step(play.choose())
        play.restart_finished()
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


# ---- Parallel work ------------------------------------------------------------------------------------------

def spin(count):
    total = 0
    for i in range(count):
        total += i
    return total


def run_spin(count, results, slot, barrier):
    barrier.wait()
    start = time.perf_counter()
    spin(count)
    results[slot] = time.perf_counter() - start


def step_own_batch(games, steps, seed, results, slot, barrier, threads=1, observe_dtype=np.float32):
    play = BatchPlay(games, seed, threads=threads, observe_dtype=observe_dtype)
    play.steps_per_second(2)  # warm up
    barrier.wait()
    start = time.perf_counter()
    play.steps_per_second(steps)
    results[slot] = time.perf_counter() - start


def speed_up(workers, use_processes, target, args):
    """How much more work `workers` runners of target(*args, results, slot, barrier) do per second than one."""
    def rate(count):
        if use_processes:
            context = multiprocessing.get_context("fork")
            results, barrier = context.Array("d", count), context.Barrier(count)
            runners = [context.Process(target=target, args=(*args(s), results, s, barrier)) for s in range(count)]
        else:
            results, barrier = [0.0] * count, threading.Barrier(count)
            runners = [threading.Thread(target=target, args=(*args(s), results, s, barrier)) for s in range(count)]
        for runner in runners:
            runner.start()
        for runner in runners:
            runner.join()
        return count / max(results)
    return rate(workers) / rate(1)


def batch_threads_speed_up(steps, observe_dtype, threads=WORKERS, rounds=3):
    """GameBatch(1024, threads=k) against threads=1, alternating, in this process."""
    one = BatchPlay(LARGE_BATCH, seed=5, threads=1, observe_dtype=observe_dtype)
    many = BatchPlay(LARGE_BATCH, seed=5, threads=threads, observe_dtype=observe_dtype)
    one.steps_per_second(2), many.steps_per_second(2)
    ratios = []
    for _ in range(rounds):
        ratios.append(many.steps_per_second(steps) / one.steps_per_second(steps))
    return statistics.median(ratios)


def spin_until(stop, cpus):
    os.sched_setaffinity(0, cpus)
    while not stop.is_set():
        spin(100_000)


def shared_cores_row(config):
    """threads=4 against threads=1 on 4 CPUs that 4 spin processes keep busy all along: a machine whose cores
    other work shares."""
    name = "GameBatch(1024, threads=4), 4 shared"
    if not hasattr(os, "sched_setaffinity") or CPUS < 4:
        return dict(name=name, skipped=f"{CPUS} CPUs available, 4 needed")
    mine = os.sched_getaffinity(0)
    cpus = set(sorted(mine)[:4])
    context = multiprocessing.get_context("fork")
    stop = context.Event()
    load = [context.Process(target=spin_until, args=(stop, cpus)) for _ in range(4)]
    for process in load:
        process.start()
    try:
        os.sched_setaffinity(0, cpus)  # the batches' threads, started below, inherit it
        value = batch_threads_speed_up(config["large_steps"], np.uint8, threads=4, rounds=5)
    finally:
        os.sched_setaffinity(0, mine)
        stop.set()
        for process in load:
            process.join()
    return dict(name=name, ours=value, unit="x", ratio=value, target=1.5, met=value >= 1.5, kind="speed-up",
                reference_name="4 spinners", reference=None)


def speed_up_row(name, value, target, reference, reference_name):
    floor = None if target is None else target * reference
    return dict(name=name, ours=value, unit="x", ratio=value, target=floor, met=None if floor is None else value >= floor,
                kind="speed-up", reference_name=reference_name, reference=reference)


def parallel_rows(config):
    """Speed-ups of 8 workers over one, each against what the machine gives 8 workers in the same run."""
    if CPUS < WORKERS:
        return [dict(name="parallel rows", skipped=f"{CPUS} CPUs available, {WORKERS} needed")]
    steps = config["large_steps"]
    spin_speed_up = speed_up(WORKERS, True, run_spin, lambda s: (config["spin"],))
    processes_128 = speed_up(WORKERS, True, step_own_batch, lambda s: (PROCESS_BATCH, steps * 4, s))
    uint8 = batch_threads_speed_up(steps, np.uint8)
    float32 = batch_threads_speed_up(steps, np.float32)
    python_threads = speed_up(WORKERS, False, step_own_batch, lambda s: (SMALL_BATCH, config["thread_steps"] * 4, s))
    free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    return [
        dict(name=f"spin, {WORKERS} processes", ours=spin_speed_up, unit="x", ratio=spin_speed_up, target=None, met=None,
             kind="speed-up"),
        dict(name=f"batch {PROCESS_BATCH}, {WORKERS} processes", ours=processes_128, unit="x", ratio=processes_128,
             target=None, met=None, kind="speed-up"),
        speed_up_row(f"GameBatch({LARGE_BATCH}, threads={WORKERS}) uint8", uint8, 0.8, spin_speed_up, "spin"),
        speed_up_row(f"GameBatch({LARGE_BATCH}, threads={WORKERS}) float32", float32, 0.8, spin_speed_up, "spin"),
        speed_up_row(f"batch {PROCESS_BATCH} processes vs spin", processes_128, 1.0, spin_speed_up, "spin"),
        speed_up_row(f"{WORKERS} Python threads, batch {SMALL_BATCH}", python_threads, 0.9 if free_threaded else 0.5,
                     spin_speed_up, "spin"),
    ]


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
# A batch of one made and dropped first, so that the library's code that making a batch runs is paged in before
# the count: those pages are the library's, shared and the same for any n, not the games'.
kb.GameBatch.from_fens(fen_texts(1)), kb.GameBatch(1)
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
    for kind, n, label, target in (("start", LARGE_BATCH, f"memory GameBatch({LARGE_BATCH})", 1.5 * 640),
                                   ("start", config["memory_games"], "memory GameBatch(n)", 1.5 * 640),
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
        return f"{r['name']:<36} {'skipped: ' + r['skipped']:.62}"
    target = "" if r.get("target") is None else (f"<= {r['target']:g}" if r["kind"] == "ratio" else
                                                 f">= x{r['target']:.2f}" if r["kind"] == "speed-up" else
                                                 f"<= {r['target']:g} B")
    verdict = "" if r.get("met") is None else ("PASS" if r["met"] else "FAIL")
    if r["kind"] == "ratio":
        return (f"{r['name']:<36} {r['ours']:>10.0f} ns {r['reference']:>10.0f} ns {r['ratio']:>9.4f}  "
                f"{target:<10} {verdict}")
    if r["kind"] == "speed-up":
        reference = "" if r.get("reference") is None else f"x{r['reference']:.2f} {r['reference_name']}"
        return f"{r['name']:<36} {'':>13} {reference[:13]:>13} x{r['ratio']:>8.2f}  {target:<10} {verdict}"
    return f"{r['name']:<36} {r['ours']:>10.0f} B  {'':>13} {'':>9}  {target:<10} {verdict}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="short smoke run")
    parser.add_argument("--out", default=os.path.join(HERE, "out"), help="directory for batch.json")
    parser.add_argument("--envpool-python", default=os.path.join(HERE, "..", "build", "envpool-venv", "bin", "python"),
                        help="the Python of a venv with EnvPool (Python >= 3.12)")
    args = parser.parse_args()
    config = QUICK if args.quick else FULL

    load = os.getloadavg() if hasattr(os, "getloadavg") else None
    rows = fused_rows(config) + random_play_rows(config) + game_step_rows(config) + [observe_row(config)]
    if not args.quick:
        rows += [envpool_row(config, args.envpool_python)] + parallel_rows(config) + [shared_cores_row(config)]
    rows += memory_rows(config)
    header = f"{'measure':<36} {'ours':>13} {'reference':>13} {'ratio':>9}  {'target':<10} verdict"
    print(f"kelvarn_batch benchmark: {platform.processor() or platform.machine()}, {machine.cpus_text()}, "
          f"Python {platform.python_version()}, batch of {BATCH}{' (quick)' if args.quick else ''}, "
          f"load {'/'.join(f'{x:.1f}' for x in load) if load else 'unknown'} before, "
          f"{'/'.join(f'{x:.1f}' for x in os.getloadavg()) if load else 'unknown'} after")
    print(header)
    print("-" * len(header))
    for r in rows:
        print(format_row(r))
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "batch.json"), "w") as out:
        json.dump(dict(quick=args.quick, cpus=CPUS, python=platform.python_version(), batch=BATCH, load=load,
                       rows=rows), out, indent=1)


if __name__ == "__main__":
    main()
