"""Frames cross between C and Python, both ways, bit-exact and in order,
while the ring wraps several times (1000 frames of up to 8 KiB through a
2 MiB area, every frame marked unread so that none may be lost)."""

import numpy as np

import shmem
from conftest import c_reader_reads, frame_bytes, frame_size, peer

COUNT = 1000


def c_reader_gets_all(block, attach_id, write_frame):
    c_reader_reads(block, attach_id, COUNT, write_frame)


def test_python_writer_c_reader(block):
    c_reader_gets_all(block, 4, lambda w, n: w.write(frame_bytes(n), key=(n % 10 == 0), timeout=10))


def test_python_reservation_c_reader(block):
    """The zero-copy write: frames built in place in the reserved room."""
    def write_in_place(writer, n):
        with writer.reserve(frame_size(n), key=(n % 10 == 0), timeout=10) as room:
            np.frombuffer(room, dtype=np.uint8)[:] = frame_bytes(n)
    c_reader_gets_all(block, 5, write_in_place)


def test_c_writer_python_reader(block):
    reader = block.reader("main", attach_id=6, lossless=True, key_start=False)
    writer = peer("write", block.key, "main", COUNT)
    try:
        for n in range(COUNT):
            with reader.take(timeout=10) as frame:
                data = np.asarray(frame)
                assert frame.size == frame_size(n), n
                assert int(data[:4].view(np.uint32)[0]) == n
                assert np.array_equal(data, frame_bytes(n)), f"frame {n} differs"
                assert frame.is_key == (n % 10 == 0)
                del data
        _, err = writer.communicate(timeout=60)
    finally:
        if writer.poll() is None:
            writer.kill()
            writer.wait()
        reader.close()
    assert writer.returncode == 0, err


def test_iteration_gives_back_each_frame(block):
    with block.writer("main") as writer, block.reader("main", attach_id=3, key_start=False) as reader:
        writer.write(frame_bytes(0))
        seen = []
        for frame in reader:
            seen.append(bytes(frame)[:4])
            if len(seen) == 1:
                previous = frame
                writer.write(frame_bytes(1))
            else:
                break
        assert not previous.held, "the frame handed out before went back at the next one"
        assert frame.held
        assert [int.from_bytes(s, "little") for s in seen] == [0, 1]


def test_iteration_ends_when_the_block_is_removed(block):
    with block.writer("main") as writer, block.reader("main", attach_id=3) as reader:
        writer.write(b"\0" * 64)
        taken = 0
        for frame in reader:
            taken += 1
            shmem.remove(block.key)
        assert taken == 1
