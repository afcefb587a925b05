"""kelvarn benchmark suite: each operation against the floor the interface imposes and against peer engines.

    python bench/run.py            # full run (a few minutes at most)
    python bench/run.py --quick    # short smoke run

Prints a table (ours, the reference measured in the same run, the ratio, the target, PASS/FAIL) and writes it as a
PNG plot and as JSON to --out (default bench/out/).  Positions come from seeded random games (bench/positions.py).
Every ratio is the median over all positions and repeats of ours / reference, each pair measured back to back in a
shuffled order; times are medians of nanoseconds per call with the timer's empty loop taken out.
"""
import argparse
import gc
import json
import os
import platform
import random
import statistics
import sys
import textwrap
import time
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import machine  # noqa: E402

machine.pin_blas_threads()  # one BLAS thread for torch and NumPy, set before either is imported

import chess  # noqa: E402

import kelvarn  # noqa: E402
import memory  # noqa: E402
import positions as positions_module  # noqa: E402
from positions import MAX_PLIES, PHASES  # noqa: E402
from timing import Stmt, interleaved_calls, measure  # noqa: E402

try:
    import pyspiel

    OPEN_SPIEL = None
    DARK_CHESS = pyspiel.load_game("dark_chess")
except Exception as error:  # the table says why the OpenSpiel rows are missing
    pyspiel = None
    OPEN_SPIEL = f"open_spiel not usable here: {type(error).__name__}: {error}"
    DARK_CHESS = None

FULL = dict(per_phase=6, repeats=25, target_s=0.002, encode_target_s=0.005, ply300_games=4, game_seeds=40,
            game_repeats=3, memory_count=100_000, memory_ref_count=100_000)
QUICK = dict(per_phase=1, repeats=9, target_s=0.0004, encode_target_s=0.0015, ply300_games=1, game_seeds=3,
             game_repeats=1, memory_count=100_000, memory_ref_count=20_000)


@dataclass
class Target:
    text: str
    limit: float  # the ratio ours / reference must stay at or under this (strictly under when `strict`)
    strict: bool = False

    def passes(self, ratio):
        return ratio < self.limit if self.strict else ratio <= self.limit


@dataclass
class Row:
    group: str
    op: str
    where: str
    ref_name: str
    target: Target = None
    unit: str = "ns"
    note: str = ""
    ours: list = field(default_factory=list)
    ref: list = field(default_factory=list)
    ratios: list = field(default_factory=list)
    missing: str = ""  # why the row has no numbers

    def add(self, ours, ref):
        for o, r in zip(ours, ref):
            self.ours.append(o)
            self.ref.append(r)
            self.ratios.append(o / r if r > 0 else float("inf"))

    def summary(self):
        out = dict(group=self.group, op=self.op, where=self.where, ref_name=self.ref_name, unit=self.unit,
                   note=self.note, target=self.target.text if self.target else "", limit=None, verdict="info",
                   ours=None, ref=None, ratio=None, q1=None, q3=None, samples=len(self.ratios))
        if self.target:
            out["limit"] = self.target.limit
        if self.missing or not self.ratios:
            out["verdict"] = "n/a" if self.target else "info"
            out["note"] = self.missing or "no samples"
            return out
        quartiles = statistics.quantiles(self.ratios, n=4) if len(self.ratios) > 1 else [self.ratios[0]] * 3
        out.update(ours=statistics.median(self.ours), ref=statistics.median(self.ref),
                   ratio=statistics.median(self.ratios), q1=quartiles[0], q3=quartiles[2])
        if self.target:
            out["verdict"] = "PASS" if self.target.passes(out["ratio"]) else "FAIL"
        return out


class Table:
    def __init__(self):
        self.rows = {}

    def row(self, key, **kwargs):
        if key not in self.rows:
            self.rows[key] = Row(**kwargs)
        return self.rows[key]


def load_torch():
    """PyTorch, or None when it is not installed: the encode() rows then say so, and every other row still runs."""
    try:
        import torch
    except ImportError:
        return None
    return torch


NO_TORCH = "torch is not installed"


