"""What the fuzz targets share beyond the test kit (support/, on PYTHONPATH): the reader of fuzz input, the
exceptions of the fuzz objects themselves, and the rule every failed call's exception must follow.

Two exception classes tell apart the failures of the fuzz objects themselves:
- Raised: from code whose exceptions the module passes on unchanged (fen(), uci(), tolist(), iterating
  history_tensors itself);
- Swallowed: from code whose failure only means "this reading does not apply" (a number's __float__, iterating an
  entry or a row, looking up fen or uci).  The module must discard these, so one that escapes is a fault.
"""
import math
import struct
import sys

import kelvarn
from support.stand_ins import StandInTorch

Game = kelvarn.SelfPlayGame


class Raised(Exception):
    """Raised by fuzz code whose exceptions must come out of the call unchanged."""


class Swallowed(Exception):
    """Raised by fuzz code whose exceptions the module must discard."""


def install_fake_torch():
    sys.modules["torch"] = StandInTorch()


class Provider:
    """The fuzz input read as a stream of choices, with the method names of atheris.FuzzedDataProvider.  The
    targets read their input through this rather than through atheris's own provider, so that an input decodes
    the same way with or without atheris: tests/test_fuzz_regressions.py replays inputs in the ordinary test run,
    where atheris is not installed.  Past the end of the input every choice is the smallest one."""

    def __init__(self, data):
        self._data = bytes(data)
        self._at = 0

    def remaining_bytes(self):
        return len(self._data) - self._at

    def _take(self, count):
        chunk = self._data[self._at:self._at + max(0, count)]
        self._at += len(chunk)
        return chunk

    def _unsigned(self, count):
        return int.from_bytes(self._take(count), "little")

    def ConsumeBytes(self, count):
        return self._take(count)

    def ConsumeIntInRange(self, low, high):
        span = high - low
        if span <= 0:
            return low
        return low + self._unsigned((span.bit_length() + 7) // 8) % (span + 1)

    def ConsumeInt(self, count):
        """A signed integer of `count` bytes."""
        value = self._unsigned(count)
        return value - (1 << 8 * count) if count and value >= 1 << (8 * count - 1) else value

    def ConsumeBool(self):
        return bool(self._unsigned(1) & 1)

    def ConsumeRegularFloat(self):
        """Any finite double."""
        value = struct.unpack("<d", self._take(8).ljust(8, b"\0"))[0]
        return value if math.isfinite(value) else math.copysign(0.0, value)

    def ConsumeUnicode(self, count, surrogates=True):
        """Up to `count` characters: ASCII, the Basic Multilingual Plane (lone surrogates included) or any code
        point, as the first byte says."""
        kind = self._unsigned(1)
        if kind & 1 == 0:
            return "".join(chr(b & 0x7F) for b in self._take(count))
        width, limit = (2, 0x10000) if kind & 2 == 0 else (4, 0x110000)
        chars = []
        for _ in range(count):
            if self.remaining_bytes() < width:
                break
            code = self._unsigned(width) % limit
            if not surrogates and 0xD800 <= code <= 0xDFFF:
                code ^= 0x1000
            chars.append(chr(code))
        return "".join(chars)

    def ConsumeUnicodeNoSurrogates(self, count):
        return self.ConsumeUnicode(count, surrogates=False)


def check_exception(exc, module_messages, codec_error=False):
    """A failed call raised one of the documented kinds of exception.  `codec_error`: a str without a UTF-8 form
    that uci() returned gives the codec's error (a ValueError subclass)."""
    if isinstance(exc, Swallowed):
        raise AssertionError(f"an exception the module must discard escaped: {exc!r}") from exc
    if isinstance(exc, Raised):
        return
    if type(exc) is ValueError:
        assert str(exc) in module_messages, f"unexpected ValueError message {str(exc)!r}"
        assert exc.__cause__ is None, "the module's own messages have no cause"
        return
    if codec_error and type(exc) is UnicodeEncodeError:
        return
    if type(exc) in (TypeError, RuntimeError):
        return
    raise AssertionError(f"undocumented exception {type(exc).__name__}: {exc!r}") from exc


def run(test_one_input):
    """Fuzzes `test_one_input` with atheris, which only the fuzzing run needs."""
    import atheris

    install_fake_torch()
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
