"""What other processes and threads see: Ctrl-C ends a blocking take, a
reader killed while it holds a frame does not stall the writer, and a take
waits with the GIL released."""

import signal
import subprocess
import threading
import time

import numpy as np
import pytest

import shmem
from conftest import PYTHON, child, wait_line

FRAME = 64 * 1024

BLOCKED = """
import sys, time, shmem
with shmem.Block(int(sys.argv[1])) as block:
    start = time.monotonic()
    try:
        if sys.argv[2] == "take":
            with block.reader("main", attach_id=3) as reader:
                print("waiting", flush=True)
                reader.take()
        else:
            with block.writer("main", step_over=False) as writer:
                print("waiting", flush=True)
                while True:  # round the ring until the held frame keeps it out
                    writer.write(bytes(64 << 10))
    except KeyboardInterrupt:
        print("interrupted after %.3f" % (time.monotonic() - start), flush=True)
        sys.exit(0)
sys.exit(1)
"""

HOLDING_READER = """
import sys, time, shmem
with shmem.Block(int(sys.argv[1])) as block, block.reader("main", attach_id=int(sys.argv[2])) as reader:
    with reader.take(timeout=5) as frame:
        print("holding", frame.index, flush=True)
        time.sleep(60)
"""


def wait_asleep(pid, timeout=10):
    """Until the process sleeps in a futex: the take's wait, with the GIL given up."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        with open(f"/proc/{pid}/wchan") as f:
            if "futex" in f.read():
                return
        time.sleep(0.005)
    raise AssertionError("the child never slept in its wait")


@pytest.mark.parametrize("what", ["take", "write"])
def test_sigint_interrupts_a_blocking_wait(block, what):
    holder = None
    if what == "write":  # a frame held here keeps the child's writer out
        block.writer("main").write(bytes(64 << 10))
        holder = block.reader("main", attach_id=4).take(timeout=1)
    proc = child(BLOCKED, block.key, what)
    try:
        wait_line(proc, "waiting")
        wait_asleep(proc.pid)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        line = wait_line(proc, "interrupted", timeout=5)
        assert time.monotonic() - sent < 2.0, line
        assert proc.wait(timeout=5) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        if holder is not None:
            holder.release()


def test_killed_reader_does_not_stall_the_writer(block):
    with block.writer("main", step_over=False) as writer:
        writer.write(np.zeros(FRAME, dtype=np.uint8))
        proc = child(HOLDING_READER, block.key, 7)
        try:
            index = int(wait_line(proc, "holding").split()[1])
            # While it lives, its hold keeps the writer out once the ring is round.
            try:
                for _ in range(40):
                    writer.write(np.ones(FRAME, dtype=np.uint8), timeout=0.1)
                raise AssertionError("the live reader's hold did not keep the writer out")
            except shmem.RefusedError as e:
                assert f"entry {index} is held by attach ID 7" in str(e)
            proc.kill()
            proc.wait()
            # Dead: the writer clears its hold and goes round the ring again and again.
            start = time.monotonic()
            for _ in range(200):
                writer.write(np.ones(FRAME, dtype=np.uint8), timeout=2)
            assert time.monotonic() - start < 10
            assert 7 not in (block.live_attach_ids() or {})
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


def test_take_releases_the_gil(block):
    with block.writer("main") as writer, block.reader("main", attach_id=3) as reader:
        got = []
        t = threading.Thread(target=lambda: got.append(reader.take(timeout=5)))
        t.start()
        time.sleep(0.2)
        counted = sum(1 for _ in range(100000))  # this thread runs meanwhile
        assert counted == 100000 and not got
        writer.write(b"wake")
        t.join(timeout=5)
        assert not t.is_alive() and bytes(got[0]) == b"wake"
        got[0].release()


QUIET_READER = """
import sys, shmem
with shmem.Block(int(sys.argv[1])) as block, block.reader("main", attach_id=3, key_start=False) as reader:
    with reader.take(timeout=5) as frame:
        print(bytes(frame).decode())
"""


def test_standard_output_stays_the_programs(block):
    with block.writer("main") as writer:
        writer.write(b"only")
        out = subprocess.run([PYTHON, "-c", QUIET_READER, str(block.key)], capture_output=True, text=True,
                             timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "only\n", "nothing of the library's on a reader's standard output"


def test_threads_read_side_by_side(block):
    """Three threads with readers of their own get every frame, bit-exact,
    while the main thread writes; every wait runs without the GIL."""
    from conftest import frame_bytes
    count = 300
    readers = [block.reader("main", attach_id=i, lossless=True, key_start=False) for i in (3, 4, 5)]
    bad = []

    def read_all(reader):
        for n in range(count):
            with reader.take(timeout=10) as frame:
                if not np.array_equal(np.asarray(frame), frame_bytes(n)):
                    bad.append((reader.attach_id, n))

    threads = [threading.Thread(target=read_all, args=(r,)) for r in readers]
    for t in threads:
        t.start()
    with block.writer("main") as writer:
        for n in range(count):
            writer.write(frame_bytes(n), timeout=10)
    for t in threads:
        t.join(timeout=30)
    for r in readers:
        r.close()
    assert not any(t.is_alive() for t in threads)
    assert not bad


SECOND_WRITER = """
import sys, shmem
with shmem.Block(int(sys.argv[1])) as block:
    try:
        block.writer("main")
    except shmem.RefusedError as e:
        print("refused:", e, flush=True)
        sys.exit(0)
sys.exit(1)
"""


def test_a_second_writer_in_another_process_is_refused(block):
    import os
    with block.writer("main") as writer:
        writer.write(b"\x01" * 64)
        proc = child(SECOND_WRITER, block.key)
        out, _ = proc.communicate(timeout=20)
        assert proc.returncode == 0, out
        assert f"frame queue 'main' is written by process {os.getpid()}" in out
    # The claim went with the writer: another process may write now.
    proc = child(SECOND_WRITER, block.key)
    out, _ = proc.communicate(timeout=20)
    assert proc.returncode == 1, out
