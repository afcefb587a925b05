"""Every example runs with what the README has a newcomer install (torch first, then kelvarn with the examples
extra), and what the examples write is kept out of git."""
import importlib.metadata
import inspect
import shutil
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

ROOT = Path(__file__).parent.parent
EXAMPLES = ROOT / "examples"
if not (EXAMPLES / "train.py").exists():
    pytest.skip("examples/ is not beside this copy of the tests", allow_module_level=True)
pytest.importorskip("torch")
requirements = pytest.importorskip("packaging.requirements")

# What the README's quick start installs: torch (the build for the platform), then kelvarn with these extras.
INSTALL_LINE, EXTRAS = 'pip install ".[examples]"', {"examples"}

# Each example with small options, run in a fresh directory; OUT is a directory inside it.
RUNS = {
    "selfplay.py": [["--net", "--games", "1", "--max-plies", "10"]],
    "fogview.py": [["--seed", "0", "--ply", "4", "--out", "fogview.svg"]],
    "tinynet.py": [],  # a module, which selfplay.py --net imports
    "views.py": [[], ["--rules", "dark"]],
    "train.py": [["--rounds", "1", "--games", "2", "--max-plies", "8", "--eval-games", "2", "--width", "8",
                  "--threads", "1", "--quiet", "--out", "OUT"],
                 ["--rounds", "1", "--games", "2", "--max-plies", "8", "--eval-games", "2", "--width", "8",
                  "--threads", "1", "--quiet", "--rules", "dark", "--out", "OUT"]],
}


def closure(roots):
    """The installed distributions that `roots` (pairs of a requirement text and the extras asked of it) need, by
    their requirements and markers, the roots included."""
    found, pending = {}, list(roots)
    while pending:
        text, extras = pending.pop()
        requirement = requirements.Requirement(text)
        try:
            distribution = importlib.metadata.distribution(requirement.name)
        except importlib.metadata.PackageNotFoundError:
            continue  # not installed here: nothing of it can be imported either
        key = distribution.metadata["Name"].lower().replace("_", "-")
        wanted = set(extras) | set(requirement.extras)
        if key in found and wanted <= found[key][1]:
            continue
        found[key] = (distribution, wanted | found.get(key, (None, set()))[1])
        for needed in distribution.requires or []:
            need = requirements.Requirement(needed)
            if need.marker is None or any(need.marker.evaluate({"extra": extra}) for extra in wanted | {""}):
                pending.append((needed, set()))
    return [distribution for distribution, _extras in found.values()]


@pytest.fixture(scope="module")
def newcomer_site(tmp_path_factory):
    """A directory holding only the distributions of the README's install, as links into where they are
    installed: with it as the only site directory, nothing else can be imported."""
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    roots = [("torch", set()), ("kelvarn", set())]
    roots += [(text, set()) for text in project["dependencies"]]
    roots += [(text, set()) for extra in EXTRAS for text in project["optional-dependencies"][extra]]
    site = tmp_path_factory.mktemp("site")
    for distribution in closure(roots):
        for file in distribution.files or []:
            top = file.parts[0]
            if top in ("..", "__pycache__") or (len(file.parts) == 1 and not inspect.getmodulename(top)
                                                 and not top.endswith(".pth")):
                continue
            if not (site / top).exists():
                (site / top).symlink_to(Path(distribution.locate_file(top)))
    return site


def test_the_readme_installs_the_extras_these_runs_assume():
    assert INSTALL_LINE in (ROOT / "README.md").read_text()


def test_every_example_has_a_run():
    assert sorted(path.name for path in EXAMPLES.glob("*.py")) == sorted(RUNS)


# Run in an isolated interpreter without site-packages (-I -S): only the standard library, the example's own
# directory and the newcomer's site can be imported.
RUNNER = """
import runpy, sys
examples, site, target, *arguments = sys.argv[1:]
sys.path[:0] = [examples, site]
sys.argv = [target, *arguments]
if target.endswith(".py"):
    runpy.run_path(target, run_name="__main__")
else:
    runpy.run_module(target, run_name="__main__", alter_sys=True)
"""


