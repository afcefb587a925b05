"""Training checkpoints: one file that holds what continuing a run exactly needs, and the network to play with.

A checkpoint is a dict written by torch.save and read back by torch.load(weights_only=True), so that loading a file
runs no code from it: it holds tensors and plain data (str, int, float, bool, None, and lists, tuples and
str-keyed dicts of them) and nothing else.

    format, version   "kelvarn_rl checkpoint", 1
    model             what builds the network the weights fit (kelvarn_rl.model.blueprint): {"architecture": "fognet",
                      "width": 64} or {"architecture": "boardnet", "channels": 32, "blocks": 4}; a file written
                      before there were two architectures has {"width": 64}, a FogNet
    weights           the network's state_dict
    round             rounds trained
    options           the options the run was started with (plain data)
    learner_config    LearnerConfig's fields
    learner           Learner.state_dict(): Adam's state and the generator of the minibatch order
    torch_rng         torch's global generator
    history           what the run has measured so far (plain data)

Needs torch.
"""

from __future__ import annotations

import dataclasses
import os
import pickle
from collections.abc import Mapping
from pathlib import Path
from typing import Any

import torch

from torch import nn

from kelvarn_rl.model import FEATURES, Learner, LearnerConfig, blueprint, build

FORMAT, VERSION = "kelvarn_rl checkpoint", 1
FILENAME = "checkpoint.pt"  # the checkpoint's name in a run's output directory


def plain(value: Any, where: str = "value") -> Any:
    """`value` itself when it is plain data; a TypeError naming the first part that is not."""
    if value is None or isinstance(value, (str, int, float, bool)):
        return value
    if isinstance(value, (list, tuple)):
        for number, item in enumerate(value):
            plain(item, f"{where}[{number}]")
        return value
    if isinstance(value, dict):
        for key, item in value.items():
            if not isinstance(key, str):
                raise TypeError(f"{where} has a key {key!r} that is not a str")
            plain(item, f"{where}[{key!r}]")
        return value
    raise TypeError(f"{where} is a {type(value).__name__}, not plain data")


def save(path: Path, net: nn.Module, learner: Learner, round_done: int, options: Mapping[str, Any],
         history: Mapping[str, Any]) -> None:
    """Writes the checkpoint of a run after `round_done` rounds.  The file is written beside `path` and then
    renamed over it, so that a run stopped while it writes leaves the previous checkpoint whole."""
    checkpoint = {
        "format": FORMAT, "version": VERSION,
        "model": blueprint(net),
        "weights": net.state_dict(),
        "round": round_done,
        "options": plain(dict(options), "options"),
        "learner_config": dataclasses.asdict(learner.config),
        "learner": learner.state_dict(),
        "torch_rng": torch.get_rng_state(),
        "history": plain(dict(history), "history"),
    }
    partial = path.with_name(path.name + ".partial")
    torch.save(checkpoint, partial)
    os.replace(partial, path)


def load(path: Path) -> dict[str, Any]:
    """A checkpoint that save() wrote, or a ValueError saying why `path` is none.  A bare state_dict of a FogNet
    or a BoardNet (torch.save(net.state_dict(), path)) is read as a checkpoint with its weights alone."""
    try:
        data = torch.load(path, map_location="cpu", weights_only=True)
    except OSError:
        raise
    except pickle.UnpicklingError:
        # weights_only refuses anything that would run code or build an object other than tensors and plain data.
        raise ValueError(f"{path} is not a kelvarn_rl checkpoint: torch.load(weights_only=True) refuses it "
                         "(a checkpoint holds tensors and plain data only)") from None
    except Exception as error:  # torch.load reports a damaged or foreign file with several kinds of error
        raise ValueError(f"{path} is not a kelvarn_rl checkpoint: it cannot be read "
                         f"({type(error).__name__}: {error})") from None
    if isinstance(data, dict) and data and all(isinstance(value, torch.Tensor) for value in data.values()):
        data = {"format": FORMAT, "version": VERSION, "model": _architecture(data, path), "weights": data}
    if not isinstance(data, dict) or data.get("format") != FORMAT:
        raise ValueError(f"{path} is not a kelvarn_rl checkpoint")
    if data.get("version") != VERSION:
        raise ValueError(f"{path} is a checkpoint of version {data.get('version')!r}; this kelvarn_rl reads "
                         f"version {VERSION}")
    return data


def _architecture(weights: Mapping[str, torch.Tensor], path: Path) -> dict[str, Any]:
    """The blueprint of the network whose bare state_dict `weights` is, read from the shapes of its tensors."""
    first = weights.get("square.0.weight")
    if first is not None and first.dim() == 2 and first.shape[1] == FEATURES:
        return {"architecture": "fognet", "width": int(first.shape[0])}
    stem = weights.get("stem.0.weight")
    if stem is not None and stem.dim() == 4 and stem.shape[1] == FEATURES:
        blocks = len({name.split(".")[1] for name in weights if name.startswith("tower.")})
        return {"architecture": "boardnet", "channels": int(stem.shape[0]), "blocks": blocks}
    raise ValueError(f"{path} holds tensors that are not a FogNet's or a BoardNet's weights")


def network(checkpoint: Mapping[str, Any]) -> nn.Module:
    """The checkpoint's network, in eval mode.  An architecture there is not, or weights that do not fit it, are
    a ValueError."""
    if not isinstance(checkpoint.get("model"), dict):
        raise ValueError("the checkpoint does not say which network it holds")
    net = build(checkpoint["model"])
    try:
        net.load_state_dict(checkpoint["weights"])
    except RuntimeError as error:
        raise ValueError(f"the checkpoint's weights do not fit the network it names, {checkpoint['model']}: "
                         f"{error}") from None
    return net.eval()


def learner(checkpoint: Mapping[str, Any], net: nn.Module) -> Learner:
    """A Learner for `net` as the run left it: its config, Adam's state and its generator."""
    restored = Learner(net, LearnerConfig(**checkpoint["learner_config"]))
    restored.load_state_dict(checkpoint["learner"])
    return restored


def restore_random(checkpoint: Mapping[str, Any]) -> None:
    """Sets torch's global generator back to where the run left it: call it last before the run goes on, after
    anything that draws from it while the run is set up again (building networks, for one)."""
    torch.set_rng_state(checkpoint["torch_rng"])
