"""Draws what the side to move sees in a kelvarn game: its fog-filtered view beside the full board, as SVG.

The game is game --game of selfplay.py's random games for --seed, or the UCI moves given with --moves.  For the
chosen --ply (0 is the start position, N the position after N moves) the left board is drawn from the newest frame
of encode(), exactly as the network gets it: squares the side to move cannot see are shaded and show no piece.
The right board is the whole position from the `board` property.  Both are drawn from the mover's side.

    python examples/fogview.py --seed 0 --ply 20               # writes fogview.svg
    python examples/fogview.py --moves e2e4 d7d5 e4d5 --ply 3 --out capture.svg
    python examples/fogview.py --seed 0 --all --out frames/    # one picture per ply: frames/ply-000.svg, ...

Needs python-chess (its chess.svg draws the boards).  Without torch a stand-in module catches the rows that
encode() hands to torch.tensor, so the pictures are the same.
"""

from __future__ import annotations

import argparse
import sys
import types
from pathlib import Path
from typing import Any, cast

import chess
import chess.svg

import kelvarn

FRAME_PLANES, NEWEST_FRAME = 13, 7  # encode() columns 13 * j + p hold plane p of frame j; frame 7 is the newest
UNSEEN_PLANE = 12
BOARD_SIZE, MARGIN, TITLE = 360, 20, 28
UNSEEN_FILL = "#3a3a3acc"


class _StandInTorch(types.ModuleType):
    """Takes the place of torch during one encode() call: torch.tensor(rows, dtype=...) gives back the rows."""

    float32 = "float32"

    def __init__(self) -> None:
        super().__init__("torch")

    @staticmethod
    def tensor(rows: Any, dtype: Any = None) -> Any:
        return rows


def encoded_rows(game: kelvarn.SelfPlayGame) -> list[list[float]]:
    """The 64 rows of 106 values of `game.encode()`: `.tolist()` of the tensor, or the rows given to the stand-in."""
    try:
        import torch  # noqa: F401
    except ImportError:
        blocked = "torch" in sys.modules  # a None entry that makes the import fail stays in place afterwards
        saved = sys.modules.get("torch")
        sys.modules["torch"] = _StandInTorch()
        try:
            return cast(list[list[float]], game.encode())
        finally:
            if blocked:
                cast(dict[str, Any], sys.modules)["torch"] = saved
            else:
                del sys.modules["torch"]
    rows: list[list[float]] = game.encode().tolist()
    return rows


def fog_view(rows: list[list[float]], white_to_move: bool) -> tuple[chess.Board, set[int]]:
    """The board as the side to move sees it, from the newest frame of `rows`, and the set of unseen squares.

    Rows are oriented to the mover: row o is square o when White is to move and square o ^ 56 when Black is.
    Planes 0 to 5 are the mover's pawn .. king, 6 to 11 the opponent's, and plane 12 marks an unseen square.
    """
    board = chess.Board(None)
    unseen: set[int] = set()
    start = FRAME_PLANES * NEWEST_FRAME
    for row, values in enumerate(rows):
        square = row if white_to_move else row ^ 56
        planes = values[start:start + FRAME_PLANES]
        lit = [plane for plane, value in enumerate(planes) if value]
        if len(lit) > 1 or any(value not in (0.0, 1.0) for value in planes):
            raise ValueError(f"row {row} of the newest frame is not a one-hot square: {planes}")
        if lit == [UNSEEN_PLANE]:
            unseen.add(square)
        elif lit:
            plane = lit[0]
            mover_piece = plane < 6
            board.set_piece_at(square, chess.Piece(plane % 6 + 1, white_to_move == mover_piece))
    board.turn = white_to_move
    return board, unseen


def full_board(game: kelvarn.SelfPlayGame) -> chess.Board:
    """The whole position from the `board` property (rank 8 first; kind + 1, negative for Black)."""
    board = chess.Board(None)
    for row, codes in enumerate(game.board):
        for file, code in enumerate(codes):
            if code:
                board.set_piece_at(chess.square(file, 7 - row), chess.Piece(abs(code), code > 0))
    board.turn = game.turn
    return board


