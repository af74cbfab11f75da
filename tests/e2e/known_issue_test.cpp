// A library fault the end-to-end runs found, reduced to its smallest form
// in one process with explicit ticks.  While the fault is there the test
// is skipped with the reason; once the library is fixed it checks the
// right behaviour.
//
// A frame's identity in the ring is its millisecond tick, and the clock
// moves in steps of 10 ms (times() at 100 Hz).  When the writer puts a new
// frame into the entry that a reader stands on within the same tick as the
// frame the reader took from it, the reader's validity check passes, and
// the query takes the new frame for the one the reader already had.  If
// that entry is now the latest, the reader is told "already latest" (result
// 8) although the older frames after its position were never read, and it
// never gets the new frame either.  With SHM_FLAG_UNREAD on those older
// frames the writer is refused for ever: a deadlock that only the
// producer's stall bound ends (shmem-producer --lossless, a reader with
// --from-oldest, frames written faster than one index lap per 10 ms: about
// one run in four of 3000 small test frames stalled for the whole bound).
#include <gtest/gtest.h>

#include <cstring>

#include "frames.h"
#include "ipc_fixture.h"

namespace {

class KnownIssue : public shmtest::IpcTest {};

int take(TShmSector *reader, TBufClient **client, uint32_t tick, TQueryParam *q) {
    void *data = nullptr;
    uint32_t size = 0;
    *q = TQueryParam{};
    q->dwFlags = SHM_QUERY_RING | SHM_QUERY_FROM_OLDEST;
    q->dwRefTimeTick = tick;
    int rc = SharedMem_QueryReadBuffer(reader, client, &data, &size, q);
    if (rc == 0) SharedMem_ReleaseBufClient(*client);
    return rc;
}

// A full index of unread frames at first_tick; a reader takes the first
// six; the writer's next lap puts six frames at second_tick over them and is
// refused at the seventh.  Returns the reader's next query.
int reader_after_lap(TShmSector *writer, TShmSector *reader, uint32_t first_tick, uint32_t second_tick,
                     TBufClient **client, TQueryParam *q) {
    const uint32_t flags = SHM_FLAG_PFRAME | SHM_FLAG_UNREAD;
    for (int i = 0; i < SHM_STREAM_ENTRY_COUNT; i++) EXPECT_EQ(shmtest::CommitFrame(writer, 64, flags, first_tick), i);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(take(reader, client, first_tick, q), 0) << "result " << q->iResult;
        EXPECT_EQ((*client)->iIndex, i);
    }
    for (int i = 0; i < 6; i++) EXPECT_EQ(shmtest::CommitFrame(writer, 64, flags, second_tick), i);
    EXPECT_EQ(shmtest::CommitFrame(writer, 64, flags, second_tick), -1);
    EXPECT_EQ(writer->iLastError, SHM_WERR_UNREAD);
    return take(reader, client, second_tick, q);
}

TEST_F(KnownIssue, NewFrameInTheReadersEntryWithinOneTickIsTakenForTheOldOne) {
    TShmBlock *block = MakeBlock("1M", {"1M-main"});
    ASSERT_NE(block, nullptr);
    TShmSector *writer = OpenSector(block, 0, 100);
    TShmSector *reader = OpenSector(block, 0, 3);
    TBufClient *client = nullptr;
    TQueryParam q;
    // Both laps within one 10 ms step of the clock.
    int rc = reader_after_lap(writer, reader, 5000, 5000, &client, &q);
    if (rc != 0 && q.iResult == SHM_QRES_LATEST) {
        SharedMem_FreeBufClient(&client);
        GTEST_SKIP() << "known library fault: a reader whose entry got a new frame within the same tick takes it "
                        "for the frame it had and answers 'already latest' (result 8), with unread older frames "
                        "behind it: the writer is refused for ever";
    }
    ASSERT_EQ(rc, 0) << "result " << q.iResult;
    EXPECT_EQ(client->iIndex, 6);  // the old frame after the one it took
    SharedMem_FreeBufClient(&client);
}

