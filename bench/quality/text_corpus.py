"""Real text embeddings made from what is already on the machine: the docstrings of the installed
Python packages and of the standard library (and, asked for, the paragraphs of the English man
pages), each embedded by the public sentence model sentence-transformers/all-MiniLM-L6-v2 (384 dimensions, unit
rows).

    python3 -m bench.quality.text_corpus            # builds build/real_data/ when it is missing
    python3 -m bench.quality.text_corpus --force    # builds it again
    python3 -m bench.quality.text_corpus --count    # only collects the texts and says how many
    python3 -m bench.quality.text_corpus --man      # adds the man pages' paragraphs (slow to embed)

Every text has a category: the top-level package its docstring belongs to (e.g. "numpy",
"email"), or the man section of its paragraph ("man1" ... "man8"). Sorted by category the rows make
a stream that drifts, as real streams come. Texts are whitespace-collapsed, at least 40 characters
and 6 words long, and deduplicated on what the model reads of them (the first 128 word pieces: two
texts that differ only after those would be the same row twice).

The model is loaded by name from the Hugging Face hub (or its local cache) with
sentence-transformers on the CPU; its sequences are cut at 128 word pieces, the length it was
trained on, instead of its default 256, which halves the cost on long docstrings and changes few
texts (most are shorter). The embedding is done in parts of 4,096 texts saved as they come, so an
interrupted build resumes where it stopped.

Written to build/real_data/ (git-ignored): X.npy (float32, n x 384, unit rows, in the order
collected), categories.npy (unicode strings, one per row), texts.jsonl.gz (the text and its
category and source, one JSON object per line) and README.txt (how it was made). Needs
sentence-transformers and torch (bench/requirements.txt; torch's CPU build is enough).
"""

from __future__ import annotations

import argparse
import ast
import datetime
import gzip
import json
import os
import re
import site
import subprocess
import sys
import sysconfig
import time
from concurrent.futures import ProcessPoolExecutor, as_completed
from pathlib import Path

import numpy as np

from bench.common import REAL_DATA

MODEL = "sentence-transformers/all-MiniLM-L6-v2"
MAX_TOKENS = 128
MIN_CHARS = 40
MIN_WORDS = 6
# Longer texts are cut before tokenising: 128 word pieces never need more characters than this.
MAX_CHARS = 4000
PART = 4096
MAN = Path("/usr/share/man")
# Files larger than this are generated tables, not prose.
MAX_SOURCE_BYTES = 4_000_000
WORKERS = 4


# --- collecting ------------------------------------------------------------------------------------


def _clean(text: str) -> str | None:
    text = re.sub(r"\s+", " ", text).strip()
    if len(text) < MIN_CHARS or len(text.split()) < MIN_WORDS:
        return None
    return text[:MAX_CHARS]


def python_roots() -> list[tuple[Path, bool]]:
    """The folders whose modules are read, each with whether it is the standard library: the
    running interpreter's standard library and site-packages, the site-packages of the interpreter
    a virtual environment was made from, and Debian's Python packages."""
    stdlib = Path(sysconfig.get_paths()["stdlib"])
    roots = [(stdlib, True)]
    others = [sysconfig.get_paths()["purelib"], sysconfig.get_paths()["platlib"], *site.getsitepackages()]
    base = Path(sys.base_prefix) / "lib" / f"python{sys.version_info.major}.{sys.version_info.minor}" / "site-packages"
    others += [str(base), "/usr/lib/python3/dist-packages"]
    seen = {stdlib.resolve()}
    for other in others:
        path = Path(other)
        if path.is_dir() and path.resolve() not in seen:
            seen.add(path.resolve())
            roots.append((path, False))
    return roots


def _python_files(root: Path, stdlib: bool) -> list[tuple[str, str]]:
    """(path, category) for every module under root, in a fixed order."""
    out = []
    for folder, dirs, files in os.walk(root):
        here = Path(folder)
        # The standard library's own site-packages is a root of its own (or not read at all).
        skip = {"__pycache__", "site-packages"} if stdlib and here == root else {"__pycache__"}
        dirs[:] = sorted(d for d in dirs if d not in skip)
        for name in sorted(files):
            if name.endswith(".py"):
                top = (here / name).relative_to(root).parts[0]
                out.append((str(here / name), top.removesuffix(".py")))
    return out


def _docstrings(path: str) -> list[str]:
    try:
        with open(path, "rb") as f:
            source = f.read(MAX_SOURCE_BYTES + 1)
        if len(source) > MAX_SOURCE_BYTES:
            return []
        tree = ast.parse(source)
    except (SyntaxError, ValueError, OSError, RecursionError, MemoryError):
        return []
    kinds = (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)
    texts = []
    for node in ast.walk(tree):
        if isinstance(node, kinds):
            doc = ast.get_docstring(node, clean=True)
            if doc and (text := _clean(doc)):
                texts.append(text)
    return texts


