#!/usr/bin/env python3
"""Feeds synthetic raw video into a frame queue: a bright square that moves
over a dark gray 8-bit frame, built in place in the ring (no copy).

    feed.py --key 0x7e57 --tag main --width 320 --height 240 --fps 25 --frames 250

With --create the block is made first (and removed at the end): a frame
queue "main" big enough for a second of frames.  Ctrl-C stops it.
"""

import argparse
import sys
import time

import numpy as np

import shmem


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--key", type=lambda s: int(s, 0), required=True, help="the block's System V key")
    p.add_argument("--tag", default="main", help="the frame queue's tag")
    p.add_argument("--width", type=int, default=320)
    p.add_argument("--height", type=int, default=240)
    p.add_argument("--fps", type=float, default=25.0, help="frames per second; 0: as fast as the readers allow")
    p.add_argument("--frames", type=int, default=0, help="stop after this many frames; 0: never")
    p.add_argument("--lossless", action="store_true", help="mark frames unread: none is written over unread")
    p.add_argument("--create", action="store_true", help="make the block first, remove it at the end")
    a = p.parse_args(argv)

    size = a.width * a.height
    if a.create:
        area_kib = max(1024, (size * max(int(a.fps), 2) + 1023) // 1024)
        shmem.create(a.key, f"{area_kib + 1024}K", [f"{area_kib + 128}-{a.tag}"])
    try:
        with shmem.Block(a.key) as block, block.writer(a.tag, lossless=a.lossless) as writer:
            side = max(4, min(a.width, a.height) // 6)
            n = 0
            start = time.monotonic()
            while a.frames == 0 or n < a.frames:
                with writer.reserve(size, key=(n % 25 == 0), timeout=5.0) as room:
                    img = np.frombuffer(room, dtype=np.uint8).reshape(a.height, a.width)
                    img[:] = 40
                    x = (n * 4) % (a.width - side)
                    y = (n * 2) % (a.height - side)
                    img[y:y + side, x:x + side] = 220
                    del img  # the commit at the end of the with needs every view gone
                n += 1
                if a.fps > 0:
                    delay = start + n / a.fps - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
            print(f"feed: wrote {n} frames of {a.width}x{a.height}", flush=True)
    except KeyboardInterrupt:
        return 130
    except shmem.Error as e:
        print(f"feed: {e}", file=sys.stderr)
        return 2
    finally:
        if a.create:
            shmem.remove(a.key)
    return 0


if __name__ == "__main__":
    sys.exit(main())
