// The elements in one process through GstHarness, on real blocks: the flag
// mapping both ways (key frames, P-frames, lossless), the bytes in place and
// the hold that a buffer keeps until it is freed, the frames in flight, caps,
// a buffer too large for the queue, missing blocks and tags at start, drops
// and stall resets of the sink, EOS when the block is removed under a waiting
// source, and unlock while either element waits.  The stream beside the
// frames: what the sink publishes (caps, times, end), what the source makes
// of it (caps, renegotiation, the writer's spacing) and of a queue without
// it, and the attach IDs a source refuses.  Raw video in the default layout
// of its caps, from buffers of any strides.
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ipc_fixture.h"
#include "pipes.h"
#include "shmem.h"
#include "waits.h"

namespace {

// googletest runs SetUp once before the first test, which is early enough for GStreamer to find
// the settings: gst_init reads these variables, so they must be set before it.
class GstEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // The plugin from the build tree, and a registry of the build's own,
        // so that no test reads or writes the user's.
        setenv("GST_PLUGIN_PATH", SHMEM_GST_PLUGIN_DIR, 1);
        setenv("GST_REGISTRY", SHMEM_GST_PLUGIN_DIR "/registry.bin", 1);
        // Scan in this process: under qemu-user (the armhf build) the
        // scanner helper could not be started.
        setenv("GST_REGISTRY_FORK", "no", 1);
        gst_init(nullptr, nullptr);
    }
};
// Registered while static objects are initialised, before the tests run. googletest takes
// ownership of the environment, so nothing here deletes it.
const ::testing::Environment *const kGst = ::testing::AddGlobalTestEnvironment(new GstEnvironment);

const char kH264[] = "video/x-h264,stream-format=byte-stream,alignment=au";

// The harness's own pads, at the far side of the element under test: any_src feeds a sink,
// any_sink takes from a source. They accept any caps, so a refusal comes from the element.
GstStaticPadTemplate any_src = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate any_sink = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

// A harness around one element, configured before the harness takes it (a
// harness starts a sink at once), torn down with it; a bus of its own to read
// the element's errors and warnings.
class Harness {
public:
    // Takes over the caller's reference to the element. The bus is set first, so that messages
    // posted while the harness adds and starts the element are not lost.
    explicit Harness(GstElement *element) : h_(gst_harness_new_empty()), bus_(gst_bus_new()) {
        gst_element_set_bus(element, bus_);
        const bool sink = gst_element_get_static_pad(element, "sink") != nullptr;
        if (sink) {
            gst_object_unref(gst_element_get_static_pad(element, "sink"));
            gst_harness_add_element_full(h_, element, &any_src, "sink", nullptr, nullptr);
            // A sink gets its caps from the harness before the first push; a source negotiates its
            // own.
            gst_harness_set_src_caps_str(h_, kH264);
        } else {
            gst_harness_add_element_full(h_, element, nullptr, nullptr, &any_sink, "src");
        }
        gst_object_unref(element);  // the harness holds it
    }
    ~Harness() {
        // The element goes first, since it may still post messages while it shuts down.
        gst_harness_teardown(h_);
        gst_object_unref(bus_);
    }
    Harness(const Harness &) = delete;
    Harness &operator=(const Harness &) = delete;
    GstHarness *operator->() const { return h_; }
    GstHarness *get() const { return h_; }
    // Borrowed from the harness: callers must not unref it, nor use it after the Harness is gone.
    GstElement *element() const { return h_->element; }
    // The text of the first message of type (error or warning), or "".
    std::string message(GstMessageType type) {
        // Popping with a filter throws away the messages of other types in front of the match, or
        // all of them if none matches. A test that wants both an error and a warning has to mind
        // the order.
        GstMessage *m = gst_bus_pop_filtered(bus_, type);
        if (m == nullptr) return "";
        GError *error = nullptr;
        gchar *debug = nullptr;
        if (type == GST_MESSAGE_ERROR)
            gst_message_parse_error(m, &error, &debug);
        else
            gst_message_parse_warning(m, &error, &debug);
        std::string text = error != nullptr ? error->message : "";
        g_clear_error(&error);
        g_free(debug);
        gst_message_unref(m);
        return text;
    }

private:
    GstHarness *h_;
    GstBus *bus_;
};

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

GstBuffer *frame_buffer(const std::string &bytes, bool key) {
    // The bytes are copied, so callers may pass a temporary string.
    GstBuffer *b = gst_buffer_new_memdup(bytes.data(), bytes.size());
    // GStreamer marks the frames that depend on others; a buffer without this flag counts as a key
    // frame.
    if (!key) GST_BUFFER_FLAG_SET(b, GST_BUFFER_FLAG_DELTA_UNIT);
    return b;
}

std::string buffer_bytes(GstBuffer *b) {
    GstMapInfo map;
    if (!gst_buffer_map(b, &map, GST_MAP_READ)) return "";
    // Copied out before the unmap, since map.data is not valid after it.
    std::string s(reinterpret_cast<const char *>(map.data), map.size);
    gst_buffer_unmap(b, &map);
    return s;
}

// An access unit of n bytes (start code, then bytes that never end in 0).
std::string access_unit(size_t n, char fill) {
    // n must be at least 5, to hold the 4-byte start code and a separate last byte.
    std::string s(n, fill);
    s[0] = 0, s[1] = 0, s[2] = 0, s[3] = 1;
    // The last byte is not 0, so zeros added as padding can be told from the data: a unit of 37
    // bytes stored as 40 still ends at its 0x80.
    s[n - 1] = static_cast<char>(0x80);
    return s;
}

class Elements : public shmtest::IpcTest {
protected:
    void SetUp() override {
        block_ = MakeBlock("2M", {"1M+main", "256K-tiny", "512K~64K~snap"}, &key_);
        ASSERT_NE(block_, nullptr);
        main_ = OpenSector(block_, 0, 1000);
        ASSERT_NE(main_, nullptr);
    }
    const TStreamHeader *queue(TShmSector *s) const { return static_cast<const TStreamHeader *>(s->pHeader); }
    // Writes one frame as a producer does: reserve, copy, pad, commit (tick 0:
    // the commit stamps the clock's).
    void write(TShmSector *s, const std::string &bytes, uint32_t flags, uint32_t tick = 0) {
        const uint32_t need = (static_cast<uint32_t>(bytes.size()) + 3u) & ~3u;
        void *room = nullptr;
        ASSERT_EQ(SharedMem_RequestWriteBuffer(s, &room, need), 0);
        memcpy(room, bytes.data(), bytes.size());
        memset(static_cast<char *>(room) + bytes.size(), 0, need - bytes.size());
        TWriteParam w = {room, flags, need, tick};
        ASSERT_EQ(SharedMem_UpdateWrite(s, &w), 0);
    }
    // The same with the frame's exact time (ns) beside it, and the
    // description at a key frame.
    void write_timed(TShmSector *s, const std::string &bytes, uint32_t flags, uint64_t pts, uint64_t duration,
                     uint32_t tick = 0) {
        const uint32_t need = (static_cast<uint32_t>(bytes.size()) + 3u) & ~3u;
        TFrameMeta meta = {pts, duration, flags, 0};
        void *room = nullptr;
        ASSERT_EQ(SharedMem_RequestWriteFrame(s, &room, need, &meta), 0);
        memcpy(room, bytes.data(), bytes.size());
        memset(static_cast<char *>(room) + bytes.size(), 0, need - bytes.size());
        TWriteParam w = {room, flags, need, tick};
        ASSERT_EQ(SharedMem_UpdateWrite(s, &w), 0);
    }
    // A lossless sink on the small queue "tiny" with a stall bound of 20 ms;
    // *size: a frame of a quarter of its data area, less room for what the
    // sink stores beside each frame (its time, at key frames the caps).
    GstElement *stalling_sink(size_t *size) {
        const TStreamHeader *q = queue(OpenSector(block_, 1, 1000));
        *size = (q->dwEndOffset - q->dwStartOffset) / 4 - 256;
        GstElement *e = element("shmemsink", "tiny");
        g_object_set(e, "lossless", TRUE, "stall-ms", 20, nullptr);
        return e;
    }
    int held(const TStreamHeader *h, int attach_id) const {
        int n = 0;
        for (int i = 0; i < SHM_STREAM_ENTRY_COUNT; i++) n += h->atEntry[i].abyRefCount[attach_id] != 0;
        return n;
    }
    // An element on this test's block; the caller sets more before the
    // harness takes it.
    GstElement *element(const char *factory, const char *tag) const {
        GstElement *e = gst_element_factory_make(factory, nullptr);
        EXPECT_NE(e, nullptr) << factory;
        gst_object_ref_sink(e);
        g_object_set(e, "key", key_, "tag", tag, nullptr);
        if (g_str_equal(factory, "shmemsink")) g_object_set(e, "sync", FALSE, "async", FALSE, nullptr);
        return e;
    }
    // Sleeps in small steps until done() holds; false if it never does.
    template <typename F>
    static bool eventually(F done) {
        return shmtest::Eventually(done, 20000);
    }

