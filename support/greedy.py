"""The greedy capturer's rule written out in NumPy from the input's layout as the README gives it, independently of
the batch's exports: the oracle kelvarn_rl.agents.GreedyAgent, which asks the batch (move_gains), must choose as."""
import numpy as np

NEWEST = slice(91, 104)  # the newest frame's 13 planes: the mover's pieces 0 .. 5, the opponent's 6 .. 11, unseen
VICTIMS = np.array([1, 3, 3, 5, 9, 100])  # pawn .. king seen on the target square; a king above all
PROMOTION_GAINS = np.array([9, 5, 3, 3]) - 1  # what promoting adds, by k (queen, rook, bishop, knight)
ORIGIN, TARGET = np.divmod(np.arange(4096), 64)  # of the move with each index below 4096: from * 64 + to
SIDEWAYS = (ORIGIN & 7) != (TARGET & 7)  # the move changes file


def gains(observations):
    """(k, 4352): what each index wins for the mover as the newest frame of each input shows the board."""
    newest = observations[:, :, NEWEST] > 0.5
    victims = newest[:, :, 6:12] @ VICTIMS  # (k, 64): the opponent's piece seen on each square
    empty = ~newest[:, :, :12].any(axis=2)
    en_passant = newest[:, ORIGIN, 0] & empty[:, TARGET] & SIDEWAYS  # a pawn moving sideways onto an empty square
    return np.concatenate([victims[:, TARGET] + en_passant, np.tile(PROMOTION_GAINS, (len(observations), 64))], axis=1)


class Greedy:
    """The greedy capturer as it was first written: the legal index that wins the most, at random among equals (a
    tie-break below 1 drawn for every index)."""

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)

    def act(self, games, observations, masks):
        scores = np.where(masks, gains(observations) + 0.5 * self.rng.random(masks.shape), -1.0)
        return np.argmax(scores, axis=1)
