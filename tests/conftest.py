"""Shared fixtures: stand-ins for PyTorch and python-chess under their import names.  The helpers they build on
live in the support package at the top of the tree (beside tests/), which the benchmarks and fuzz targets use too."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))

import pytest

from support import netns
from support.snapshot import snapshot as take_snapshot
from support.stand_ins import RecordingTorch, StandInTorch


@pytest.fixture
def fake_torch(monkeypatch):
    """The stand-in torch, recording every tensor call."""
    fake = RecordingTorch()
    monkeypatch.setitem(sys.modules, "torch", fake)
    return fake


@pytest.fixture
def stand_in_torch(monkeypatch):
    """The stand-in torch, keeping nothing: for tests that encode thousands of times."""
    fake = StandInTorch()
    monkeypatch.setitem(sys.modules, "torch", fake)
    return fake


@pytest.fixture
def no_torch(monkeypatch):
    # A None entry in sys.modules makes every import of the name fail.
    monkeypatch.setitem(sys.modules, "torch", None)


@pytest.fixture
def no_chess(monkeypatch):
    monkeypatch.setitem(sys.modules, "chess", None)


@pytest.fixture
def rows(fake_torch):
    """rows(game) -> the 64 lists of 106 floats that encode() hands to torch.tensor."""
    return lambda game: game.encode()


@pytest.fixture
def snapshot(fake_torch):
    """snapshot(game) -> everything a caller can read from the game (support.snapshot)."""
    return take_snapshot


@pytest.fixture(autouse=True)
def no_ray_outside_a_namespace(monkeypatch):
    """Outside a network namespace of its own, Ray cannot even be imported by any test: one that would start it in
    this process fails first.  Tests that start Ray run their bodies in a loopback-only namespace (support.netns)."""
    if not netns.only_loopback():
        monkeypatch.setitem(sys.modules, "ray", None)
