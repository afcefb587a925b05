"""The longest call on a Belief: an update whose refill finds nothing and spends its whole budget.

A sampled belief refills when its sample thins, from the anchor stored a few plies back (up to 16 x capacity + 4096
positions looked at) and, when nothing is left at all, from the last exact set (up to 64 x capacity + 2^18).  Both
run out when the opponent plays a move its rules do not list (here a pawn appears beside the player's king): no
history fits, every attempt goes to its end.  The belief is made sampled at a small capacity and given the larger one
through its bytes, so every capacity starts from the same sets; the update is timed at each, without the GIL, and
printed with its time per 10^5 of capacity.

    python bench/belief_refill.py [CAPACITY ...]     # default 10^4 10^5 10^6 10^7
"""
import os
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machine  # noqa: E402

machine.pin_blas_threads()
import kelvarn_batch as kb  # noqa: E402

FEN = "4k3/pppppppp/8/8/8/8/8/4K3 w - - 0 1"
MOVES = ["e1d1", "a7a6", "d1e1", "b7b6", "e1d1", "c7c6", "d1e1", "h7h6"]
CAPACITY_AT = 4  # the header's capacity field: format, player, rules, exact (u8 each), then capacity (u64)


def sampled_belief():
    batch = kb.GameBatch.from_fens([FEN])
    belief = kb.Belief(batch, 0, "white", capacity=64, seed=3)
    for move in MOVES:
        batch.step([kb.code_from_uci(move)])
        belief.update(batch, 0)
    assert not belief.exact
    # A black pawn on d2 from nowhere: the opponent's rules list no move that puts it there.
    batch.step([kb.code_from_uci("e1e2")])
    belief.update(batch, 0)
    return batch, belief


def main():
    capacities = [int(float(c)) for c in sys.argv[1:]] or [10**4, 10**5, 10**6, 10**7]
    print(f"{machine.cpus_text()}, load {os.getloadavg()[0]:.1f}")
    for capacity in capacities:
        batch, belief = sampled_belief()
        data = bytearray(belief.__reduce__()[1][0])
        struct.pack_into("<Q", data, CAPACITY_AT, capacity)
        wide = kb._restore_belief(bytes(data))
        # Black's reply: d7d2 is no move a pawn makes, and the batch plays it as the kelvarn rules play any move.
        batch.step([kb.code_from_uci("d7d2")])
        start = time.perf_counter()
        wide.update(batch, 0)
        seconds = time.perf_counter() - start
        print(f"capacity {capacity:>10,}: {seconds:8.3f} s, {seconds / capacity * 1e5:.3f} s per 10^5, "
              f"{len(wide)} positions left")


if __name__ == "__main__":
    main()
