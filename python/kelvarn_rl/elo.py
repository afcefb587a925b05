"""Elo ratings from a table of games: a Bradley-Terry (logistic) maximum-likelihood fit.

The expected score of a against b is 1 / (1 + 10 ** ((r_b - r_a) / 400)).  Every game counts, a draw as half a
point each way, and the ratings that make the observed points most likely are found by Newton's method with one
agent, the anchor, held at 0.  The 95% intervals are Wald intervals from the curvature of the log-likelihood at its
maximum (the inverse of the observed information): +-1.96 standard errors.  They treat every game as a win or a
loss, whose variance a draw's half point never exceeds, so with draws they are a little wide, never narrow.

The maximum exists only when no group of agents scored every point against the rest (the graph with an edge a -> b
wherever a took any point from b must be strongly connected).  When it does not, the fit adds one virtual draw to
each pair that played, as BayesElo does always, and says so.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

ELO_PER_LOGIT = 400.0 / math.log(10.0)
Z95 = 1.959963984540054  # the normal distribution's two-sided 95% quantile


@dataclass(frozen=True)
class Ratings:
    """elo, low, high: (k,) Elo and its 95% interval, anchor at 0 with an interval of width 0; stderr (k,) in Elo;
    virtual_draws: 1 when the fit needed them (see the module), else 0."""

    elo: np.ndarray
    low: np.ndarray
    high: np.ndarray
    stderr: np.ndarray
    anchor: int
    virtual_draws: int


def expected_score(difference: float | np.ndarray) -> np.ndarray:
    """The expected score of a side rated `difference` Elo above its opponent."""
    return np.asarray(1.0 / (1.0 + 10.0 ** (-np.asarray(difference, dtype=np.float64) / 400.0)))


def has_maximum(games: np.ndarray, points: np.ndarray) -> bool:
    """Whether the likelihood of `points` has a finite maximum: every agent reaches every other along edges
    a -> b where a took a point (or half of one) from b."""
    took = (points > 0) & (games > 0)
    k = len(games)
    for edges in (took, took.T):
        seen = np.zeros(k, dtype=bool)
        seen[0], frontier = True, np.array([0])
        while frontier.size:
            reached = edges[frontier].any(axis=0) & ~seen
            seen |= reached
            frontier = np.flatnonzero(reached)
        if not seen.all():
            return False
    return True


def fit(games: np.ndarray, points: np.ndarray, anchor: int = 0) -> Ratings:
    """Ratings from games[a, b], the games a and b played (symmetric), and points[a, b], a's points in them
    (points[a, b] + points[b, a] == games[a, b]; any non-negative reals, so a table of expected scores fits too)."""
    games = np.asarray(games, dtype=np.float64)
    points = np.asarray(points, dtype=np.float64)
    k = len(games)
    if games.shape != (k, k) or points.shape != (k, k) or not 0 <= anchor < k:
        raise ValueError("games and points must be square tables of the same size, with the anchor among them")
    if not np.allclose(games, games.T) or not np.allclose(points + points.T, games) or (points < 0).any():
        raise ValueError("points[a, b] + points[b, a] must equal games[a, b] == games[b, a], points non-negative")
    virtual = 0
    if k > 1 and not has_maximum(games, points):
        virtual = 1
        played = (games > 0).astype(np.float64)
        games, points = games + played, points + 0.5 * played
        if not has_maximum(games, points):
            raise ValueError("the agents do not all play each other, directly or through others")
    free = np.array([a for a in range(k) if a != anchor], dtype=np.int64)
    theta = np.zeros(k)  # natural-log odds scale

    def log_likelihood(t: np.ndarray) -> float:
        d = t[:, None] - t[None, :]
        return float(-(points * np.logaddexp(0.0, -d)).sum())

    def information(t: np.ndarray) -> np.ndarray:
        p = 1.0 / (1.0 + np.exp(-(t[:, None] - t[None, :])))
        w = games * p * (1.0 - p)
        return np.asarray(np.diag(w.sum(axis=1)) - w)

    for _iteration in range(200):
        if not free.size:
            break
        p = 1.0 / (1.0 + np.exp(-(theta[:, None] - theta[None, :])))
        gradient = (points - games * p).sum(axis=1)[free]
        step = np.linalg.solve(information(theta)[np.ix_(free, free)], gradient)
        # Newton's step with halving: the log-likelihood is concave, so a shorter step along it never loses.
        scale, before = 1.0, log_likelihood(theta)
        while True:
            trial = theta.copy()
            trial[free] += scale * step
            if log_likelihood(trial) >= before - 1e-12 or scale < 1e-6:
                break
            scale /= 2
        theta = trial
        if np.abs(scale * step).max() < 1e-12:
            break
    stderr = np.zeros(k)
    if free.size:
        covariance = np.linalg.inv(information(theta)[np.ix_(free, free)])
        stderr[free] = np.sqrt(np.diag(covariance)) * ELO_PER_LOGIT
    elo = theta * ELO_PER_LOGIT
    return Ratings(elo=elo, low=elo - Z95 * stderr, high=elo + Z95 * stderr, stderr=stderr, anchor=anchor,
                   virtual_draws=virtual)
