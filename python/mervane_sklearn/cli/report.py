"""What the command shows of the clusterings: the table of cost against k, and the elbow plot."""

from __future__ import annotations

from collections.abc import Mapping
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np

if TYPE_CHECKING:
    from .._kmeans import Clustering


def table(clusterings: Mapping[int, Clustering], exact: Mapping[int, float] | None = None) -> str:
    """The cost against k of each k's centres: the coreset sample's estimate, the certified upper
    bound from the leaves' means and spreads, and the cost over every row when a second pass
    measured it."""
    head = f"{'k':>6}  {'cost (estimate)':>16}  {'vs previous k':>13}  {'cost (bound)':>14}"
    lines = [head + (f"  {'cost (all rows)':>16}" if exact else "")]
    previous = None
    for k, clustering in clusterings.items():
        cost = clustering.inertia
        ratio = f"{cost / previous:13.3f}" if previous else f"{'':13}"
        line = f"{k:>6}  {cost:16.6g}  {ratio}  {clustering.inertia_bound:14.6g}"
        lines.append(line + (f"  {exact[k]:16.6g}" if exact else ""))
        previous = cost
    return "\n".join(lines)


def have_matplotlib() -> bool:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return False
    return True


def draw_elbow(
    path: Path, clusterings: Mapping[int, Clustering], title: str, exact: Mapping[int, float] | None = None
) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    ks = list(clusterings)
    fig, ax = plt.subplots(figsize=(6, 4), dpi=96)
    try:
        ax.plot(ks, [clusterings[k].inertia for k in ks], marker="o", label="estimate (coreset sample)")
        bounds = [clusterings[k].inertia_bound for k in ks]
        if all(np.isfinite(bounds)):
            ax.plot(ks, bounds, marker="v", linestyle="--", label="upper bound (coreset means and spreads)")
        if exact:
            ax.plot(ks, [exact[k] for k in ks], marker="s", fillstyle="none", label="over all rows (second pass)")
        ax.legend(fontsize=8)
        ax.xaxis.set_major_locator(matplotlib.ticker.MaxNLocator(integer=True))
        ax.set_xlabel("k")
        ax.set_ylabel("k-means cost")
        ax.set_title(title, fontsize=10)
        ax.grid(alpha=0.3)
        fig.tight_layout()
        fig.savefig(path, format="png")
    finally:  # a full disk must not leave the figure open in pyplot's list
        plt.close(fig)
