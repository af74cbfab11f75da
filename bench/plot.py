#!/usr/bin/env python3
"""Plots throughput against readers from shmem-bench's results.json: one
panel per frame size, one line per transport on the first CPU set (and the
polling frame queue on the wide set, when it ran), and the floors.

Usage: bench/plot.py results.json throughput.png
"""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

STYLE = {
    "shmem ring": ("tab:blue", "o", "-"),
    "shmem ring wait": ("tab:cyan", "v", "--"),
    "iceoryx": ("tab:green", "s", "-"),
    "unix seqpacket": ("tab:red", "^", "-"),
    "shmem cache": ("tab:purple", "D", ""),
}


def size_label(size):
    return f"{size // 1024} KiB" if size % 1024 == 0 else f"{size} B"


def main(src, dst):
    with open(src) as f:
        res = json.load(f)
    all_cells = [c for c in res["cells"] if c["mode"] == "full" and c["available"] and c["fps"] > 0]
    cells = [c for c in all_cells if not c.get("wide")]
    wide = [c for c in all_cells if c.get("wide") and c["transport"] == "shmem ring"]
    sizes = sorted({c["size"] for c in res["cells"]})
    readers = sorted({c["readers"] for c in res["cells"] if c["transport"] != "shmem cache"})
    floor = {int(r): v for r, v in res["floor"]["fps"].items()}
    writer_floor = {int(s): v for s, v in res["floor"].get("fps_writer", {}).items()}
    contended = {c["readers"]: c["fps"] for c in res["floor"].get("contended", [])}
    pv = res["floor"]["pv_ns"]
    copy = {m["size"]: m["ns"] for m in res["floor"]["memcpy"]}
    fig, axes = plt.subplots(1, len(sizes), figsize=(5 * len(sizes), 4.2), squeeze=False)
    for ax, size in zip(axes[0], sizes):
        for transport, (color, marker, line) in STYLE.items():
            pts = sorted((c["readers"], c["fps"]) for c in cells if c["transport"] == transport and c["size"] == size)
            if pts:
                xs, ys = zip(*pts)
                ax.plot(xs, ys, color=color, marker=marker, linestyle=line or "none", label=transport)
        pts = sorted((c["readers"], c["fps"]) for c in wide if c["size"] == size)
        if pts:
            xs, ys = zip(*pts)
            ax.plot(xs, ys, color="tab:blue", marker="o", linestyle=":", label=f"shmem ring, {res.get('wide_cpus')} CPUs")
        if size in writer_floor:
            ax.plot(readers, [writer_floor[size] for r in readers], color="black", linestyle="--",
                    label="floor 1/(P+V + copy)")
        ax.plot(readers, [floor.get(r, 0) for r in readers], color="black", linestyle=":", linewidth=0.8,
                label="floor of the locked take 1/((1+R) P+V)")
        if pv > 0 and size in copy:
            ax.plot(readers, [1e9 / ((1 + r) * pv + copy[size]) for r in readers], color="black",
                    linestyle="-.", linewidth=0.8, label="locked take's floor + producer's write")
        if contended:
            ax.plot(readers, [contended.get(r, 0) for r in readers], color="grey", linestyle=":",
                    label="floor, SemaphoreP/V contended")
        ax.set_title(f"{size_label(size)} frames")
        ax.set_xlabel("readers")
        ax.set_xticks(readers)
        ax.set_yscale("log")
        ax.grid(True, which="both", alpha=0.3)
    axes[0][0].set_ylabel("frames per second (every reader gets every frame)")
    axes[0][-1].legend(fontsize="small")
    title = "shmem-bench" + (" (quick)" if res.get("quick") else "") + f", {res.get('cpus')} CPUs, {res.get('started')}"
    fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(dst, dpi=110)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
