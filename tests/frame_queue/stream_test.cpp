// The stream beside the frames: a writer's description and exact times reach
// a reader after the frame's bytes, which a reader that never asks sees
// exactly as before; the suffix survives every lap and wrap of the ring; a
// queue written without it reads as unknown; a damaged suffix is no
// description; the end of the stream, marked or by a writer's death, reaches
// the reader that has taken the last frame.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "frames.h"
#include "ipc_fixture.h"
#include "shmem.h"

namespace {

using shmtest::Stream;

TStreamInfo Info(const char *codec, const char *caps, uint32_t width = 1280, uint32_t height = 720) {
    TStreamInfo info;
    memset(&info, 0, sizeof info);
    info.dwWidth = width;
    info.dwHeight = height;
    info.dwRateNum = 30;
    info.dwRateDen = 1;
    strcpy(info.szCodec, codec);
    strcpy(info.szCaps, caps);
    return info;
}

// The frame's bytes: its sequence number, repeated.
void Fill(void *data, uint32_t size, uint32_t seq) {
    for (uint32_t i = 0; i + 4 <= size; i += 4) memcpy(static_cast<uint8_t *>(data) + i, &seq, 4);
}

class StreamTest : public shmtest::IpcTest {
protected:
    void SetUp() override {
        TShmBlock *b = MakeBlock("1M", {"1M-main"}, &key_);
        ASSERT_NE(b, nullptr);
        writer_ = OpenSector(b, 0, 100);
        reader_ = OpenSector(b, 0, 3);
        ASSERT_NE(writer_, nullptr);
        ASSERT_NE(reader_, nullptr);
    }
    // Writes frame seq with pts seq * 33.3 ms; every `gop`-th is a key frame.
    int Write(uint32_t seq, uint32_t size, int gop = 10) {
        TFrameMeta m{seq * 33333333ull, 33333333ull, seq % gop == 0 ? 0u : SHM_FLAG_PFRAME, 0};
        void *data = nullptr;
        if (SharedMem_RequestWriteFrame(writer_, &data, size, &m) != 0) return -1;
        Fill(data, size, seq);
        TWriteParam w{data, m.dwFlags, size, 0};
        return SharedMem_UpdateWrite(writer_, &w);
    }
    // Takes the next frame; its first word, or -1.
    int64_t Take(void **data = nullptr, uint32_t *size = nullptr) {
        void *d = nullptr;
        uint32_t n = 0;
        TQueryParam q{};
        q.dwFlags = SHM_QUERY_RING;
        if (client_ != nullptr) SharedMem_ReleaseBufClient(client_);
        if (SharedMem_QueryReadBuffer(reader_, &client_, &d, &n, &q) != 0) return -1;
        if (data != nullptr) *data = d;
        if (size != nullptr) *size = n;
        uint32_t seq;
        memcpy(&seq, d, 4);
        return seq;
    }
    void TearDown() override {
        if (client_ != nullptr) SharedMem_FreeBufClient(&client_);
        shmtest::IpcTest::TearDown();
    }

