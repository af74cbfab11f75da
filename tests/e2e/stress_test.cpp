// One producer and eight readers as separate processes on one block, with
// self-checking test frames (sequence number and CRC-32, random sizes from
// 64 bytes to a quarter of the data area): ring and add-on cache readers,
// live and timeshifted, key frames only, paced, and a reader of a cache
// sector that the producer fills with key-frame snapshots.  Every reader
// checks every frame it is handed (consumer --verify).  Halfway, a reader
// is killed with SIGKILL while it holds a frame and started again with the
// same attach ID, and the producer is killed with SIGKILL and restarted.
// Bounded in frames and in time; the block is deleted at the end.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

using e2e::Child;

struct ReaderSpec {
    const char *name;
    std::vector<std::string> args;
};

// The run and sequence number of the latest frame in the queue (-1 none).
long long latest_frame(const e2e::Observer &look, const TStreamHeader *h) {
    int latest = h->iLatestIndex;
    if (latest < 0 || latest >= SHM_STREAM_ENTRY_COUNT) return -1;
    uint32_t offset = h->atEntry[latest].dwOffset;
    if (offset < h->dwStartOffset || offset + 12 > h->dwEndOffset) return -1;
    uint32_t run, seq;
    memcpy(&run, look.base() + offset + 4, 4);
    memcpy(&seq, look.base() + offset + 8, 4);
    return static_cast<long long>(run) << 32 | seq;
}

// Waits (bounded) until the latest frame is at least frame `until` of run.
bool wait_for_frame(const e2e::Observer &look, const TStreamHeader *h, uint32_t run, uint32_t until, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        if (latest_frame(look, h) >= (static_cast<long long>(run) << 32 | until)) return true;
        usleep(5000);
    }
    return false;
}

// The number in front of " what" in a summary line ("2295 frames taken"),
// or after "what " ("not key 17"); -1 when there is none.
long number_before(const std::string &text, const std::string &what) {
    size_t at = text.find(" " + what);
    if (at == std::string::npos || at == 0) return -1;
    size_t begin = at;
    while (begin > 0 && isdigit(static_cast<unsigned char>(text[begin - 1]))) begin--;
    return begin == at ? -1 : std::stol(text.substr(begin, at - begin));
}

long number_after(const std::string &text, const std::string &what) {
    size_t at = text.find(what + " ");
    if (at == std::string::npos) return -1;
    return strtol(text.c_str() + at + what.size() + 1, nullptr, 10);
}

