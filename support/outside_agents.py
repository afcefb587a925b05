"""Agents of a user's own, which the arena's command line names as MODULE:FACTORY[:ARGUMENT] without any change to
kelvarn_rl: a class whose constructor is the factory, and factories that fail in each way the arena must report."""
import numpy as np


class Extreme:
    """Plays its lowest legal index, or its highest when made with the argument "highest"."""

    def __init__(self, argument, seed, rules):
        if argument not in (None, "highest"):
            raise ValueError(f"Extreme takes no argument or 'highest', not {argument!r}")
        self.highest = argument == "highest"

    def reset(self, white):
        pass

    def act(self, games, observations, masks):
        if self.highest:
            return masks.shape[1] - 1 - np.argmax(masks[:, ::-1], axis=1)
        return np.argmax(masks, axis=1)


def broken(argument, seed, rules):
    raise RuntimeError("no weights here")


def not_an_agent(argument, seed, rules):
    return 42


NOT_CALLABLE = "a factory is called"