    TShmBlock *block_ = nullptr;
    TShmSector *main_ = nullptr;
    int key_ = 0;
};

TEST_F(Elements, SinkMapsBufferFlagsToFrameFlags) {
    struct Case {
        bool key, lossless;
        uint32_t flags;
    } cases[] = {
        {true, false, 0},
        {false, false, SHM_FLAG_PFRAME},
        {true, true, SHM_FLAG_UNREAD},
        {false, true, SHM_FLAG_PFRAME | SHM_FLAG_UNREAD},
    };
    // The queue lives on while each case makes a new sink, so the latest index grows with n but
    // the element's own frame count is 1 each time.
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "key " << c.key << " lossless " << c.lossless);
        GstElement *sink = element("shmemsink", "main");
        g_object_set(sink, "lossless", c.lossless, nullptr);
        Harness h(sink);
        gst_harness_play(h.get());
        // Sizes 101 to 104 are all stored as 104, which covers 3, 2, 1 and 0 bytes of padding.
        const std::string bytes = access_unit(101 + n, static_cast<char>('a' + n));
        ASSERT_EQ(gst_harness_push(h.get(), frame_buffer(bytes, c.key)), GST_FLOW_OK);
        const TStreamHeader *q = queue(main_);
        const TShmEntry &e = q->atEntry[q->iLatestIndex];
        EXPECT_EQ(q->iLatestIndex, n);
        EXPECT_EQ(e.dwFlags, c.flags);
        EXPECT_EQ(e.dwSize, (101u + n + 3u) & ~3u) << "rounded up to 4";
        const std::string stored(reinterpret_cast<const char *>(block_->pBase + e.dwOffset), e.dwSize);
        EXPECT_EQ(stored.substr(0, bytes.size()), bytes);
        EXPECT_EQ(stored.substr(bytes.size()), std::string(e.dwSize - bytes.size(), '\0')) << "padded with zeros";
        guint64 frames = 0;
        g_object_get(h.element(), "frames", &frames, nullptr);
        EXPECT_EQ(frames, 1u);
        n++;
    }
}

TEST_F(Elements, SinkStoresKeyFramesInTheSnapshotSector) {
    TShmSector *snap = OpenSector(block_, 2, 1000);
    ASSERT_NE(snap, nullptr);
    GstElement *e = element("shmemsink", "main");
    g_object_set(e, "snapshot-tag", "snap", nullptr);
    Harness h(e);
    gst_harness_play(h.get());
    // 200 is a multiple of 4, so the stored size equals the length of the unit and the whole
    // string can be compared below.
    const std::string key = access_unit(200, 'k'), p = access_unit(50, 'p');
    ASSERT_EQ(gst_harness_push(h.get(), frame_buffer(key, true)), GST_FLOW_OK);
    ASSERT_EQ(gst_harness_push(h.get(), frame_buffer(p, false)), GST_FLOW_OK);
    // The first query fills in the client buffer and the second uses it again; it is freed once at
    // the end.
    TBufClient *client = nullptr;
    void *data = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(SharedMem_QueryReadCache(snap, &client, &data, &size, nullptr), 0);
    EXPECT_EQ(std::string(static_cast<const char *>(data), size), key);
    SharedMem_ReleaseReadCache(snap, client);
    // The key frame has been read and released, so a second frame could only be the P-frame.
    EXPECT_NE(SharedMem_QueryReadCache(snap, &client, &data, &size, nullptr), 0) << "only the key frame";
    SharedMem_FreeBufClient(&client);
}

TEST_F(Elements, SourceMapsFrameFlagsToBufferFlagsAndHandsOutTheBytesInPlace) {
    const std::string frames[] = {access_unit(37, 'k'), access_unit(64, 'p'), access_unit(99, 'q'),
                                  access_unit(41, 'K')};
    // The third frame has layer bits beside SHM_FLAG_PFRAME, to show that they do not disturb the
    // mapping to the delta flag.
    const uint32_t flags[] = {0, SHM_FLAG_PFRAME, SHM_FLAG_PFRAME | (2u << SHM_FLAG_LAYER_SHIFT), 0};
    for (int i = 0; i < 4; i++) write(main_, frames[i], flags[i]);
    GstElement *e = element("shmemsrc", "main");
    // The frames were written before the source starts, hence from-oldest. Four in flight for four
    // frames means that none has to be copied.
    g_object_set(e, "attach-id", 5, "from-oldest", TRUE, "frames-in-flight", 4, nullptr);
    Harness h(e);
    gst_harness_play(h.get());
    std::vector<GstBuffer *> got;
    GstClockTime last = 0;
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        GstBuffer *b = gst_harness_pull(h.get());
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(buffer_bytes(b), frames[i]) << "the exact access unit, without the padding";
        EXPECT_EQ(GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT), (flags[i] & SHM_FLAG_PFRAME) != 0);
        ASSERT_TRUE(GST_BUFFER_PTS_IS_VALID(b));
        // Not strictly greater: frames written within the same clock step may share a time.
        EXPECT_GE(GST_BUFFER_PTS(b), last);
        last = GST_BUFFER_PTS(b);
        got.push_back(b);
    }
    EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(got[0], GST_BUFFER_FLAG_DISCONT));
    const TStreamHeader *q = queue(main_);
    EXPECT_EQ(held(q, 5), 4) << "every buffer holds its frame";
    // In place: bytes written into the frame through another mapping show
    // in the buffer.
    char *in_segment = reinterpret_cast<char *>(block_->pBase + q->atEntry[1].dwOffset);
    // Byte 10 lies behind the start code and before the last byte, so the change cannot affect
    // where the unit ends.
    in_segment[10] = 'X';
    EXPECT_EQ(buffer_bytes(got[1])[10], 'X');
    // The second buffer is freed before the first, to show that each hold is given back on its own
    // and not in queue order.
    gst_buffer_unref(got[1]);
    EXPECT_EQ(q->atEntry[1].abyRefCount[5], 0) << "freeing the buffer gives its hold back";
    EXPECT_EQ(held(q, 5), 3);
    for (GstBuffer *b : {got[0], got[2], got[3]}) gst_buffer_unref(b);
    EXPECT_EQ(held(q, 5), 0);
}

TEST_F(Elements, SourceHoldsAtMostFramesInFlightAndCopiesTheRest) {
    for (int i = 0; i < 6; i++) write(main_, access_unit(60, static_cast<char>('a' + i)), i == 0 ? 0 : SHM_FLAG_PFRAME);
    GstElement *e = element("shmemsrc", "main");
    g_object_set(e, "attach-id", 6, "from-oldest", TRUE, "frames-in-flight", 2, nullptr);
    Harness h(e);
    gst_harness_play(h.get());
    const TStreamHeader *q = queue(main_);
    std::vector<GstBuffer *> got;
    for (int i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        got.push_back(gst_harness_pull(h.get()));  // none given back meanwhile
        ASSERT_NE(got.back(), nullptr);
        EXPECT_EQ(buffer_bytes(got.back()), access_unit(60, static_cast<char>('a' + i)));
        // The streaming thread may be copying the next frame with the spare
        // client buffer right now, which holds it for the copy: only the
        // frames in flight stay held.
        int n = held(q, 6);
        // Waits up to about a second for a passing copy to finish. A hold that really exceeds the
        // limit outlasts the loop and fails the check.
        for (int tries = 0; tries < 1000 && n > 2; ++tries, n = held(q, 6)) g_usleep(1000);
        EXPECT_LE(n, 2);
    }
    EXPECT_EQ(held(q, 6), 2) << "the first two in place";
    // In place: bytes written into a frame through another mapping show in
    // its buffer; a copy keeps what it had.
    for (int i : {1, 4}) reinterpret_cast<char *>(block_->pBase + q->atEntry[i].dwOffset)[10] = 'X';
    EXPECT_EQ(buffer_bytes(got[1])[10], 'X');
    EXPECT_EQ(buffer_bytes(got[4])[10], 'e');
    // Frees one of the two places in flight, which the frame written next then takes.
    gst_buffer_unref(got[0]);
    EXPECT_EQ(held(q, 6), 1);
    write(main_, access_unit(60, 'g'), SHM_FLAG_PFRAME);
    GstBuffer *next = gst_harness_pull(h.get());
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(buffer_bytes(next), access_unit(60, 'g'));
    EXPECT_EQ(held(q, 6), 2) << "a client buffer came back: in place again";
    gst_buffer_unref(next);
    // Starts at 1 because got[0] has been freed above. The copies among these hold no entry.
    for (size_t i = 1; i < got.size(); i++) gst_buffer_unref(got[i]);
    EXPECT_EQ(held(q, 6), 0);
}