def _man_pages() -> list[tuple[str, str]]:
    """(path, "manN") for every English man page that is a file of its own (not a link, not a
    one-line redirect to another page)."""
    out = []
    for section in sorted(MAN.glob("man[1-8]")):
        for page in sorted(section.iterdir()):
            if page.is_file() and not page.is_symlink():
                out.append((str(page), section.name))
    return out


def _man_paragraphs(path: str) -> list[str]:
    """The paragraphs of one man page as groff renders it, on lines long enough never to wrap."""
    try:
        raw = gzip.open(path).read() if path.endswith(".gz") else Path(path).read_bytes()
    except (OSError, EOFError, gzip.BadGzipFile):
        return []
    if raw.lstrip().startswith(b".so "):
        return []
    try:
        rendered = subprocess.run(
            ["groff", "-man", "-Tutf8", "-P-cbou", "-rLL=4000n", "-rLT=4000n"],
            input=raw,
            capture_output=True,
            timeout=60,
            check=False,
        ).stdout.decode("utf-8", "replace")
    except subprocess.TimeoutExpired:
        return []
    lines = rendered.splitlines()[1:-1]  # the header and footer lines
    texts, paragraph = [], []
    for line in [*lines, ""]:
        if line.strip():
            # Headings (unindented lines) start a paragraph of their own.
            if not line.startswith(" "):
                paragraph = _flush(paragraph, texts)
            paragraph.append(line.strip())
        else:
            paragraph = _flush(paragraph, texts)
    return texts


def _flush(paragraph: list[str], texts: list[str]) -> list[str]:
    if paragraph and (text := _clean(" ".join(paragraph))):
        texts.append(text)
    return []


def collect(man: bool = False) -> tuple[list[str], list[str], list[str]]:
    """Texts, their categories and their sources ("python" or "man"), in a fixed order: the
    Python roots in turn, module by module, then the man sections."""
    jobs = [
        (path, category, "python", _docstrings)
        for root, std in python_roots()
        for path, category in _python_files(root, std)
    ]
    if man:
        jobs += [(path, category, "man", _man_paragraphs) for path, category in _man_pages()]
    texts, categories, sources = [], [], []
    with ProcessPoolExecutor(WORKERS) as pool:
        futures = [pool.submit(reader, path) for path, _, _, reader in jobs]
        for (_, category, source, _), future in zip(jobs, futures, strict=True):
            for text in future.result():
                texts.append(text)
                categories.append(category)
                sources.append(source)
    return texts, categories, sources


def dedupe(texts: list[str], categories: list[str], sources: list[str], tokenizer):
    """The first of every group of texts the model would read the same (same first MAX_TOKENS
    word pieces)."""
    ids = tokenizer(texts, truncation=True, max_length=MAX_TOKENS, add_special_tokens=False)["input_ids"]
    seen, keep = set(), []
    for i, row in enumerate(ids):
        key = tuple(row)
        if key not in seen:
            seen.add(key)
            keep.append(i)
    return [texts[i] for i in keep], [categories[i] for i in keep], [sources[i] for i in keep]


# --- embedding -------------------------------------------------------------------------------------


_model = None


def _start_worker() -> None:
    global _model
    import torch
    from sentence_transformers import SentenceTransformer

    torch.set_num_threads(1)
    _model = SentenceTransformer(MODEL, device="cpu")
    _model.max_seq_length = MAX_TOKENS


def _embed_part(texts: list[str], path: Path, batch_size: int) -> Path:
    vectors = _model.encode(texts, batch_size=batch_size, normalize_embeddings=True).astype(np.float32)
    np.save(path.with_suffix(".tmp.npy"), vectors)
    path.with_suffix(".tmp.npy").replace(path)
    return path


def embed(texts: list[str], parts: Path, batch_size: int = 64, workers: int | None = None) -> np.ndarray:
    """The texts' unit vectors, part by part in processes of one thread each: on a shared machine
    one process of many threads spends most of its time waiting at its threads' barriers (seen
    here: 7 threads embedded no faster than one)."""
    parts.mkdir(parents=True, exist_ok=True)
    paths = [parts / f"part-{number:04d}-{at}-{len(texts)}.npy" for number, at in enumerate(range(0, len(texts), PART))]
    missing = [(i, path) for i, path in enumerate(paths) if not path.exists()]
    workers = workers or len(os.sched_getaffinity(0))
    start, done = time.perf_counter(), 0
    with ProcessPoolExecutor(min(workers, max(1, len(missing))), initializer=_start_worker) as pool:
        futures = [pool.submit(_embed_part, texts[i * PART : (i + 1) * PART], path, batch_size) for i, path in missing]
        for future in as_completed(futures):
            future.result()
            done += 1
            rate = done * PART / (time.perf_counter() - start)
            print(f"  embedded part {done} of {len(missing)} still missing ({rate:.0f} texts/s)", flush=True)
    return np.vstack([np.load(path) for path in paths])


