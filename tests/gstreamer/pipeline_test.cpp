// The elements in pipelines as a user runs them: gst-launch-1.0 processes on a
// block made by the utility, H.264 from x264enc, every reader decoded with
// avdec_h264 to per-frame checksums (checksumsink) and compared with the
// checksums of decoding the encoder's own output (tee'd to a file): three
// readers at once (a live shmemsrc, a timeshift shmemsrc and shmem-consumer),
// a lossless reader on a queue smaller than the stream, a reader started
// mid-stream, and a reader killed with SIGKILL while it holds frames.  The
// stream beside the frames: an H.265 queue read without a caps property, a
// recording whose packets keep the camera's 30 fps exactly, readers that end
// with the writer's EOS, or with a warning when the writer is killed, and a
// writer started again after its end.
// Raw video: the readers' frames against the very buffers the camera
// pipeline gave the sink (tee'd to a checksumsink), bit for bit.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "shmem.h"

namespace {

using e2e::Child;

// The camera side: x264enc with an IDR frame every 30 frames, no other intra
// frames (a scene cut makes one, which h264parse marks as a key unit although
// it carries no SPS and PPS) and no B-frames,
// SPS and PPS before every key frame (late readers need them), the encoder's
// output tee'd to ref, then to the element the caller adds after "t. ! queue !".
std::string encode(const std::string &ref, const std::string &x264_options = "") {
    return "x264enc key-int-max=30 tune=zerolatency option-string=scenecut=0 " + x264_options +
           " ! h264parse config-interval=-1 ! tee name=t t. ! queue ! filesink location=" + ref;
}

std::vector<std::string> words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// The checksums checksumsink printed, in order (other lines are skipped).
std::vector<std::string> checksums(const std::string &text) {
    static const std::regex line("^[0-9]+:[0-9]{2}:[0-9]{2}\\.[0-9]+ ([0-9a-f]{40})$");
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    std::smatch m;
    while (std::getline(in, l))
        if (std::regex_match(l, m, line)) out.push_back(m[1]);
    return out;
}

class Pipelines : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("GST_PLUGIN_PATH", SHMEM_GST_PLUGIN_DIR, 1);
        setenv("GST_REGISTRY", SHMEM_GST_PLUGIN_DIR "/registry.bin", 1);
    }
    // gst-launch-1.0 -q with the pipeline's words; stdout and stderr to
    // files named after it.
    Child *launch(const std::string &name, const std::string &pipeline, const std::vector<std::string> &env = {}) {
        std::vector<std::string> args = {"-q"};
        for (const auto &w : words(pipeline)) args.push_back(w);
        children_.emplace_back(
            new Child(SHMEM_GST_LAUNCH, args, dir.Path(name + ".out"), dir.Path(name + ".err"), env));
        return children_.back().get();
    }
    Child *consumer(const std::vector<std::string> &args) {
        children_.emplace_back(new Child(e2e::example_path("shmem-consumer"), args, dir.Path("consumer.out"),
                                         dir.Path("consumer.err")));
        return children_.back().get();
    }
    std::string out(const std::string &name) const { return e2e::read_file(dir.Path(name + ".out")); }
    // The checksums of decoding an H.264 (or, with codec "h265", H.265) file.
    std::vector<std::string> decode(const std::string &file, const std::string &codec = "h264") {
        Child *c = launch("decode", "filesrc location=" + file + " ! " + codec + "parse ! avdec_" + codec + " ! checksumsink");
        EXPECT_TRUE(c->wait(60000));
        EXPECT_EQ(c->status(), 0) << c->err();
        return checksums(out("decode"));
    }
    static std::string src(int key, const std::string &options) {
        return "shmemsrc key=" + std::to_string(key) + " tag=main " + options;
    }
    static std::string decoded(int key, const std::string &options) {
        return src(key, options) + " ! h264parse ! avdec_h264 ! checksumsink";
    }
    static std::string sink(int key, const std::string &options) {
        return "shmemsink key=" + std::to_string(key) + " tag=main sync=false " + options;
    }
    // Waits until every attach ID of mask has a handle open: the readers
    // opened the frame queue and will take its first frame.
    static bool readers_ready(int key, uint32_t mask) {
        TShmBlock *b = nullptr;
        if (SharedMem_Attach(&b, 0, key, 1) != 0) return false;
        bool ready = false;
        for (int i = 0; i < 3000 && !ready; i++) {
            uint32_t live = 0;
            ready = SharedMem_GetLiveAttachIDs(b, &live, nullptr) == 0 && (live & mask) == mask;
            if (!ready) usleep(10000);
        }
        SharedMem_Detach(&b);
        return ready;
    }
    // A camera at 100 frames a second whose stream (8 Mbit/s of snow) laps a
    // queue of 1 MiB every second or so, its encoder output tee'd to ref.h264.
    Child *fast_camera(int key, int frames) {
        return launch("writer", "videotestsrc is-live=true num-buffers=" + std::to_string(frames) +
                                    " pattern=snow ! video/x-raw,width=320,height=240,framerate=100/1 ! " +
                                    encode(dir.Path("ref.h264"), "bitrate=8000") + " t. ! queue ! " + sink(key, ""));
    }
    static void expect_clean(Child *c, const char *what) {
        EXPECT_TRUE(c->wait(60000)) << what << " did not end";
        EXPECT_EQ(c->status(), 0) << what << ": " << c->err();
        EXPECT_EQ(c->err().find("WARNING"), std::string::npos) << what << ": " << c->err();
    }

    e2e::TempDir dir;
    std::vector<std::unique_ptr<Child>> children_;  // before dir goes: killed first
};

