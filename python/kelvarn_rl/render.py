"""Pictures of what the side to move sees: its fog-filtered view beside the whole board, as text or as pixels.

Both are drawn from the mover's side, from the newest frame of the network input, exactly as the network gets it:
a square the mover cannot see is shaded and shows no piece.  The pixels come from matplotlib's Agg renderer (no
window, no browser): the boards are an image, the pieces the chess glyphs of the DejaVu Sans font that ships with
matplotlib.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any, cast

import numpy as np

import kelvarn_batch

_LAYOUT = kelvarn_batch.LAYOUT
NEWEST = _LAYOUT.frames - 1  # frames stand oldest first
LETTERS = " PNBRQK"
GLYPHS = " \u2659\u2658\u2657\u2656\u2655\u2654"  # the outlined glyphs; the black set is filled
BLACK_GLYPHS = " \u265f\u265e\u265d\u265c\u265b\u265a"


def fog_board(observation: np.ndarray, white_to_move: bool, frame: int = NEWEST) -> tuple[np.ndarray, np.ndarray]:
    """From one input (INPUT_SHAPE): the board the mover sees as 8 x 8 codes (rank 8 first, kind + 1, negative for
    Black, as SelfPlayGame.board) and the 8 x 8 mask of unseen squares.  `frame` picks an older frame (0 to 7); then
    `white_to_move` is the colour whose view that frame is (view="game": the mover of that position)."""
    start = _LAYOUT.planes * frame
    planes = np.asarray(observation)[:, start:start + _LAYOUT.planes] > 0.5
    own, theirs = planes[:, _LAYOUT.own_pieces], planes[:, _LAYOUT.opponent_pieces]  # pawn .. king each
    mine = 1 if white_to_move else -1
    codes = np.where(own.any(axis=1), (own.argmax(axis=1) + 1) * mine,
                     np.where(theirs.any(axis=1), -(theirs.argmax(axis=1) + 1) * mine, 0))
    rows = np.arange(_LAYOUT.rows)
    squares = kelvarn_batch.rows_of(rows, white_to_move)  # row r holds this square in the mover's view
    kinds = np.zeros(_LAYOUT.rows, dtype=np.int64)
    kinds[squares] = codes
    unseen = np.zeros(_LAYOUT.rows, dtype=bool)
    unseen[squares] = planes[:, _LAYOUT.unseen_plane]
    # Square s is at rank s // 8, file s % 8; row 0 of the result is rank 8.
    return kinds.reshape(8, 8)[::-1].copy(), unseen.reshape(8, 8)[::-1].copy()


def _oriented(grid: np.ndarray, white_to_move: bool) -> np.ndarray:
    """A rank-8-first grid turned to the mover's side: Black sees its own back rank at the bottom, files reversed."""
    return grid if white_to_move else grid[::-1, ::-1]


def ansi(observation: np.ndarray, board: Sequence[Sequence[int]], white_to_move: bool) -> str:
    """Two text boards: what the mover sees ('#' unseen, '.' seen and empty) and the whole board."""
    seen, unseen = fog_board(observation, white_to_move)
    seen, unseen = _oriented(seen, white_to_move), _oriented(unseen, white_to_move)
    whole = _oriented(np.asarray(board), white_to_move)
    ranks = "87654321" if white_to_move else "12345678"
    files = "abcdefgh" if white_to_move else "hgfedcba"

    def cell(code: int) -> str:
        letter = LETTERS[abs(code)]
        return "." if code == 0 else letter if code > 0 else letter.lower()

    side = "White" if white_to_move else "Black"
    lines = [f"{side + ' sees':<19}  Whole board"]
    for row in range(8):
        left = " ".join("#" if unseen[row, f] else cell(int(seen[row, f])) for f in range(8))
        right = " ".join(cell(int(whole[row, f])) for f in range(8))
        lines.append(f"{ranks[row]} {left}    {ranks[row]} {right}")
    lines.append(f"  {' '.join(files)}      {' '.join(files)}")
    return "\n".join(lines)