def os_state(fen):
    """An OpenSpiel dark_chess state set up from FEN text (no move history)."""
    return pyspiel.load_game("dark_chess", {"fen": fen}).new_initial_state()


def os_action(state, board, uci):
    """The OpenSpiel action of a legal python-chess move, found through its SAN text."""
    san = board.san(chess.Move.from_uci(uci)).rstrip("+#")
    for action in state.legal_actions():
        if state.action_to_string(state.current_player(), action).rstrip("+#") == san:
            return action
    return None


# ---------------------------------------------------------------------------------------------------- per position


def bench_position(table, position, cfg, rng, torch):
    phase = position.phase
    game = position.game()
    board = position.board()
    kingless = phase == "king-captured"
    state = os_state(position.fen) if DARK_CHESS is not None and not kingless else None
    moves = game.legal_actions()
    texts = [m.uci() for m in moves]
    reps, target = cfg["repeats"], cfg["target_s"]

    # legal_actions
    stmts = {
        "ours": Stmt("g.legal_actions()", {"g": game}),
        "floor": Stmt("[Move.from_uci(t) for t in texts]", {"Move": chess.Move, "texts": texts}),
        "chess": Stmt("list(b.legal_moves)", {"b": board}),
        "ctor": Stmt("[Move(f, t, p) for f, t, p in squares]",
                     {"Move": chess.Move, "squares": [(m.from_square, m.to_square, m.promotion) for m in moves]}),
    }
    if state is not None:
        stmts["spiel"] = Stmt("s.legal_actions()", {"s": state})
    s = measure(stmts, reps, target, rng)
    table.row(("legal", phase), group="legal_actions()", op="legal_actions()", where=phase,
              ref_name="[Move.from_uci(t) for t in texts]", target=Target("<= 1.05 x floor", 1.05)
              ).add(s["ours"], s["floor"])
    table.row(("legal-chess",), group="legal_actions()", op="legal_actions()", where="all phases",
              ref_name="python-chess list(board.legal_moves)").add(s["ours"], s["chess"])
    table.row(("legal-ctor",), group="legal_actions()", op="the from_uci floor itself", where="all phases",
              ref_name="[Move(from, to, promotion) ...] (python-chess's own way)",
              note="what from_uci costs over building the same moves directly").add(s["floor"], s["ctor"])
    r = table.row(("legal-spiel",), group="legal_actions()", op="legal_actions()", where="all but king-captured",
                  ref_name="OpenSpiel state.legal_actions() (ints)")
    if "spiel" in s:
        r.add(s["ours"], s["spiel"])
    r.missing = OPEN_SPIEL or ""

    # encode
    floor = table.row(("encode", phase), group="encode()", op="encode()", where=phase,
                      ref_name="torch.tensor(rows, dtype=torch.float32)", target=Target("<= 1.10 x floor", 1.10))
    r = table.row(("encode-spiel",), group="encode()", op="encode()", where="all but king-captured",
                  ref_name="OpenSpiel observation_tensor() (list)")
    if torch is None:
        floor.missing = r.missing = NO_TORCH
    else:
        stmts = {
            "ours": Stmt("g.encode()", {"g": game}),
            "floor": Stmt("torch.tensor(rows, dtype=torch.float32)",
                          {"torch": torch, "rows": game.encode().tolist()}),
        }
        if state is not None:
            stmts["spiel"] = Stmt("s.observation_tensor()", {"s": state})
        s = measure(stmts, reps, cfg["encode_target_s"], rng)
        floor.add(s["ours"], s["floor"])
        if "spiel" in s:
            r.add(s["ours"], s["spiel"])
        r.missing = OPEN_SPIEL or ""

    # apply: a game cycling through four moves that return to the same placement; python-chess pushes the same
    # four moves on a board set up from the FEN before each repeat.  Cross-check: apply on fresh clones with the
    # clone's cost measured alongside and subtracted.
    cycle_game = position.game()
    cycle_moves = [chess.Move.from_uci(t) for t in position.cycle]
    bind = {"g": cycle_game, "t0": position.cycle[0], "t1": position.cycle[1], "t2": position.cycle[2],
            "t3": position.cycle[3]}
    stmts = {
        "trivial": Stmt("g.is_terminal()", {"g": game}, unroll=20),
        "ours": Stmt("g.apply(t0)\ng.apply(t1)\ng.apply(t2)\ng.apply(t3)", bind, calls=4, unroll=5),
        "push": Stmt("b.push(m0)\nb.push(m1)\nb.push(m2)\nb.push(m3)",
                     {"fen": position.fen, "Board": chess.Board, "m0": cycle_moves[0], "m1": cycle_moves[1],
                      "m2": cycle_moves[2], "m3": cycle_moves[3]}, calls=4, setup="b = Board(fen)"),
        "clone_apply": Stmt("g.clone().apply(t0)", {"g": game, "t0": position.cycle[0]}, unroll=10),
        "clone": Stmt("g.clone()", {"g": game}, unroll=10),
    }
    action = os_action(state, board, position.cycle[0]) if state is not None else None
    if action is not None:
        stmts["spiel_clone_apply"] = Stmt("s.clone().apply_action(a)", {"s": state, "a": action}, unroll=5)
        stmts["spiel_clone"] = Stmt("s.clone()", {"s": state}, unroll=5)
    s = measure(stmts, reps, target, rng)
    table.row(("apply-trivial", phase), group="apply()", op="apply(uci) on a 4-ply cycle", where=phase,
              ref_name="trivial call game.is_terminal()", target=Target("<= 4 x trivial call", 4.0)
              ).add(s["ours"], s["trivial"])
    table.row(("apply-push", phase), group="apply()", op="apply(uci) on a 4-ply cycle", where=phase,
              ref_name="python-chess board.push(move), same cycle",
              target=Target(">= 10 x faster than push", 0.1)).add(s["ours"], s["push"])
    applied = [a - c for a, c in zip(s["clone_apply"], s["clone"])]
    table.row(("apply-fresh",), group="apply()", op="apply(uci) on fresh clones, clone subtracted",
              where="all phases", ref_name="trivial call game.is_terminal()",
              note="cross-check of the cycle rows").add(applied, s["trivial"])
    r = table.row(("apply-spiel",), group="apply()", op="apply(uci) on fresh clones, clone subtracted",
                  where="all but king-captured", ref_name="OpenSpiel apply_action, clone subtracted")
    if "spiel_clone" in s:
        r.add(applied, [a - c for a, c in zip(s["spiel_clone_apply"], s["spiel_clone"])])
    r.missing = OPEN_SPIEL or ""

    # action_index over every legal move of the position
    if moves:
        bind = {"g": game}
        bind.update({f"m{i}": m for i, m in enumerate(moves)})
        stmts = {
            "ours": Stmt("\n".join(f"g.action_index(m{i})" for i in range(len(moves))), bind, calls=len(moves)),
            "uci": Stmt("\n".join(f"m{i}.uci()" for i in range(len(moves))), bind, calls=len(moves)),
        }
        s = measure(stmts, reps, target, rng)
        table.row(("index", phase), group="action_index()", op="action_index(chess.Move)", where=phase,
                  ref_name="move.uci()", target=Target("<= 1.5 x move.uci()", 1.5)).add(s["ours"], s["uci"])

    # construction from FEN (a position without a king is not valid FEN input)
    if not kingless:
        stmts = {
            "ours": Stmt("SelfPlayGame(fen)", {"SelfPlayGame": kelvarn.SelfPlayGame, "fen": position.fen}),
            "chess": Stmt("Board(fen)", {"Board": chess.Board, "fen": position.fen}),
        }
        if state is not None:
            stmts["spiel"] = Stmt("game.new_initial_state()",
                                  {"game": pyspiel.load_game("dark_chess", {"fen": position.fen})})
        s = measure(stmts, reps, target, rng)
        table.row(("fen", phase), group="construction", op="SelfPlayGame(fen)", where=phase,
                  ref_name="chess.Board(fen)", target=Target(">= 10 x faster than Board(fen)", 0.1)
                  ).add(s["ours"], s["chess"])
        r = table.row(("fen-spiel",), group="construction", op="SelfPlayGame(fen)", where="opening..endgame",
                      ref_name="OpenSpiel new_initial_state() (game loaded with the FEN)")
        if "spiel" in s:
            r.add(s["ours"], s["spiel"])
        r.missing = OPEN_SPIEL or ""


