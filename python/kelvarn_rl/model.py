"""A small policy/value network for the batch's input (kelvarn_batch.INPUT_SHAPE), the agent it gives, and a
policy-gradient learner.

Needs torch, which no extra installs: install the torch build for your platform first.

The network reads each square's row of the input (its planes in each of the frames, and the castling columns) with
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
        if x.dim() == 2 and tuple(x.shape) == (SQUARES, FEATURES):
            logits, value = self(x.unsqueeze(0))
            return logits.squeeze(0), value.squeeze(0)
        if x.dim() != 3 or tuple(x.shape[1:]) != (SQUARES, FEATURES):
            raise ValueError(f"FogNet takes inputs of shape (B, {SQUARES}, {FEATURES}) or ({SQUARES}, {FEATURES}), "
                             f"not {tuple(x.shape)}")
        h = self.square(x)
        h = self.mix(h + self.board(h.mean(dim=1, keepdim=True)))
        moves = torch.einsum("bfd,btd->bft", self.origin(h), self.target(h)) / math.sqrt(self.width)
        promotions = self.promotion(h)
        logits = torch.cat([moves.flatten(1), promotions.flatten(1)], dim=1)
        if _ACTION_ORDER is not None:
            logits = logits.index_select(1, _ACTION_ORDER)
        return logits, self.value_head(h.mean(dim=1)).squeeze(-1)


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