const char kQueue16M[] = "<sector0><mode>stream</mode><size>16M</size><tag>main</tag><allow>1</allow></sector0>";

TEST_F(Pipelines, ThreeReadersAtOnceGetEveryFrameOfTheEncoderInOrder) {
    e2e::Block block(dir, "24M", kQueue16M);
    ASSERT_TRUE(block.allocated()) << block.allocate_output();
    const int key = block.key();
    Child *live = launch("live", decoded(key, "attach-id=3 from-oldest=true timeout-ms=3000"));
    Child *shifted = launch("shifted", decoded(key, "attach-id=4 delay=1000 from-oldest=true timeout-ms=3000"));
    Child *reader = consumer({"--key", block.key_text(), "--tag", "main", "--id", "5", "--from-oldest", "--frames",
                              "300", "-o", dir.Path("consumer.h264")});
    ASSERT_TRUE(readers_ready(key, 1u << 3 | 1u << 4 | 1u << 5));
    Child *writer = launch("writer", "videotestsrc num-buffers=300 ! video/x-raw,width=320,height=240,framerate=30/1 ! " +
                                         encode(dir.Path("ref.h264")) + " t. ! queue ! " +
                                         sink(key, "lossless=true"));
    expect_clean(writer, "writer");
    expect_clean(live, "live reader");
    expect_clean(shifted, "timeshift reader");
    expect_clean(reader, "shmem-consumer");

    const std::vector<std::string> ref = decode(dir.Path("ref.h264"));
    ASSERT_EQ(ref.size(), 300u);
    EXPECT_EQ(checksums(out("live")), ref);
    EXPECT_EQ(checksums(out("shifted")), ref);
    EXPECT_EQ(decode(dir.Path("consumer.h264")), ref);
}

TEST_F(Pipelines, LosslessReaderOfAQueueSmallerThanTheStreamMissesNothing) {
    // The stream is several times the queue: the writer waits for the reader.
    e2e::Block block(dir, "2M", "<sector0><mode>stream</mode><size>512K</size><tag>main</tag></sector0>");
    ASSERT_TRUE(block.allocated()) << block.allocate_output();
    const int key = block.key();
    Child *reader = launch("reader", src(key, "attach-id=3 from-oldest=true timeout-ms=3000") +
                                         " ! queue max-size-buffers=2 ! h264parse ! avdec_h264 ! checksumsink");
    ASSERT_TRUE(readers_ready(key, 1u << 3));
    Child *writer =
        launch("writer", "videotestsrc num-buffers=300 pattern=snow ! video/x-raw,width=320,height=240,framerate=30/1 ! " +
                             encode(dir.Path("ref.h264")) + " t. ! queue ! " +
                             sink(key, "lossless=true stall-ms=0"));
    expect_clean(writer, "writer");
    expect_clean(reader, "reader");
    const std::vector<std::string> ref = decode(dir.Path("ref.h264"));
    ASSERT_EQ(ref.size(), 300u);
    EXPECT_EQ(checksums(out("reader")), ref);
    EXPECT_GT(e2e::read_file(dir.Path("ref.h264")).size(), 2u * 512 * 1024) << "the test needs a larger stream";
}