# ------------------------------------------------------------------------------------------------------- clone


def bench_clone(table, seeds_texts, cfg, rng):
    for seed, texts, fen in seeds_texts:
        start = kelvarn.SelfPlayGame()
        late = kelvarn.SelfPlayGame()
        for text in texts:
            late.apply(text)
        stmts = {
            "ours0": Stmt("g.clone()", {"g": start}, unroll=10),
            "ours300": Stmt("g.clone()", {"g": late}, unroll=10),
            "trivial0": Stmt("g.is_terminal()", {"g": start}, unroll=20),
            "trivial300": Stmt("g.is_terminal()", {"g": late}, unroll=20),
            "chess0": Stmt("b.copy()", {"b": chess.Board()}),
            "chess300": Stmt("b.copy()", {"b": chess.Board(fen)}),
        }
        if DARK_CHESS is not None:
            stmts["spiel0"] = Stmt("s.clone()", {"s": DARK_CHESS.new_initial_state()}, unroll=5)
            stmts["spiel300"] = Stmt("s.clone()", {"s": os_state(fen)}, unroll=5)
        s = measure(stmts, cfg["repeats"], cfg["target_s"], rng)
        for ply in ("0", "300"):
            where = f"ply {ply}"
            table.row(("clone-trivial", ply), group="clone()", op="clone()", where=where,
                      ref_name="trivial call game.is_terminal()", target=Target("<= 4 x trivial call", 4.0)
                      ).add(s["ours" + ply], s["trivial" + ply])
            table.row(("clone-chess", ply), group="clone()", op="clone()", where=where,
                      ref_name="python-chess board.copy() (board from FEN, no stack)",
                      target=Target(">= 10 x faster than copy()", 0.1)).add(s["ours" + ply], s["chess" + ply])
            r = table.row(("clone-spiel", ply), group="clone()", op="clone()", where=where,
                          ref_name="OpenSpiel state.clone() (state from FEN)",
                          target=Target("faster than OpenSpiel clone()", 1.0, strict=True))
            if "spiel" + ply in s:
                r.add(s["ours" + ply], s["spiel" + ply])
            r.missing = OPEN_SPIEL or ""
        table.row(("clone-same",), group="clone()", op="clone() at ply 300", where="ply 300 vs ply 0",
                  ref_name="clone() at ply 0", target=Target("the same (<= 1.10 x)", 1.10)
                  ).add(s["ours300"], s["ours0"])