TEST_F(Elements, SourceThatFellBehindWarnsOnceWithTheCountAndMarksTheGap) {
    // Downstream keeps the source's streaming thread (a blocking push) and a
    // buffer while the writer, stepping over held frames, laps the queue
    // five times: the held bytes stay, and the next buffer comes after a
    // gap, DISCONT, with one warning that says how many frames were lost
    // (counted from the ticks: a camera at 25 frames a second).
    ASSERT_EQ(SharedMem_SetWriteMode(main_, SHM_WRITE_STEP_OVER), 0);
    uint32_t tick = SharedMem_CurrentTick();
    const TStreamHeader *q = queue(main_);
    const size_t size = (q->dwEndOffset - q->dwStartOffset) / 8 - 64;
    GstElement *e = element("shmemsrc", "main");
    g_object_set(e, "attach-id", 7, nullptr);
    Harness h(e);
    gst_harness_set_blocking_push_mode(h.get());
    gst_harness_play(h.get());
    ASSERT_TRUE(eventually([q] { return shmtest::ReaderSleeps(q); }));
    write(main_, access_unit(size, 'a'), 0, tick += 40);
    GstBuffer *first = gst_harness_pull(h.get());
    ASSERT_NE(first, nullptr);
    write(main_, access_unit(size, 'b'), 0, tick += 40);
    GstBuffer *second = gst_harness_pull(h.get());
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(GST_BUFFER_FLAG_IS_SET(second, GST_BUFFER_FLAG_DISCONT));
    // The source now blocks in its next push, or waits for the next frame.
    for (int i = 0; i < 40; i++) write(main_, access_unit(size, static_cast<char>('c' + i % 20)), 0, tick += 40);
    EXPECT_EQ(buffer_bytes(first), access_unit(size, 'a')) << "a held frame keeps its bytes";
    std::vector<GstBuffer *> got;
    bool gap = false;
    for (int i = 0; i < 3 && !gap; i++) {
        GstBuffer *b = gst_harness_pull(h.get());
        ASSERT_NE(b, nullptr);
        gap = GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DISCONT);
        got.push_back(b);
    }
    EXPECT_TRUE(gap) << "the first buffer after the gap is DISCONT";
    const std::string warning = h.message(GST_MESSAGE_WARNING);
    EXPECT_TRUE(has(warning, "This reader lost about")) << warning;
    guint64 lost = 0;
    g_object_get(h.element(), "lost", &lost, nullptr);
    // The source takes the next frame or two before it blocks; the rest of
    // the 40 are lost, but for the latest one, which it takes.
    EXPECT_GE(lost, 36u);
    EXPECT_LE(lost, 39u);
    EXPECT_EQ(h.message(GST_MESSAGE_WARNING), "") << "one warning";
    gst_buffer_unref(first);
    gst_buffer_unref(second);
    for (GstBuffer *b : got) gst_buffer_unref(b);
}

TEST_F(Elements, PausedPipelineHoldsFramesWithoutHoldingTheWriter) {
    // A pipeline paused by its application keeps its last buffer (the sink's
    // last sample) for as long as it is paused.  The writer laps the queue
    // meanwhile without one refusal, a live reader beside it gets every
    // frame, and the paused pipeline's frame keeps its bytes.
    ASSERT_EQ(SharedMem_SetWriteMode(main_, SHM_WRITE_STEP_OVER), 0);
    const TStreamHeader *q = queue(main_);
    const size_t size = (q->dwEndOffset - q->dwStartOffset) / 8 - 64;
    const std::string launch = "shmemsrc key=" + std::to_string(key_) + " tag=main attach-id=8 ! fakesink";
    GstElement *paused = gst_parse_launch(launch.c_str(), nullptr);
    ASSERT_NE(paused, nullptr);
    ASSERT_NE(gst_element_set_state(paused, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    ASSERT_TRUE(eventually([q] { return shmtest::ReaderSleeps(q); }));
    write(main_, access_unit(size, 'a'), 0);
    ASSERT_TRUE(eventually([this, q] { return held(q, 8) > 0; }));
    gst_element_set_state(paused, GST_STATE_PAUSED);
    TShmSector *live = OpenSector(block_, 0, 9);
    TBufClient *client = nullptr;
    TQueryParam p{};
    p.dwFlags = SHM_QUERY_RING;
    void *data = nullptr;
    uint32_t got = 0;
    ASSERT_EQ(SharedMem_QueryReadBuffer(live, &client, &data, &got, &p), 0);
    SharedMem_ReleaseBufClient(client);
    for (int i = 0; i < 40; i++) {
        SCOPED_TRACE(i);
        const std::string frame = access_unit(size, static_cast<char>('b' + i % 20));
        write(main_, frame, 0);  // fails the test when refused
        ASSERT_EQ(SharedMem_QueryReadBuffer(live, &client, &data, &got, &p), 0) << p.iResult;
        EXPECT_EQ(std::string(static_cast<const char *>(data), frame.size()), frame);
        SharedMem_ReleaseBufClient(client);
    }
    EXPECT_GT(held(q, 8), 0) << "the paused pipeline still holds its frame";
    SharedMem_FreeBufClient(&client);
    gst_element_set_state(paused, GST_STATE_NULL);
    gst_object_unref(paused);
}

TEST_F(Elements, CapsOfTheSinkAndTheSource) {
    struct Case {
        const char *caps;
        bool accepted;
    } cases[] = {
        {kH264, true},
        {"video/x-h265,stream-format=byte-stream,alignment=au", true},
        {"video/x-h264,stream-format=avc,alignment=au", false},
        {"video/x-h264,stream-format=byte-stream,alignment=nal", false},
        {"video/x-raw", false},
    };
    GstElement *sink = gst_element_factory_make("shmemsink", nullptr);
    ASSERT_NE(sink, nullptr);
    GstPad *pad = gst_element_get_static_pad(sink, "sink");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.caps);
        GstCaps *caps = gst_caps_from_string(c.caps);
        EXPECT_EQ(gst_pad_query_accept_caps(pad, caps) != FALSE, c.accepted);
        gst_caps_unref(caps);
    }
    gst_object_unref(pad);
    gst_object_unref(sink);

    write(main_, access_unit(40, 'k'), 0);
    // The cast gives both list elements the same type, which the braced list needs. One written
    // frame serves both rounds, since each new source starts from the oldest.
    for (const char *wanted : {static_cast<const char *>(nullptr), "video/x-h265,stream-format=byte-stream,alignment=au"}) {
        SCOPED_TRACE(wanted ? wanted : "default");
        GstElement *e = element("shmemsrc", "main");
        g_object_set(e, "from-oldest", TRUE, nullptr);
        if (wanted) {
            GstCaps *caps = gst_caps_from_string(wanted);
            g_object_set(e, "caps", caps, nullptr);
            gst_caps_unref(caps);
        }
        Harness h(e);
        gst_harness_play(h.get());
        // Pulled before the caps are read, because the pad has none until the source has
        // negotiated, and that precedes the first buffer.
        GstBuffer *b = gst_harness_pull(h.get());
        ASSERT_NE(b, nullptr);
        gst_buffer_unref(b);
        GstCaps *negotiated = gst_pad_get_current_caps(h->sinkpad);
        ASSERT_NE(negotiated, nullptr);
        GstCaps *expected = gst_caps_from_string(wanted ? wanted : kH264);
        EXPECT_TRUE(gst_caps_is_equal(negotiated, expected)) << gst_caps_to_string(negotiated);
        gst_caps_unref(expected);
        gst_caps_unref(negotiated);
    }
}

