"""The stream beside the frames, from Python: a writer's description and
exact times reach a reader (and a C reader still gets the frames exactly);
the end of the stream, marked or by the writer's death, ends iteration."""

import os
import subprocess

import numpy as np
import pytest

import shmem
from conftest import PYTHON, c_reader_reads, frame_bytes, frame_size

CAPS = "video/x-h264, stream-format=(string)byte-stream, width=(int)640, height=(int)480"


def test_times_and_description_reach_the_reader(block):
    with block.writer("main") as writer, block.reader("main", attach_id=3, key_start=False) as reader:
        assert reader.stream_info() is None, "a queue that was never described"
        version = writer.set_stream_info(codec="h264", width=640, height=480, rate=(30, 1), caps=CAPS)
        for n in range(12):
            writer.write(frame_bytes(n), key=(n % 5 == 0), pts=n * 33_333_333, duration=33_333_333)
            with reader.take(timeout=5) as frame:
                assert np.array_equal(np.asarray(frame)[:frame_size(n)], frame_bytes(n))
                assert frame.pts == n * 33_333_333
                assert frame.duration == 33_333_333
                if n % 5 == 0:
                    assert frame.stream == {"codec": "h264", "width": 640, "height": 480, "rate": (30, 1),
                                            "caps": CAPS, "version": version}
                else:
                    assert frame.stream is None
        assert reader.stream_info()["caps"] == CAPS
        writer.write(b"no time")  # a described stream's frame without a time
        with reader.take(timeout=5) as frame:
            assert frame.pts is None and frame.duration is None


def test_a_c_reader_sees_described_frames_exactly(block):
    def write_described(writer, n):
        if n == 0:
            writer.set_stream_info(codec="raw", caps="video/x-raw")
        writer.write(frame_bytes(n), key=(n % 10 == 0), pts=n, duration=1, timeout=10)
    c_reader_reads(block, 4, 200, write_described)


def test_iteration_ends_at_the_end_of_the_stream(block):
    with block.writer("main") as writer, block.reader("main", attach_id=3, lossless=True) as reader:
        for n in range(5):
            writer.write(frame_bytes(n))
        writer.end_stream()
        assert [int(np.asarray(f)[0]) for f in reader] == [0, 1, 2, 3, 4]
        with pytest.raises(shmem.EndOfStream, match="ended its stream"):
            reader.take(timeout=5)
        writer.write(frame_bytes(5))  # a new stream
        with reader.take(timeout=5) as frame:
            assert int(np.asarray(frame)[0]) == 5


def test_a_writer_that_dies_ends_the_stream(block):
    script = (f"import os, shmem\n"
              f"b = shmem.Block({block.key})\n"
              f"w = b.writer('main')\n"
              f"w.write(b'last frame')\n"
              f"os._exit(0)\n")
    subprocess.run([PYTHON, "-c", script], check=True, timeout=60, env=dict(os.environ))
    with block.reader("main", attach_id=3) as reader:
        with reader.take(timeout=5) as frame:
            assert bytes(frame)[:10] == b"last frame"
        with pytest.raises(shmem.EndOfStream, match="died"):
            reader.take(timeout=5)