# ------------------------------------------------------------------------------------------------- whole games


def game_ours(seed):
    rng = random.Random(seed)
    game = kelvarn.SelfPlayGame()
    plies = 0
    while plies < MAX_PLIES and not game.is_terminal():
        moves = game.legal_actions()
        if not moves:
            break
        game.apply(rng.choice(moves))
        plies += 1
    return plies


def game_chess(seed):
    # Legal python-chess moves never capture a king, so the game ends on no legal move or the ply limit.
    rng = random.Random(seed)
    board = chess.Board()
    plies = 0
    while plies < MAX_PLIES:
        moves = list(board.legal_moves)
        if not moves:
            break
        board.push(rng.choice(moves))
        plies += 1
    return plies


def game_spiel(seed):
    rng = random.Random(seed)
    state = DARK_CHESS.new_initial_state()
    plies = 0
    while plies < MAX_PLIES and not state.is_terminal():
        actions = state.legal_actions()
        if not actions:
            break
        state.apply_action(rng.choice(actions))
        plies += 1
    return plies


def bench_games(table, cfg, rng):
    seeds = list(range(1000, 1000 + cfg["game_seeds"]))
    functions = {"ours": game_ours, "chess": game_chess}
    if DARK_CHESS is not None:
        functions["spiel"] = game_spiel
    plies = {key: [f(seed) for seed in seeds] for key, f in functions.items()}  # also a warm-up
    gc.collect()
    t = interleaved_calls(functions, seeds, cfg["game_repeats"], rng, time.perf_counter_ns)
    ours = [x for per_seed in t["ours"] for x in per_seed]
    note = "mean plies: ours {:.0f}, python-chess {:.0f}".format(statistics.mean(plies["ours"]),
                                                                statistics.mean(plies["chess"]))
    if "spiel" in plies:
        note += ", OpenSpiel {:.0f}".format(statistics.mean(plies["spiel"]))

    def per_ply(key):
        return [x / max(plies[key][i], 1) for i, per_seed in enumerate(t[key]) for x in per_seed]

    table.row(("ply-chess",), group="whole game", op="random self-play game, per ply", where=f"{len(seeds)} seeds",
              ref_name="python-chess, same loop and seeds").add(per_ply("ours"), per_ply("chess"))
    r = table.row(("ply-spiel",), group="whole game", op="random self-play game, per ply",
                  where=f"{len(seeds)} seeds", ref_name="OpenSpiel dark_chess, same loop and seeds")
    if "spiel" in t:
        r.add(per_ply("ours"), per_ply("spiel"))
    r.missing = OPEN_SPIEL or ""
    table.row(("game-chess",), group="whole game", op="random self-play game", where=f"{len(seeds)} seeds",
              ref_name="python-chess, same loop and seeds", target=Target("faster than python-chess", 1.0, True),
              note=note).add(ours, [x for per_seed in t["chess"] for x in per_seed])
    r = table.row(("game-spiel",), group="whole game", op="random self-play game", where=f"{len(seeds)} seeds",
                  ref_name="OpenSpiel dark_chess, same loop and seeds",
                  target=Target("faster than OpenSpiel", 1.0, True), note=note)
    if "spiel" in t:
        r.add(ours, [x for per_seed in t["spiel"] for x in per_seed])
    r.missing = OPEN_SPIEL or ""


