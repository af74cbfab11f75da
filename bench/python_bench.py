#!/usr/bin/env python3
"""The Python reader against the C reader, in one run: frames per second
that a reader takes from a frame queue fed by a lossless C producer, at
4 KiB and 1 MiB, for the C reader, the Python reader with memoryview(frame)
and with numpy.asarray(frame) (both in place), and the Python reader that
copies every frame (bytes(frame)).  Every reader reads each frame's number
and checks it, and the producer never gets ahead of it, so the rate is the
pair's.  Prints one line per cell with the ratio to the C reader of the
same size, and the reader's own CPU time per frame (the producer's copy
into the ring bounds the rate at 1 MiB; the CPU time shows what a reader's
copy costs); --out also writes the table to DIR/python.md.

Usage: python_bench.py --peer PATH [--quick | --smoke] [--out DIR]
(PYTHONPATH must reach the built shmem package.)
"""

import argparse
import os
import subprocess
import sys
import time

import numpy as np

import shmem

SIZES = (4096, 1 << 20)
# Frames per cell: (normal, quick, smoke)
COUNTS = {4096: (200000, 50000, 200), 1 << 20: (4000, 1000, 20)}
STALL_S = 10.0


def python_reader(block, count, how):
    """Frames taken per second, from the first frame to the last, and the
    reader's CPU seconds over that time."""
    with block.reader("bench", attach_id=5, lossless=True, key_start=False) as reader:
        first = last = cpu_first = cpu_last = 0.0
        for n in range(count):
            with reader.take(timeout=STALL_S) as frame:
                if how == "memoryview":
                    view = memoryview(frame)
                    number = int.from_bytes(view[:4], "little")
                    view.release()
                elif how == "numpy":
                    number = int(np.asarray(frame)[:4].view(np.uint32)[0])
                else:
                    number = int.from_bytes(bytes(frame)[:4], "little")
            if number != n:
                raise SystemExit(f"python_bench: frame {number} where {n} was due")
            last, cpu_last = time.perf_counter(), time.process_time()
            if n == 0:
                first, cpu_first = last, cpu_last
        return (count - 1) / (last - first), cpu_last - cpu_first


def run_cell(peer, key, size, count, how):
    area_kib = max(8 << 10, (size * 16) >> 10)
    shmem.create(key, f"{area_kib + 1024}K", [f"{area_kib}-bench"])
    try:
        with shmem.Block(key) as block:
            reader = None
            if how == "C":
                reader = subprocess.Popen([peer, "read", hex(key), "bench", str(count), "5"], stdout=subprocess.PIPE,
                                          text=True)
                time.sleep(0.2)  # attached and waiting before the first frame
            writer = subprocess.Popen([peer, "write", hex(key), "bench", str(count), str(size)])
            try:
                if how == "C":
                    out, _ = reader.communicate(timeout=120)
                    if reader.returncode != 0:
                        raise SystemExit(f"python_bench: the C reader failed ({reader.returncode})")
                    # (the library's notices share the output)
                    words = next(l for l in out.splitlines() if l.startswith("frames ")).split()
                    frames, seconds, cpu = int(words[1]), float(words[3]), float(words[5])
                    rate = (frames - 1) / seconds
                else:
                    rate, cpu = python_reader(block, count, how)
                if writer.wait(timeout=120) != 0:
                    raise SystemExit(f"python_bench: the producer failed ({writer.returncode})")
            finally:
                for p in (reader, writer):
                    if p is not None and p.poll() is None:
                        p.kill()
                        p.wait()
            return rate, cpu * 1e6 / (count - 1)
    finally:
        shmem.remove(key)


def main():
    p = argparse.ArgumentParser(description="the Python reader against the C reader")
    p.add_argument("--peer", required=True, help="shmem-bench-pypeer")
    p.add_argument("--quick", action="store_true")
    p.add_argument("--smoke", action="store_true", help="a few frames per cell: runs, measures nothing")
    p.add_argument("--out", help="folder for python.md")
    a = p.parse_args()
    pick = 2 if a.smoke else 1 if a.quick else 0
    key = 0x5E000000 | ((os.getpid() & 0xFFFF) << 8)
    lines = ["| frame | reader | frames/s | × C | reader CPU µs/frame |", "|---|---|---|---|---|"]
    for size in SIZES:
        count = COUNTS[size][pick]
        c_rate = None
        for i, how in enumerate(("C", "memoryview", "numpy", "copy")):
            rate, cpu_us = run_cell(a.peer, key + i, size, count, how)
            if how == "C":
                c_rate = rate
            label = {"C": "C reader", "memoryview": "Python, memoryview (in place)",
                     "numpy": "Python, numpy.asarray (in place)", "copy": "Python, bytes(frame) (a copy)"}[how]
            kib = f"{size >> 10} KiB" if size < (1 << 20) else f"{size >> 20} MiB"
            lines.append(f"| {kib} | {label} | {rate:,.0f} | {rate / c_rate:.2f} | {cpu_us:.1f} |")
            print(f"python reader: {kib:>6} {label:<34} {rate:>12,.0f} frames/s  {rate / c_rate:5.2f} x C"
                  f"  reader CPU {cpu_us:7.1f} us/frame", flush=True)
    if a.out:
        with open(os.path.join(a.out, "python.md"), "w") as f:
            f.write("# The Python reader against the C reader\n\n" + "\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
