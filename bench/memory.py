"""Resident memory per live object, each kind measured in a fresh interpreter.

`python bench/memory.py KIND COUNT` builds one object of KIND (a kelvarn game that has played 40 plies of a seeded
random game, from the start position, so without imported history; or the python-chess / OpenSpiel counterpart of
that position), keeps COUNT live copies of it in a list allocated beforehand, and prints the growth of the resident
set (/proc/self/statm) divided by COUNT, in bytes.
"""
import gc
import json
import os
import subprocess
import sys

PLIES = 40


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def _source(kind):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import positions

    texts, boards = positions.random_game(seed=1)
    texts = texts[:PLIES]
    if kind == "kelvarn":
        import kelvarn

        game = kelvarn.SelfPlayGame()
        for text in texts:
            game.apply(text)
        return game.clone
    fen = boards[PLIES].fen()
    if kind == "python-chess":
        import chess

        return chess.Board(fen).copy
    if kind == "open_spiel":
        import pyspiel

        return pyspiel.load_game("dark_chess", {"fen": fen}).new_initial_state().clone
    raise SystemExit(f"unknown kind {kind!r}")


def child(kind, count):
    make = _source(kind)
    make()
    gc.collect()
    gc.disable()
    live = [None] * count
    before = resident_bytes()
    for i in range(count):
        live[i] = make()
    after = resident_bytes()
    print(json.dumps({"kind": kind, "count": count, "bytes_per_object": (after - before) / count}))


def measure(kind, count):
    """Bytes per live object, or raises RuntimeError with the child's error output."""
    result = subprocess.run([sys.executable, os.path.abspath(__file__), kind, str(count)],
                            capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise RuntimeError(result.stderr.strip().splitlines()[-1] if result.stderr.strip() else "failed")
    return json.loads(result.stdout.strip().splitlines()[-1])["bytes_per_object"]


if __name__ == "__main__":
    child(sys.argv[1], int(sys.argv[2]))