TEST_F(Pipelines, ReaderStartedMidStreamBeginsAtAKeyFrameAndDecodesWithoutAnError) {
    std::string why;
    if (!e2e::ensure_ffmpeg(&why)) GTEST_SKIP() << why;
    e2e::Block block(dir, "24M", kQueue16M);
    ASSERT_TRUE(block.allocated()) << block.allocate_output();
    const int key = block.key();
    Child *writer =
        launch("writer", "videotestsrc is-live=true num-buffers=200 ! video/x-raw,width=320,height=240,framerate=50/1 ! " +
                             encode(dir.Path("ref.h264")) + " t. ! queue ! " + sink(key, ""));
    {
        e2e::Observer observer(key);
        ASSERT_TRUE(observer.ok());
        const TStreamHeader *q = observer.queue("main");
        ASSERT_NE(q, nullptr);
        // Mid-GOP: past the second key frame (every 30th) and before the third.
        for (int i = 0; i < 3000 && __atomic_load_n(&q->iLatestIndex, __ATOMIC_ACQUIRE) < 40; i++) usleep(5000);
        ASSERT_GE(q->iLatestIndex, 40);
    }
    Child *late = launch("late", src(key, "attach-id=6 timeout-ms=2000") + " ! tee name=l l. ! queue ! filesink location=" +
                                     dir.Path("late.h264") + " l. ! queue ! h264parse ! avdec_h264 ! checksumsink");
    expect_clean(writer, "writer");
    expect_clean(late, "late reader");

    const std::vector<e2e::AccessUnit> units = e2e::access_units(dir.Path("late.h264"));
    ASSERT_FALSE(units.empty());
    EXPECT_TRUE(units.front().key) << "the first frame is a key frame";
    std::string errors;
    EXPECT_TRUE(e2e::decodes_cleanly(dir.Path("late.h264"), &errors)) << errors;
    // From its key frame on it has every frame of the encoder.
    const std::vector<std::string> ref = decode(dir.Path("ref.h264"));
    const std::vector<std::string> got = checksums(out("late"));
    ASSERT_FALSE(got.empty());
    size_t start = 0;
    while (start < ref.size() && ref[start] != got.front()) start++;
    ASSERT_LT(start, ref.size());
    EXPECT_GT(start, 30u) << "it joined after the second key frame";
    EXPECT_EQ(got, std::vector<std::string>(ref.begin() + static_cast<long>(start), ref.end()));
}

TEST_F(Pipelines, ReaderKilledWhileItHoldsFramesLeavesTheSinkAndTheOtherReadersRunning) {
    // A queue that the stream laps several times, so the writer comes to the
    // frames the killed reader held.
    e2e::Block block(dir, "2M", "<sector0><mode>stream</mode><size>1M</size><tag>main</tag></sector0>");
    ASSERT_TRUE(block.allocated()) << block.allocate_output();
    const int key = block.key();
    Child *survivor = launch("survivor", decoded(key, "attach-id=3 from-oldest=true timeout-ms=3000"));
    // The victim keeps each frame half a second: it holds frames when killed.
    Child *victim = launch("victim", src(key, "attach-id=4 from-oldest=true") +
                                         " ! identity sleep-time=500000 ! fakesink");
    ASSERT_TRUE(readers_ready(key, 1u << 3 | 1u << 4));
    Child *writer = fast_camera(key, 300);
    {
        // Killed once it holds a frame, mid-stream.
        e2e::Observer observer(key);
        ASSERT_TRUE(observer.ok());
        bool holds = false;
        for (int i = 0; i < 2000 && !holds; i++) {
            holds = observer.held_entries(4) > 0;
            if (!holds) usleep(5000);
        }
        ASSERT_TRUE(holds) << victim->err();
    }
    victim->signal(SIGKILL);
    ASSERT_TRUE(victim->wait(10000));
    EXPECT_EQ(victim->status(), 256 + SIGKILL);

    expect_clean(writer, "writer");
    EXPECT_EQ(writer->err().find("resetting"), std::string::npos) << "no reset was needed: " << writer->err();
    expect_clean(survivor, "surviving reader");
    const std::vector<std::string> ref = decode(dir.Path("ref.h264"));
    ASSERT_EQ(ref.size(), 300u);
    EXPECT_EQ(checksums(out("survivor")), ref);
    EXPECT_GT(e2e::read_file(dir.Path("ref.h264")).size(), 2u * 1024 * 1024) << "the stream must lap the queue";
    e2e::Observer observer(key);
    EXPECT_EQ(observer.held_entries(4), 0) << "the writer cleared the dead reader's holds";
}