TEST_F(Elements, BufferLargerThanTheDataAreaIsAnErrorWithItsSize) {
    Harness h(element("shmemsink", "tiny"));
    const TStreamHeader *tiny = queue(OpenSector(block_, 1, 1000));
    const uint32_t area = tiny->dwEndOffset - tiny->dwStartOffset;
    // One byte more than the area can never fit, however empty the queue is, so waiting for
    // readers would be pointless.
    const size_t size = area + 1;
    EXPECT_EQ(gst_harness_push(h.get(), frame_buffer(access_unit(size, 'z'), true)), GST_FLOW_ERROR);
    const std::string error = h.message(GST_MESSAGE_ERROR);
    EXPECT_TRUE(has(error, std::to_string(size) + " bytes")) << error;
    // Both numbers have to be in the message: the size of the buffer and the size of the area it
    // should have fitted.
    EXPECT_TRUE(has(error, std::to_string(area) + " bytes")) << error;
    EXPECT_EQ(tiny->iLatestIndex, -1) << "nothing written";
}

TEST_F(Elements, MissingBlockOrTagOrWrongModeFailsTheStartWithAnError) {
    const int absent = shmtest::unique_key();
    // Removes whatever may exist under the key, so that the block is certain to be absent.
    shmtest::remove_ipc(absent);
    // `says` is only a part of the expected message. The snapshot rule is checked both ways: snap
    // is refused as the main sector, and the queue tiny as the snapshot sector.
    struct Case {
        const char *element;
        int key;
        const char *tag, *snapshot;
        const char *says;
    } cases[] = {
        {"shmemsink", absent, "main", nullptr, "No block under key"},
        {"shmemsrc", absent, "main", nullptr, "No block under key"},
        {"shmemsink", key_, "nosuch", nullptr, "has no sector tagged 'nosuch'"},
        {"shmemsrc", key_, "nosuch", nullptr, "has no sector tagged 'nosuch'"},
        {"shmemsink", key_, "snap", nullptr, "is not a frame queue"},
        {"shmemsrc", key_, "snap", nullptr, "not a frame queue"},
        {"shmemsink", key_, "main", "tiny", "'tiny' of block"},
        {"shmemsink", key_, "main", "absent", "no sector tagged 'absent'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.element) + " " + c.says);
        GstElement *e = gst_element_factory_make(c.element, nullptr);
        ASSERT_NE(e, nullptr);
        // Set up by hand instead of with Harness, since the start itself is meant to fail and its
        // result is checked.
        GstBus *bus = gst_bus_new();
        gst_element_set_bus(e, bus);
        g_object_set(e, "key", c.key, "tag", c.tag, nullptr);
        if (c.snapshot) g_object_set(e, "snapshot-tag", c.snapshot, nullptr);
        // Sources and sinks start on the way to PAUSED, so this is where a missing block or sector
        // must show.
        EXPECT_EQ(gst_element_set_state(e, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
        GstMessage *m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        ASSERT_NE(m, nullptr);
        GError *error = nullptr;
        gst_message_parse_error(m, &error, nullptr);
        EXPECT_TRUE(has(error->message, c.says)) << error->message;
        if (c.key == absent) {
            EXPECT_TRUE(has(error->message, std::to_string(absent))) << error->message;
        }
        g_error_free(error);
        gst_message_unref(m);
        // An element has to be back in the NULL state before its last reference goes, even when
        // its start failed.
        gst_element_set_state(e, GST_STATE_NULL);
        gst_object_unref(bus);
        gst_object_unref(e);
    }
}

// One writer per frame queue: while the example producer writes "main", a
// shmemsink on it fails to start with the producer's process, and so does
// a second producer; once the first is SIGKILLed, the sink starts.
TEST_F(Elements, ASecondWriterFailsToStartAndTheNextOneStartsAfterAKill) {
    const std::string producer = SHMEM_BUILD_DIR "/examples/shmem-producer";
    const std::string key = std::to_string(key_);
    auto spawn = [&](int err_fd) {
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            if (err_fd >= 0) dup2(err_fd, STDERR_FILENO);
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, STDOUT_FILENO);
            execl(producer.c_str(), producer.c_str(), "--key", key.c_str(), "--tag", "main", "--pattern", "100000000",
                  "--rate", "50", static_cast<char *>(nullptr));
            _exit(127);
        }
        return pid;
    };
    const pid_t first = spawn(-1);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(shmtest::Eventually([this] { return SharedMem_GetWriterPid(main_) > 0; }));
    EXPECT_EQ(SharedMem_GetWriterPid(main_), first);

    GstElement *e = element("shmemsink", "main");
    GstBus *bus = gst_bus_new();
    gst_element_set_bus(e, bus);
    EXPECT_EQ(gst_element_set_state(e, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    GstMessage *m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    ASSERT_NE(m, nullptr);
    GError *error = nullptr;
    gst_message_parse_error(m, &error, nullptr);
    EXPECT_TRUE(has(error->message, "is written by process " + std::to_string(first))) << error->message;
    g_error_free(error);
    gst_message_unref(m);
    gst_element_set_state(e, GST_STATE_NULL);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t second = spawn(fds[1]);
    close(fds[1]);
    const std::string said = shmtest::ReadToEnd(fds[0]);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_TRUE(has(said, "frame queue 'main' of block " + key + " is written by process " + std::to_string(first)))
        << said;

    kill(first, SIGKILL);
    ASSERT_EQ(waitpid(first, &status, 0), first);
    EXPECT_EQ(SharedMem_GetWriterPid(main_), 0) << "the kernel let the dead writer's claim go";
    EXPECT_EQ(gst_element_set_state(e, GST_STATE_PAUSED), GST_STATE_CHANGE_SUCCESS);
    gst_element_set_state(e, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(e);
}

TEST_F(Elements, DropModeDropsUpToTheNextKeyFrameAndWarnsOnce) {
    // A lossless writer with nobody reading: the queue fills up, then every
    // reservation is refused.
    TShmSector *tiny = OpenSector(block_, 1, 1000);
    const TStreamHeader *q = queue(tiny);
    const uint32_t area = q->dwEndOffset - q->dwStartOffset;
    // An eighth of the area each, so only about eight of the 20 frames fit. The push still returns
    // OK for the dropped ones, as a drop must not stop the pipeline.
    const size_t size = area / 8;
    GstElement *e = element("shmemsink", "tiny");
    g_object_set(e, "lossless", TRUE, "on-refused", 1 /* drop */, nullptr);
    Harness h(e);
    gst_harness_play(h.get());
    const int pushed = 20;
    for (int i = 0; i < pushed; i++)
        ASSERT_EQ(gst_harness_push(h.get(), frame_buffer(access_unit(size, 'd'), i % 5 == 0)), GST_FLOW_OK);
    guint64 frames = 0, dropped = 0;
    g_object_get(h.element(), "frames", &frames, "dropped", &dropped, nullptr);
    // The latest index counts the frames only because the full queue never rewinds here: index 7
    // would mean 8 frames.
    EXPECT_EQ(frames, static_cast<guint64>(q->iLatestIndex + 1));
    EXPECT_EQ(frames + dropped, static_cast<guint64>(pushed));
    EXPECT_GE(dropped, 10u);
    EXPECT_TRUE(has(h.message(GST_MESSAGE_WARNING), "Dropping frames")) << "a warning";
    EXPECT_EQ(h.message(GST_MESSAGE_WARNING), "") << "and only one";

    // Once read, the writer gets in again, but only at a key frame.
    TShmSector *reader = OpenSector(block_, 1, 7);
    TBufClient *client = nullptr;
    TQueryParam p;
    memset(&p, 0, sizeof p);
    p.dwFlags = SHM_QUERY_RING | SHM_QUERY_FROM_OLDEST;
    void *data = nullptr;
    uint32_t got = 0;
    // Reading and releasing each frame once takes away the reason for refusing the writer. The
    // next push is then dropped for being a P-frame, not for lack of room.
    for (int i = 0; i <= q->iLatestIndex; i++) {
        ASSERT_EQ(SharedMem_QueryReadBuffer(reader, &client, &data, &got, &p), 0) << i;
        SharedMem_ReleaseBufClient(client);
    }
    SharedMem_FreeBufClient(&client);
    const int before = q->iLatestIndex;
    ASSERT_EQ(gst_harness_push(h.get(), frame_buffer(access_unit(size, 'p'), false)), GST_FLOW_OK);
    EXPECT_EQ(q->iLatestIndex, before) << "a P-frame after drops is dropped too";
    ASSERT_EQ(gst_harness_push(h.get(), frame_buffer(access_unit(size, 'k'), true)), GST_FLOW_OK);
    // Compared for a change and not for + 1, because the write may rewind to a lower index.
    EXPECT_NE(q->iLatestIndex, before) << "a key frame is written";
    EXPECT_EQ(q->atEntry[q->iLatestIndex].dwFlags & SHM_FLAG_PFRAME, 0u);
}

TEST_F(Elements, StalledWriterResetsTheSectorAfterStallMs) {
    size_t size = 0;
    Harness h(stalling_sink(&size));
    gst_harness_play(h.get());
    for (int i = 0; i < 6; i++) ASSERT_EQ(gst_harness_push(h.get(), frame_buffer(access_unit(size, 's'), true)), GST_FLOW_OK);
    guint64 frames = 0, resets = 0;
    g_object_get(h.element(), "frames", &frames, "resets", &resets, nullptr);
    EXPECT_EQ(frames, 6u) << "nothing dropped: the writer waited, then reset";
    EXPECT_GE(resets, 1u);
    EXPECT_TRUE(has(h.message(GST_MESSAGE_WARNING), "resetting the sector"));
}

TEST_F(Elements, StalledWriterDoesNotResetWhileALiveReaderHoldsAFrame) {
    // Lossless frames nobody reads stall the sink; a live reader (attach ID
    // 5, its handle open) holds one of them, which the sink steps over.  A
    // reset would change the bytes it reads: the sink waits on past its
    // stall bound instead, and goes on where the held frame was once it is
    // given back.
    TShmSector *reader = OpenSector(block_, 1, 5);
    size_t size = 0;
    Harness h(stalling_sink(&size));
    gst_harness_play(h.get());
    for (int i = 0; i < 3; i++) ASSERT_EQ(gst_harness_push(h.get(), frame_buffer(access_unit(size, 'a' + i), true)), GST_FLOW_OK);
    TBufClient *client = nullptr;
    TQueryParam p{};
    p.dwFlags = SHM_QUERY_RING | SHM_QUERY_FROM_OLDEST;
    void *data = nullptr;
    uint32_t got = 0;
    ASSERT_EQ(SharedMem_QueryReadBuffer(reader, &client, &data, &got, &p), 0);
    const std::string before(static_cast<const char *>(data), got);
    std::atomic<int> pushed{0};
    std::thread pusher([&] {
        for (int i = 0; i < 2; i++) {
            if (gst_harness_push(h.get(), frame_buffer(access_unit(size, 'x'), true)) == GST_FLOW_OK) ++pushed;
        }
    });
    usleep(300 * 1000);  // fifteen stall bounds
    guint64 resets = 0;
    g_object_get(h.element(), "resets", &resets, nullptr);
    EXPECT_EQ(resets, 0u);
    EXPECT_EQ(std::string(static_cast<const char *>(data), got), before) << "the held bytes changed";
    EXPECT_TRUE(has(h.message(GST_MESSAGE_WARNING), "Live readers (attach IDs 0x20) hold frames")) << "warned once";
    EXPECT_EQ(pushed, 1) << "the first fits after the three, the second waits";
    SharedMem_FreeBufClient(&client);
    pusher.join();
    EXPECT_EQ(pushed, 2);
}

TEST_F(Elements, SourceEndsWithEosAndAWarningWhenTheBlockIsRemovedWhileItWaits) {
    Harness h(element("shmemsrc", "main"));
    gst_harness_play(h.get());
    const TStreamHeader *q = queue(main_);
    // Bit 0 of the commit signal: a reader sleeps in the wait.
    ASSERT_TRUE(eventually([q] { return shmtest::ReaderSleeps(q); }));
    SharedMem_Remove(key_);
    bool eos = false;
    // Other events, such as stream start, caps and segment, may come before EOS, so a few are
    // skipped.
    for (int i = 0; i < 10 && !eos; i++) {
        GstEvent *e = gst_harness_pull_event(h.get());
        ASSERT_NE(e, nullptr);
        eos = GST_EVENT_TYPE(e) == GST_EVENT_EOS;
        gst_event_unref(e);
    }
    EXPECT_TRUE(eos);
    const std::string warning = h.message(GST_MESSAGE_WARNING);
    EXPECT_TRUE(has(warning, "removed")) << warning;
    EXPECT_TRUE(has(warning, std::to_string(key_))) << warning;
}

TEST_F(Elements, StateChangeUnlocksAWaitingSource) {
    for (bool flush : {false, true}) {
        SCOPED_TRACE(flush ? "flush" : "state change");
        // A new source for each round, torn down at its end, so that neither round depends on the
        // state the other left.
        Harness h(element("shmemsrc", "main"));
        gst_harness_play(h.get());
        const TStreamHeader *q = queue(main_);
        ASSERT_TRUE(eventually([q] { return shmtest::ReaderSleeps(q); }));
        if (flush) {
            // A flush returns the waiting create with FLUSHING; afterwards the
            // source goes on and takes the next frame.
            ASSERT_TRUE(gst_element_send_event(h.element(), gst_event_new_flush_start()));
            // The stop has to follow the start, or the element would keep refusing data and the
            // frame written next would not come through.
            ASSERT_TRUE(gst_element_send_event(h.element(), gst_event_new_flush_stop(TRUE)));
            write(main_, access_unit(44, 'f'), 0);
            GstBuffer *b = gst_harness_pull(h.get());
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(buffer_bytes(b), access_unit(44, 'f'));
            gst_buffer_unref(b);
        }
        // Returns although no frame comes: the test hangs (and times out)
        // when unlock does not reach the waiting thread.
        EXPECT_EQ(gst_element_set_state(h.element(), GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    }
}

TEST_F(Elements, StateChangeUnlocksASinkWaitingForReaders) {
    TShmSector *tiny = OpenSector(block_, 1, 1000);
    const TStreamHeader *q = queue(tiny);
    // Three frames at most fit, so one of the four pushes has to wait. With stall-ms 0 the test
    // relies on the sink waiting on without a reset.
    const size_t size = (q->dwEndOffset - q->dwStartOffset) / 3;
    GstElement *e = element("shmemsink", "tiny");
    g_object_set(e, "lossless", TRUE, "stall-ms", 0, nullptr);
    Harness h(e);
    gst_harness_play(h.get());
    // Written by the pushing thread and read by the test, hence atomic. The loop in the thread
    // ends at the first result that is not OK.
    std::atomic<int> last{GST_FLOW_OK};
    std::thread pusher([&] {
        for (int i = 0; i < 4 && last == GST_FLOW_OK; i++)
            last = gst_harness_push(h.get(), frame_buffer(access_unit(size, 'w'), true));
    });
    // The writer announces its sleep in the refusing entry's flags.
    ASSERT_TRUE(eventually([q] {
        // No more than four frames are pushed, so the refusing entry is looked for among the first
        // four.
        for (int i = 0; i < 4; i++)
            if (shmtest::WriterSleeps(&q->atEntry[i])) return true;
        return false;
    }));
    // Has to come before the join: the pusher is stuck in its push until the state change wakes
    // the sink.
    EXPECT_EQ(gst_element_set_state(h.element(), GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    pusher.join();
    // FLUSHING and not ERROR: an interrupted wait is part of a normal shutdown.
    EXPECT_EQ(last, GST_FLOW_FLUSHING);
}

TEST_F(Elements, SinkDescribesItsStreamTimesItsFramesAndMarksItsEnd) {
    Harness h(element("shmemsink", "main"));
    gst_harness_play(h.get());
    const char vga[] = "video/x-h264,stream-format=byte-stream,alignment=au,width=640,height=480,framerate=25/1";
    const char hd[] = "video/x-h264,stream-format=byte-stream,alignment=au,width=1280,height=720,framerate=30000/1001";
    struct Frame {
        const char *caps;  // set before the frame, or null
        bool key;
        GstClockTime pts, duration;
        int version;         // the description it belongs to: 1 or 2
        const char *carries;  // the caps of the description it carries, or null
        uint32_t width, height, num, den;
    } frames[] = {
        {vga, true, 1 * GST_SECOND, 40 * GST_MSECOND, 1, vga, 640, 480, 25, 1},
        {nullptr, false, 1040 * GST_MSECOND, 40 * GST_MSECOND, 1, nullptr, 0, 0, 0, 0},
        {hd, false, 1080 * GST_MSECOND, 40 * GST_MSECOND, 1, nullptr, 0, 0, 0, 0},  // a description starts at a key frame
        {nullptr, true, 1120 * GST_MSECOND, 33 * GST_MSECOND, 2, hd, 1280, 720, 30000, 1001},
        {nullptr, false, GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE, 2, nullptr, 0, 0, 0, 0},
    };
    for (const Frame &f : frames) {
        if (f.caps != nullptr) gst_harness_set_src_caps_str(h.get(), f.caps);
        GstBuffer *b = frame_buffer(access_unit(64, 'm'), f.key);
        GST_BUFFER_PTS(b) = f.pts;
        GST_BUFFER_DURATION(b) = f.duration;
        ASSERT_EQ(gst_harness_push(h.get(), b), GST_FLOW_OK);
    }
    TShmSector *reader = OpenSector(block_, 0, 5);
    TStreamInfo newest;
    ASSERT_EQ(SharedMem_GetStreamInfo(reader, &newest), 1) << "the newest key frame's";
    TBufClient *client = nullptr;
    TQueryParam p{};
    p.dwFlags = SHM_QUERY_RING | SHM_QUERY_FROM_OLDEST;
    void *data = nullptr;
    uint32_t size = 0;
    uint32_t versions[3] = {0, 0, 0};
    for (const Frame &f : frames) {
        SCOPED_TRACE(testing::Message() << "frame at " << f.pts);
        ASSERT_EQ(SharedMem_QueryReadBuffer(reader, &client, &data, &size, &p), 0);
        EXPECT_EQ(size, 64u) << "the frame's bytes are as before";
        TFrameMeta meta;
        TStreamInfo info;
        const int mask = SharedMem_GetFrameMeta(reader, client, &meta, &info);
        ASSERT_GE(mask, 0);
        EXPECT_EQ(meta.qwPts, f.pts == GST_CLOCK_TIME_NONE ? SHM_TIME_NONE : f.pts) << "the running time";
        EXPECT_EQ(meta.qwDuration, f.duration == GST_CLOCK_TIME_NONE ? SHM_TIME_NONE : f.duration);
        EXPECT_EQ((mask & SHM_META_INFO) != 0, f.carries != nullptr);
        if (versions[f.version] == 0) versions[f.version] = meta.dwInfoVersion;
        EXPECT_EQ(meta.dwInfoVersion, versions[f.version]);
        if (f.carries != nullptr) {
            EXPECT_EQ(info.dwVersion, meta.dwInfoVersion);
            EXPECT_STREQ(info.szCodec, "h264");
            EXPECT_EQ(info.dwWidth, f.width);
            EXPECT_EQ(info.dwHeight, f.height);
            EXPECT_EQ(info.dwRateNum, f.num);
            EXPECT_EQ(info.dwRateDen, f.den);
            GstCaps *published = gst_caps_from_string(info.szCaps), *expected = gst_caps_from_string(f.carries);
            ASSERT_NE(published, nullptr) << info.szCaps;
            EXPECT_TRUE(gst_caps_is_equal(published, expected)) << info.szCaps;
            gst_caps_unref(published);
            gst_caps_unref(expected);
        }
        EXPECT_EQ(SharedMem_StreamEnded(reader, client), SHM_END_NONE);
        SharedMem_ReleaseBufClient(client);
    }
    EXPECT_NE(versions[1], 0u);
    EXPECT_NE(versions[2], versions[1]) << "new caps, a new version";
    EXPECT_EQ(newest.dwVersion, versions[2]);
    ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_eos()));
    EXPECT_EQ(SharedMem_StreamEnded(reader, client), SHM_END_MARKED) << "EOS marks the end after the last frame";
    SharedMem_FreeBufClient(&client);
}

// Pulls buffers until the one with bytes (a live source may first take the
// frame before, when it is recent); the caps current then, "" when none.
std::string caps_at(GstHarness *h, const std::string &bytes) {
    for (int i = 0; i < 3; i++) {
        GstBuffer *b = gst_harness_pull(h);
        if (b == nullptr) return "";
        const bool found = buffer_bytes(b) == bytes;
        gst_buffer_unref(b);
        if (!found) continue;
        GstCaps *caps = gst_pad_get_current_caps(h->sinkpad);
        if (caps == nullptr) return "";
        gchar *text = gst_caps_to_string(caps);
        std::string s = text;
        g_free(text);
        gst_caps_unref(caps);
        return s;
    }
    return "";
}

TEST_F(Elements, SourceNegotiatesTheQueuesDescriptionOrFallsBackWithoutOne) {
    const char kH265[] = "video/x-h265,stream-format=byte-stream,alignment=au,width=320,height=240";
    TStreamInfo h265{}, fields{};
    g_strlcpy(h265.szCaps, kH265, sizeof h265.szCaps);
    g_strlcpy(h265.szCodec, "h265", sizeof h265.szCodec);
    g_strlcpy(fields.szCodec, "h265", sizeof fields.szCodec);  // no caps string: from the codec, size and rate
    fields.dwWidth = 640, fields.dwHeight = 480, fields.dwRateNum = 25, fields.dwRateDen = 1;
    struct Case {
        const char *what;
        TStreamInfo *info;  // the writer's description, or none
        const char *property;
        const char *negotiated;
    } cases[] = {
        {"a writer without a description", nullptr, nullptr, kH264},
        {"a caps string", &h265, nullptr, kH265},
        {"codec, size and rate",
         &fields,
         nullptr,
         "video/x-h265,stream-format=byte-stream,alignment=au,width=640,height=480,framerate=25/1"},
        {"the caps property", &h265, kH264, kH264},
    };
    char fill = 'a';
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string frame = access_unit(40, fill++);
        ASSERT_EQ(SharedMem_SetStreamInfo(main_, c.info), 0);
        GstElement *e = element("shmemsrc", "main");
        if (c.property != nullptr) {
            GstCaps *caps = gst_caps_from_string(c.property);
            g_object_set(e, "caps", caps, nullptr);
            gst_caps_unref(caps);
        }
        Harness h(e);
        gst_harness_play(h.get());
        ASSERT_TRUE(eventually([this] { return shmtest::ReaderSleeps(queue(main_)); }));
        if (c.info != nullptr)
            write_timed(main_, frame, 0, GST_SECOND, 40 * GST_MSECOND);
        else
            write(main_, frame, 0);
        TStreamInfo known;
        EXPECT_EQ(SharedMem_GetStreamInfo(main_, &known), c.info != nullptr ? 1 : 0) << "unknown without one";
        const std::string text = caps_at(h.get(), frame);
        GstCaps *negotiated = gst_caps_from_string(text.c_str()), *expected = gst_caps_from_string(c.negotiated);
        ASSERT_NE(negotiated, nullptr) << "no caps";
        EXPECT_TRUE(gst_caps_is_equal(negotiated, expected)) << text;
        gst_caps_unref(expected);
        gst_caps_unref(negotiated);
    }

    // A new description comes with the next key frame: the source
    // renegotiates there, not at the delta frame before it.
    ASSERT_EQ(SharedMem_SetStreamInfo(main_, &h265), 0);
    Harness h(element("shmemsrc", "main"));
    gst_harness_play(h.get());
    ASSERT_TRUE(eventually([this] { return shmtest::ReaderSleeps(queue(main_)); }));
    write_timed(main_, access_unit(40, 'k'), 0, GST_SECOND, 40 * GST_MSECOND);
    const std::string first = caps_at(h.get(), access_unit(40, 'k'));
    EXPECT_TRUE(has(first, "width=(int)320")) << first;
    ASSERT_EQ(SharedMem_SetStreamInfo(main_, &fields), 0);
    write_timed(main_, access_unit(40, 'p'), SHM_FLAG_PFRAME, GST_SECOND + 40 * GST_MSECOND, 40 * GST_MSECOND);
    EXPECT_EQ(caps_at(h.get(), access_unit(40, 'p')), first) << "a delta frame keeps the caps";
    write_timed(main_, access_unit(40, 'K'), 0, GST_SECOND + 80 * GST_MSECOND, 40 * GST_MSECOND);
    const std::string next = caps_at(h.get(), access_unit(40, 'K'));
    EXPECT_TRUE(has(next, "width=(int)640") && has(next, "framerate=(fraction)25/1")) << next;
}

TEST_F(Elements, SourceGivesTheWritersTimesWithTheirExactSpacing) {
    // Committed a millisecond apart (faster than real time, as from a file),
    // 40 ms apart in the writer's time; one frame without a time between;
    // then the writer's time goes back 8 s (its pipeline started again).
    const uint32_t tick = SharedMem_CurrentTick() - 100;
    const GstClockTime ms = GST_MSECOND;
    struct Frame {
        GstClockTime pts;  // none: a frame without a time
        GstClockTime after;  // exactly this after the buffer before, or none
    } frames[] = {
        {10000 * ms, GST_CLOCK_TIME_NONE}, {10040 * ms, 40 * ms}, {10080 * ms, 40 * ms},
        {GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE}, {2000 * ms, GST_CLOCK_TIME_NONE}, {2040 * ms, 40 * ms},
    };
    uint32_t t = tick;
    for (const Frame &f : frames) {
        if (f.pts == GST_CLOCK_TIME_NONE)
            write(main_, access_unit(40, 'n'), 0, ++t);
        else
            write_timed(main_, access_unit(40, 't'), 0, f.pts, 40 * ms, ++t);
    }
    GstElement *e = element("shmemsrc", "main");
    g_object_set(e, "from-oldest", TRUE, "attach-id", 4, nullptr);
    Harness h(e);
    gst_harness_play(h.get());
    GstClockTime before = 0;
    for (const Frame &f : frames) {
        SCOPED_TRACE(testing::Message() << "frame at " << f.pts);
        GstBuffer *b = gst_harness_pull(h.get());
        ASSERT_NE(b, nullptr);
        ASSERT_TRUE(GST_BUFFER_PTS_IS_VALID(b));
        EXPECT_GE(GST_BUFFER_PTS(b), before) << "never earlier than the buffer before";
        if (f.after != GST_CLOCK_TIME_NONE) {
            EXPECT_EQ(GST_BUFFER_PTS(b) - before, f.after);
        }
        EXPECT_EQ(GST_BUFFER_DURATION(b), f.pts == GST_CLOCK_TIME_NONE ? GST_CLOCK_TIME_NONE : 40 * ms);
        before = GST_BUFFER_PTS(b);
        gst_buffer_unref(b);
    }
}

TEST_F(Elements, AttachIdOutOfRangeOrInUseByAnotherReaderFailsTheStart) {
    // Only open handles count as alive on this block.
    liveness_ = shmtest::Liveness::kRealHandles;
    int key = 0;
    TShmBlock *block = MakeBlock("2M", {"1M+main", "256K-other"}, &key);
    ASSERT_NE(block, nullptr);
    TShmSector *writer = OpenSector(block, 0, 1000);
    for (int i = 0; i < 2; i++) write(writer, access_unit(40, 'k'), 0);
    // Attach ID 5 reads "main" and holds a frame; 6 is open on "other" only;
    // 7 has a hold in "main" left by a reader that is gone.
    TBufClient *client = nullptr;
    {
        TQueryParam latest{};
        latest.dwFlags = SHM_QUERY_RING;
        void *bytes = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(SharedMem_QueryReadBuffer(OpenSector(block, 0, 5), &client, &bytes, &length, &latest), 0);
    }
    ASSERT_NE(OpenSector(block, 1, 6), nullptr);
    TStreamHeader *q = static_cast<TStreamHeader *>(writer->pHeader);
    q->atEntry[0].abyRefCount[7] = 1;
    struct Case {
        int attach_id;
        const char *error;  // null: it starts
    } cases[] = {
        {20, "Attach ID 20 is out of range: a reader's attach ID is 0 to 15."},
        {-1, "Attach ID -1 is out of range"},
        {16, "Attach ID 16 is out of range"},
        {5, "Attach ID 5 is in use by another reader of frame queue 'main' of block"},
        {6, nullptr},
        {7, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attach_id);
        GstElement *e = gst_element_factory_make("shmemsrc", nullptr);
        ASSERT_NE(e, nullptr);
        GstBus *bus = gst_bus_new();
        gst_element_set_bus(e, bus);
        g_object_set(e, "key", key, "tag", "main", "attach-id", c.attach_id, nullptr);
        gint set = 0;
        g_object_get(e, "attach-id", &set, nullptr);
        EXPECT_EQ(set, c.attach_id) << "taken as given, judged at start";
        EXPECT_EQ(gst_element_set_state(e, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE, c.error != nullptr);
        GstMessage *m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        EXPECT_EQ(m != nullptr, c.error != nullptr);
        if (m != nullptr) {
            GError *error = nullptr;
            gst_message_parse_error(m, &error, nullptr);
            EXPECT_TRUE(c.error != nullptr && has(error->message, c.error)) << error->message;
            g_error_free(error);
            gst_message_unref(m);
        }
        gst_element_set_state(e, GST_STATE_NULL);
        gst_object_unref(bus);
        gst_object_unref(e);
    }
    SharedMem_FreeBufClient(&client);
}

// Raw video at an odd size, as GStreamer lays it out by default: planes one
// after the other, each line rounded up to 4 bytes, the luma plane of 4:2:0
// formats an even number of lines.
struct RawFormat {
    const char *format;
    int planes;
    size_t line[3], rows[3], lines[3];  // per plane: visible bytes of a line, visible lines, lines in the layout
};
const RawFormat kRawFormats[] = {
    {"I420", 3, {33, 17, 17}, {17, 9, 9}, {18, 9, 9}},
    {"NV12", 2, {33, 34, 0}, {17, 9, 0}, {18, 9, 0}},
    {"RGB", 1, {99, 0, 0}, {17, 0, 0}, {17, 0, 0}},
    {"RGBx", 1, {132, 0, 0}, {17, 0, 0}, {17, 0, 0}},
    {"GRAY8", 1, {33, 0, 0}, {17, 0, 0}, {17, 0, 0}},
};
std::string raw_caps(const RawFormat &f) {
    return std::string("video/x-raw,format=") + f.format + ",width=33,height=17,framerate=30/1";
}
size_t stride4(size_t n) { return (n + 3) & ~size_t{3}; }
size_t default_size(const RawFormat &f) {
    size_t n = 0;
    for (int p = 0; p < f.planes; p++) n += stride4(f.line[p]) * f.lines[p];
    return n;
}
char pixel(int plane, size_t row, size_t x) { return static_cast<char>(plane * 71 + row * 13 + x * 7 + 1); }
// A frame with the given strides and plane offsets (size bytes in all):
// visible bytes from pixel(), the rest of every line 0xEE.
std::string raw_frame(const RawFormat &f, const size_t *stride, const size_t *offset, size_t size) {
    std::string b(size, '\xEE');
    for (int p = 0; p < f.planes; p++)
        for (size_t y = 0; y < f.rows[p]; y++)
            for (size_t x = 0; x < f.line[p]; x++) b[offset[p] + y * stride[p] + x] = pixel(p, y, x);
    return b;
}

TEST_F(Elements, SinkAcceptsRawVideoOfTheUsualFormatsAndFramesOfAnyStrides) {
    GstElement *sink = gst_element_factory_make("shmemsink", nullptr);
    ASSERT_NE(sink, nullptr);
    GstPad *pad = gst_element_get_static_pad(sink, "sink");
    const std::pair<std::string, bool> cases[] = {
        {"video/x-raw,format=I420,width=1920,height=1080,framerate=30/1", true},
        {"video/x-raw,format=BGR,width=33,height=17,framerate=0/1", true},
        {raw_caps(kRawFormats[1]), true},
        {raw_caps(kRawFormats[3]), true},
        {raw_caps(kRawFormats[4]), true},
        {"video/x-raw,format=v210,width=48,height=16,framerate=30/1", false},
        {"video/x-raw(memory:DMABuf),format=I420,width=64,height=64,framerate=30/1", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        GstCaps *caps = gst_caps_from_string(c.first.c_str());
        EXPECT_EQ(gst_pad_query_accept_caps(pad, caps) != FALSE, c.second);
        gst_caps_unref(caps);
    }
    gst_object_unref(pad);
    gst_object_unref(sink);

    // Upstream learns that it may send frames of any strides (a GstVideoMeta).
    Harness h(element("shmemsink", "main"));
    gst_harness_set_src_caps_str(h.get(), raw_caps(kRawFormats[0]).c_str());
    gst_harness_play(h.get());
    GstCaps *caps = gst_caps_from_string(raw_caps(kRawFormats[0]).c_str());
    GstQuery *query = gst_query_new_allocation(caps, TRUE);
    gst_caps_unref(caps);
    ASSERT_TRUE(gst_pad_peer_query(h->srcpad, query));
    EXPECT_TRUE(gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr));
    gst_query_unref(query);
}

// Whatever the strides of upstream's buffers, the queue holds the frame in
// the default layout, a key frame; a buffer in that layout goes in as it is.
TEST_F(Elements, SinkWritesRawFramesInTheDefaultLayoutWhateverTheirStrides) {
    // Bytes of other frames everywhere: the padding of a copied frame must
    // not keep them.
    const TStreamHeader *area = queue(main_);
    memset(block_->pBase + area->dwStartOffset, 0xAA, area->dwEndOffset - area->dwStartOffset);
    int n = 0;
    for (const RawFormat &f : kRawFormats) {
        for (bool padded : {false, true}) {
            SCOPED_TRACE(testing::Message() << f.format << (padded ? " padded" : " default"));
            size_t stride[4] = {0}, offset[4] = {0}, size = 0;
            for (int p = 0; p < f.planes; p++) {
                stride[p] = stride4(f.line[p]) + (padded ? 64 : 0);
                offset[p] = size + (padded ? 32 : 0);
                size = offset[p] + stride[p] * f.lines[p];
            }
            const std::string bytes = raw_frame(f, stride, offset, size + (padded ? 8 : 0));
            GstBuffer *b = frame_buffer(bytes, false);  // marked delta: a raw frame is a key frame all the same
            if (padded) {
                gsize moff[GST_VIDEO_MAX_PLANES] = {0};
                gint mstride[GST_VIDEO_MAX_PLANES] = {0};
                for (int p = 0; p < f.planes; p++) moff[p] = offset[p], mstride[p] = static_cast<gint>(stride[p]);
                gst_buffer_add_video_meta_full(b, GST_VIDEO_FRAME_FLAG_NONE, gst_video_format_from_string(f.format), 33,
                                               17, f.planes, moff, mstride);
            }
            GstElement *sink = element("shmemsink", "main");
            Harness h(sink);
            gst_harness_set_src_caps_str(h.get(), raw_caps(f).c_str());
            gst_harness_play(h.get());
            ASSERT_EQ(gst_harness_push(h.get(), b), GST_FLOW_OK) << h.message(GST_MESSAGE_ERROR);
            const TStreamHeader *q = queue(main_);
            ASSERT_EQ(q->iLatestIndex, n++);
            const TShmEntry &e = q->atEntry[q->iLatestIndex];
            EXPECT_EQ(e.dwFlags & SHM_FLAG_PFRAME, 0u);
            ASSERT_EQ(e.dwSize, default_size(f));
            const std::string stored(reinterpret_cast<const char *>(block_->pBase + e.dwOffset), e.dwSize);
            if (!padded) {
                EXPECT_TRUE(stored == bytes) << "the buffer as it is";
                continue;
            }
            size_t at = 0;
            for (int p = 0; p < f.planes; p++) {
                const size_t s = stride4(f.line[p]);
                for (size_t y = 0; y < f.lines[p]; y++, at += s) {
                    std::string want(s, '\0');
                    for (size_t x = 0; x < f.line[p] && y < f.rows[p]; x++) want[x] = pixel(p, y, x);
                    ASSERT_TRUE(stored.compare(at, s, want) == 0) << "plane " << p << " line " << y;
                }
            }
        }
    }
    // A buffer that holds less than a frame is an error, and nothing is written.
    Harness h(element("shmemsink", "main"));
    gst_harness_set_src_caps_str(h.get(), raw_caps(kRawFormats[0]).c_str());
    gst_harness_play(h.get());
    EXPECT_EQ(gst_harness_push(h.get(), frame_buffer(std::string(default_size(kRawFormats[0]) - 4, 'x'), true)),
              GST_FLOW_ERROR);
    EXPECT_TRUE(has(h.message(GST_MESSAGE_ERROR), "whole frame"));
    EXPECT_EQ(queue(main_)->iLatestIndex, n - 1);
}

// In place, exactly a frame of the caps long, with a GstVideoMeta of the
// default layout when downstream takes one; a frame shorter than the caps
// say is an error.
TEST_F(Elements, SourceHandsOutRawFramesInPlaceWithAVideoMetaWhenDownstreamTakesOne) {
    const RawFormat &f = kRawFormats[0];
    const size_t stride[3] = {36, 20, 20}, offset[3] = {0, 648, 828};
    std::string frame = raw_frame(f, stride, offset, default_size(f));
    ASSERT_EQ(frame.size(), 1008u);
    frame.replace(frame.size() - 3, 3, 3, '\0');  // zero bytes at the end are the frame's too
    write(main_, frame, 0);
    write(main_, frame + "\x01\x02\x03\x04", SHM_FLAG_PFRAME);  // longer: the caps' length of it, a key frame
    write(main_, frame.substr(0, 500), 0);
    for (bool meta : {false, true}) {
        SCOPED_TRACE(meta ? "downstream takes video meta" : "no video meta");
        GstElement *e = element("shmemsrc", "main");
        GstCaps *caps = gst_caps_from_string(raw_caps(f).c_str());
        g_object_set(e, "attach-id", meta ? 8 : 9, "from-oldest", TRUE, "caps", caps, nullptr);
        gst_caps_unref(caps);
        Harness h(e);
        if (meta) gst_harness_add_propose_allocation_meta(h.get(), GST_VIDEO_META_API_TYPE, nullptr);
        gst_harness_play(h.get());
        std::vector<GstBuffer *> got;
        for (int i = 0; i < 2; i++) {
            GstBuffer *b = gst_harness_pull(h.get());
            ASSERT_NE(b, nullptr);
            EXPECT_TRUE(buffer_bytes(b) == frame);
            EXPECT_FALSE(GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT));
            // In place: a byte changed through another mapping shows in it.
            char *in_segment = reinterpret_cast<char *>(block_->pBase + queue(main_)->atEntry[i].dwOffset);
            in_segment[5] = 'X';
            EXPECT_EQ(buffer_bytes(b)[5], 'X');
            in_segment[5] = frame[5];
            const GstVideoMeta *vm = gst_buffer_get_video_meta(b);
            ASSERT_EQ(vm != nullptr, meta);
            if (vm != nullptr) {
                EXPECT_EQ(vm->format, GST_VIDEO_FORMAT_I420);
                EXPECT_EQ(vm->width, 33u);
                EXPECT_EQ(vm->height, 17u);
                ASSERT_EQ(vm->n_planes, 3u);
                for (int p = 0; p < 3; p++) {
                    EXPECT_EQ(vm->offset[p], offset[p]);
                    EXPECT_EQ(vm->stride[p], static_cast<gint>(stride[p]));
                }
            }
            got.push_back(b);
        }
        std::string error;
        EXPECT_TRUE(eventually([&] { return !(error = h.message(GST_MESSAGE_ERROR)).empty(); }));
        EXPECT_TRUE(has(error, "smaller than a frame of the raw video caps")) << error;
        EXPECT_EQ(gst_harness_try_pull(h.get()), nullptr) << "no buffer for the short frame";
        for (GstBuffer *b : got) gst_buffer_unref(b);
        EXPECT_EQ(held(queue(main_), meta ? 8 : 9), 0);
    }
}

}  // namespace
