"""Bad arguments and failures raise the documented exceptions."""

import builtins

import numpy as np
import pytest

import shmem
from conftest import Segment, unique_key

BAD_CALLS = [
    # (what, call on (block, reader, writer), exception)
    ("unknown tag for a reader", lambda b, r, w: b.reader("nope", attach_id=3), shmem.NoSuchSectorError),
    ("unknown tag for a writer", lambda b, r, w: b.writer("nope"), shmem.NoSuchSectorError),
    ("a cache sector is no frame queue", lambda b, r, w: b.reader("snap", attach_id=3), shmem.NoSuchSectorError),
    ("stats of an unknown tag", lambda b, r, w: b.stats("nope"), shmem.NoSuchSectorError),
    ("empty tag", lambda b, r, w: b.reader("", attach_id=3), ValueError),
    ("tag over 35 characters", lambda b, r, w: b.reader("t" * 36, attach_id=3), ValueError),
    ("attach ID 16 holds nothing", lambda b, r, w: b.reader("main", attach_id=16), ValueError),
    ("negative attach ID", lambda b, r, w: b.reader("main", attach_id=-1), ValueError),
    ("attach ID is required", lambda b, r, w: b.reader("main"), TypeError),
    ("delay without timeshift", lambda b, r, w: b.reader("main", attach_id=3, delay_ms=500), ValueError),
    ("negative timeout", lambda b, r, w: r.take(timeout=-1), ValueError),
    ("empty frame", lambda b, r, w: w.write(b""), ValueError),
    ("frame larger than the area", lambda b, r, w: w.write(bytes(3 << 20)), ValueError),
    ("layer 8", lambda b, r, w: w.write(b"abcd", layer=8), ValueError),
    ("text is not bytes", lambda b, r, w: w.write("abcd"), TypeError),
    ("bytes that are not contiguous", lambda b, r, w: w.write(np.zeros((4, 8), np.uint8)[:, ::2]), ValueError),
    ("empty reservation", lambda b, r, w: w.reserve(0), ValueError),
    ("commit past the reservation", lambda b, r, w: w.reserve(8).commit(9), ValueError),
    ("nothing to take", lambda b, r, w: r.take(timeout=0.05), shmem.TimeoutError),
]


@pytest.mark.parametrize("what,call,error", BAD_CALLS, ids=[c[0] for c in BAD_CALLS])
def test_bad_calls(block, what, call, error):
    with block.reader("main", attach_id=3) as reader, block.writer("main") as writer:
        with pytest.raises(error):
            call(block, reader, writer)


def test_error_classes():
    assert issubclass(shmem.NoSuchSectorError, shmem.NoSuchBlockError)
    for e in (shmem.NoSuchBlockError, shmem.RefusedError, shmem.DamagedError, shmem.TimeoutError):
        assert issubclass(e, shmem.Error)
    assert issubclass(shmem.TimeoutError, builtins.TimeoutError)


def test_no_such_block():
    with pytest.raises(shmem.NoSuchBlockError, match="no block under key"):
        shmem.Block(unique_key())


def test_key_in_use_is_refused(block):
    with pytest.raises(shmem.RefusedError):
        shmem.create(block.key, "4M", ["2M-main"])


def test_closed_objects(block):
    reader = block.reader("main", attach_id=3)
    reader.close()
    with pytest.raises(ValueError, match="closed"):
        reader.take(timeout=0)
    writer = block.writer("main")
    writer.close()
    with pytest.raises(ValueError, match="closed"):
        writer.write(b"abcd")
    block.close()
    with pytest.raises(ValueError, match="closed"):
        block.reader("main", attach_id=3)


def test_removed_block(block):
    with block.reader("main", attach_id=3) as reader, block.writer("main") as writer:
        shmem.remove(block.key)
        with pytest.raises(shmem.NoSuchBlockError, match="removed"):
            reader.take(timeout=1)
        with pytest.raises(shmem.NoSuchBlockError, match="removed"):
            for _ in range(100):
                writer.write(bytes(64 << 10), timeout=1)


# Frame-queue header of sector 0 at offset 0: dwEndOffset +16,
# dwStartOffset +20, iLatestIndex +36, iBoundaryIndex +44.
def test_damaged_header(block):
    seg = Segment(block.key)
    try:
        with block.writer("main") as writer:
            writer.write(b"good")
            seg.i32(36).value = seg.i32(44).value = 4000
            with pytest.raises(shmem.DamagedError):
                block.stats("main")
            seg.i32(36).value = seg.i32(44).value = 0
            seg.i32(20).value = seg.i32(16).value + 4096
            with pytest.raises(shmem.DamagedError):
                writer.write(b"abcd", timeout=0.5)
    finally:
        seg.close()


CONFIG = """<?xml version="1.0"?>
<root><shmem>
  <block0><shmkey>{key}</shmkey><totalsize>4M</totalsize></block0>
  <block1><totalsize>4M</totalsize></block1>
</shmem></root>
"""


def test_open_by_configuration(block, tmp_path, monkeypatch):
    path = tmp_path / "config_shmem.xml"
    path.write_text(CONFIG.format(key=block.key))
    with shmem.open(str(path), 0) as b:
        assert b.key == block.key and set(b.sectors) == {"main", "snap"}
    monkeypatch.setenv("SHMEM_CONFIG", str(path))
    with shmem.open(block_id=0) as b:
        assert b.key == block.key
    with pytest.raises(shmem.NoSuchBlockError, match="block1/shmkey"):
        shmem.open(str(path), 1)
    with pytest.raises(shmem.NoSuchBlockError):
        shmem.open(str(path), 7)
    with pytest.raises(ValueError):
        shmem.open(str(path), -1)
    (tmp_path / "bad.xml").write_text("<root><shmem>")
    with pytest.raises(ValueError):
        shmem.open(str(tmp_path / "bad.xml"), 0)
    with pytest.raises(OSError):
        shmem.open(str(tmp_path / "missing.xml"), 0)
