// A frame is known by its entry and its tick, and the clock moves in steps
// of 10 ms (times() at 100 Hz).  A fast producer can put a new frame into
// the entry a reader stands on within the tick of the frame the reader took
// from it.  The writer then moves that entry's tick on, so the reader's
// position check and the add-on cache's copy check still tell the two
// frames apart: the reader goes on to the older unread frames behind it
// instead of answering "already latest" for ever (which stalled a lossless
// producer), and a copy of the old frame is never handed out for the new one.
#include <gtest/gtest.h>

#include <cstring>

#include "frames.h"
#include "ipc_fixture.h"

namespace {

class FrameIdentity : public shmtest::IpcTest {};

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

TEST_F(FrameIdentity, ANewFrameInTheReadersEntryWithinOneTickIsNotTakenForTheOldOne) {
    TShmBlock *block = MakeBlock("1M", {"1M-main"});
    ASSERT_NE(block, nullptr);
    TShmSector *writer = OpenSector(block, 0, 100);
    TShmSector *reader = OpenSector(block, 0, 3);
    TBufClient *client = nullptr;
    TQueryParam q;
    // Both laps within one 10 ms step of the clock.
    int rc = reader_after_lap(writer, reader, 5000, 5000, &client, &q);
    ASSERT_EQ(rc, 0) << "result " << q.iResult;
    EXPECT_EQ(client->iIndex, 6);  // the old frame after the one it took
    SharedMem_FreeBufClient(&client);
}

TEST_F(FrameIdentity, WithALaterTickTheSameReaderGoesOnToTheOlderFrame) {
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

// The add-on cache knows a copy as current when its key (entry index and
// sector), its size and its tick word match: a new frame of the same size in
// the same entry within the same clock step must not match the old copy.
TEST_F(FrameIdentity, TheCopyOfAnOverwrittenFrameIsNotHandedOutForANewFrameWithinOneTick) {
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
    EXPECT_EQ(first_byte, 'E');
}

}  // namespace
