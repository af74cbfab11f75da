#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/).

The segment seeds are operation sequences in the byte format that
fuzz/segment_fuzzer.cpp reads; the helpers below name its opcodes and
argument encodings, so a seed reads like the run it describes.  The spec-string and
config seeds are texts.  Run it again after changing a format; the files it
writes are committed.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# Opcodes of segment_fuzzer.cpp (Run::step).
(PATCH_WORD, PATCH_BYTE, PATCH_ENTRY, PATCH_RUN, OPEN, CACHE_WRITE, CACHE_READ, CACHE_BY_POINTER,
 CACHE_RELEASE, CACHE_INTERNALS, RESET, RECONFIG, STATS, MONITOR, DUMP, TAGS, ATTACH, SEM_FAULT,
 DEBUG, FRAME_WRITE, WRITER_PARTS, FRAME_QUERY, FRAME_RELEASE, FRAME_PARTS, FRAME_CACHING,
 SCHEDULE) = range(26)

# Handles opened before the operations: 0 frame queue (ID 0, add-on bound),
# 1 timeshift queue (ID 1), 2 cache reader (ID 3), 3 cache writer (ID 1000).
FQ, TS, CR, CW = 0, 1, 2, 3

UNREAD, PFRAME, WRITING = 0x1000, 0x1, 0x2
RING, CACHE, KEY_START, KEY_ONLY, CALIBRATE, JUMP, FRESH, HOLD_BACK = 0x1, 0x2, 0x8, 0x10, 0x20, 0x40, 0x80, 0x100
REFERENCE, PACE, ADAPTIVE_BY_ID, BYTE_BUDGET, FROM_OLDEST = 0x200, 0x400, 0x800, 0x40000, 0x80000


def u8(v):
    return bytes([v & 0xFF])


def u16(v):
    return struct.pack('<H', v & 0xFFFF)


def u32(v):
    return struct.pack('<I', v & 0xFFFFFFFF)


def raw_value(v):  # value(): a selector past the table, then the word
    return u8(0xFF) + u32(v)


def size(v):  # size_arg(): a selector past the table, then 16 bits
    return u8(0xFF) + u16(v)


def later(ms):  # tick_arg(): the clock moves on by ms (< 200)
    return u8(ms)


def flags(v):  # frame_flags(): any word
    return u8(0x80) + u32(v)


def index(i):  # index_arg(): small indices directly
    return u8(i) if 0 <= i < 200 else u8(0xFF) + u32(i)


def text(s):
    b = s.encode()
    return u8(len(b)) + b


def frame_write(h, n, f=UNREAD, ms=40):
    return u8(FRAME_WRITE) + u8(h) + u8(0) + size(n) + flags(f) + later(ms)


def frame_write_meta(h, n, f=UNREAD, caps=300, pts=0, variant=16):  # with its time and description
    return u8(FRAME_WRITE) + u8(h) + u8(variant) + size(n) + flags(f) + later(40) + u16(caps) + u32(pts) + \
        u32(33333333)


def query_param(f, delay=0, ms=1, more=0):
    return u8(0x08) + u32(f) + u8(0) + u16(delay) + later(ms) + u8(more)


def frame_query(h, f, delay=0, marker=0):
    return u8(FRAME_QUERY) + u8(h) + u8(0) + query_param(f, delay) + u8(marker)


def frame_release(h):
    return u8(FRAME_RELEASE) + u8(h) + u8(0)


def cache_write(n, f=UNREAD, h=CW):
    return u8(CACHE_WRITE) + u8(h) + size(n) + raw_value(f) + u8(0) + u8(0)


def cache_read(h=CR):
    return u8(CACHE_READ) + u8(h) + u8(0)


def stats(h):
    return u8(STATS) + u8(h) + u8(32) + u8(0) + u16(30)


def monitor(h):
    return u8(MONITOR) + u8(h) + u32(0)