# ------------------------------------------------------------------------------------------------------ memory


def bench_memory(table, cfg):
    ours = memory.measure("kelvarn", cfg["memory_count"])
    table.row(("mem",), group="memory", op="resident memory per live game", where=f"{cfg['memory_count']} clones",
              ref_name="the 2 KB budget (2048 B)", target=Target("<= 2048 B", 1.0), unit="B",
              note="game after 40 plies, no imported history").add([ours], [2048.0])
    for kind, name in (("python-chess", "python-chess Board.copy()"), ("open_spiel", "OpenSpiel state.clone()")):
        r = table.row(("mem", kind), group="memory", op="resident memory per live game",
                      where=f"{cfg['memory_ref_count']} copies", ref_name=name, unit="B")
        if kind == "open_spiel" and OPEN_SPIEL:
            r.missing = OPEN_SPIEL
            continue
        try:
            r.add([ours], [memory.measure(kind, cfg["memory_ref_count"])])
        except RuntimeError as error:
            r.missing = str(error)


# ------------------------------------------------------------------------------------------------------ output


def fmt_value(value, unit):
    if value is None:
        return "-"
    if unit == "B":
        return f"{value:.0f} B"
    for scale, suffix in ((1e6, "ms"), (1e3, "us")):
        if abs(value) >= scale:
            return f"{value / scale:.3g} {suffix}"
    return f"{value:.3g} ns"


def fmt_ratio(summary):
    if summary["ratio"] is None:
        return "-"
    return f"{summary['ratio']:.3f} [{summary['q1']:.3f}-{summary['q3']:.3f}]"


WIDTH = 100  # the printed table and notes fit a terminal this wide


def wrap(text, indent=""):
    return textwrap.wrap(text, WIDTH, subsequent_indent=indent, break_on_hyphens=False, break_long_words=False) or [""]


def say(text):
    print("\n".join(wrap(text, "    ")))