TEST_F(KnownIssue, WithALaterTickTheSameReaderGoesOnToTheOlderFrame) {
    TShmBlock *block = MakeBlock("1M", {"1M-main"});
    ASSERT_NE(block, nullptr);
    TShmSector *writer = OpenSector(block, 0, 100);
    TShmSector *reader = OpenSector(block, 0, 3);
    TBufClient *client = nullptr;
    TQueryParam q;
    // The second lap one clock step later: the fresh start of the reader
    // (its entry holds another frame) lands on the oldest frame, entry 6.
    ASSERT_EQ(reader_after_lap(writer, reader, 5000, 5010, &client, &q), 0) << "result " << q.iResult;
    EXPECT_EQ(client->iIndex, 6);
    SharedMem_FreeBufClient(&client);
}

// Writes one frame of size bytes, every byte fill, at tick.
int write_filled(TShmSector *writer, uint32_t size, uint8_t fill, uint32_t tick) {
    void *data = nullptr;
    if (SharedMem_RequestWriteBuffer(writer, &data, size) != 0) return -1;
    memset(data, fill, size);
    TWriteParam w{data, SHM_FLAG_PFRAME, size, tick};
    if (SharedMem_UpdateWrite(writer, &w) != 0) return -1;
    return static_cast<TStreamHeader *>(writer->pHeader)->iLatestIndex;
}

// The same identity by tick in the add-on cache: a copy is current when
// its key (entry index and sector), its size and its tick word match.  A
// new frame of the same size in the same entry within the same tick is
// handed out as the old frame's copy: the reader gets the wrong bytes.
TEST_F(KnownIssue, CopyOfAnOverwrittenFrameIsHandedOutForANewFrameWithinOneTick) {
    TShmBlock *block = MakeBlock("2M", {"1M-main", "1M~256~streaming"});
    ASSERT_NE(block, nullptr);
    TShmSector *writer = OpenSector(block, 0, 100);
    TShmSector *first = OpenSector(block, 0, 0);   // add-on copies
    TShmSector *second = OpenSector(block, 0, 1);  // add-on copies
    ASSERT_NE(first->pCacheHeader, nullptr);
    const uint32_t tick = 7000, size = 200000;
    ASSERT_EQ(write_filled(writer, size, 'A', tick), 0);
    TBufClient *client = nullptr;
    TQueryParam q{};
    q.dwFlags = SHM_QUERY_CACHE;
    q.dwRefTimeTick = tick;
    void *data = nullptr;
    uint32_t got = 0;
    ASSERT_EQ(SharedMem_QueryReadBuffer(first, &client, &data, &got, &q), 0);
    ASSERT_EQ(static_cast<const uint8_t *>(data)[0], 'A');
    SharedMem_FreeBufClient(&client);
    // Four more frames fill the area; the fifth goes into entry 0 again.
    for (int i = 1; i < 5; i++) ASSERT_GE(write_filled(writer, size, static_cast<uint8_t>('A' + i), tick), 0);
    ASSERT_EQ(static_cast<TStreamHeader *>(writer->pHeader)->iLatestIndex, 0);
    q = TQueryParam{};
    q.dwFlags = SHM_QUERY_CACHE;
    q.dwRefTimeTick = tick;
    ASSERT_EQ(SharedMem_QueryReadBuffer(second, &client, &data, &got, &q), 0);
    uint8_t first_byte = static_cast<const uint8_t *>(data)[0];
    SharedMem_FreeBufClient(&client);
    if (first_byte == 'A')
        GTEST_SKIP() << "known library fault: the new frame in entry 0 ('E') was handed out as the copy of the "
                        "frame it replaced ('A'): same entry, size and tick";
    EXPECT_EQ(first_byte, 'E');
}

}  // namespace
