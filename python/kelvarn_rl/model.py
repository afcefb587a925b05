"""Policy/value networks for the batch's input (kelvarn_batch.INPUT_SHAPE), the agent they give, and a
policy-gradient learner.

Needs torch, which no extra installs: install the torch build for your platform first.

Two architectures, each named in a checkpoint by `blueprint(net)` and built again by `build(blueprint)`:

- `BoardNet` (the training pipeline's default, kelvarn_rl.train): residual 3 x 3 convolutions over the board, which
  reads the input as its planes over the 8 x 8 squares (the rows are the squares as the mover sees the board,
  kelvarn_batch.rows_of), so a piece's neighbourhood, lines and distances are in its weights; the same from/to dot
  product as FogNet for the moves.
- `FogNet`, the small choice (examples/train.py's).  It reads each square's row of the input (its planes in each of
  the frames, and the castling columns) with
one shared layer stack, adds what it has gathered from the whole board, and scores a move from -> to as the dot
product of a from-square and a to-square vector, without a layer from the whole input to every action index.
Promotions get a logit per from-square and promotion piece.  Rows are oriented to the mover, as action indices are,
so one set of weights plays both colours; each action index takes the logit of its from- and to-row and promotion
piece (kelvarn_batch.index_squares).
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

import numpy as np
import torch
from torch import nn

import kelvarn_batch
from kelvarn_rl.selfplay import Trajectories

(SQUARES, FEATURES), ACTIONS = kelvarn_batch.INPUT_SHAPE, kelvarn_batch.ACTIONS
PROMOTIONS = len(kelvarn_batch.PROMOTIONS)  # promotion pieces, one logit each per from-square


def _action_order() -> torch.Tensor | None:
    """Where each action index's logit stands among the network's: its from-row's and to-row's pair among the
    SQUARES x SQUARES move logits, or its from-row's and piece's among the SQUARES x PROMOTIONS after them; None
    where that is every index's own place, as the batch lays its indices out now, so that no copy is made."""
    origins, targets, pieces = kelvarn_batch.index_squares(np.arange(ACTIONS))
    order = np.where(pieces < 0, origins * SQUARES + targets, SQUARES * SQUARES + origins * PROMOTIONS + pieces)
    return None if (order == np.arange(ACTIONS)).all() else torch.from_numpy(order)


_ACTION_ORDER = _action_order()


def _input(x: torch.Tensor, name: str) -> torch.Tensor | None:
    """None for a batch (B, 64, 106); the batch of one for a single input; a ValueError for any other shape."""
    if x.dim() == 2 and tuple(x.shape) == (SQUARES, FEATURES):
        return x.unsqueeze(0)
    if x.dim() != 3 or tuple(x.shape[1:]) != (SQUARES, FEATURES):
        raise ValueError(f"{name} takes inputs of shape (B, {SQUARES}, {FEATURES}) or ({SQUARES}, {FEATURES}), "
                         f"not {tuple(x.shape)}")
    return None