// A reader that writes the stream to its standard output, with every
// library line turned on: the file holds only H.264 (exactly the encoder's
// bytes), and the library's lines are in GStreamer's debug log on standard
// error, under the category "shmem".
TEST_F(Pipelines, LibraryLinesNeverMixWithAStreamOnStandardOutput) {
    e2e::Block block(dir, "24M", kQueue16M);
    ASSERT_TRUE(block.allocated()) << block.allocate_output();
    const int key = block.key();
    Child *reader = launch("stdout", src(key, "attach-id=3 from-oldest=true timeout-ms=3000") + " ! fdsink fd=1",
                           {"SHM_DEBUG=7", "GST_DEBUG=shmem:7", "GST_DEBUG_NO_COLOR=1"});
    ASSERT_TRUE(readers_ready(key, 1u << 3));
    Child *writer = launch("writer", "videotestsrc num-buffers=100 ! video/x-raw,width=320,height=240,framerate=30/1 ! " +
                                         encode(dir.Path("ref.h264")) + " t. ! queue ! " + sink(key, "lossless=true"),
                           {"SHM_DEBUG=7"});
    expect_clean(writer, "writer");
    EXPECT_TRUE(reader->wait(60000));
    EXPECT_EQ(reader->status(), 0) << reader->err();
    const std::string stream = out("stdout");
    EXPECT_EQ(stream.find("[shmem]"), std::string::npos);
    EXPECT_EQ(stream.find("SharedMem_"), std::string::npos);
    EXPECT_TRUE(stream == e2e::read_file(dir.Path("ref.h264"))) << "the stream differs from the encoder's bytes";
    EXPECT_NE(reader->err().find("shmem "), std::string::npos) << reader->err();
    EXPECT_NE(reader->err().find("[shmem] : Shared Memory Sector 0 Tag main initialized"), std::string::npos)
        << reader->err();
    EXPECT_EQ(out("writer").find("[shmem]"), std::string::npos) << out("writer");
}

