"""The README and the pages under docs/: their Python blocks run as written, their links lead somewhere."""

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[3]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
BLOCKS = [
    (page, i + 1, block)
    for page in PAGES
    for i, block in enumerate(re.findall(r"^```python\n(.*?)^```", page.read_text(), flags=re.S | re.M))
]


def prose(page):
    """The page without its fenced blocks."""
    return re.sub(r"^```.*?^```", "", page.read_text(), flags=re.S | re.M)


def anchor(heading):
    """The anchor GitHub gives a heading: lower case, punctuation dropped, spaces as hyphens."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def test_the_readme_has_its_quick_start():
    assert any(page.name == "README.md" and "StreamingKMeans" in block for page, _, block in BLOCKS)


@pytest.mark.parametrize("page", PAGES, ids=[str(p.relative_to(ROOT)) for p in PAGES])
def test_every_link_leads_to_a_file_and_heading_that_exist(page):
    for target in re.findall(r"\]\(([^)\s]+)\)", prose(page)):
        if re.match(r"[a-z]+://", target):
            continue
        path, _, fragment = target.partition("#")
        linked = (page.parent / path).resolve() if path else page
        assert linked.exists(), f"{page.name} links to {target}, which does not exist"
        if fragment:
            headings = re.findall(r"^#+ (.*)$", prose(linked), flags=re.M)
            assert fragment in {anchor(h) for h in headings}, f"{page.name} links to {target}: no such heading"


@pytest.mark.parametrize(
    "page, number, block", BLOCKS, ids=[f"{page.relative_to(ROOT)} block {n}" for page, n, _ in BLOCKS]
)
def test_python_block_runs(page, number, block, capsys):
    exec(compile(block, f"{page} block {number}", "exec"), {"__name__": "docs"})
    out = capsys.readouterr().out
    # Every printed shape matches the comment that announces it.
    for shape in re.findall(r"print\(.*\.shape\)\s*# (\(\d+, \d+\))", block):
        assert shape in out
    # And every figure a comment quotes ("# prints ..."), which the prose around it may cite.
    for printed in re.findall(r"# prints (.+)$", block, flags=re.M):
        assert printed.strip() in out.splitlines()