def patch_word(sector, offset, v):
    return u8(PATCH_WORD) + u8(sector) + u8(offset // 4) + raw_value(v)


def patch_entry(sector, k, field, v):
    return u8(PATCH_ENTRY) + u8(sector) + u16(k) + u8(field) + raw_value(v)


def schedule(after, sector, word, v):  # damage at the after-th semaphore operation
    return u8(SCHEDULE) + u8(after - 1) + u8(sector) + u16(0) + u8(word) + raw_value(v)


def frames(h, count, n=400):
    return b''.join(frame_write(h, n, UNREAD if i % 5 == 0 else UNREAD | PFRAME) for i in range(count))


def segment_seeds():
    debug = u8(0)
    yield 'ring', debug + frames(FQ, 8) + frame_query(FQ, RING | FROM_OLDEST | FRESH) + frame_release(FQ) + \
        b''.join(frame_query(FQ, RING) + frame_release(FQ) for _ in range(4)) + stats(FQ) + monitor(FQ)
    yield 'timeshift', debug + frames(TS, 12) + frame_query(TS, RING | HOLD_BACK, 200) + frame_release(TS) + \
        frame_query(TS, RING | CALIBRATE | JUMP | KEY_START, 100) + frame_release(TS) + stats(TS) + monitor(TS)
    yield 'copies', debug + frames(FQ, 6, 1000) + frame_query(FQ, CACHE | FRESH) + frame_release(FQ) + \
        frame_query(FQ, CACHE) + monitor(2)
    yield 'cache', debug + b''.join(cache_write(3000 + 100 * i) for i in range(10)) + b''.join(
        cache_read() for _ in range(3)) + u8(CACHE_RELEASE) + u8(CR) + u8(0x80) + \
        u8(CACHE_BY_POINTER) + u8(CR) + u8(0) + u8(1) + u8(CACHE_INTERNALS) + u8(CR) + u8(4) + \
        raw_value(0) + u8(0) + monitor(CR)
    yield 'wrap', debug + b''.join(frame_write(FQ, 3900, PFRAME if i % 4 else 0) for i in range(24)) + \
        frame_query(FQ, RING | FROM_OLDEST | FRESH) + b''.join(frame_write(FQ, 3900, 0) for _ in range(12)) + \
        stats(FQ)
    yield 'stream', debug + b''.join(frame_write_meta(FQ, 3900 + 7 * i, PFRAME if i % 5 else 0, 40 * i, i)
                                     for i in range(30)) + frame_query(FQ, RING | FROM_OLDEST | FRESH) + \
        frame_release(FQ) + frame_query(FQ, RING) + frame_write_meta(FQ, 400, 0, 0, 31, 0x70) + frame_query(FQ, RING)
    yield 'damaged', debug + frames(FQ, 5) + patch_word(0, 36, 1280) + frame_query(FQ, RING) + stats(FQ) + \
        patch_entry(0, 2, 2, 0xFFFFFF00) + patch_word(0, 36, 3) + frame_query(FQ, RING | FRESH) + \
        patch_word(2, 52, 40) + cache_read() + monitor(CR)
    yield 'reconfig', debug + frames(FQ, 3) + u8(RECONFIG) + u8(2) + text('150') + text('40+') + u8(0) + \
        u8(RESET) + u8(0) + u8(TS) + u8(0) + u8(ATTACH) + u8(TAGS) + u8(1) + u8(2) + text('x-renamed') + \
        u8(DUMP) + u8(FQ) + monitor(TS)
    yield 'adaptive', debug + frames(FQ, 10) + frame_query(FQ, RING | ADAPTIVE_BY_ID | KEY_START, 0, 0x82) + \
        u8(100) + u16(50) + frame_release(FQ) + frame_query(FQ, RING | PACE | KEY_ONLY, 0, 1) + stats(FQ)
    yield 'budget', debug + frames(TS, 15, 800) + frame_query(TS, RING | BYTE_BUDGET | FRESH | REFERENCE, 300) + \
        u8(FRAME_PARTS) + u8(TS) + u8(3) + query_param(BYTE_BUDGET) + index(10) + u8(0) + index(3) + index(3) + \
        later(1) + later(1)
    # Between the copy's two lock sections of the cache sector the copy's
    # cache entry goes away (iPrimaryLast -1), and between the take and the
    # copy the ring's latest index moves.
    yield 'concurrent', debug + frames(FQ, 6, 1000) + schedule(4, 2, 52 // 4, 0xFFFFFFFF) + \
        frame_query(FQ, CACHE | FRESH) + frame_release(FQ) + schedule(1, 0, 36 // 4, 2) + \
        frame_query(FQ, RING | FRESH) + frame_release(FQ) + schedule(2, 2, 44 // 4, 40) + cache_write(100) + \
        cache_read() + u8(CACHE_RELEASE) + u8(CR) + u8(0x80)
    # The marker path (+88) is cleared between the harness's aim and the
    # query's filter: the library then walks to the default marker file
    # (through root's /var/run link), whose creation the harness's openat
    # refuses (it never lands on the machine).
    yield 'marker_path', debug + frames(FQ, 5) + frame_query(FQ, RING | FROM_OLDEST | FRESH) + \
        schedule(1, 0, 88 // 4, 0) + frame_query(FQ, RING | ADAPTIVE_BY_ID)
    # A data area that starts in the header slots (at 0, then in sector 1's
    # slot; the cache's inside its own), and one that overlaps another
    # sector's when a handle is opened on it: every write is refused.
    yield 'start_in_headers', debug + frames(FQ, 3) + patch_word(0, 20, 0) + frame_write(FQ, 400) + \
        frame_query(FQ, RING | FRESH) + patch_word(0, 20, 41088 + 64) + frame_write(FQ, 400) + \
        patch_word(2, 20, 128) + cache_write(100) + cache_read() + patch_word(1, 20, 130000) + \
        u8(OPEN) + u8(1) + u8(2) + u8(3) + frame_write(TS, 400) + monitor(FQ)
    yield 'writer_refused', debug + frames(FQ, 40, 1000) + frame_query(FQ, RING) + \
        b''.join(frame_write(FQ, 1000) for _ in range(10)) + u8(WRITER_PARTS) + u8(FQ) + u8(1) + index(0) + \
        raw_value(0) + u8(SEM_FAULT) + u8(FQ) + frame_write(FQ, 100) + frame_query(FQ, RING)


SPEC_SEEDS = {
    # spec text, default unit, total, count, unit selector, sector specs, reconfig count, size specs
    'two_queues': ('4096-main', 65536, '16M', 2, 3, ['4M-main', '8M+live:/var/run/ts0'], 2, ['6M', '4M+']),
    'cache': ('2m~512~snap', 0, '8M', 3, 3, ['2M-a', '2M+b', '2M~256~streaming'], 1, ['3M-']),
    'one_sector': ('1024', 0, '1M', 1, 0, ['x'], 0, []),
    'odd_forms': ('8M-cam:/tmp/a~b', 4096, '300', 2, 2, ['4M-:/tmp/x', '-lead'], 2, ['9999M', '+']),
}

CONFIG_SEEDS = {
    'allocate': (1, 1, 1, 'example'),
    'reconfig': (3, 1, 2, 'example'),
    'delete': (2, 1, 1, '<root><shmem><block0><type>sysv</type><shmkey>77</shmkey></block0></shmem></root>'),
    'long_texts': (1, 1, 1, '<root><shmem><block0><type>sysv</type><totalsize>16M</totalsize>'
                   '<aaspath>/var/run/a/very/long/path/that/does/not/fit/here</aaspath><sector0>'
                   '<mode>cache</mode><size>2M</size><cacheunit>64K</cacheunit>'
                   '<tag>a-tag-of-forty-characters-xxxxxxxxxxxxx</tag></sector0><sector1><size> 4M </size>'
                   '<allow>1</allow><tag><![CDATA[cd&ta]]></tag></sector1></block0></shmem></root>'),
}


def spec_seed(parse, unit, total, count, unit_sel, specs, rcount, rspecs):
    b = text(parse) + u32(unit) + text(total) + u8(count) + u8(unit_sel)
    b += b''.join(text(s) for s in specs[:count])
    return b + u8(rcount) + b''.join(text(s) for s in rspecs)


def write(target, name, data):
    d = os.path.join(HERE, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), 'wb') as f:
        f.write(data)


def main():
    for name, data in segment_seeds():
        write('segment', name, data)
    for name, args in SPEC_SEEDS.items():
        write('spec', name, spec_seed(*args))
    example = open(os.path.join(HERE, '..', '..', 'examples', 'config_shmem.xml'), 'rb').read()
    for name, (role, block, preset, doc) in CONFIG_SEEDS.items():
        body = example if doc == 'example' else doc.encode()
        write('config', name, bytes([role, block, preset]) + body)


if __name__ == '__main__':
    main()
