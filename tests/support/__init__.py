"""What the tests and the fuzz targets share: the module's messages, a stand-in for PyTorch, a snapshot of
everything a caller can read from a game, independent models of the rules and of the action index, the
caller-side objects that several test files hand to the module, and the network namespaces with loopback alone that
every Ray of the tests and benchmarks runs in (netns: bench/selfplay_ray.py imports it by path).

Test files find this package because pytest puts tests/ on sys.path (tests/ has conftest.py and no __init__.py);
the fuzz targets find it through PYTHONPATH (scripts/fuzz.sh) or their own path setup."""
