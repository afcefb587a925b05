"""The docs as a reader follows them: every relative link of README.md and docs/*.md reaches a file, and every
anchor a heading there; every path of the checkout they name exists; the tree docs/design.md draws is the
checkout's, both ways; docs/figures.md is what scripts/figures.py writes from its record."""
import importlib.util
import json
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).parent.parent
DOCS = ROOT / "docs"
if not DOCS.is_dir():
    pytest.skip("docs/ is not beside this copy of the tests", allow_module_level=True)
PAGES = [ROOT / "README.md", *sorted(DOCS.glob("*.md"))]
FENCE = re.compile(r"^\s*(```|~~~)")
LINK = re.compile(r"!?\[(?:[^\]\[]|\[[^\]]*\])*\]\(([^()\s]+)\)")
# A path of the checkout, as the docs write one in backticks: a known top-level folder, then a file or folder name.
CHECKOUT_PATH = re.compile(r"^(?:\.ci|bench|docs|examples|fuzz|python|scripts|src|support|tests)/[\w./-]*$")


def prose(page):
    """The page's lines outside fenced code blocks, each with its line number."""
    inside = False
    for number, line in enumerate(page.read_text().splitlines(), 1):
        if FENCE.match(line):
            inside = not inside
            continue
        if not inside:
            yield number, line


def slug(heading):
    """GitHub's anchor for a heading: its text lowercased, inline code's backticks and every character but letters,
    digits, spaces, hyphens and underscores dropped, spaces turned to hyphens."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading).strip().lower()
    return re.sub(r"[^\w\- ]", "", text).replace(" ", "-")


def anchors(page):
    found, seen = set(), {}
    for _, line in prose(page):
        heading = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if heading:
            base = slug(heading.group(1))
            count = seen.get(base, 0)
            found.add(base if count == 0 else f"{base}-{count}")
            seen[base] = count + 1
    return found


def links(page):
    for number, line in prose(page):
        for target in LINK.findall(re.sub(r"`[^`]*`", "", line)):
            if not re.match(r"^[a-z][a-z+.-]*:", target):  # http:, https:, mailto: lead outside the checkout
                yield number, target


@pytest.mark.parametrize("page", PAGES, ids=[str(p.relative_to(ROOT)) for p in PAGES])
def test_every_link_reaches_a_file_and_every_anchor_a_heading(page):
    broken = []
    for number, target in links(page):
        path, _, anchor = target.partition("#")
        where = (page.parent / path).resolve() if path else page
        if not where.exists():
            broken.append(f"line {number}: {target}: no such file")
        elif anchor and where.suffix == ".md" and anchor not in anchors(where):
            broken.append(f"line {number}: {target}: no heading #{anchor} in {where.name}")
    assert not broken, f"{page.name}:\n" + "\n".join(broken)


def ignored(path):
    """Whether git keeps `path` out of the checkout: what a run writes (bench/out/, train-out/), not a stale name."""
    return shutil.which("git") is not None and subprocess.run(
        ["git", "-C", str(ROOT), "check-ignore", "-q", "--no-index", path]).returncode == 0


@pytest.mark.parametrize("page", PAGES, ids=[str(p.relative_to(ROOT)) for p in PAGES])
def test_every_path_of_the_checkout_a_page_names_exists(page):
    missing = []
    for number, line in prose(page):
        for code in re.findall(r"`([^`\s]+)`", line):
            if CHECKOUT_PATH.match(code) and not (ROOT / code).exists() and not ignored(code):
                missing.append(f"line {number}: {code}")
    assert not missing, f"{page.name} names paths that are not in the checkout:\n" + "\n".join(missing)


def test_each_doc_is_reached_from_the_readme():
    readme = {(ROOT / target.partition("#")[0]).resolve() for _, target in links(ROOT / "README.md")}
    assert sorted(p.name for p in DOCS.glob("*.md") if p.resolve() not in readme) == []


def tracked_directories():
    if shutil.which("git") is None:
        pytest.skip("git is not installed")
    inside = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--show-toplevel"], capture_output=True, text=True)
    if inside.returncode != 0 or Path(inside.stdout.strip()) != ROOT.resolve():
        pytest.skip("this copy of the tests is not in a git checkout of kelvarn")
    files = subprocess.run(["git", "-C", str(ROOT), "ls-files"], capture_output=True, text=True,
                           check=True).stdout.splitlines()
    folders = set()
    for file in files:
        parts = file.split("/")[:-1]
        folders.update("/".join(parts[:n]) + "/" for n in range(1, len(parts) + 1))
    return folders


def design_tree():
    text = (DOCS / "design.md").read_text()
    block = re.search(r"^## Where each part lives\n.*?^```\n(.*?)^```", text, re.S | re.M)
    assert block, "design.md has no tree under '## Where each part lives'"
    return block.group(1)


def test_the_tree_in_design_md_is_the_checkouts():
    tree = design_tree()
    listed = [line.split()[0] for line in tree.splitlines() if line and not line[0].isspace()]
    assert [path for path in listed if not (ROOT / path).exists()] == [], "listed but not in the checkout"
    folders = tracked_directories() | {"docs/"}
    wanted = {f for f in folders if f.count("/") == 1 or f.startswith(("src/", "python/"))}
    assert sorted(wanted - set(listed)) == [], "folders of the checkout the tree leaves out"


def test_the_figures_page_is_what_the_script_writes_from_its_record():
    located = importlib.util.spec_from_file_location("figures", ROOT / "scripts" / "figures.py")
    figures = importlib.util.module_from_spec(located)
    sys.modules["figures"] = figures  # where its dataclass looks itself up
    try:
        located.loader.exec_module(figures)
    finally:
        del sys.modules["figures"]
    records = json.loads((DOCS / "figures.json").read_text())
    assert set(records) <= set(figures.BY_NAME), "records of figures the script no longer has"
    assert (DOCS / "figures.md").read_text() == figures.render(records), \
        "docs/figures.md is stale: python scripts/figures.py --render"


def test_the_tree_names_every_module_of_kelvarn_rl():
    """The tree says what each module of the package is for: a module added without a word there is caught."""
    tree = design_tree()
    package = ROOT / "python" / "kelvarn_rl"
    modules = [p for p in package.glob("*.py") if not p.name.startswith("__")]
    modules += [p for p in (package / "arena").glob("*.py") if not p.name.startswith("__")]
    assert modules, "python/kelvarn_rl holds no modules here"
    named = set(re.findall(r"[\w]+(?:\.py)?", tree))
    assert sorted(p.name for p in modules if p.name not in named and p.stem not in named) == []