TEST(Stress, EightReadersOneProducerThroughCrashesWithoutABadFrame) {
    e2e::TempDir dir;
    e2e::Block block(dir, "12M",
                     "<sector0><mode>stream</mode><size>4M</size><tag>main</tag><allow>1</allow></sector0>"
                     "<sector1><mode>cache</mode><size>4M</size><tag>streaming</tag><cacheunit>128K</cacheunit>"
                     "</sector1>"
                     "<sector2><mode>cache</mode><size>4M</size><tag>snap</tag><cacheunit>1M</cacheunit></sector2>");
    ASSERT_TRUE(block.allocated()) << block.allocate_output();
    const std::string key = block.key_text();
    e2e::Observer look(block.key());
    ASSERT_TRUE(look.ok());
    const TStreamHeader *main = look.queue("main");
    ASSERT_NE(main, nullptr);

    const std::string consumer = e2e::example_path("shmem-consumer");
    const std::string producer = e2e::example_path("shmem-producer");
    const std::vector<std::string> common = {"--key", key, "--verify", "-o", "/dev/null", "--seconds", "240"};
    const int kVictim = 7;
    const ReaderSpec specs[8] = {
        {"id 0, add-on copies, live", {"--tag", "main", "--id", "0", "--cache"}},
        {"id 1, add-on copies, key start", {"--tag", "main", "--id", "1", "--cache", "--key-start"}},
        {"id 2, add-on copies, timeshift 200 ms", {"--tag", "main", "--id", "2", "--cache", "--delay", "200"}},
        {"id 3, in place, live", {"--tag", "main", "--id", "3"}},
        {"id 4, in place, key frames only", {"--tag", "main", "--id", "4", "--key-only"}},
        {"id 5, in place, paced 20 ms, key start", {"--tag", "main", "--id", "5", "--pace", "20", "--key-start"}},
        {"id 6, cache sector of snapshots", {"--tag", "snap", "--id", "6", "--cache-sector"}},
        {"id 7, in place, holds every frame 5 ms", {"--tag", "main", "--id", "7", "--hold-ms", "5"}},
    };
    std::vector<std::unique_ptr<Child>> readers;
    int started = 0;
    auto start_reader = [&](int i) {
        std::vector<std::string> args = common;
        args.insert(args.end(), specs[i].args.begin(), specs[i].args.end());
        std::string tag = "reader" + std::to_string(i) + "." + std::to_string(started++);
        return std::make_unique<Child>(consumer, args, dir.Path(tag + ".out"), dir.Path(tag + ".err"));
    };
    for (int i = 0; i < 8; i++) {
        readers.push_back(start_reader(i));
        ASSERT_TRUE(readers.back()->wait_for_err("reading", 10000)) << specs[i].name << ": " << readers.back()->err();
    }

    // First producer run: far more frames than it will live to write.
    const std::vector<std::string> producer_args = {"--key", key, "--tag", "main", "--snapshot", "snap", "--stall-ms",
                                                    "1000"};
    std::vector<std::string> first_args = producer_args;
    first_args.insert(first_args.end(), {"--pattern", "20000", "--run", "1", "--seed", "11"});
    auto first = std::make_unique<Child>(producer, first_args, dir.Path("producer1.out"), dir.Path("producer1.err"));
    ASSERT_TRUE(wait_for_frame(look, main, 1, 500, 60000)) << first->err();

    // Kill the victim while it holds a frame: a dead hold stays behind.
    bool dead_hold = false;
    for (int attempt = 0; attempt < 50 && !dead_hold; attempt++) {
        for (int i = 0; i < 2000 && look.held_entries(kVictim) == 0; i++) usleep(500);
        readers[kVictim]->signal(SIGKILL);
        ASSERT_TRUE(readers[kVictim]->wait(10000));
        dead_hold = look.held_entries(kVictim) > 0;
        readers[kVictim] = start_reader(kVictim);  // the same attach ID again
        ASSERT_TRUE(readers[kVictim]->wait_for_err("reading", 10000)) << readers[kVictim]->err();
    }
    ASSERT_TRUE(dead_hold) << "the reader was never caught holding a frame";
    long long at_kill = latest_frame(look, main);

    // Nobody with the victim's attach ID was alive when it was restarted, so
    // its new handle cleared the dead hold (or the producer clears it when it
    // meets it): the frames go on, and the sector is never reset.
    ASSERT_TRUE(wait_for_frame(look, main, 1, static_cast<uint32_t>(at_kill & 0xFFFFFFFF) + 300, 60000))
        << "no frames after the kill: " << first->err();
    EXPECT_EQ(first->err().find("resetting the sector"), std::string::npos) << first->err();

    // Kill the producer in the middle of its work, and start it again.
    first->signal(SIGKILL);
    ASSERT_TRUE(first->wait(10000));
    EXPECT_EQ(first->status(), 256 + SIGKILL);
    printf("first producer: %s", first->err().c_str());
    EXPECT_EQ(first->err().find("resetting the sector"), std::string::npos) << first->err();
    std::vector<std::string> second_args = producer_args;
    second_args.insert(second_args.end(), {"--pattern", "1500", "--run", "2", "--seed", "22"});
    Child second(producer, second_args, dir.Path("producer2.out"), dir.Path("producer2.err"));
    ASSERT_TRUE(second.wait(180000)) << second.err();
    EXPECT_EQ(second.status(), 0) << second.err();
    EXPECT_NE(second.err().find("1500 frames written"), std::string::npos) << second.err();
    printf("second producer: %s", second.err().c_str());

    // Let the timeshifted reader catch up, then stop every reader.
    usleep(1000000);
    for (auto &r : readers) r->signal(SIGTERM);
    for (int i = 0; i < 8; i++) {
        SCOPED_TRACE(specs[i].name);
        ASSERT_TRUE(readers[i]->wait(15000)) << "did not end on SIGTERM";
        std::string err = readers[i]->err();
        printf("%s: %s", specs[i].name, err.c_str());
        EXPECT_EQ(readers[i]->status(), 128 + SIGTERM) << err;  // 5 would mean a bad frame
        EXPECT_EQ(number_before(err, "bad"), 0) << err;
        EXPECT_GT(number_before(err, "frames taken"), 0) << err;
    }
    EXPECT_GT(number_after(readers[4]->err(), "not key"), 0) << "the key-only reader skipped no P-frame";
    EXPECT_EQ(look.held_entries(), 0) << "a hold was left behind";

    std::string output;
    EXPECT_TRUE(block.remove(&output)) << output;
    EXPECT_FALSE(e2e::Block::exists(block.key()));
}

}  // namespace
