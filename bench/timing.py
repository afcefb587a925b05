"""Interleaved timing of small statements.

A `Stmt` is one statement (or several, unrolled) timed with `timeit`, with its objects bound to fast locals in the
timer's setup.  `measure` calibrates every statement of a group once and then runs the group's repeats in a fresh
random order each round, so that machine noise falls on all of them alike.  Each sample is nanoseconds per call with
the timer's empty-loop cost taken out.
"""
import timeit


class Stmt:
    def __init__(self, body, bind, calls=1, unroll=1, setup=""):
        """`body`: one or more lines making `calls` calls; repeated `unroll` times per loop pass.  `bind`: names
        that the body uses, bound as locals.  `setup`: extra setup lines run before every repeat (not timed)."""
        self.calls = calls * unroll
        self.unroll = unroll
        namespace = {}
        lines = []
        for name, value in bind.items():
            namespace["_bound_" + name] = value
            lines.append(f"{name} = _bound_{name}")
        if setup:
            lines.append(setup)
        self.timer = timeit.Timer("\n".join([body] * unroll), "\n".join(lines) or "pass", globals=namespace)
        self.number = 1

    def calibrate(self, target_seconds):
        number = 1
        while True:
            elapsed = self.timer.timeit(number)
            if elapsed >= target_seconds / 5 or number >= 1 << 22:
                break
            number *= 4
        self.number = max(1, int(number * target_seconds / max(elapsed, 1e-9)))

    def sample(self, loop_ns):
        """Nanoseconds per call; `loop_ns` is the empty loop's cost per pass."""
        elapsed = self.timer.timeit(self.number) * 1e9
        return (elapsed - loop_ns * self.number) / (self.number * self.calls)


_EMPTY = timeit.Timer("pass")


def loop_cost_ns(passes=200_000):
    """The empty timeit loop's cost per pass."""
    return _EMPTY.timeit(passes) * 1e9 / passes


def measure(stmts, repeats, target_seconds, rng):
    """{key: [ns per call, one per repeat]} for a dict of Stmt; repeats interleaved in random order."""
    for stmt in stmts.values():
        stmt.calibrate(target_seconds)
    out = {key: [] for key in stmts}
    keys = list(stmts)
    for _ in range(repeats):
        rng.shuffle(keys)
        loop_ns = loop_cost_ns(20_000)
        for key in keys:
            out[key].append(stmts[key].sample(loop_ns))
    return out


def interleaved_calls(functions, arguments, repeats, rng, clock):
    """Times whole function calls (e.g. one game each): {key: [[ns per repeat] per argument]}."""
    out = {key: [[] for _ in arguments] for key in functions}
    keys = list(functions)
    for _ in range(repeats):
        for index, argument in enumerate(arguments):
            rng.shuffle(keys)
            for key in keys:
                start = clock()
                functions[key](argument)
                out[key][index].append(clock() - start)
    return out

