"""What the tests, the fuzz targets and the benchmarks share: the module's messages, a stand-in for PyTorch, a
snapshot of everything a caller can read from a game, independent models of the rules and of the action index, the
caller-side objects that several test files hand to the module, the network namespaces with loopback alone that
every Ray of the tests and benchmarks runs in (netns), the oracles of what kelvarn_rl asks the batch for (scoring:
material and the ply-limit score; greedy: the greedy capturer's rule in NumPy), and agents of a user's own that the
arena's command line names as MODULE:FACTORY (outside_agents).  Its C++ part (cpp/, the reader of tests/data/perft.epd) is
the native tests' and benchmarks' include folder.

The package stands at the top of the tree, beside tests/, fuzz/ and bench/, none of which reaches into another:
tests/conftest.py puts the tree's top on sys.path, the fuzz targets find it through PYTHONPATH (scripts/fuzz.sh)
and bench/selfplay_ray.py by its own path setup."""