class FogNet(nn.Module):
    def __init__(self, width: int = 64) -> None:
        super().__init__()
        self.width = width
        self.square = nn.Sequential(nn.Linear(FEATURES, width), nn.ReLU(), nn.Linear(width, width), nn.ReLU())
        self.board = nn.Linear(width, width)
        self.mix = nn.Sequential(nn.Linear(width, width), nn.ReLU())
        self.origin = nn.Linear(width, width)
        self.target = nn.Linear(width, width)
        self.promotion = nn.Linear(width, PROMOTIONS)
        self.value_head = nn.Sequential(nn.Linear(width, width), nn.ReLU(), nn.Linear(width, 1))

    def forward(self, x: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
        """x: (B, *INPUT_SHAPE) -> policy logits (B, ACTIONS) and value (B,), for the side to move; one input of
        INPUT_SHAPE, as SelfPlayGame.encode() gives it, -> logits (ACTIONS,) and a value of shape ()."""
        single = _input(x, "FogNet")
        if single is not None:
            logits, value = self(single)
            return logits.squeeze(0), value.squeeze(0)
        h = self.square(x)
        h = self.mix(h + self.board(h.mean(dim=1, keepdim=True)))
        moves = torch.einsum("bfd,btd->bft", self.origin(h), self.target(h)) / math.sqrt(self.width)
        promotions = self.promotion(h)
        logits = torch.cat([moves.flatten(1), promotions.flatten(1)], dim=1)
        if _ACTION_ORDER is not None:
            logits = logits.index_select(1, _ACTION_ORDER)
        return logits, self.value_head(h.mean(dim=1)).squeeze(-1)


class _Residual(nn.Module):
    """Two 3 x 3 convolutions with batch norm, added to what came in."""

    def __init__(self, channels: int) -> None:
        super().__init__()
        self.first = nn.Conv2d(channels, channels, 3, padding=1, bias=False)
        self.first_norm = nn.BatchNorm2d(channels)
        self.second = nn.Conv2d(channels, channels, 3, padding=1, bias=False)
        self.second_norm = nn.BatchNorm2d(channels)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        h = torch.relu(self.first_norm(self.first(x)))
        return torch.relu(x + self.second_norm(self.second(h)))


class BoardNet(nn.Module):
    """A residual tower over the 8 x 8 board: a 1 x 1 convolution from the 106 input planes to `channels`, then
    `blocks` residual blocks of two 3 x 3 convolutions.  Moves from -> to score as the dot product of a from-square
    and a to-square vector (1 x 1 convolutions of the tower), promotions four logits per from-square, and the value
    is a tanh of the pooled board, for the side to move in [-1, 1].  The input is mover-oriented, as the action
    indices are, so one set of weights plays both colours."""

    def __init__(self, channels: int = 32, blocks: int = 4) -> None:
        super().__init__()
        if channels < 1 or blocks < 0:
            raise ValueError("a BoardNet needs at least 1 channel and 0 or more blocks")
        self.channels, self.blocks = channels, blocks
        self.stem = nn.Sequential(nn.Conv2d(FEATURES, channels, 1, bias=False), nn.BatchNorm2d(channels), nn.ReLU())
        self.tower = nn.Sequential(*[_Residual(channels) for _ in range(blocks)])
        self.origin = nn.Conv2d(channels, channels, 1)
        self.target = nn.Conv2d(channels, channels, 1)
        self.promotion = nn.Conv2d(channels, PROMOTIONS, 1)
        self.value_head = nn.Sequential(nn.Linear(channels, channels), nn.ReLU(), nn.Linear(channels, 1), nn.Tanh())

    def forward(self, x: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
        """x: (B, 64, 106) -> policy logits (B, 4352) and value (B,) in [-1, 1], for the side to move; one input of
        (64, 106) -> logits (4352,) and a value of shape ()."""
        single = _input(x, "BoardNet")
        if single is not None:
            logits, value = self(single)
            return logits.squeeze(0), value.squeeze(0)
        # Row r of the input is the square r of the mover's board (kelvarn_batch.rows_of: rank r // 8, file r % 8),
        # so the rows are the 8 x 8 board in rank-major order: as planes, (B, FEATURES, 8, 8).
        h = self.tower(self.stem(x.transpose(1, 2).reshape(-1, FEATURES, 8, SQUARES // 8)))
        origin = self.origin(h).flatten(2)  # (B, C, 64)
        target = self.target(h).flatten(2)
        moves = torch.einsum("bdf,bdt->bft", origin, target) / math.sqrt(self.channels)
        promotions = self.promotion(h).flatten(2).transpose(1, 2)  # (B, 64, PROMOTIONS), by from-row
        logits = torch.cat([moves.flatten(1), promotions.flatten(1)], dim=1)
        if _ACTION_ORDER is not None:
            logits = logits.index_select(1, _ACTION_ORDER)
        return logits, self.value_head(h.mean(dim=(2, 3))).squeeze(-1)


ARCHITECTURES = ("boardnet", "fognet")


def blueprint(net: nn.Module) -> dict[str, Any]:
    """What builds `net` again (plain data, as a checkpoint keeps it): {"architecture": "boardnet", "channels": C,
    "blocks": B} or {"architecture": "fognet", "width": W}."""
    if isinstance(net, BoardNet):
        return {"architecture": "boardnet", "channels": net.channels, "blocks": net.blocks}
    if isinstance(net, FogNet):
        return {"architecture": "fognet", "width": net.width}
    raise ValueError(f"a {type(net).__name__} is none of the architectures a checkpoint names ({', '.join(ARCHITECTURES)})")


def build(description: dict[str, Any]) -> nn.Module:
    """A new network of the architecture `blueprint` gave; a checkpoint of a FogNet written before there were two
    ({"width": W}) names a FogNet.  A ValueError names an architecture or a size there is not."""
    kind = description.get("architecture", "fognet" if "width" in description else None)
    try:
        if kind == "boardnet":
            return BoardNet(int(description["channels"]), int(description["blocks"]))
        if kind == "fognet":
            return FogNet(int(description["width"]))
    except (KeyError, TypeError, ValueError) as error:
        raise ValueError(f"the network {description!r} cannot be built: {error}") from None
    raise ValueError(f"unknown network architecture {kind!r}: the architectures are {', '.join(ARCHITECTURES)}")


def describe(net: nn.Module) -> str:
    """`BoardNet(channels=32, blocks=4), 101,252 weights`."""
    sizes = ", ".join(f"{key}={value}" for key, value in blueprint(net).items() if key != "architecture")
    return f"{type(net).__name__}({sizes}), {sum(p.numel() for p in net.parameters()):,} weights"


def masked_log_softmax(logits: torch.Tensor, masks: torch.Tensor) -> torch.Tensor:
    return torch.log_softmax(logits.masked_fill(~masks, float("-inf")), dim=-1)


class NetPolicy:
    """An agent (kelvarn_rl.play.SamplingAgent) from a network: its logits, which the batch samples over the legal
    moves (GameBatch.sample), or plays the most likely legal index of when `greedy`.  The seed of each draw comes
    from `generator`.  It keeps nothing between moves, so one NetPolicy may play both colours."""

    temperature = 1.0
    stateless = True

    def __init__(self, net: nn.Module, seed: int, greedy: bool = False) -> None:
        self.net, self.greedy = net, greedy
        self.generator = torch.Generator().manual_seed(seed)

    def reset(self, white: np.ndarray) -> None:
        pass

    def logits(self, games: np.ndarray, observations: np.ndarray, masks: np.ndarray) -> np.ndarray:
        with torch.inference_mode():
            logits, _value = self.net(torch.from_numpy(observations).float())
            result: np.ndarray = logits.numpy()
            return result

    def next_seed(self) -> int:
        return int(torch.randint(0, 2**62, (1,), generator=self.generator).item())


def weights(net: nn.Module) -> dict[str, np.ndarray]:
    """The network's parameters as NumPy arrays: what is broadcast to self-play workers."""
    return {name: tensor.detach().cpu().numpy().copy() for name, tensor in net.state_dict().items()}


def load_weights(net: nn.Module, state: dict[str, np.ndarray]) -> None:
    net.load_state_dict({name: torch.from_numpy(np.asarray(value)) for name, value in state.items()})


@dataclass
class LearnerConfig:
    """How Learner.train turns a round of games into updates.

    learning_rate: Adam's step size.  epochs: passes over each round's moves.  minibatch: moves per update (the
    last of a pass may be smaller).  clip: PPO's clipped ratio, so that several passes over one round stay near the
    policy that played.  value_weight: weight of the value loss (squared error to the return) against the policy
    loss.  entropy_weight: weight of the entropy bonus, which keeps the policy from settling too early.
    discount: factor per ply on the way back from a game's end.  material_scale: reward per unit of material won
    (pawn 1 ... queen 9).  win: reward for a won game (minus it for a lost one, 0 for a draw).
    """

    learning_rate: float = 1e-3
    epochs: int = 2
    minibatch: int = 1024
    clip: float = 0.2
    value_weight: float = 0.5
    entropy_weight: float = 0.01
    discount: float = 0.9
    material_scale: float = 0.1
    win: float = 1.0


class Learner:
    """Trains a network on self-play trajectories with a clipped policy gradient and a value baseline."""

    def __init__(self, net: nn.Module, config: LearnerConfig | None = None, seed: int = 0) -> None:
        self.net, self.config = net, config or LearnerConfig()
        self.optimizer = torch.optim.Adam(net.parameters(), lr=self.config.learning_rate)
        self.generator = torch.Generator().manual_seed(seed)

    def state_dict(self) -> dict[str, Any]:
        """What a later train() depends on besides the network: Adam's state and the generator of the minibatch
        order (tensors and plain data, as torch.load(weights_only=True) reads them)."""
        return {"optimizer": self.optimizer.state_dict(), "generator": self.generator.get_state()}

    def load_state_dict(self, state: dict[str, Any]) -> None:
        self.optimizer.load_state_dict(state["optimizer"])
        self.generator.set_state(state["generator"])

    def train(self, data: Trajectories) -> dict[str, Any]:
        """One round of updates on `data`; returns the mean losses."""
        c = self.config
        returns = torch.from_numpy(data.returns(c.discount, c.material_scale, c.win).astype(np.float32))
        observations = torch.from_numpy(data.observations)
        masks = torch.from_numpy(data.masks)
        actions = torch.from_numpy(data.actions)
        old = torch.from_numpy(data.log_probs)
        totals = {"policy": 0.0, "value": 0.0, "entropy": 0.0}
        steps = 0
        self.net.train()
        for _epoch in range(c.epochs):
            order = torch.randperm(len(data), generator=self.generator)
            for start in range(0, len(data), c.minibatch):
                rows = order[start:start + c.minibatch]
                logits, value = self.net(observations[rows].float())
                log_probs = masked_log_softmax(logits, masks[rows])
                chosen = log_probs.gather(1, actions[rows, None]).squeeze(1)
                advantage = returns[rows] - value.detach()
                advantage = (advantage - advantage.mean()) / (advantage.std() + 1e-6) if len(rows) > 1 else advantage
                ratio = torch.exp(chosen - old[rows])
                policy_loss = -torch.min(ratio * advantage,
                                         ratio.clamp(1 - c.clip, 1 + c.clip) * advantage).mean()
                value_loss = (value - returns[rows]).pow(2).mean()
                probabilities = log_probs.exp()
                entropy = -(probabilities * log_probs.clamp(min=-1e9)).sum(dim=1).mean()
                loss = policy_loss + c.value_weight * value_loss - c.entropy_weight * entropy
                self.optimizer.zero_grad()
                loss.backward()
                nn.utils.clip_grad_norm_(self.net.parameters(), 1.0)
                self.optimizer.step()
                totals["policy"] += policy_loss.item()
                totals["value"] += value_loss.item()
                totals["entropy"] += entropy.item()
                steps += 1
        self.net.eval()
        return {name: total / max(steps, 1) for name, total in totals.items()}
