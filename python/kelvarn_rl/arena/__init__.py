"""A round robin between named agents: every pair plays the same number of games under each rule set, colours
alternated, every player seeing only its private view, and the results come out as a table of wins, draws and
losses, Elo ratings with 95% intervals (anchored at random = 0), a JSON file and a plot.

    python -m kelvarn_rl.arena random greedy --games 200
    python -m kelvarn_rl.arena random greedy trained=net:train-out/checkpoint.pt --rules kelvarn dark
    python -m kelvarn_rl.arena random greedy --workers 4 --seed 1 --out arena-out
    python -m kelvarn_rl.arena random greedy mine=my_agents:Tactician   # an agent of your own (kelvarn_rl.agents)

Game k of a pair has the first-named agent as White when k is even.  The games of a pair are played in blocks of
--block games, each block one GameBatch played by kelvarn_rl.play with fresh agents seeded from the seed, the rule
set, the pair's labels and the block's number alone, so a seed gives the same games, and the same JSON, whatever the
number of worker processes or Ray actors that play them.  With --opening N the first N plies of games 2k and 2k + 1
are the same random moves (kelvarn_rl.opening), so that agents which always choose alike still play games that
differ; "distinct" in the table counts the games that differ.  Score: win 1, draw 0.5, loss 0, as the play loop has it:
a king capture or mate decides a game, a stalemate (and the dark rules' repetition, no move and 100-ply draws) draws
it, and a game that reaches the ply limit is adjudicated by material.  Elo: kelvarn_rl.elo.

The parts: `schedule` (the blocks and the round robin), `block` (one block played), `runners` (in this process, on
worker processes or on Ray actors), `report` (the JSON, the tables, the plot) and `command` (the command line).
"""

from kelvarn_rl.arena.block import VIEW, Block, Setup, play_block
from kelvarn_rl.arena.command import main
from kelvarn_rl.arena.report import FORMAT, VERSION, plot, summarise, tables, timing
from kelvarn_rl.arena.runners import BlockPlayer, play_all
from kelvarn_rl.arena.schedule import blocks, match_blocks, tournament

__all__ = ["FORMAT", "VERSION", "VIEW", "Block", "BlockPlayer", "Setup", "blocks", "main", "match_blocks",
           "play_all", "play_block", "plot", "summarise", "tables", "timing", "tournament"]
