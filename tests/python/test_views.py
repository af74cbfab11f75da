"""Zero copy and the hold rule: a frame's views are the segment's bytes, a
view that outlives the with keeps the hold (the writer cannot reuse those
bytes) until it is dropped, and no view can be made after release."""

import gc

import numpy as np
import pytest

import shmem

FRAME = 64 * 1024  # 2 MiB area: the ring wraps after about 31 frames


def fill(writer, n, size=FRAME, timeout=None):
    for i in range(n):
        writer.write(np.full(size, i & 0xFF, dtype=np.uint8), timeout=timeout)


def test_views_are_the_segment_bytes(block):
    with block.writer("main") as writer, block.reader("main", attach_id=3) as reader:
        with writer.reserve(FRAME) as room:
            room[:] = b"\x5a" * FRAME
            written_at = np.frombuffer(room, dtype=np.uint8).ctypes.data
        with reader.take(timeout=1) as frame:
            a = np.asarray(frame)
            b = np.asarray(memoryview(frame))
            assert a.ctypes.data == written_at == frame.address, "the reader sees the writer's room, not a copy"
            assert np.shares_memory(a, b)
            assert not a.flags.writeable and not a.flags.owndata
            assert memoryview(frame).readonly
            with pytest.raises((TypeError, BufferError, ValueError)):
                a[0] = 1
            assert len(frame) == frame.size == FRAME
            del a, b


@pytest.mark.parametrize("step_over", [False, True])
def test_view_outliving_with_keeps_the_hold(block, step_over):
    with block.writer("main", step_over=step_over) as writer, block.reader("main", attach_id=3) as reader:
        fill(writer, 3)
        with reader.take(timeout=1) as frame:
            kept = np.asarray(frame)
        snapshot = kept.copy()
        assert frame.released and frame.held
        with pytest.raises(BufferError):
            memoryview(frame)
        if step_over:
            # The writer goes round the ring again and again, around the
            # held frame's bytes, which stay as they were.
            fill(writer, 100, timeout=1)
            assert np.array_equal(kept, snapshot), "bytes under a live view were reused"
            del kept
            gc.collect()
            assert not frame.held
            return
        # The writer goes round the ring and stops at the held frame.
        with pytest.raises(shmem.RefusedError, match="held by attach ID 3"):
            fill(writer, 100, timeout=0.2)
        assert np.array_equal(kept, snapshot), "bytes under a live view were reused"
        del kept
        gc.collect()
        assert not frame.held
        fill(writer, 100, timeout=1)  # nothing keeps it out now


def test_release_gives_back_at_once_without_views(block):
    with block.writer("main") as writer, block.reader("main", attach_id=3) as reader:
        fill(writer, 3)
        frame = reader.take(timeout=1)
        view = memoryview(frame)
        frame.release()
        assert frame.held
        view.release()
        assert not frame.held
        with pytest.raises(BufferError):
            bytes(frame)
        fill(writer, 100, timeout=1)


def test_frames_held_side_by_side(block):
    """A frame still held when the next is taken keeps its own hold."""
    with block.writer("main") as writer, block.reader("main", attach_id=3, key_start=False) as reader:
        writer.write(b"\x01" * 64)
        first = reader.take(timeout=1)
        writer.write(b"\x02" * 64)
        second = reader.take(timeout=1)
        assert bytes(first) == b"\x01" * 64 and bytes(second) == b"\x02" * 64
        assert first.held and second.held
        first.release()
        assert not first.held and second.held
        second.release()
        fill(writer, 100, timeout=1)


def test_closed_reader_and_block_keep_a_held_frame_mapped(make_block):
    key = make_block(("2M-main",))
    b = shmem.Block(key)
    writer = b.writer("main")
    reader = b.reader("main", attach_id=3)
    writer.write(b"\x07" * 4096)
    frame = reader.take(timeout=1)
    view = np.asarray(frame)
    reader.close()
    b.close()
    assert view[100] == 7 and frame.held, "the mapping stays while a view exists"
    del view
    frame.release()
    assert not frame.held


def test_reservation_views_must_go_before_the_commit(block):
    with block.writer("main") as writer, block.reader("main", attach_id=3) as reader:
        res = writer.reserve(16)
        with pytest.raises(BufferError, match="still alive"):
            with res as room:
                kept = np.frombuffer(room, dtype=np.uint8)
                kept[:] = 9
        assert res.open
        with pytest.raises(RuntimeError, match="reservation is still open"):
            writer.write(b"x")
        with pytest.raises(shmem.TimeoutError):
            reader.take(timeout=0.05)  # nothing committed yet
        del kept
        assert res.commit() != 0
        with reader.take(timeout=1) as frame:
            assert bytes(frame) == b"\x09" * 16


def test_reservation_given_up_on_an_exception(block):
    with block.writer("main") as writer, block.reader("main", attach_id=3) as reader:
        with pytest.raises(ZeroDivisionError):
            with writer.reserve(16) as room:
                room[:4] = b"abcd"
                1 / 0
        assert block.stats("main").latest_index == -1
        with pytest.raises(shmem.TimeoutError):
            reader.take(timeout=0.05)
        writer.write(b"next")  # the writer goes on where it was
        with reader.take(timeout=1) as frame:
            assert bytes(frame) == b"next"


def test_short_commit_pads_with_zeros(block):
    with block.writer("main") as writer, block.reader("main", attach_id=3) as reader:
        res = writer.reserve(64)
        view = memoryview(res)
        view[:] = b"\xff" * 64
        view.release()
        res.abandon()  # the next reservation gets the same room, 0xff in it
        res = writer.reserve(64)
        view = memoryview(res)
        view[:5] = b"short"
        view.release()
        res.commit(5)
        with reader.take(timeout=1) as frame:
            assert bytes(frame) == b"short\0\0\0"


def test_lossless_reader_keeps_its_last_frame_until_the_next(block):
    # A writer that does not step over: a stepping one parks held frames.
    with block.writer("main", step_over=False) as writer:
        reader = block.reader("main", attach_id=3, lossless=True, key_start=False)
        fill(writer, 3)
        with reader.take(timeout=1) as frame:
            assert frame.index == 0, "a lossless reader starts at the oldest frame"
        assert not frame.held
        # Given back to the reader, which hands it over at its next take: the
        # writer cannot pass it meanwhile.
        with pytest.raises(shmem.RefusedError, match="entry 0 is held by attach ID 3"):
            fill(writer, 100, timeout=0.2)
        with reader.take(timeout=1) as frame:
            assert frame.index == 1
            kept = np.asarray(frame)
        with reader.take(timeout=1) as frame:  # frame 1 keeps its own hold for the view
            assert frame.index == 2
        with pytest.raises(shmem.RefusedError, match="entry 1 is held by attach ID 3"):
            fill(writer, 100, timeout=0.2)
        del kept
        reader.close()  # gives back the frame kept for the hand-over
        fill(writer, 100, timeout=1)
