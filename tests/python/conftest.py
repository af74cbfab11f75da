"""Fixtures of the Python module's tests: blocks under keys of each test's
own (from the pid and a counter), removed again whatever the outcome, the
numbered frames that the C peer writes and checks too, and the peer."""

import ctypes
import itertools
import os
import subprocess
import sys

import numpy as np
import pytest

import shmem

_counter = itertools.count(1)
_libc = ctypes.CDLL(None, use_errno=True)
_libc.shmat.restype = ctypes.c_void_p
_libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
_libc.shmdt.argtypes = [ctypes.c_void_p]
_libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
_libc.semget.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int]

PEER = os.environ.get("SHMEM_PY_PEER")
PYTHON = sys.executable


def unique_key():
    # The C tests use 0x51......; these 0x52 + pid + counter.
    return 0x52000000 | ((os.getpid() & 0xFFFF) << 8) | (next(_counter) & 0xFF)


def ipc_exists(key):
    return _libc.shmget(key, 0, 0) >= 0 or _libc.semget(key, 0, 0) >= 0


class BlockMaker:
    def __init__(self):
        self.keys = []

    def __call__(self, sectors=("2M-main",), size="4M"):
        key = unique_key()
        self.keys.append(key)
        shmem.create(key, size, list(sectors))
        return key

    def cleanup(self):
        for key in self.keys:
            if ipc_exists(key):
                shmem.remove(key)


@pytest.fixture
def make_block():
    maker = BlockMaker()
    try:
        yield maker
    finally:
        maker.cleanup()


@pytest.fixture
def block(make_block):
    """An attached block of one frame queue "main" (2 MiB) and a cache "snap"."""
    key = make_block(("2M-main", "1M~64K~snap"))
    with shmem.Block(key) as b:
        yield b


def frame_size(n):
    return 4 + 4 * ((n * 997) % 2048)


def frame_bytes(n):
    """Frame n as the C peer writes it: its number, then a pattern."""
    size = frame_size(n)
    data = ((n * 31 + np.arange(size, dtype=np.uint32) * 7) & 0xFF).astype(np.uint8)
    data[:4] = np.frombuffer(np.uint32(n).tobytes(), dtype=np.uint8)
    return data


class Segment:
    """A second mapping of a block's segment, for tests that damage it."""

    def __init__(self, key):
        shm_id = _libc.shmget(key, 0, 0)
        assert shm_id >= 0
        self.address = _libc.shmat(shm_id, None, 0)
        assert self.address not in (None, ctypes.c_void_p(-1).value)

    def i32(self, offset):
        return ctypes.c_int32.from_address(self.address + offset)

    def close(self):
        _libc.shmdt(self.address)


def peer(*args, **kw):
    """Starts the C peer (tests/python/peer.c)."""
    assert PEER, "SHMEM_PY_PEER names the C peer (ctest sets it)"
    return subprocess.Popen([PEER, *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def c_reader_reads(block, attach_id, count, write_frame):
    """Runs the C reader while write_frame(writer, n) writes frames 0..count-1
    with a lossless writer; the reader must get every one of them."""
    reader = peer("read", block.key, "main", count, attach_id)
    try:
        with block.writer("main", lossless=True) as writer:
            for n in range(count):
                write_frame(writer, n)
        out, err = reader.communicate(timeout=60)
    finally:
        if reader.poll() is None:
            reader.kill()
            reader.wait()
    assert reader.returncode == 0, err
    assert out.strip().endswith(f"read {count}")


def child(code, *args):
    """Starts this Python on code with the module importable, lines to a pipe."""
    return subprocess.Popen([PYTHON, "-u", "-c", code, *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def wait_line(proc, word, timeout=10):
    """Reads the child's standard output until a line holds word (raw
    reads: a buffered reader would hide lines from select)."""
    import select
    import time
    fd = proc.stdout.fileno()
    pending = getattr(proc, "_pending", b"")
    end = time.monotonic() + timeout
    while True:
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            if word.encode() in line:
                proc._pending = pending
                return line.decode()
        left = end - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        pending += chunk
    raise AssertionError(f"the child never said {word!r}")
