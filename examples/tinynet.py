"""A tiny, untrained policy/value network for kelvarn self-play, and the policy that masks it to the legal moves.

The network reads the 64 x 106 input of encode() and gives 4352 policy logits (one per action_index()) and a value
in -1 .. 1 for the side to move.  It is untrained: it shows the plumbing a training loop needs, not good play.
"""

from __future__ import annotations

import random
from collections.abc import Callable

import chess
import torch
from torch import nn

import kelvarn

SQUARES, FEATURES = 64, 106  # the shape of encode()
ACTIONS = 4352  # action_index() gives 0 .. 4351


class PolicyValueNet(nn.Module):
    """A shared hidden layer over the flattened input, then a policy head and a value head."""

    def __init__(self, hidden: int = 64) -> None:
        super().__init__()
        self.trunk = nn.Sequential(nn.Flatten(start_dim=-2), nn.Linear(SQUARES * FEATURES, hidden), nn.ReLU())
        self.policy = nn.Linear(hidden, ACTIONS)
        self.value = nn.Linear(hidden, 1)

    def forward(self, x: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
        """x: (..., 64, 106) -> policy logits (..., 4352) and value (...)."""
        h = self.trunk(x)
        return self.policy(h), torch.tanh(self.value(h)).squeeze(-1)


def masked_policy(logits: torch.Tensor, legal_indices: torch.Tensor) -> torch.Tensor:
    """The probabilities over all 4352 actions with every index outside `legal_indices` set to zero."""
    mask = torch.full_like(logits, float("-inf"))
    mask[legal_indices] = 0.0
    return torch.softmax(logits + mask, dim=-1)


Policy = Callable[[kelvarn.SelfPlayGame, list[chess.Move], "torch.Tensor | None"], chess.Move]


def network_policy(net: PolicyValueNet, seed: int) -> Policy:
    """A policy (game, legal moves, encode()) -> move that samples the masked policy of `net`."""
    generator = torch.Generator().manual_seed(seed)
    tie_break = random.Random(seed)

    def choose(game: kelvarn.SelfPlayGame, moves: list[chess.Move], x: torch.Tensor | None) -> chess.Move:
        indices = [game.action_index(move) for move in moves]
        with torch.inference_mode():
            logits, _value = net(game.encode() if x is None else x)  # a training loop would keep the value too
            cumulative = masked_policy(logits, torch.tensor(indices)).cumsum(0)
            # Inverse-CDF sampling: the first action whose cumulative probability exceeds u.  Masked actions add
            # nothing to the sum, so the index found is always a legal one.
            u = torch.rand(1, generator=generator) * cumulative[-1]
            index = int(torch.searchsorted(cumulative, u, right=True))
        # Promotions from one square to one piece share an index (e7e8q, e7d8q and e7f8q all give 4304), so one
        # index can stand for several legal moves: pick one of them.
        return tie_break.choice([move for move, i in zip(moves, indices) if i == index])

    return choose