def build(target: Path, man: bool = False) -> None:
    from transformers import AutoTokenizer

    started = time.perf_counter()
    texts, categories, sources = collect(man)
    print(f"collected {len(texts):,} texts in {time.perf_counter() - started:.0f} s", flush=True)
    texts, categories, sources = dedupe(texts, categories, sources, AutoTokenizer.from_pretrained(MODEL))
    print(f"{len(texts):,} after deduplication, {len(set(categories)):,} categories", flush=True)
    target.mkdir(parents=True, exist_ok=True)
    with gzip.open(target / "texts.jsonl.gz", "wt", encoding="utf-8") as f:
        for text, category, source in zip(texts, categories, sources, strict=True):
            f.write(json.dumps({"text": text, "category": category, "source": source}) + "\n")
    X = embed(texts, target / "parts")
    np.save(target / "categories.npy", np.array(categories))
    np.save(target / "X.tmp.npy", X)
    # X.npy last: its presence says the cache is complete.
    (target / "X.tmp.npy").replace(target / "X.npy")
    (target / "README.txt").write_text(readme(texts, categories, sources, X, time.perf_counter() - started))
    for part in (target / "parts").iterdir():
        part.unlink()
    (target / "parts").rmdir()


def readme(texts, categories, sources, X, seconds) -> str:
    import sentence_transformers
    import torch

    python = sum(s == "python" for s in sources)
    sizes = {c: categories.count(c) for c in set(categories)}
    largest = ", ".join(f"{c} {n:,}" for c, n in sorted(sizes.items(), key=lambda cn: -cn[1])[:12])
    lengths = np.array([len(t) for t in texts])
    versions = f"sentence-transformers {sentence_transformers.__version__}, torch {torch.__version__}"
    man = ""
    if python < len(texts):
        man = f""" and
{len(texts) - python:,} paragraphs of the English man pages under /usr/share/man rendered by groff
(category = man section)"""
    return f"""Text embeddings for the clustering benchmarks (bench/quality/real_data.py).

Made by: python3 -m bench.quality.text_corpus (bench/quality/text_corpus.py), {datetime.date.today()},
in {seconds / 60:.0f} minutes, with {versions}.

X.npy           {X.shape[0]:,} x {X.shape[1]} float32, unit rows (normalize_embeddings=True), {X.nbytes / 2**20:.0f} MiB
categories.npy  {len(sizes):,} categories, one unicode string per row
texts.jsonl.gz  the texts, their categories and sources, in the same order

Texts: {python:,} docstrings of modules, classes and functions of the installed Python packages and
of the standard library (read with ast, nothing imported; category = top-level package){man}.
Whitespace collapsed, at least {MIN_CHARS} characters and {MIN_WORDS} words,
deduplicated on the first {MAX_TOKENS} word pieces. Lengths in characters: median {np.median(lengths):.0f},
90th percentile {np.percentile(lengths, 90):.0f}.
Largest categories: {largest}.

Model: {MODEL} from the Hugging Face hub, on the CPU,
max_seq_length {MAX_TOKENS} (its training length; the default is 256).
Rows are in the order collected (the Python roots in turn, module by module{", then the man sections" if man else ""});
sort them by category (stable) for the ordered stream, shuffle them for the shuffled one.
"""


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--target", type=Path, default=REAL_DATA, help="folder of the cache (default %(default)s)")
    parser.add_argument("--force", action="store_true", help="build it even when it exists")
    parser.add_argument("--count", action="store_true", help="only collect the texts and say how many")
    parser.add_argument(
        "--man", action="store_true", help="add the man pages' paragraphs (about 200,000 more texts, hours to embed)"
    )
    args = parser.parse_args(argv)
    if args.count:
        texts, categories, sources = collect(args.man)
        man = sum(s == "man" for s in sources)
        print(f"{len(texts):,} texts ({man:,} from man pages), {len(set(texts)):,} distinct")
        return
    if (args.target / "X.npy").exists() and not args.force:
        print(f"{args.target / 'X.npy'} exists; --force builds it again")
        return
    build(args.target, man=args.man)


if __name__ == "__main__":
    main()
