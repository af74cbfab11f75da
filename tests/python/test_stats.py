"""block.stats(tag) gives the library's statistics and the live attach IDs;
frames carry the tick, key flag and layer they were written with, and a
timeshift reader gets them as old as it asks."""

import pytest

import shmem


def test_frame_queue_stats(block):
    with block.writer("main") as writer, block.reader("main", attach_id=3) as reader:
        empty = block.stats("main")
        assert (empty.state, empty.latest_index, empty.intervals, empty.ring_bytes) == ("empty", -1, 0, 0)
        for i in range(10):
            writer.write(bytes(4096), tick=100000 + 40 * i, key=(i % 5 == 0))
        s = block.stats("main")
        assert s.mode == "stream" and s.kind == 1 and not s.timeshift
        assert s.state == "linear"
        assert (s.oldest_index, s.latest_index, s.boundary_index) == (0, 9, 9)
        assert s.duration_ms == 360 and s.intervals == 9 and s.ring_bytes == 10 * 4096
        assert s.bitrate > 0
        assert s.area_size == s.end_offset - s.start_offset
        assert s.write_offset == s.start_offset + 10 * 4096
        assert s.live_attach_ids == {3: 1}, "the reader counts, the writer's ID 100 holds nothing"
        assert s.asdict()["tag"] == "main"
        assert block.live_attach_ids() == {3: 1}
    assert block.live_attach_ids() == {}


def test_cache_sector_stats(block):
    s = block.stats("snap")
    assert (s.mode, s.cache_unit, s.buffers, s.state) == ("cache", 65536, 0, None)
    assert block.sectors["snap"] == shmem.Sector(1, "snap", "cache", False)
    assert block.sectors["main"].mode == "stream"


def test_frame_fields(block):
    with block.writer("main") as writer, block.reader("main", attach_id=3, key_start=False) as reader:
        tick = writer.write(b"abcdef", key=False, tick=5000, layer=2)
        assert tick == 5000
        with reader.take(timeout=1) as frame:
            assert (frame.tick, frame.is_key, frame.layer, frame.size) == (5000, False, 2, 8)
            assert frame.flags & shmem.FLAG_PFRAME
            assert bytes(frame) == b"abcdef\0\0", "sizes are rounded up to 4, the padding zero"


def test_timeshift_reader_gets_frames_that_old(make_block):
    import time
    key = make_block(("2M+ts",))
    with shmem.Block(key) as block, block.writer("ts") as writer:
        reader = block.reader("ts", attach_id=3, delay_ms=300, key_start=False)
        for i in range(10):
            writer.write(bytes([i]) * 64)
        start = time.monotonic()
        with pytest.raises(shmem.TimeoutError):
            reader.take(timeout=0.1)  # nothing is 300 ms old yet
        with reader.take(timeout=3) as frame:
            assert frame.delay_ms >= 290  # ticks move in 10 ms steps
        assert time.monotonic() - start >= 0.25
        reader.close()
