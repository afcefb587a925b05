"""Benchmark positions taken from seeded random games.

Each game is played with kelvarn's own move list and a python-chess board kept alongside, so that every position has
its FEN, its full kelvarn history (the game is replayed from the start) and a python-chess board.  Phases:

- opening: 6 to 12 plies in;
- middlegame: 30 to 60 plies in;
- endgame: the first ply with at most 12 pieces left;
- king-captured: from a middlegame position the side to move plays a move that leaves its king attacked (apply
  plays any well-formed move), the other side captures the king, and the side without a king is to move.

Every position also gets a four-ply cycle (a piece of each side out and back) that returns to the same placement, for
timing apply() without growing anything.
"""
import random
from dataclasses import dataclass, field

import chess

import kelvarn

PHASES = ("opening", "middlegame", "endgame", "king-captured")
MAX_PLIES = 300


@dataclass
class BenchPosition:
    phase: str
    seed: int
    ply: int
    moves: list  # UCI texts from the start position
    fen: str
    cycle: list = field(default_factory=list)  # four UCI texts that return to the same placement

    def game(self):
        """A kelvarn game that has played `moves` from the start (so it holds its full history)."""
        game = kelvarn.SelfPlayGame()
        for text in self.moves:
            game.apply(text)
        return game

    def board(self):
        """A python-chess board set up from the FEN (no move stack)."""
        return chess.Board(self.fen)


def random_game(seed, max_plies=MAX_PLIES):
    """The UCI texts of a random game played with kelvarn's legal moves, and python-chess boards after each ply."""
    rng = random.Random(seed)
    game = kelvarn.SelfPlayGame()
    board = chess.Board()
    texts, boards = [], [board.copy()]
    while len(texts) < max_plies and not game.is_terminal():
        moves = game.legal_actions()
        if not moves:
            break
        move = rng.choice(moves)
        game.apply(move)
        board.push(move)
        texts.append(move.uci())
        boards.append(board.copy(stack=False))
    return texts, boards


def _quiet_piece_moves(board, legal_only):
    """Non-capturing moves of pieces other than pawns that a piece can retrace, castling excluded."""
    source = board.legal_moves if legal_only else board.pseudo_legal_moves
    out = []
    for move in source:
        piece = board.piece_at(move.from_square)
        if piece is None or piece.piece_type == chess.PAWN or board.piece_at(move.to_square) is not None:
            continue
        if board.is_castling(move) or move.promotion:
            continue
        if piece.piece_type == chess.KING and chess.square_distance(move.from_square, move.to_square) != 1:
            continue
        out.append(move)
    return out


def find_cycle(board):
    """Four UCI texts: one piece of the side to move out, one of the other side out, both back again."""
    has_king = board.king(board.turn) is not None and board.king(not board.turn) is not None
    for out_a in _quiet_piece_moves(board, has_king):
        first = board.copy(stack=False)
        first.push(out_a)
        for out_b in _quiet_piece_moves(first, has_king and first.king(first.turn) is not None):
            second = first.copy(stack=False)
            second.push(out_b)
            back_a = chess.Move(out_a.to_square, out_a.from_square)
            if back_a not in second.pseudo_legal_moves:
                continue
            third = second.copy(stack=False)
            third.push(back_a)
            back_b = chess.Move(out_b.to_square, out_b.from_square)
            if back_b not in third.pseudo_legal_moves:
                continue
            return [m.uci() for m in (out_a, out_b, back_a, back_b)]
    return None


def _king_capture(texts, boards, start_ply):
    """From `start_ply` on, the first ply where the mover can expose its king: returns the move texts up to and
    including the king capture, and the board after it."""
    for ply in range(start_ply, len(texts)):
        board = boards[ply]
        mover = board.turn
        for move in board.pseudo_legal_moves:
            if board.is_legal(move) or board.is_castling(move):
                continue
            after = board.copy(stack=False)
            after.push(move)
            king = after.king(mover)
            attackers = after.attackers(not mover, king)
            for attacker in attackers:
                capture = chess.Move(attacker, king)
                piece = after.piece_at(attacker)
                if piece.piece_type == chess.PAWN and chess.square_rank(king) in (0, 7):
                    capture.promotion = chess.QUEEN
                final = after.copy(stack=False)
                final.push(capture)
                return texts[:ply] + [move.uci(), capture.uci()], final
    return None


def collect(per_phase, seed0=1):
    """`per_phase` positions of each phase, from seeds seed0, seed0 + 1, ... (a seed that cannot give a phase is
    skipped for that phase).  Returns {phase: [BenchPosition]}."""
    found = {phase: [] for phase in PHASES}
    seed = seed0
    while any(len(found[p]) < per_phase for p in PHASES):
        texts, boards = random_game(seed)
        rng = random.Random(seed * 7919)
        candidates = {}
        candidates["opening"] = [rng.randint(6, 12)]
        candidates["middlegame"] = [rng.randint(30, 60)]
        candidates["endgame"] = [p for p, b in enumerate(boards) if len(b.piece_map()) <= 12][:1]
        for phase in ("opening", "middlegame", "endgame"):
            if len(found[phase]) >= per_phase:
                continue
            for ply in candidates[phase]:
                if ply >= len(boards) or boards[ply].is_game_over():
                    continue
                board = boards[ply]
                cycle = find_cycle(board)
                if cycle is None:
                    continue
                found[phase].append(BenchPosition(phase, seed, ply, texts[:ply], board.fen(), cycle))
                break
        if len(found["king-captured"]) < per_phase and len(texts) > 40:
            reached = _king_capture(texts, boards, rng.randint(30, 40))
            if reached:
                moves, board = reached
                cycle = find_cycle(board)
                if cycle:
                    found["king-captured"].append(
                        BenchPosition("king-captured", seed, len(moves), moves, board.fen(), cycle))
        seed += 1
        if seed > seed0 + 50 * per_phase + 50:
            raise RuntimeError("could not find enough benchmark positions")
    return {phase: found[phase][:per_phase] for phase in PHASES}


def ply300_games(count, seed0=1):
    """`count` seeded random games that reach 300 plies: [(seed, texts, fen at ply 300)]."""
    out, seed = [], seed0
    while len(out) < count:
        texts, boards = random_game(seed)
        if len(texts) == MAX_PLIES:
            out.append((seed, texts, boards[-1].fen()))
        seed += 1
    return out


def check(position):
    """Fails loudly when a position is not what the benchmark assumes."""
    game = position.game()
    board = position.board()
    if position.phase == "king-captured":
        assert game.is_terminal(), position
        assert board.king(board.turn) is None, position
    else:
        assert not game.is_terminal(), position
        ours = sorted(m.uci() for m in game.legal_actions())
        theirs = sorted(m.uci() for m in board.legal_moves)
        assert ours == theirs, (position, ours, theirs)
        assert kelvarn.SelfPlayGame(position.fen).board == game.board, position
    # The cycle returns to the same placement and side to move.
    before = game.board
    for text in position.cycle:
        game.apply(text)
    assert game.board == before and game.turn == (board.turn == chess.WHITE), position