def run(site, target, arguments, cwd):
    return subprocess.run([sys.executable, "-I", "-S", "-c", RUNNER, str(EXAMPLES), str(site), target, *arguments],
                          cwd=cwd, capture_output=True, text=True, timeout=240)


@pytest.mark.parametrize("example, arguments",
                         [(name, arguments) for name, runs in RUNS.items() for arguments in runs],
                         ids=[" ".join([name, *arguments]) for name, runs in RUNS.items()
                              for arguments in runs])
def test_an_example_runs_with_the_readme_install(newcomer_site, tmp_path, example, arguments):
    arguments = [argument.replace("OUT", str(tmp_path / "out")) for argument in arguments]
    result = run(newcomer_site, str(EXAMPLES / example), arguments, tmp_path)
    assert result.returncode == 0, result.stderr[-3000:]
    if example == "train.py":
        # The saved network plays the baselines through the module's command, in the same install.
        result = run(newcomer_site, "kelvarn_rl.evaluate", [str(tmp_path / "out" / "checkpoint.pt"), "--games", "2",
                                                            "--threads", "1"], tmp_path)
        assert result.returncode == 0, result.stderr[-3000:]
        assert "random" in result.stdout and "greedy" in result.stdout
    if example == "views.py":
        # Each rule set's picture under a name of its own: the dark run leaves the kelvarn one alone.
        assert [path.name for path in tmp_path.glob("*.png")] == [result.stdout.strip()]
        assert result.stdout.strip() == ("views-dark.png" if "dark" in arguments else "views.png")


# Each command that needs torch, run where importing torch fails: an answer that says how to install it, not a
# traceback.
@pytest.mark.parametrize("target, arguments", [
    ("selfplay.py", ["--games", "1"]),
    ("train.py", ["--out", "OUT"]),
    ("kelvarn_rl.evaluate", ["checkpoint.pt"]),
    ("kelvarn_rl.train", ["--out", "OUT"]),
    ("kelvarn_rl.arena", ["random", "net:checkpoint.pt", "--quiet", "--no-plot"]),
], ids=["selfplay.py", "train.py", "evaluate", "the training pipeline", "the arena's network agent"])
def test_without_torch_a_command_says_how_to_install_it(newcomer_site, tmp_path, target, arguments):
    target = str(EXAMPLES / target) if target.endswith(".py") else target
    arguments = [argument.replace("OUT", str(tmp_path / "out")) for argument in arguments]
    result = subprocess.run([sys.executable, "-I", "-S", "-c", "import sys; sys.modules['torch'] = None\n" + RUNNER,
                             str(EXAMPLES), str(newcomer_site), target, *arguments],
                            cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert result.returncode != 0
    assert "needs PyTorch, which is not installed" in result.stderr, result.stderr[-3000:]
    assert "pip install torch==2.13.0 --index-url" in result.stderr and "Traceback" not in result.stderr
    assert not (tmp_path / "out").exists()


def test_a_missing_package_is_missing_there(newcomer_site, tmp_path):
    """The site holds nothing beyond the install: a package installed here for the tests cannot be imported."""
    pytest.importorskip("pytest")
    result = subprocess.run([sys.executable, "-I", "-S", "-c",
                             f"import sys; sys.path.insert(0, {str(newcomer_site)!r}); import pytest"],
                            capture_output=True, text=True, cwd=tmp_path)
    assert "No module named 'pytest'" in result.stderr


@pytest.mark.skipif(shutil.which("git") is None, reason="git is not installed")
@pytest.mark.parametrize("path", ["train-out/checkpoint.pt", "train-out/curve.png", "fogview.svg", "capture.svg",
                                  "frames/ply-000.svg", "views.png", "views-dark.png"])
def test_what_the_examples_write_is_ignored_by_git(path):
    inside = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--show-toplevel"], capture_output=True, text=True)
    if inside.returncode != 0 or Path(inside.stdout.strip()) != ROOT.resolve():
        pytest.skip("this copy of the tests is not in a git checkout of kelvarn")
    assert subprocess.run(["git", "-C", str(ROOT), "check-ignore", "-q", path]).returncode == 0
