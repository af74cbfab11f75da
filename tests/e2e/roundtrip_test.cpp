// H.264 video through a frame queue between separate processes: the example
// producer writes an encoded clip in real time into a block made by the
// utility, two example consumers read it (live in place to standard output,
// and timeshifted as add-on copies to a file), and ffmpeg checks that what
// came out decodes without error and is the input, frame by frame, from a
// key frame on without a gap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

using e2e::Child;

class VideoRoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!e2e::ensure_ffmpeg(&why)) GTEST_SKIP() << "no ffmpeg: " << why;
        ASSERT_TRUE(e2e::encode_clip(dir.Path("in.h264"), &why)) << why;
    }
    e2e::TempDir dir;
};

// One consumer's output: decodes cleanly, its frames are the input's frames
// from a key frame to the end of the clip with nothing missing, and its
// bytes are exactly the input's bytes of those access units.
void check_output(const std::string &path, const std::string &input, const std::vector<e2e::AccessUnit> &units,
                  const std::vector<std::string> &input_md5s, size_t *first_out, size_t *count_out) {
    std::string errors;
    EXPECT_TRUE(e2e::decodes_cleanly(path, &errors)) << errors;
    std::vector<std::string> md5s = e2e::frame_md5s(path);
    ASSERT_FALSE(md5s.empty());
    auto at = std::find(input_md5s.begin(), input_md5s.end(), md5s[0]);
    ASSERT_NE(at, input_md5s.end()) << "the first frame is none of the input's";
    size_t first = static_cast<size_t>(at - input_md5s.begin());
    EXPECT_TRUE(units[first].key) << "the output starts at frame " << first << ", a P-frame";
    ASSERT_LE(first + md5s.size(), input_md5s.size());
    for (size_t i = 0; i < md5s.size(); i++) EXPECT_EQ(md5s[i], input_md5s[first + i]) << "output frame " << i;
    EXPECT_EQ(first + md5s.size(), input_md5s.size()) << "frames missing before the end of the clip";
    // A live reader may only have missed the frames before the key frame it
    // started at, when it was not ready for the first one.
    EXPECT_GE(md5s.size(), input_md5s.size() - 25);
    size_t from = units[first].offset;
    size_t to = units.back().offset + units.back().size;
    std::string bytes = e2e::read_file(path);
    EXPECT_EQ(bytes.size(), to - from);
    EXPECT_TRUE(bytes == input.substr(from, to - from)) << "the bytes differ from the input's";
    *first_out = first;
    *count_out = md5s.size();
}

TEST_F(VideoRoundTrip, ClipArrivesIntactLiveAndTimeshifted) {
    e2e::Block block(dir, "8M",
                     "<sector0><mode>stream</mode><size>4M</size><tag>main</tag><allow>1</allow></sector0>"
                     "<sector1><mode>cache</mode><size>2M</size><tag>streaming</tag><cacheunit>256K</cacheunit>"
                     "</sector1>");
    ASSERT_TRUE(block.allocated()) << block.allocate_output();
    const std::string in = dir.Path("in.h264");
    const std::string input = e2e::read_file(in);
    const std::vector<e2e::AccessUnit> units = e2e::access_units(in);
    const std::vector<std::string> input_md5s = e2e::frame_md5s(in);
    ASSERT_EQ(units.size(), 100u);
    ASSERT_EQ(input_md5s.size(), 100u);
    const std::string consumer = e2e::example_path("shmem-consumer");
    const std::string key = block.key_text();

    // Live, in place, from the first key frame, to standard output.
    Child live(consumer, {"--key", key, "--tag", "main", "--id", "3", "--key-start", "--frames", "100", "--seconds", "40"},
               dir.Path("live.h264"), dir.Path("live.err"));
    // Timeshifted by one second, held back, as copies in the add-on cache.
    Child shifted(consumer,
                  {"--key", key, "--tag", "main", "--id", "1", "--cache", "--delay", "1000", "--key-start", "--frames",
                   "100", "--seconds", "40", "-o", dir.Path("shifted.h264")},
                  dir.Path("shifted.out"), dir.Path("shifted.err"));
    ASSERT_TRUE(live.wait_for_err("reading frame queue", 10000)) << live.err();
    ASSERT_TRUE(shifted.wait_for_err("reading frame queue", 10000)) << shifted.err();

    Child producer(e2e::example_path("shmem-producer"), {"--key", key, "--tag", "main", "--rate", "25", in},
                   dir.Path("producer.out"), dir.Path("producer.err"));
    ASSERT_TRUE(producer.wait(60000)) << producer.err();
    EXPECT_EQ(producer.status(), 0) << producer.err();
    EXPECT_NE(producer.err().find("100 frames written (4 key, " + std::to_string(input.size()) + " bytes)"),
              std::string::npos)
        << producer.err();

    ASSERT_TRUE(live.wait(60000)) << live.err();
    ASSERT_TRUE(shifted.wait(60000)) << shifted.err();
    EXPECT_EQ(live.status(), 0) << live.err();
    EXPECT_EQ(shifted.status(), 0) << shifted.err();

    size_t first = 0, count = 0;
    {
        SCOPED_TRACE("live");
        check_output(dir.Path("live.h264"), input, units, input_md5s, &first, &count);
        printf("live consumer: %zu frames from frame %zu, MD5s and bytes equal to the input's\n%s", count, first,
               live.err().c_str());
    }
    {
        SCOPED_TRACE("timeshifted");
        check_output(dir.Path("shifted.h264"), input, units, input_md5s, &first, &count);
        printf("timeshifted consumer: %zu frames from frame %zu, MD5s and bytes equal to the input's\n%s", count,
               first, shifted.err().c_str());
        // Every frame fits a 256 KiB buffer, so every one came as a copy.
        EXPECT_NE(shifted.err().find(std::to_string(count) + " frames taken (" + std::to_string(count) +
                                     " as add-on copies"),
                  std::string::npos)
            << shifted.err();
    }
    std::string output;
    EXPECT_TRUE(block.remove(&output)) << output;
}

}  // namespace
