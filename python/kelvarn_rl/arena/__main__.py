"""python -m kelvarn_rl.arena: the arena's command line (kelvarn_rl.arena.command)."""

from kelvarn_rl.arena.command import main

main()
