"""Frame queues in System V shared memory, read and written from Python.

A block is one System V segment (and one semaphore set) under a numeric key,
divided into sectors found by their tags.  A frame queue sector carries the
frames of one producer to up to 16 readers; a reader holds the frames it
takes, and the producer never writes over a held frame.

    import numpy, shmem

    with shmem.Block(0x5348) as block:
        with block.reader("main", attach_id=3) as reader:
            with reader.take(timeout=1.0) as frame:
                pixels = numpy.asarray(frame)   # the bytes in the segment, no copy

The rule for views: a frame is held until its ``with`` ends (or
``frame.release()``) *and* no view of it (memoryview, NumPy array) is left.
A view that outlives the ``with`` keeps the hold until it is dropped, as a
GStreamer buffer keeps its memory; no new view can be made after release.
So no byte is read through a view once the writer may cover it.  See
docs/python.md for the whole interface.
"""

from __future__ import annotations

import dataclasses
import os
import xml.etree.ElementTree as _xml
from typing import Dict, List, Optional

from . import _shmem
from ._shmem import (  # noqa: F401  (re-exported)
    FLAG_LAYER_MASK,
    FLAG_PFRAME,
    FLAG_UNREAD,
    DamagedError,
    EndOfStream,
    Error,
    Frame,
    NoSuchBlockError,
    NoSuchSectorError,
    Reader,
    RefusedError,
    Reservation,
    TimeoutError,
    Writer,
    create,
    debug_level,
    remove,
    set_debug_level,
)

__all__ = [
    "Block", "open", "config_key", "create", "remove", "Sector", "Stats", "Frame", "Reader", "Writer", "Reservation",
    "Error", "NoSuchBlockError", "NoSuchSectorError", "RefusedError", "DamagedError", "TimeoutError", "EndOfStream",
    "FLAG_PFRAME", "FLAG_UNREAD", "FLAG_LAYER_MASK", "debug_level", "set_debug_level", "DEFAULT_CONFIG",
]

DEFAULT_CONFIG = "/etc/conf.d/config_shmem.xml"


@dataclasses.dataclass(frozen=True)
class Sector:
    """One sector of a block, as its header names it."""

    index: int
    tag: str
    mode: str  # "stream" (a frame queue) or "cache"
    timeshift: bool


@dataclasses.dataclass(frozen=True)
class Stats:
    """A sector's statistics, the figures of the library's statistics call.

    Frame-queue fields are None for a cache sector and the cache fields None
    for a frame queue.  Read without a lock: the figures may come from either
    side of a concurrent commit.
    """

    tag: str
    index: int
    mode: str
    kind: int
    area_size: int
    live_attach_ids: Optional[Dict[int, int]]
    oldest_index: int
    latest_index: int
    state: Optional[str] = None
    duration_ms: Optional[int] = None
    intervals: Optional[int] = None
    ring_bytes: Optional[int] = None
    bitrate: Optional[int] = None
    timeshift: Optional[bool] = None
    start_offset: Optional[int] = None
    end_offset: Optional[int] = None
    write_offset: Optional[int] = None
    boundary_index: Optional[int] = None
    cache_unit: Optional[int] = None
    buffers: Optional[int] = None

    def asdict(self) -> dict:
        return dataclasses.asdict(self)


class Block(_shmem.Block):
    """An attached block; a context manager that closes it on exit."""

    @property
    def sectors(self) -> Dict[str, Sector]:
        """The block's sectors by tag."""
        return {tag: Sector(index, tag, mode, timeshift) for index, tag, mode, timeshift in self._sectors()}

    def stats(self, tag: str) -> Stats:
        """The statistics of the sector tagged tag and the live attach IDs."""
        return Stats(**self._stats(tag))


def _leading_number(text: str) -> int:
    """The text's leading decimal digits, as the utility reads a key."""
    text = text.strip()
    sign = -1 if text.startswith("-") else 1
    text = text.lstrip("+-")
    digits = ""
    for c in text:
        if not c.isdigit():
            break
        digits += c
    return sign * int(digits) if digits else 0


def config_key(config: Optional[str] = None, block_id: int = 0) -> int:
    """The key of block block_id in the utility's XML configuration.

    config: the file; None means $SHMEM_CONFIG, else /etc/conf.d/config_shmem.xml.
    Raises NoSuchBlockError when the file has no such block (or no key for it),
    OSError when it cannot be read, ValueError when it is not well-formed XML.
    """
    if not isinstance(block_id, int) or block_id < 0:
        raise ValueError("block_id must be an int >= 0")
    path = config if config is not None else os.environ.get("SHMEM_CONFIG", DEFAULT_CONFIG)
    try:
        root = _xml.parse(path).getroot()
    except _xml.ParseError as e:
        raise ValueError(f"{path}: {e}") from None
    node = root.find(f"shmem/block{block_id}/shmkey") if root.tag == "root" else None
    if node is None or not (node.text or "").strip():
        raise NoSuchBlockError(f"{path}: no /root/shmem/block{block_id}/shmkey")
    key = _leading_number(node.text)
    if key == 0:
        raise NoSuchBlockError(f"{path}: block{block_id} has key 0")
    return key


def open(config: Optional[str] = None, block_id: int = 0) -> Block:  # noqa: A001 (the module's own open)
    """Attaches block block_id of the utility's XML configuration (see config_key)."""
    return Block(config_key(config, block_id))
