"""Objects the tests put in place of PyTorch and of the caller's own moves."""
import time
import types


class StandInTorch(types.ModuleType):
    """Stands in for PyTorch under the name torch: tensor(rows, dtype=torch.float32) gives back the rows encode()
    built, so that any Python can read them, and insists on the one call encode() makes.  Keyword arguments
    replace or add attributes (tensor=... for another tensor function)."""

    def __init__(self, **attributes):
        super().__init__("torch")
        float32 = object()

        def tensor(rows, *, dtype):
            assert dtype is float32, f"encode() passes dtype=torch.float32, not {dtype!r}"
            return rows

        self.float32 = float32
        self.tensor = tensor
        self.__dict__.update(attributes)


class RecordingTorch(StandInTorch):
    """A stand-in that records every tensor call as (args, kwargs) and gives back its first argument."""

    def __init__(self):
        super().__init__()
        self.calls = []

        def tensor(*args, **kwargs):
            self.calls.append((args, kwargs))
            return args[0]

        self.tensor = tensor


class Hooked:
    """An action whose uci() first runs `hook`, then answers `text`."""

    def __init__(self, text, hook):
        self.text, self.hook = text, hook

    def uci(self):
        self.hook()
        return self.text


class SlowMove:
    """A move whose uci() gives other threads time to run while the game is held."""

    def __init__(self, text):
        self.text = text

    def uci(self):
        time.sleep(0)
        for _ in range(50):
            pass
        return self.text