TEST_F(Pipelines, StuckReadersNeverBlockTheCameraNorCostTheLiveReaderAFrame) {
    // A queue the stream laps several times.  One reader sleeps 20 s on every
    // buffer, another is stopped (SIGSTOP) while its sink keeps its last
    // buffer (2.5 s, laps of the queue): the camera pipeline runs
    // at its rate without a stall or a reset, the live reader decodes every
    // frame, and the stopped reader goes on and ends cleanly.  (What a
    // reader that lost frames reports: the harness tests.)
    e2e::Block block(dir, "2M", "<sector0><mode>stream</mode><size>1M</size><tag>main</tag></sector0>");
    ASSERT_TRUE(block.allocated()) << block.allocate_output();
    const int key = block.key();
    Child *live = launch("live", decoded(key, "attach-id=3 from-oldest=true timeout-ms=3000"));
    Child *sleeper = launch("sleeper", src(key, "attach-id=4") + " ! identity sleep-time=20000000 ! fakesink");
    Child *stopped = launch("stopped", src(key, "attach-id=5 timeout-ms=2000") + " ! fakesink");
    ASSERT_TRUE(readers_ready(key, 1u << 3 | 1u << 4 | 1u << 5));
    Child *writer = fast_camera(key, 400);
    {
        e2e::Observer observer(key);
        ASSERT_TRUE(observer.ok());
        const TStreamHeader *q = observer.queue("main");
        ASSERT_NE(q, nullptr);
        // The stream is flowing (the encoder has started) and both hold frames.
        bool holds = false;
        for (int i = 0; i < 2000 && !holds; i++) {
            holds = __atomic_load_n(&q->iLatestIndex, __ATOMIC_ACQUIRE) >= 30 && observer.held_entries(5) > 0 &&
                    observer.held_entries(4) > 0;
            if (!holds) usleep(5000);
        }
        ASSERT_TRUE(holds) << stopped->err() << sleeper->err();
    }
    stopped->signal(SIGSTOP);
    auto now = [] {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    const double start = now();
    usleep(2500 * 1000);  // the writer laps the queue meanwhile
    stopped->signal(SIGCONT);
    expect_clean(writer, "writer");
    // 400 frames at 100 a second: a camera that was never held up.
    EXPECT_LT(now() - start, 8.0) << "the camera pipeline was held up";
    EXPECT_EQ(writer->err().find("resetting"), std::string::npos) << writer->err();
    expect_clean(live, "live reader");
    EXPECT_TRUE(stopped->wait(20000));
    EXPECT_EQ(stopped->status(), 0) << stopped->err();
    sleeper->signal(SIGKILL);
    const std::vector<std::string> ref = decode(dir.Path("ref.h264"));
    ASSERT_EQ(ref.size(), 400u);
    EXPECT_EQ(checksums(out("live")), ref);
    EXPECT_GT(e2e::read_file(dir.Path("ref.h264")).size(), 2u * 1024 * 1024) << "the stream must lap the queue";
}

// The description beside the frames tells a reader without a caps property
// that the queue holds H.265 (an H.264 source's default caps would fail with
// "No valid frames found"), and the writer's EOS ends it: no timeout-ms.
TEST_F(Pipelines, H265QueueIsReadWithoutACapsPropertyToTheWritersEnd) {
    e2e::Block block(dir, "24M", kQueue16M);
    ASSERT_TRUE(block.allocated()) << block.allocate_output();
    const int key = block.key();
    Child *reader = launch("reader", src(key, "attach-id=3 from-oldest=true") + " ! h265parse ! avdec_h265 ! checksumsink");
    ASSERT_TRUE(readers_ready(key, 1u << 3));
    Child *writer = launch("writer", "videotestsrc num-buffers=60 ! video/x-raw,width=320,height=240,framerate=30/1 ! "
                                     "x265enc key-int-max=30 tune=zerolatency ! h265parse config-interval=-1 ! "
                                     "tee name=t t. ! queue ! filesink location=" + dir.Path("ref.h265") +
                                     " t. ! queue ! " + sink(key, "lossless=true"));
    expect_clean(writer, "writer");
    expect_clean(reader, "reader");
    const std::vector<std::string> ref = decode(dir.Path("ref.h265"), "h265");
    ASSERT_EQ(ref.size(), 60u);
    EXPECT_EQ(checksums(out("reader")), ref);
}

// A recording of a live 30 fps camera: the writer's timestamps, not the
// tick's 10 ms steps, so every packet lasts 33.3 ms and the file says 30/1.
TEST_F(Pipelines, RecordingOfA30FpsCameraKeepsItsFrameRateExactly) {
    std::string why;
    if (!e2e::ensure_ffmpeg(&why)) GTEST_SKIP() << why;
    e2e::Block block(dir, "24M", kQueue16M);
    ASSERT_TRUE(block.allocated()) << block.allocate_output();
    const int key = block.key();
    const std::string mp4 = dir.Path("rec.mp4");
    Child *recorder = launch("recorder", src(key, "attach-id=3") + " ! h264parse ! mp4mux ! filesink location=" + mp4);
    ASSERT_TRUE(readers_ready(key, 1u << 3));
    Child *writer = launch("writer", "videotestsrc is-live=true num-buffers=90 ! "
                                     "video/x-raw,width=320,height=240,framerate=30/1 ! " +
                                         encode(dir.Path("ref.h264")) + " t. ! queue ! " +
                                         "shmemsink key=" + std::to_string(key) + " tag=main");
    expect_clean(writer, "writer");
    expect_clean(recorder, "recorder");
    std::string rate, packets;
    ASSERT_EQ(e2e::shell("ffprobe -v error -select_streams v -show_entries stream=r_frame_rate -of csv=p=0 " + mp4, &rate), 0)
        << rate;
    EXPECT_EQ(rate, "30/1\n");
    ASSERT_EQ(e2e::shell("ffprobe -v error -select_streams v -show_entries packet=pts_time,duration_time -of csv=p=0 " +
                             mp4 + " | sort -t, -k1 -g",
                         &packets),
              0)
        << packets;
    std::istringstream in(packets);
    std::string line;
    std::vector<double> pts;
    while (std::getline(in, line)) {
        SCOPED_TRACE(line);
        double t = 0, d = 0;
        ASSERT_EQ(sscanf(line.c_str(), "%lf,%lf", &t, &d), 2);
        EXPECT_NEAR(d, 1.0 / 30, 0.001) << "its duration";
        if (!pts.empty()) {
            EXPECT_NEAR(t - pts.back(), 1.0 / 30, 0.001) << "after the packet before";
        }
        pts.push_back(t);
    }
    EXPECT_EQ(pts.size(), 90u);
}

// Two readers with the default timeout-ms=0 end by themselves with the
// writer's EOS after its 90 frames, every one of them; a reader that waits
// on the ended queue gets the next writer's frames (its first reservation
// clears the end) and ends with that writer's EOS; a writer killed mid-stream
// ends its readers with a warning that names its process.
TEST_F(Pipelines, ReadersEndWithTheWritersEndOrItsDeath) {
    e2e::Block block(dir, "24M", kQueue16M);
    ASSERT_TRUE(block.allocated()) << block.allocate_output();
    const int key = block.key();
    Child *first = launch("first", decoded(key, "attach-id=3 from-oldest=true"));
    Child *second = launch("second", decoded(key, "attach-id=4 from-oldest=true"));
    ASSERT_TRUE(readers_ready(key, 1u << 3 | 1u << 4));
    const std::string camera = "videotestsrc num-buffers=90 ! video/x-raw,width=320,height=240,framerate=30/1 ! ";
    Child *writer = launch("writer", camera + encode(dir.Path("ref.h264")) + " t. ! queue ! " + sink(key, "lossless=true"));
    expect_clean(writer, "writer");
    expect_clean(first, "first reader");
    expect_clean(second, "second reader");
    const std::vector<std::string> ref = decode(dir.Path("ref.h264"));
    ASSERT_EQ(ref.size(), 90u);
    EXPECT_EQ(checksums(out("first")), ref);
    EXPECT_EQ(checksums(out("second")), ref);

    Child *next = launch("next", decoded(key, "attach-id=5"));
    ASSERT_TRUE(readers_ready(key, 1u << 5));
    EXPECT_TRUE(next->running()) << "a live reader of an ended queue waits for the next writer: " << next->err();
    // A camera this time: the live reader takes its first frame as it comes.
    Child *again = launch("again", "videotestsrc is-live=true num-buffers=90 ! "
                                   "video/x-raw,width=320,height=240,framerate=30/1 ! " +
                                       encode(dir.Path("again.h264")) + " t. ! queue ! " + sink(key, "lossless=true"));
    expect_clean(again, "the writer started again");
    expect_clean(next, "the reader of the writer started again");
    EXPECT_EQ(checksums(out("next")), decode(dir.Path("again.h264")));

    // gst-launch-1.0 -q prints no warnings: the debug log shows it.
    Child *orphan = launch("orphan", decoded(key, "attach-id=6"), {"GST_DEBUG=shmemsrc:2", "GST_DEBUG_NO_COLOR=1"});
    ASSERT_TRUE(readers_ready(key, 1u << 6));
    Child *doomed = launch("doomed", "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=30/1 ! " +
                                         encode(dir.Path("doomed.h264")) + " t. ! queue ! " + sink(key, ""));
    {
        e2e::Observer observer(key);
        ASSERT_TRUE(observer.ok());
        const TStreamHeader *q = observer.queue("main");
        ASSERT_NE(q, nullptr);
        const int before = __atomic_load_n(&q->iLatestIndex, __ATOMIC_ACQUIRE);
        for (int i = 0; i < 3000 && __atomic_load_n(&q->iLatestIndex, __ATOMIC_ACQUIRE) < before + 10; i++) usleep(5000);
        ASSERT_GE(q->iLatestIndex, before + 10) << doomed->err();
    }
    doomed->signal(SIGKILL);
    ASSERT_TRUE(doomed->wait(10000));
    ASSERT_TRUE(orphan->wait(60000)) << "the reader of a killed writer did not end";
    EXPECT_EQ(orphan->status(), 0) << orphan->err();
    EXPECT_NE(orphan->err().find("warning: The writer of the frame queue of block " + block.key_text() + " (process " +
                                 std::to_string(doomed->pid()) + ") is gone without ending its stream."),
              std::string::npos)
        << orphan->err();
    const std::string said = orphan->err();
    EXPECT_EQ(said.find("is gone without"), said.rfind("is gone without")) << "one warning: " << said;
    EXPECT_GE(checksums(out("orphan")).size(), 10u) << "it decoded the frames before";
}

// The camera side of raw video: videotestsrc's moving ball (every frame
// differs) in the caps given, tee'd to a checksumsink (the reference,
// on standard output) and to the sink.
std::string raw_camera(const std::string &caps, int frames, const std::string &sink_element) {
    return "videotestsrc is-live=true pattern=ball num-buffers=" + std::to_string(frames) + " ! " + caps +
           " ! tee name=t t. ! queue ! checksumsink t. ! queue ! " + sink_element;
}

TEST_F(Pipelines, RawI420At1080pReachesTwoReadersBitExact) {
    e2e::Block block(dir, "80M", "<sector0><mode>stream</mode><size>64M</size><tag>main</tag></sector0>");
    ASSERT_TRUE(block.allocated()) << block.allocate_output();
    const int key = block.key();
    const std::string caps = "video/x-raw,format=I420,width=1920,height=1080,framerate=30/1";
    // Readers as an analytics pipeline starts (videoconvert, here with
    // nothing to convert): one takes every frame in place, its caps from the
    // queue's description; the other, with caps given, has one frame in
    // flight and a queue that keeps three, so most of its frames are copies.
    // Both end with the writer's end of stream.
    Child *in_place = launch("in-place", src(key, "attach-id=3 from-oldest=true") + " ! videoconvert ! checksumsink");
    Child *copies = launch("copies", src(key, "attach-id=4 from-oldest=true frames-in-flight=1 caps=" + caps) +
                                         " ! queue max-size-buffers=3 ! videoconvert ! checksumsink");
    ASSERT_TRUE(readers_ready(key, 1u << 3 | 1u << 4));
    Child *writer = launch("writer", raw_camera(caps, 90, sink(key, "lossless=true")));
    expect_clean(writer, "writer");
    expect_clean(in_place, "in-place reader");
    expect_clean(copies, "copying reader");
    const std::vector<std::string> ref = checksums(out("writer"));
    ASSERT_EQ(ref.size(), 90u);
    EXPECT_EQ(checksums(out("in-place")), ref);
    EXPECT_EQ(checksums(out("copies")), ref);
}

// Odd widths: lines padded to 4 bytes (NV12's and I420's planes, RGB, BGR,
// GRAY8).  One reader checks the bytes, padding included, the other hands
// the frames to videoconvert, which must find the planes where the caps say
// they are: its output is that of converting videotestsrc's own frames.
TEST_F(Pipelines, RawVideoAtAnOddWidthIsExactInEveryFormat) {
    const std::vector<std::string> formats = {"NV12", "RGBx", "RGB", "BGR", "GRAY8", "I420"};
    std::vector<std::unique_ptr<e2e::Block>> blocks;
    for (const std::string &f : formats) {
        SCOPED_TRACE(f);
        blocks.emplace_back(new e2e::Block(dir, "20M", kQueue16M));
        ASSERT_TRUE(blocks.back()->allocated()) << blocks.back()->allocate_output();
        const int key = blocks.back()->key();
        const std::string caps = "video/x-raw,format=" + f + ",width=321,height=241,framerate=30/1";
        launch("bytes-" + f, src(key, "attach-id=3 from-oldest=true timeout-ms=3000 caps=" + caps) + " ! checksumsink");
        launch("converted-" + f, src(key, "attach-id=4 from-oldest=true timeout-ms=3000 caps=" + caps) +
                                     " ! videoconvert ! video/x-raw,format=ARGB ! checksumsink");
        launch("direct-" + f, "videotestsrc pattern=ball num-buffers=30 ! " + caps +
                                  " ! videoconvert ! video/x-raw,format=ARGB ! checksumsink");
        ASSERT_TRUE(readers_ready(key, 1u << 3 | 1u << 4));
        launch("writer-" + f, raw_camera(caps, 30, sink(key, "lossless=true")));
    }
    for (const auto &c : children_) expect_clean(c.get(), "a pipeline");
    for (const std::string &f : formats) {
        SCOPED_TRACE(f);
        const std::vector<std::string> ref = checksums(out("writer-" + f));
        ASSERT_EQ(ref.size(), 30u);
        EXPECT_EQ(checksums(out("bytes-" + f)), ref);
        const std::vector<std::string> converted = checksums(out("direct-" + f));
        ASSERT_EQ(converted.size(), 30u);
        EXPECT_EQ(checksums(out("converted-" + f)), converted);
    }
}

}  // namespace