def table_lines(summaries):
    """The table, one block per measurement: a title (operation, reference, target) over a line per set of
    positions with ours, the reference, the ratio with its quartiles and the verdict."""
    columns = "  {:<22}{:>10}{:>11}  {:<22}{}"
    lines = [columns.format("positions", "ours", "reference", "ours/ref [IQR]", "result"), "-" * WIDTH]
    title = None
    for s in summaries:
        if (s["op"], s["ref_name"], s["target"]) != title:
            if title is not None:
                lines.append("")
            title = (s["op"], s["ref_name"], s["target"])
            lines += wrap(f"{s['op']}  vs  {s['ref_name']}" + (f"  (target {s['target']})" if s["target"] else ""),
                          "    ")
        verdict = s["verdict"] if s["verdict"] != "info" else ""
        if s["verdict"] in ("n/a", "info") and s["ratio"] is None and s["note"]:
            note = "no open_spiel (see above)" if s["note"] == OPEN_SPIEL else s["note"]
            verdict = (verdict + " " if verdict else "") + note
        row = columns.format(s["where"], fmt_value(s["ours"], s["unit"]), fmt_value(s["ref"], s["unit"]),
                             fmt_ratio(s), verdict)
        lines += wrap(row, " " * 6) if len(row) > WIDTH else [row.rstrip()]
    return lines


def plot(summaries, path, title):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    shown = [s for s in summaries if s["ratio"] is not None]
    height = 1.5 + 0.32 * len(shown)
    figure, axes = plt.subplots(figsize=(15, height))
    colours = {"PASS": "#3a9d5d", "FAIL": "#d64541", "info": "#9aa5b1"}
    labels = []
    for y, s in enumerate(shown):
        axes.barh(y, s["ratio"], color=colours.get(s["verdict"], "#9aa5b1"), height=0.7)
        axes.plot([s["q1"], s["q3"]], [y, y], color="black", linewidth=1)
        if s["limit"] is not None:
            axes.plot([s["limit"]] * 2, [y - 0.4, y + 0.4], color="black", linewidth=2)
        text = f"{fmt_value(s['ours'], s['unit'])} vs {fmt_value(s['ref'], s['unit'])}  ({s['ratio']:.3g}"
        text += f", {s['verdict']})" if s["verdict"] != "info" else ")"
        axes.text(s["ratio"] * 1.08, y, text, va="center", fontsize=7)
        label = f"{s['op']} [{s['where']}]  vs  {s['ref_name']}"
        labels.append(label if len(label) <= 90 else f"{s['op']} [{s['where']}]\nvs  {s['ref_name']}")
    axes.set_xscale("log")
    axes.set_yticks(range(len(shown)))
    axes.set_yticklabels(labels, fontsize=7)
    axes.invert_yaxis()
    axes.axvline(1.0, color="grey", linestyle=":", linewidth=1)
    low = min(min(s["ratio"], s["limit"] or s["ratio"]) for s in shown)
    high = max(max(s["ratio"], s["limit"] or s["ratio"]) for s in shown)
    axes.set_xlim(low / 2, high * 8)
    axes.set_xlabel("ours / reference (median; log scale). Bar: ratio; whisker: IQR; black tick: target limit. "
                    "Green PASS, red FAIL, grey no target.")
    axes.set_title(title, fontsize=9)
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)


