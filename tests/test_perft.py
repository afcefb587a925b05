"""Leaf counts of the standard perft positions, walked through clone(), apply() and legal_actions()."""
import pytest

import kelvarn

# Published leaf counts (chessprogramming.org, "Perft Results"). The mirrored position 4 has the
# same counts as position 4 by symmetry and walks the same tree with Black to move.
PERFT = [
    pytest.param("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -", 4, 197281, id="start position depth 4"),
    pytest.param("r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq -", 3, 97862,
                 id="kiwipete depth 3"),
    pytest.param("8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - -", 5, 674624, id="position 3 depth 5"),
    pytest.param("r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq -", 4, 422333,
                 id="position 4 depth 4"),
    pytest.param("r2q1rk1/pP1p2pp/Q4n2/bbp1p3/Np6/1B3NBn/pPPP1PPP/R3K2R b KQ -", 4, 422333,
                 id="position 4 mirrored depth 4"),
    pytest.param("rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ -", 3, 62379, id="position 5 depth 3"),
    pytest.param("r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 w - -", 3, 89890,
                 id="position 6 depth 3"),
]


def perft(game, depth):
    moves = game.legal_actions()
    if depth == 1:
        return len(moves)
    total = 0
    for move in moves:
        child = game.clone()
        child.apply(move)
        total += perft(child, depth - 1)
    return total


@pytest.mark.parametrize("fen, depth, nodes", PERFT)
def test_perft(fen, depth, nodes):
    assert perft(kelvarn.SelfPlayGame(fen), depth) == nodes
