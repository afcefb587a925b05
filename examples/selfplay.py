"""Plays complete games of fog-of-war chess with a random policy through kelvarn's public API.

Each ply lists the legal moves, maps them to policy indices, builds the network input, and plays one move, until a
king is captured or the ply limit is reached.  Prints each result and the plies per second.
"""
import argparse
import random
import time

import kelvarn


def play_game(rng, max_plies, encode):
    game = kelvarn.SelfPlayGame()
    plies = 0
    while not game.is_terminal() and plies < max_plies:
        moves = game.legal_actions()
        if not moves:  # mate or stalemate in ordinary chess: no king can be captured any more
            break
        indices = [game.action_index(move) for move in moves]
        if encode:
            game.encode()
        # A random policy: uniform over the legal moves (a network would score `indices` here).
        choice = rng.randrange(len(indices))
        game.apply(moves[choice])
        plies += 1
    return game, plies


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--games", type=int, default=8)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--max-plies", type=int, default=300)
    parser.add_argument("--no-encode", action="store_true", help="skip building the network input (no torch)")
    args = parser.parse_args()

    if not args.no_encode:
        import torch  # noqa: F401  (imported once up front, so that its start-up is not counted in the rate)

    rng = random.Random(args.seed)
    total_plies, start = 0, time.perf_counter()
    for number in range(1, args.games + 1):
        game, plies = play_game(rng, args.max_plies, encode=not args.no_encode)
        total_plies += plies
        white = game.terminal_value(True)
        if white:
            result = "White captured the king" if white > 0 else "Black captured the king"
        elif plies < args.max_plies:
            result = "no legal move for " + ("White" if game.turn else "Black")
        else:
            result = "ply limit reached"
        print(f"game {number}: {result} after {plies} plies (value for White {white:+.1f})")
    elapsed = time.perf_counter() - start
    print(f"{args.games} games, {total_plies} plies, {total_plies / elapsed:.0f} plies per second")


if __name__ == "__main__":
    main()