# The picture's layout, in squares: a title row above the boards, the rank digits left of each board, the file
# letters below it, and a gap between the two boards.
TITLE_ROW, LABEL_BAND, GAP, RIGHT_MARGIN = 1.0, 0.5, 0.5, 0.25


def board_origin(column: int, square: int = 40) -> tuple[int, int]:
    """The pixel (x, y) of the top left corner of board `column` (0 the mover's view, 1 the whole board) in rgb()'s
    picture drawn with `square` pixels a square."""
    x = LABEL_BAND + column * (8 + GAP + LABEL_BAND)
    return round(x * square), round(TITLE_ROW * square)


def rgb(observation: np.ndarray, board: Sequence[Sequence[int]], white_to_move: bool,
        square: int = 40) -> np.ndarray:
    """The fog picture as an (H, W, 3) uint8 array: the mover's view (left), the whole board (right), each with its
    rank digits on the left and file letters below, from the mover's side."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    seen, unseen = fog_board(observation, white_to_move)
    boards = [(_oriented(seen, white_to_move), _oriented(unseen, white_to_move)),
              (_oriented(np.asarray(board), white_to_move), np.zeros((8, 8), dtype=bool))]
    side = "White" if white_to_move else "Black"
    titles = [f"{side} to move sees ({int(unseen.sum())} unseen)", "Whole board"]
    ranks = "87654321" if white_to_move else "12345678"  # top row first
    files = "abcdefgh" if white_to_move else "hgfedcba"  # left column first
    light, dark, fog = np.array([240, 217, 181]), np.array([181, 136, 99]), np.array([58, 58, 58])
    parity = (np.add.outer(np.arange(8), np.arange(8)) % 2).astype(bool)  # a8 (top left) is a light square
    dpi = 100
    width = round((2 * (LABEL_BAND + 8) + GAP + RIGHT_MARGIN) * square)
    height = round((TITLE_ROW + 8 + LABEL_BAND) * square)
    figure = Figure(figsize=(width / dpi, height / dpi), dpi=dpi, facecolor="white")
    canvas = FigureCanvasAgg(figure)
    for column, ((codes, shade), title) in enumerate(zip(boards, titles)):
        colours = np.where(parity[..., None], dark, light)
        colours = np.where(shade[..., None], (0.2 * colours + 0.8 * fog), colours).astype(np.uint8)
        x, y = board_origin(column, square)
        axes = figure.add_axes((x / width, 1 - (y + 8 * square) / height, 8 * square / width, 8 * square / height))
        axes.imshow(colours, extent=(0, 8, 0, 8), interpolation="nearest")
        axes.set_axis_off()
        axes.set_title(title, fontsize=square * 0.3, family="DejaVu Sans")
        for index in range(8):
            # Labels sit in the bands outside the axes, centred on their rank or file; clip_on=False lets them show.
            axes.text(-LABEL_BAND / 2, 7.5 - index, ranks[index], ha="center", va="center", clip_on=False,
                      family="DejaVu Sans", fontsize=square * 0.3, color="#333333")
            axes.text(index + 0.5, -LABEL_BAND / 2, files[index], ha="center", va="center", clip_on=False,
                      family="DejaVu Sans", fontsize=square * 0.3, color="#333333")
        for row in range(8):
            for file in range(8):
                code = int(codes[row, file])
                if code:
                    glyph = (GLYPHS if code > 0 else BLACK_GLYPHS)[abs(code)]
                    axes.text(file + 0.5, 7.5 - row, glyph, ha="center", va="center", family="DejaVu Sans",
                              fontsize=square * 0.6, color="black")
    drawn = cast(Any, canvas)  # matplotlib leaves these two unannotated
    drawn.draw()
    return np.asarray(drawn.buffer_rgba(), dtype=np.uint8)[..., :3].copy()