def picture(game: kelvarn.SelfPlayGame, ply: int, last_move: chess.Move | None) -> str:
    """One SVG document: the mover's fog-filtered view (left) and the full board (right)."""
    white = game.turn
    seen, unseen = fog_view(encoded_rows(game), white)
    side = "White" if white else "Black"
    left = chess.svg.board(seen, orientation=white, size=BOARD_SIZE,
                           fill=dict.fromkeys(unseen, UNSEEN_FILL))
    right = chess.svg.board(full_board(game), orientation=white, size=BOARD_SIZE, lastmove=last_move)
    width, height = 3 * MARGIN + 2 * BOARD_SIZE, TITLE + MARGIN + BOARD_SIZE
    after = f"after {last_move.uci()}" if last_move else "start position"
    titles = [f"{side} to move sees ({len(unseen)} squares unseen)", f"Full board, ply {ply} ({after})"]
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" '
             f'width="{width}" height="{height}" viewBox="0 0 {width} {height}">',
             f'<rect width="{width}" height="{height}" fill="white"/>']
    for column, (title, board_svg) in enumerate(zip(titles, [left, right])):
        x = MARGIN + column * (BOARD_SIZE + MARGIN)
        parts.append(f'<text x="{x + BOARD_SIZE / 2}" y="{TITLE - 6}" text-anchor="middle" '
                     f'font-family="sans-serif" font-size="16">{title}</text>')
        parts.append(f'<g transform="translate({x},{TITLE})">{board_svg}</g>')
    parts.append("</svg>")
    return "\n".join(parts)


def replay(moves: list[str]) -> list[tuple[kelvarn.SelfPlayGame, chess.Move | None]]:
    """The game after 0, 1, ..., len(moves) moves (each a clone), with the move that led there."""
    game = kelvarn.SelfPlayGame()
    states: list[tuple[kelvarn.SelfPlayGame, chess.Move | None]] = [(game.clone(), None)]
    for number, text in enumerate(moves, 1):
        try:
            game.apply(text)
        except ValueError as error:
            raise ValueError(f"move {number} ({text!r}) is refused: {error}") from None
        states.append((game.clone(), chess.Move.from_uci(text)))
    return states


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0] if __doc__ else None)
    source = parser.add_mutually_exclusive_group()
    source.add_argument("--seed", type=int, default=0, help="replay a random game of selfplay.py (default 0)")
    source.add_argument("--moves", nargs="+", metavar="UCI", help="replay these moves from the start position")
    parser.add_argument("--game", type=int, default=1, help="which game of --seed (default 1)")
    parser.add_argument("--max-plies", type=int, default=300, help="ply limit of that game (default 300)")
    which = parser.add_mutually_exclusive_group()
    which.add_argument("--ply", type=int, help="the position after this many moves (default: the last)")
    which.add_argument("--all", action="store_true", help="write one picture per ply into the --out directory")
    parser.add_argument("--out", type=Path, help="output file (default fogview.svg) or, with --all, directory "
                        "(default fogview/)")
    args = parser.parse_args(argv)

    if args.moves:
        moves = list(args.moves)
    else:
        from selfplay import game_seed, play_game, random_policy

        moves = play_game(random_policy(game_seed(args.seed, args.game)), args.max_plies, encode=False).moves
    try:
        states = replay(moves)
    except ValueError as error:
        parser.error(str(error))

    if args.all:
        out_dir = args.out or Path("fogview")
        out_dir.mkdir(parents=True, exist_ok=True)
        for ply, (game, last) in enumerate(states):
            (out_dir / f"ply-{ply:03d}.svg").write_text(picture(game, ply, last))
        print(f"wrote {len(states)} pictures to {out_dir}/ (plies 0 to {len(states) - 1})")
        return
    ply = len(moves) if args.ply is None else args.ply
    if not 0 <= ply <= len(moves):
        parser.error(f"--ply must be 0 to {len(moves)} for this game")
    out = args.out or Path("fogview.svg")
    game, last = states[ply]
    out.write_text(picture(game, ply, last))
    print(f"wrote {out}: ply {ply}, {'White' if game.turn else 'Black'} to move")


if __name__ == "__main__":
    main()
