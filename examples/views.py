"""Draws the two views of the network input after the same moves: what each frame of GameBatch.observe shows.

After e2e4 e7e5 g1f3 b8c6 (White to move), three boards: White's newest frame (the same in both views), the frame
one ply back with view="own" (White's own view of the position before Black's last move) and the same frame with
view="game" (SelfPlayGame.encode(): Black's view of that position, every Black piece in it).  Shaded squares are
unseen.

    python examples/views.py                          # writes views.png
    python examples/views.py --rules dark             # writes views-dark.png
    python examples/views.py --moves e2e4 d7d5 --out other.png
"""

from __future__ import annotations

import argparse
from pathlib import Path

import numpy as np
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure

import kelvarn
import kelvarn_batch
from kelvarn_rl.play import RULES
from kelvarn_rl.render import BLACK_GLYPHS, GLYPHS, NEWEST, fog_board


def draw(axes: object, codes: np.ndarray, unseen: np.ndarray, white_side: bool, title: str) -> None:
    """One board, rank 8 at the top from White's side (files and ranks turned for Black's)."""
    if not white_side:
        codes, unseen = codes[::-1, ::-1], unseen[::-1, ::-1]
    parity = (np.add.outer(np.arange(8), np.arange(8)) % 2).astype(bool)
    light, dark, fog = np.array([240, 217, 181]), np.array([181, 136, 99]), np.array([58, 58, 58])
    colours = np.where(parity[..., None], dark, light)
    colours = np.where(unseen[..., None], 0.2 * colours + 0.8 * fog, colours).astype(np.uint8)
    axes.imshow(colours, extent=(0, 8, 0, 8), interpolation="nearest")  # type: ignore[attr-defined]
    axes.set_xticks([i + 0.5 for i in range(8)], list("abcdefgh" if white_side else "hgfedcba"))  # type: ignore[attr-defined]
    axes.set_yticks([i + 0.5 for i in range(8)], list("12345678" if white_side else "87654321"))  # type: ignore[attr-defined]
    axes.tick_params(length=0)  # type: ignore[attr-defined]
    axes.set_title(title, fontsize=9)  # type: ignore[attr-defined]
    for row in range(8):
        for file in range(8):
            code = int(codes[row, file])
            if code:
                axes.text(file + 0.5, 7.5 - row, (GLYPHS if code > 0 else BLACK_GLYPHS)[abs(code)],  # type: ignore[attr-defined]
                          ha="center", va="center", fontsize=20, family="DejaVu Sans")


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0] if __doc__ else None)
    parser.add_argument("--moves", nargs="+", default=["e2e4", "e7e5", "g1f3", "b8c6"], help="UCI moves")
    parser.add_argument("--rules", choices=RULES, default="kelvarn")
    parser.add_argument("--out", type=Path, help="the picture (default views.png, or views-dark.png for the dark rules)")
    args = parser.parse_args(argv)
    out = args.out or Path("views.png" if args.rules == "kelvarn" else f"views-{args.rules}.png")
    game = kelvarn.SelfPlayGame()
    for move in args.moves:
        game.apply(move)
    batch = kelvarn_batch.GameBatch.from_games([game], rules=args.rules)
    white = bool(batch.turn[0])
    own, seen = batch.observe(view="own")[0], batch.observe(view="game")[0]
    side, other = ("White", "Black") if white else ("Black", "White")
    panels = [(fog_board(own, white), white, f"{side}'s newest frame (both views)"),
              (fog_board(own, white, frame=NEWEST - 1), white, f'frame one ply back, view="own":\n{side}\'s own view'),
              (fog_board(seen, not white, frame=NEWEST - 1), white, f'frame one ply back, view="game":\n{other}\'s view (a leak)')]
    figure = Figure(figsize=(10.5, 4.0), dpi=100, facecolor="white")
    FigureCanvasAgg(figure)
    for number, ((codes, unseen), white_side, title) in enumerate(panels):
        draw(figure.add_subplot(1, 3, number + 1), codes, unseen, white_side, title)
    figure.suptitle(f"{args.rules} rules, after {' '.join(args.moves)}, {side} to move", fontsize=10)
    figure.tight_layout()
    figure.savefig(out)
    print(out)


if __name__ == "__main__":
    main()