    int key_ = 0;
    TShmSector *writer_ = nullptr;
    TShmSector *reader_ = nullptr;
    TBufClient *client_ = nullptr;
};

TEST_F(StreamTest, TimesAndTheDescriptionReachTheReaderAndTheFrameStaysAsItWas) {
    TStreamInfo info = Info("h264", "video/x-h264, stream-format=(string)byte-stream, width=(int)1280");
    ASSERT_EQ(SharedMem_SetStreamInfo(writer_, &info), 0);
    ASSERT_NE(info.dwVersion, 0u);
    for (uint32_t seq = 0; seq < 12; ++seq) {
        ASSERT_EQ(Write(seq, 1001 + seq), 0);
        void *data = nullptr;
        uint32_t size = 0;
        ASSERT_EQ(Take(&data, &size), seq);
        EXPECT_EQ(size, (1001 + seq + 3) / 4 * 4) << "the entry's size is the frame's, as before";
        TFrameMeta m;
        TStreamInfo got;
        memset(&got, 0xAB, sizeof got);
        const int r = SharedMem_GetFrameMeta(reader_, client_, &m, &got);
        const bool key = seq % 10 == 0;
        EXPECT_EQ(r, key ? SHM_META_TIME | SHM_META_INFO : SHM_META_TIME) << seq;
        EXPECT_EQ(m.qwPts, seq * 33333333ull);
        EXPECT_EQ(m.qwDuration, 33333333ull);
        EXPECT_EQ(m.dwInfoVersion, info.dwVersion);
        EXPECT_EQ((m.dwFlags & SHM_FLAG_PFRAME) == 0, key);
        if (key) {
            EXPECT_STREQ(got.szCaps, info.szCaps);
            EXPECT_STREQ(got.szCodec, "h264");
            EXPECT_EQ(got.dwWidth, 1280u);
            EXPECT_EQ(got.dwRateNum, 30u);
            EXPECT_EQ(got.dwVersion, info.dwVersion);
        }
    }
}

TEST_F(StreamTest, TheSuffixSurvivesEveryLapAndWrap) {
    // Sizes that never divide the area: frames end at every distance from the
    // area's end, and each new frame starts right after the last suffix.
    TStreamInfo info = Info("raw", "video/x-raw, format=(string)I420");
    ASSERT_EQ(SharedMem_SetStreamInfo(writer_, &info), 0);
    for (uint32_t seq = 0; seq < 600; ++seq) {
        ASSERT_EQ(Write(seq, 7001 + (seq * 977) % 30011, 3), 0) << seq;
        ASSERT_EQ(Take(), seq);
        TFrameMeta m;
        ASSERT_NE(SharedMem_GetFrameMeta(reader_, client_, &m, nullptr) & SHM_META_TIME, 0) << seq;
        ASSERT_EQ(m.qwPts, seq * 33333333ull) << seq;
    }
    // Every frame still in the ring, old ones of the last lap included,
    // carries its own suffix.
    TStreamHeader *h = Stream(reader_);
    for (int i = 0; i <= h->iBoundaryIndex; ++i) {
        if (!shm::ring_live(h, i)) continue;
        const TShmEntry &e = h->atEntry[i];
        uint32_t seq, magic, tick;
        memcpy(&seq, reader_->pBase + e.dwOffset, 4);
        memcpy(&magic, reader_->pBase + e.dwOffset + e.dwSize, 4);
        memcpy(&tick, reader_->pBase + e.dwOffset + e.dwSize + 4, 4);
        EXPECT_EQ(tick, e.dwTimeTick) << "entry " << i << " frame " << seq;
    }
    EXPECT_EQ(SharedMem_GetStreamInfo(reader_, &info), 1);
}

TEST_F(StreamTest, TheNewestKeyFrameTellsTheStreamAndANewDescriptionANewVersion) {
    TStreamInfo none;
    EXPECT_EQ(SharedMem_GetStreamInfo(reader_, &none), 0) << "an empty queue is unknown";
    TStreamInfo a = Info("h264", "video/x-h264");
    ASSERT_EQ(SharedMem_SetStreamInfo(writer_, &a), 0);
    for (uint32_t seq = 0; seq < 15; ++seq) ASSERT_EQ(Write(seq, 5000), 0);
    TStreamInfo got;
    ASSERT_EQ(SharedMem_GetStreamInfo(reader_, &got), 1);
    EXPECT_STREQ(got.szCaps, "video/x-h264");
    EXPECT_EQ(got.dwVersion, a.dwVersion);

    TStreamInfo b = Info("h264", "video/x-h264, width=(int)640", 640, 480);
    ASSERT_EQ(SharedMem_SetStreamInfo(writer_, &b), 0);
    EXPECT_NE(b.dwVersion, a.dwVersion);
    ASSERT_EQ(Write(15, 5000, 5), 0);  // a delta frame: the old key frame still tells
    ASSERT_EQ(Write(16, 5000, 16), 0);
    ASSERT_EQ(SharedMem_GetStreamInfo(reader_, &got), 1);
    EXPECT_EQ(got.dwVersion, b.dwVersion);
    EXPECT_EQ(got.dwWidth, 640u);
    EXPECT_STREQ(got.szCaps, "video/x-h264, width=(int)640");

    ASSERT_EQ(SharedMem_SetStreamInfo(writer_, nullptr), 0);
    ASSERT_EQ(Write(20, 5000), 0);
    EXPECT_EQ(SharedMem_GetStreamInfo(reader_, &got), 0) << "a writer that publishes none: unknown";
}

TEST_F(StreamTest, AQueueWrittenWithoutItReadsAsUnknown) {
    ASSERT_GE(shmtest::CommitFrame(writer_, 4000, 0, 0), 0);
    TStreamInfo got;
    EXPECT_EQ(SharedMem_GetStreamInfo(reader_, &got), 0);
    ASSERT_EQ(Take(), 0);
    TFrameMeta m;
    EXPECT_EQ(SharedMem_GetFrameMeta(reader_, client_, &m, &got), 0);
    EXPECT_EQ(m.qwPts, SHM_TIME_NONE);
    EXPECT_EQ(m.qwDuration, SHM_TIME_NONE);
    EXPECT_EQ(m.dwInfoVersion, 0u);
    EXPECT_EQ(Stream(writer_)->dwPhysBase & SHM_CAP_FRAME_META, 0u) << "nothing told readers to look";
}

TEST_F(StreamTest, ADamagedSuffixIsNoDescription) {
    TStreamInfo info = Info("h265", "video/x-h265");
    ASSERT_EQ(SharedMem_SetStreamInfo(writer_, &info), 0);
    ASSERT_EQ(Write(0, 4000), 0);
    TShmEntry &e = Stream(writer_)->atEntry[0];
    uint8_t *suffix = writer_->pBase + e.dwOffset + e.dwSize;
    struct Case {
        const char *what;
        uint32_t at;
        uint32_t value;
    } cases[] = {{"magic", 0, 0x12345678u},
                 {"tick of another frame", 4, 0},
                 {"length past the area", 8, 0x7FFFFFF0u},
                 {"length shorter than its fixed part", 8, 4}};
    for (const Case &c : cases) {
        uint32_t saved;
        memcpy(&saved, suffix + c.at, 4);
        uint32_t v = c.at == 4 ? e.dwTimeTick + 1 : c.value;
        memcpy(suffix + c.at, &v, 4);
        TStreamInfo got;
        EXPECT_EQ(SharedMem_GetStreamInfo(reader_, &got), 0) << c.what;
        memcpy(suffix + c.at, &saved, 4);
    }
    // A caps string without its end is cut, never read past.
    memset(suffix + 64, 'x', 32);
    TStreamInfo got;
    ASSERT_EQ(SharedMem_GetStreamInfo(reader_, &got), 1);
    EXPECT_LT(strlen(got.szCaps), static_cast<size_t>(SHM_CAPS_SIZE));
    // An entry whose offset points at the area's end has no room for one.
    e.dwOffset = Stream(writer_)->dwEndOffset - e.dwSize;
    EXPECT_EQ(SharedMem_GetStreamInfo(reader_, &got), 0);
}

TEST_F(StreamTest, TheWriterRefusesADescriptionWithoutItsEnd) {
    TStreamInfo info = Info("h264", "x");
    memset(info.szCaps, 'c', sizeof info.szCaps);
    EXPECT_EQ(SharedMem_SetStreamInfo(writer_, &info), -1);
    info = Info("h264", "x");
    memset(info.szCodec, 'c', sizeof info.szCodec);
    EXPECT_EQ(SharedMem_SetStreamInfo(writer_, &info), -1);
    memset(info.szCaps, 'c', sizeof info.szCaps - 1);  // the longest caps string there is
    info.szCaps[sizeof info.szCaps - 1] = '\0';
    strcpy(info.szCodec, "h264");
    ASSERT_EQ(SharedMem_SetStreamInfo(writer_, &info), 0);
    ASSERT_EQ(Write(0, 4000), 0);
    TStreamInfo got;
    ASSERT_EQ(SharedMem_GetStreamInfo(reader_, &got), 1);
    EXPECT_EQ(strlen(got.szCaps), sizeof info.szCaps - 1);
}

TEST_F(StreamTest, TheEndReachesTheReaderThatTookTheLastFrameAndANewStartClearsIt) {
    for (uint32_t seq = 0; seq < 3; ++seq) ASSERT_EQ(Write(seq, 4000), 0);
    EXPECT_EQ(SharedMem_StreamEnded(reader_, nullptr), SHM_END_NONE);
    ASSERT_EQ(SharedMem_EndStream(writer_), 0);
    EXPECT_EQ(SharedMem_StreamEnded(reader_, nullptr), SHM_END_MARKED);
    // A reader that still has frames to take goes on.
    TQueryParam q{};
    q.dwFlags = SHM_QUERY_RING | SHM_QUERY_FROM_OLDEST;
    void *d;
    uint32_t n;
    ASSERT_EQ(SharedMem_QueryReadBuffer(reader_, &client_, &d, &n, &q), 0);
    EXPECT_EQ(SharedMem_StreamEnded(reader_, client_), SHM_END_NONE);
    SharedMem_ReleaseBufClient(client_);
    while (Take() >= 0) {
    }
    EXPECT_EQ(SharedMem_StreamEnded(reader_, client_), SHM_END_MARKED);
    ASSERT_EQ(Write(3, 4000), 0);
    EXPECT_EQ(SharedMem_StreamEnded(reader_, client_), SHM_END_NONE) << "the writer's new start";
    ASSERT_EQ(Take(), 3);
    EXPECT_EQ(SharedMem_StreamEnded(reader_, client_), SHM_END_NONE);
}

TEST_F(StreamTest, TheEndWakesASleepingReaderInAnotherProcess) {
    ASSERT_EQ(Write(0, 4000), 0);
    ASSERT_EQ(Take(), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        // Sleeps (up to 20 s) until something changes, then says what it saw.
        const int woke = SharedMem_WaitFrame(reader_, client_, 20000);
        const int ended = SharedMem_StreamEnded(reader_, client_);
        const char answer[2] = {static_cast<char>('0' + woke), static_cast<char>('0' + ended)};
        (void)!write(fds[1], answer, 2);
        _exit(0);
    }
    close(fds[1]);
    usleep(100000);
    ASSERT_EQ(SharedMem_EndStream(writer_), 0);
    char answer[2] = {};
    ASSERT_EQ(read(fds[0], answer, 2), 2);
    close(fds[0]);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(answer[0], '0' + SHM_WAIT_READY);
    EXPECT_EQ(answer[1], '0' + SHM_END_MARKED);
}

TEST_F(StreamTest, AWriterThatDiesEndsTheStreamForItsReaders) {
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        TShmBlock *b = nullptr;
        TShmSector *s = nullptr;
        if (SharedMem_Attach(&b, 0, key_, 0) != 0 || SharedMem_InitSector(b, &s, 0, 101) != 0) _exit(1);
        void *data = nullptr;
        TFrameMeta m{0, 1, 0, 0};
        if (SharedMem_RequestWriteFrame(s, &data, 4000, &m) != 0) _exit(2);
        TWriteParam w{data, 0, 4000, 0};
        _exit(SharedMem_UpdateWrite(s, &w) == 0 ? 0 : 3);  // no deinit: as if killed
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(Take(), 0);
    EXPECT_EQ(SharedMem_StreamEnded(reader_, client_), SHM_END_WRITER_GONE);
    // A writer that lets its claim go cleanly has not ended the stream.
    ASSERT_EQ(Write(1, 4000), 0);
    TShmSector *w = writer_;
    ASSERT_EQ(SharedMem_ClaimWriter(w), 0);
    ASSERT_EQ(Take(), 1);
    EXPECT_EQ(SharedMem_StreamEnded(reader_, client_), SHM_END_NONE);
}

}  // namespace
