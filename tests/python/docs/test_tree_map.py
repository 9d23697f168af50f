"""docs/development.md's map of the tree names every file of the library's and the package's
folders, and only files and folders that exist."""

import re
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]
# The folders whose every file the map names.
LISTED = ("include/", "src/", "python/")
FILE = re.compile(r"\b[\w.]+\.(?:h|cpp|py|pyi)\b|\bpy\.typed\b")


def sections():
    """Each folder of the map, with the file names its entry gives. A line that starts with a
    folder begins its entry; one indented by two spaces is a folder within the last top-level one."""
    text = (ROOT / "docs" / "development.md").read_text()
    block = text.split("## The tree", 1)[1].split("```text\n", 1)[1].split("```", 1)[0]
    found, top, folder = {}, "", ""
    for line in block.splitlines():
        head = re.match(r"^( {2})?(\S+/)\s", line + " ")
        if head:
            folder = top + head.group(2) if head.group(1) else head.group(2)
            top = top if head.group(1) else folder
            found[folder] = set()
        found[folder] |= set(FILE.findall(line[24:] if len(line) > 24 else ""))
    return found


def tracked():
    names = subprocess.run(["git", "ls-files", *LISTED], cwd=ROOT, capture_output=True, text=True, check=True)
    return [Path(name) for name in names.stdout.split()]


def test_the_map_names_every_file_of_the_listed_folders_and_nothing_else():
    found = sections()
    assert all((ROOT / folder).is_dir() for folder in found), [f for f in found if not (ROOT / f).is_dir()]
    missing = [str(p) for p in tracked() if p.name not in found.get(f"{p.parent.as_posix()}/", set())]
    assert missing == [], f"files the map of docs/development.md does not name in their folder: {missing}"
    named = [f"{folder}{name}" for folder, names in found.items() for name in names]
    absent = [path for path in named if not (ROOT / path).exists()]
    assert absent == [], f"files the map names that are not there: {absent}"