def environment(torch):
    versions = {"python": platform.python_version(), "kelvarn": kelvarn.__file__,
                "kelvarn_mtime": time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(os.path.getmtime(kelvarn.__file__))),
                "chess": chess.__version__, "torch": torch.__version__ if torch else "not installed",
                "cpus": machine.usable_cpus(),
                "load": os.getloadavg()[0]}
    if pyspiel is not None:
        try:
            from importlib.metadata import version

            versions["open_spiel"] = version("open_spiel")
        except Exception:
            versions["open_spiel"] = "?"
    return versions


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="a short smoke run (10 to 30 s)")
    parser.add_argument("--out", default=os.path.join(HERE, "out"), help="directory for bench.png, bench.txt (the table) and bench.json")
    parser.add_argument("--seed", type=int, default=20240601, help="seed of the order in which repeats run")
    parser.add_argument("--no-plot", action="store_true", help="skip the PNG plot")
    parser.add_argument("--cpu", type=int, help="pin this process (and the memory children) to one CPU")
    parser.add_argument("--strict", action="store_true", help="exit with status 1 when a target fails")
    args = parser.parse_args()
    cfg = QUICK if args.quick else FULL
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})
    rng = random.Random(args.seed)
    started = time.perf_counter()
    torch = load_torch()
    env = environment(torch)
    say("kelvarn benchmark ({} run): {}".format("quick" if args.quick else "full",
                                                  ", ".join(f"{k} {v}" for k, v in env.items())))
    if OPEN_SPIEL:
        say(OPEN_SPIEL)

    found = positions_module.collect(cfg["per_phase"])
    for phase in PHASES:
        for position in found[phase]:
            positions_module.check(position)
    late_games = positions_module.ply300_games(cfg["ply300_games"])
    say("positions: " + ", ".join(f"{phase} {len(found[phase])} (seeds {[p.seed for p in found[phase]]})"
                                    for phase in PHASES) + f"; ply-300 games {len(late_games)}")

    table = Table()
    if torch is not None:
        torch.tensor([[0.0]], dtype=torch.float32)  # torch's first-call set-up stays out of the timings
    bench_memory(table, cfg)  # first, in child processes, while this one is still small
    for phase in PHASES:
        for position in found[phase]:
            bench_position(table, position, cfg, rng, torch)
    bench_clone(table, late_games, cfg, rng)
    bench_games(table, cfg, rng)

    order = ["legal_actions()", "encode()", "apply()", "clone()", "construction", "action_index()", "memory",
             "whole game"]
    kinds = []
    for r in table.rows.values():
        if (r.op, r.ref_name) not in kinds:
            kinds.append((r.op, r.ref_name))
    places = list(PHASES) + ["ply 0", "ply 300"]
    rows = sorted(table.rows.values(), key=lambda r: (order.index(r.group), r.target is None,
                                                      kinds.index((r.op, r.ref_name)),
                                                      places.index(r.where) if r.where in places else 99))
    summaries = [r.summary() for r in rows]
    elapsed = time.perf_counter() - started
    lines = table_lines(summaries)
    print()
    print("\n".join(lines))
    failed = [s for s in summaries if s["verdict"] == "FAIL"]
    print()
    for s in summaries:
        if s["note"] and s["ratio"] is not None:
            say(f"note, {s['op']} vs {s['ref_name']}: {s['note']}")
    say("apply() is timed on a game cycling through four moves (a piece of each side out and back), so the game "
          "returns to the same placement; python-chess pushes the same moves on a board from the FEN, re-made "
          "before each repeat. The 'fresh clones' row times clone().apply() and subtracts clone() measured "
          "alongside.")
    say("Times: median ns per call (empty-loop cost removed); ratio: median over positions x repeats of paired "
          "ours/ref; [IQR] its quartiles.")
    met = sum(s["verdict"] == "PASS" for s in summaries)
    say(f"targets: {met} met, {len(failed)} missed, {sum(s['verdict'] == 'n/a' for s in summaries)} not measured; "
          f"{elapsed:.0f} s, load average {os.getloadavg()[0]:.1f}")
    if args.quick:
        say("(quick run: few positions and repeats, so verdicts near a limit can flip; the full run decides)")

    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "bench.json"), "w") as out:
        json.dump({"environment": env, "quick": args.quick, "seconds": elapsed, "rows": summaries}, out, indent=1)
    with open(os.path.join(args.out, "bench.txt"), "w") as out:
        out.write("\n".join(lines) + "\n")
    if not args.no_plot:
        try:
            path = os.path.join(args.out, "bench.png")
            title = "kelvarn benchmark ({}), python {}, {}, {}".format(
                "quick" if args.quick else "full", env["python"], machine.cpus_text(), time.strftime("%Y-%m-%d %H:%M"))
            plot(summaries, path, title)
            say(f"plot: {path}")
        except ImportError as error:
            say(f"no plot: matplotlib is not installed ({error}); python -m pip install matplotlib")
    if args.strict and failed:
        sys.exit(1)


if __name__ == "__main__":
    main()
