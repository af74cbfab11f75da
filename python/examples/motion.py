#!/usr/bin/env python3
"""Reads raw 8-bit video from a frame queue and prints, per frame, its mean
brightness and a motion score (the mean absolute difference to the frame
before), computed with NumPy on the frame's bytes in the segment: no frame
is copied, only the previous one is kept for the difference.

    motion.py --key 0x7e57 --tag main --width 320 --height 240 --attach-id 3

The frame's shape comes from --width and --height.  Ctrl-C stops it.
"""

import argparse
import sys

import numpy as np

import shmem


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--key", type=lambda s: int(s, 0), required=True, help="the block's System V key")
    p.add_argument("--tag", default="main", help="the frame queue's tag")
    p.add_argument("--width", type=int, required=True)
    p.add_argument("--height", type=int, required=True)
    p.add_argument("--attach-id", type=int, default=3, help="0..15, one of its own among the readers")
    p.add_argument("--frames", type=int, default=0, help="stop after this many frames; 0: never")
    p.add_argument("--timeout", type=float, default=5.0, help="give up after this many seconds without a frame")
    p.add_argument("--threshold", type=float, default=2.0, help="a score above it prints MOTION")
    a = p.parse_args(argv)

    size = a.width * a.height
    previous = None
    n = 0
    try:
        with shmem.Block(a.key) as block, block.reader(a.tag, attach_id=a.attach_id, key_start=False) as reader:
            while a.frames == 0 or n < a.frames:
                with reader.take(timeout=a.timeout) as frame:
                    if frame.size < size:
                        print(f"motion: frame {frame.index} has {frame.size} bytes, fewer than "
                              f"{a.width}x{a.height}", file=sys.stderr)
                        return 3
                    img = np.asarray(frame)[:size].reshape(a.height, a.width)
                    mean = float(img.mean())
                    if previous is None:
                        score = 0.0
                        previous = np.empty_like(img, dtype=np.int16)
                    else:
                        score = float(np.abs(img.astype(np.int16) - previous).mean())
                    previous[:] = img
                    del img  # no view may outlive the frame's with
                print(f"frame {n} tick {frame.tick} mean {mean:.2f} motion {score:.2f}"
                      f"{' MOTION' if score > a.threshold else ''}", flush=True)
                n += 1
    except KeyboardInterrupt:
        return 130
    except shmem.TimeoutError:
        print(f"motion: no frame for {a.timeout} s", file=sys.stderr)
        return 4
    except shmem.Error as e:
        print(f"motion: {e}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
