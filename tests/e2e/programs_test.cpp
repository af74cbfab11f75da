// The example programs as a user meets them: help and bad options, missing
// blocks, tags and sectors of the wrong mode, bad and truncated input,
// frames too large for the sector, a reader that dies holding a frame, a
// block deleted under a reader, SIGINT/SIGTERM, and an idle reader that
// sleeps instead of polling.  Real processes, a block made and deleted by
// the utility.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "ipc_fixture.h"

namespace {

using e2e::Child;

const char kQueueAndCache[] =
    "<sector0><mode>stream</mode><size>4M</size><tag>main</tag><allow>1</allow></sector0>"
    "<sector1><mode>cache</mode><size>2M</size><tag>streaming</tag><cacheunit>256K</cacheunit></sector1>";

class Programs : public ::testing::Test {
protected:
    // Runs one of the example programs to its end (bounded).
    Child *run(const std::string &program, const std::vector<std::string> &args, int timeout_ms = 30000) {
        int n = static_cast<int>(children_.size());
        children_.emplace_back(new Child(e2e::example_path(program), args, dir.Path("out" + std::to_string(n)),
                                         dir.Path("err" + std::to_string(n))));
        Child *c = children_.back().get();
        EXPECT_TRUE(c->wait(timeout_ms)) << program << " did not end";
        return c;
    }
    Child *start(const std::string &program, const std::vector<std::string> &args, const std::string &out = "") {
        int n = static_cast<int>(children_.size());
        children_.emplace_back(new Child(e2e::example_path(program), args,
                                         out.empty() ? dir.Path("out" + std::to_string(n)) : out,
                                         dir.Path("err" + std::to_string(n))));
        return children_.back().get();
    }
    std::string out(const Child *c) const {
        for (size_t i = 0; i < children_.size(); i++)
            if (children_[i].get() == c) return e2e::read_file(dir.Path("out" + std::to_string(i)));
        return "";
    }
    bool need_clip() {
        std::string why;
        if (!e2e::ensure_ffmpeg(&why)) {
            skip_reason_ = "no ffmpeg: " + why;
            return false;
        }
        clip_ok_ = e2e::encode_clip(dir.Path("in.h264"), &why);
        EXPECT_TRUE(clip_ok_) << why;
        return clip_ok_;
    }
    e2e::TempDir dir;
    std::string skip_reason_;
    bool clip_ok_ = false;
    std::vector<std::unique_ptr<Child>> children_;  // before dir goes: killed first
};

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// How often the process has given up the CPU of its own accord (a sleep, a
// wait), from /proc; -1 when it cannot be read.
long voluntary_switches(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

TEST_F(Programs, HelpNamesTheExitStatusesAndBadOptionsAreRefused) {
    for (const char *program : {"shmem-producer", "shmem-consumer"}) {
        SCOPED_TRACE(program);
        Child *help = run(program, {"--help"});
        EXPECT_EQ(help->status(), 0);
        EXPECT_TRUE(has(out(help), "Exit status: 0")) << out(help);
        EXPECT_TRUE(has(out(help), "143 SIGTERM")) << out(help);
        Child *missing = run(program, {"--tag", "main"});
        EXPECT_EQ(missing->status(), 1);
        EXPECT_TRUE(has(missing->err(), "--key and --tag are required")) << missing->err();
        Child *unknown = run(program, {"--key", "5", "--tag", "main", "--frobnicate"});
        EXPECT_EQ(unknown->status(), 1);
        EXPECT_TRUE(has(unknown->err(), "unknown option '--frobnicate'")) << unknown->err();
        Child *bad_key = run(program, {"--key", "12ab", "--tag", "main"});
        EXPECT_EQ(bad_key->status(), 1);
        EXPECT_TRUE(has(bad_key->err(), "bad value for --key: '12ab'")) << bad_key->err();
    }
    EXPECT_EQ(run("shmem-producer", {"--key", "5", "--tag", "main", "--rate", "0"})->status(), 1);
    EXPECT_EQ(run("shmem-producer", {"--key", "5", "--tag", "main", "--loop", "2"})->status(), 1);  // stdin
    EXPECT_EQ(run("shmem-consumer", {"--key", "5", "--tag", "main", "--id", "16"})->status(), 1);
    EXPECT_EQ(run("shmem-consumer", {"--key", "5", "--tag", "main", "--cache-sector", "--delay", "5"})->status(), 1);
}

TEST_F(Programs, MissingBlockMissingTagAndWrongModeAreNamed) {
    e2e::Block block(dir, "8M", kQueueAndCache);
    ASSERT_TRUE(block.allocated()) << block.allocate_output();
    const std::string key = block.key_text();
    const std::string absent = std::to_string(shmtest::unique_key());
    struct Case {
        const char *program;
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {"shmem-producer", {"--key", absent, "--tag", "main"}, "no block under key"},
        {"shmem-consumer", {"--key", absent, "--tag", "main"}, "no block under key"},
        {"shmem-producer", {"--key", key, "--tag", "nosuch"}, "has no sector tagged 'nosuch'"},
        {"shmem-consumer", {"--key", key, "--tag", "nosuch"}, "has no sector tagged 'nosuch'"},
        {"shmem-producer", {"--key", key, "--tag", "streaming"}, "is a cache sector, not a frame queue"},
        {"shmem-producer", {"--key", key, "--tag", "main", "--snapshot", "main"}, "is a frame queue, not a cache"},
        {"shmem-consumer", {"--key", key, "--tag", "streaming"}, "(read it with --cache-sector)"},
        {"shmem-consumer", {"--key", key, "--tag", "main", "--cache-sector"}, "is a frame queue, not a cache sector"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.says);
        Child *p = run(c.program, c.args);
        EXPECT_EQ(p->status(), 2);
        EXPECT_TRUE(has(p->err(), c.says)) << p->err();
    }
    std::string output;
    EXPECT_TRUE(block.remove(&output)) << output;
}

TEST_F(Programs, BadOrTruncatedInputIsReportedAndNothingUnframedIsWritten) {
    if (!need_clip()) GTEST_SKIP() << skip_reason_;
    e2e::Block block(dir, "8M", kQueueAndCache);
    ASSERT_TRUE(block.allocated()) << block.allocate_output();
    const std::string key = block.key_text();
    const std::string clip = e2e::read_file(dir.Path("in.h264"));
    const std::vector<e2e::AccessUnit> units = e2e::access_units(dir.Path("in.h264"));
    ASSERT_EQ(units.size(), 100u);
    e2e::Observer look(block.key());
    ASSERT_TRUE(look.ok());
    const TStreamHeader *main = look.queue("main");
    ASSERT_NE(main, nullptr);

    // Not video at all: nothing reaches the queue.
    e2e::write_file(dir.Path("text.h264"), "This is a text file, not a video.\n");
    e2e::write_file(dir.Path("png.h264"), std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) + clip.substr(0, 4000));
    for (const char *name : {"text.h264", "png.h264"}) {
        SCOPED_TRACE(name);
        Child *p = run("shmem-producer", {"--key", key, "--tag", "main", dir.Path(name)});
        EXPECT_EQ(p->status(), 3) << p->err();
        EXPECT_TRUE(has(p->err(), "not an H.264 Annex-B stream")) << p->err();
        EXPECT_TRUE(has(p->err(), "0 frames written")) << p->err();
        EXPECT_EQ(main->iLatestIndex, -1);
    }
    // Cut inside the delimiter of frame 60: frames 0..59 arrive, exactly.
    e2e::write_file(dir.Path("cut.h264"), clip.substr(0, units[60].offset) + std::string("\0\0\0\x01\x09", 5));
    Child *cut = run("shmem-producer", {"--key", key, "--tag", "main", dir.Path("cut.h264")});
    EXPECT_EQ(cut->status(), 3) << cut->err();
    EXPECT_TRUE(has(cut->err(), "truncated")) << cut->err();
    EXPECT_TRUE(has(cut->err(), "60 frames written")) << cut->err();
    ASSERT_EQ(main->iLatestIndex, 59);
    const TShmEntry &last = main->atEntry[59];
    ASSERT_EQ(last.dwSize, (units[59].size + 3) & ~size_t{3});
    std::string stored(reinterpret_cast<const char *>(look.base()) + last.dwOffset, last.dwSize);
    EXPECT_TRUE(stored == clip.substr(units[59].offset, units[59].size) + std::string(last.dwSize - units[59].size, '\0'))
        << "frame 59 is not the input's access unit padded with zero bytes";
    EXPECT_EQ(last.dwFlags & SHM_FLAG_PFRAME, SHM_FLAG_PFRAME);
    EXPECT_EQ(main->atEntry[50].dwFlags & SHM_FLAG_PFRAME, 0u);  // an IDR picture: key frame

    std::string output;
    EXPECT_TRUE(block.remove(&output)) << output;
}

TEST_F(Programs, FrameLargerThanTheSectorIsReportedWithItsSizeAndSkipped) {
    if (!need_clip()) GTEST_SKIP() << skip_reason_;
    // One sector of 42 KiB: after its 41088-byte header, 1920 bytes of data.
    e2e::Block block(dir, "42K", "<sector0><mode>stream</mode><size>42K</size><tag>tiny</tag></sector0>");
    ASSERT_TRUE(block.allocated()) << block.allocate_output();
    const std::vector<e2e::AccessUnit> units = e2e::access_units(dir.Path("in.h264"));
    size_t too_large = 0;
    std::string first_line;
    for (size_t i = 0; i < units.size(); i++)
        if (((units[i].size + 3) & ~size_t{3}) > 1920) {
            if (!too_large)
                first_line = "frame " + std::to_string(i) + " (" + std::to_string(units[i].size) +
                             " bytes) is larger than the data area of 'tiny' (1920 bytes); skipped";
            too_large++;
        }
    ASSERT_GT(too_large, 0u);
    Child *p = run("shmem-producer", {"--key", block.key_text(), "--tag", "tiny", dir.Path("in.h264")});
    EXPECT_EQ(p->status(), 5) << p->err();
    EXPECT_TRUE(has(p->err(), first_line)) << p->err();
    EXPECT_TRUE(has(p->err(), std::to_string(units.size() - too_large) + " frames written")) << p->err();
    EXPECT_TRUE(has(p->err(), std::to_string(too_large) + " skipped as too large")) << p->err();
    std::string output;
    EXPECT_TRUE(block.remove(&output)) << output;
}

TEST_F(Programs, ADeadReadersHoldIsClearedWithoutAResetOrAStall) {
    if (!need_clip()) GTEST_SKIP() << skip_reason_;
    // 64 KiB: a data area of 24448 bytes, which the clip laps.
    e2e::Block block(dir, "64K", "<sector0><mode>stream</mode><size>64K</size><tag>main</tag></sector0>");
    ASSERT_TRUE(block.allocated()) << block.allocate_output();
    const std::string key = block.key_text();
    e2e::Observer look(block.key());
    ASSERT_TRUE(look.ok());

    // A reader with attach ID 5 takes a frame, holds it, and dies.
    Child *reader = start("shmem-consumer", {"--key", key, "--tag", "main", "--id", "5", "--hold-ms", "600000",
                                             "--seconds", "120", "-o", "/dev/null"});
    ASSERT_TRUE(reader->wait_for_err("reading frame queue", 10000)) << reader->err();
    Child *one = run("shmem-producer", {"--key", key, "--tag", "main", "--pattern", "1"});
    EXPECT_EQ(one->status(), 0) << one->err();
    for (int i = 0; i < 2000 && look.held_entries(5) == 0; i++) usleep(5000);
    ASSERT_EQ(look.held_entries(5), 1);
    reader->signal(SIGKILL);
    ASSERT_TRUE(reader->wait(10000));
    ASSERT_EQ(look.held_entries(5), 1) << "the dead reader's hold is gone already";

    // The producer laps the ring and meets the dead hold: nobody with attach
    // ID 5 is alive, so the reservation clears it and goes on, with no reset
    // and without waiting for its stall bound.
    Child *p = run("shmem-producer", {"--key", key, "--tag", "main", "--stall-ms", "500", "--loop", "2",
                                      dir.Path("in.h264")},
                   60000);
    EXPECT_EQ(p->status(), 0) << p->err();
    EXPECT_FALSE(has(p->err(), "resetting the sector")) << p->err();
    EXPECT_TRUE(has(p->err(), "200 frames written")) << p->err();
    EXPECT_EQ(look.held_entries(5), 0);
    std::string output;
    EXPECT_TRUE(block.remove(&output)) << output;
}

TEST_F(Programs, SignalsEndBothProgramsWithEveryHoldGivenBack) {
    if (!need_clip()) GTEST_SKIP() << skip_reason_;
    e2e::Block block(dir, "64K", "<sector0><mode>stream</mode><size>64K</size><tag>main</tag></sector0>");
    ASSERT_TRUE(block.allocated()) << block.allocate_output();
    const std::string key = block.key_text();
    e2e::Observer look(block.key());
    ASSERT_TRUE(look.ok());

    // A slow reader holds its first frame; the producer, told never to
    // reset, waits for it once it has lapped the ring.
    Child *reader = start("shmem-consumer", {"--key", key, "--tag", "main", "--id", "4", "--hold-ms", "600000",
                                             "--seconds", "120", "-o", "/dev/null"});
    ASSERT_TRUE(reader->wait_for_err("reading frame queue", 10000)) << reader->err();
    Child *idle = start("shmem-consumer", {"--key", key, "--tag", "main", "--id", "6", "--key-only", "--seconds",
                                           "120", "-o", "/dev/null"});
    ASSERT_TRUE(idle->wait_for_err("reading frame queue", 10000)) << idle->err();
    Child *producer = start("shmem-producer", {"--key", key, "--tag", "main", "--stall-ms", "0", "--loop", "0",
                                               dir.Path("in.h264")});
    ASSERT_TRUE(producer->wait_for_err("writing frame queue", 10000)) << producer->err();
    for (int i = 0; i < 2000 && look.held_entries(4) == 0; i++) usleep(5000);
    ASSERT_EQ(look.held_entries(4), 1);
    usleep(300000);  // the producer has lapped and waits on the held frame
    EXPECT_TRUE(producer->running());

    producer->signal(SIGTERM);
    ASSERT_TRUE(producer->wait(10000));
    EXPECT_EQ(producer->status(), 128 + SIGTERM) << producer->err();
    EXPECT_TRUE(has(producer->err(), "frames written")) << producer->err();

    reader->signal(SIGINT);
    ASSERT_TRUE(reader->wait(10000));
    EXPECT_EQ(reader->status(), 128 + SIGINT) << reader->err();
    EXPECT_TRUE(has(reader->err(), "1 frames taken")) << reader->err();
    idle->signal(SIGTERM);
    ASSERT_TRUE(idle->wait(10000));
    EXPECT_EQ(idle->status(), 128 + SIGTERM) << idle->err();
    EXPECT_EQ(look.held_entries(), 0) << "a hold was left behind";
    std::string output;
    EXPECT_TRUE(block.remove(&output)) << output;
}

TEST_F(Programs, IdleReaderSleepsUntilTheProducerComesAndThenTakesEveryFrame) {
    // 64 KiB: the test frames lap the data area of 24448 bytes many times,
    // so the lossless producer waits for the reader as well.
    e2e::Block block(dir, "64K", "<sector0><mode>stream</mode><size>64K</size><tag>main</tag></sector0>");
    ASSERT_TRUE(block.allocated()) << block.allocate_output();
    const std::string key = block.key_text();

    // Two readers on the empty queue: the waiting one and, for contrast,
    // one polling every millisecond.  A second of idling costs a reader
    // that waits a few wake-ups (its bounded wait ends every 200 ms), the
    // poller one per sleep.  Counted, not timed.
    Child *reader = start("shmem-consumer", {"--key", key, "--tag", "main", "--id", "3", "--from-oldest", "--verify",
                                             "--frames", "2000", "--seconds", "120", "-o", "/dev/null"});
    Child *poller = start("shmem-consumer", {"--key", key, "--tag", "main", "--id", "4", "--poll-ms", "1",
                                             "--seconds", "120", "-o", "/dev/null"});
    ASSERT_TRUE(reader->wait_for_err("reading frame queue", 10000)) << reader->err();
    ASSERT_TRUE(poller->wait_for_err("reading frame queue", 10000)) << poller->err();
    const long reader_before = voluntary_switches(reader->pid());
    const long poller_before = voluntary_switches(poller->pid());
    ASSERT_GE(reader_before, 0);
    ASSERT_GE(poller_before, 0);
    usleep(1000000);
    const long reader_idle = voluntary_switches(reader->pid()) - reader_before;
    const long poller_idle = voluntary_switches(poller->pid()) - poller_before;
    EXPECT_LE(reader_idle, 10) << "the idle reader polls";
    EXPECT_GT(poller_idle, 100) << "the count does not show polling";
    poller->signal(SIGTERM);
    ASSERT_TRUE(poller->wait(10000));
    EXPECT_EQ(poller->status(), 128 + SIGTERM) << poller->err();

    // The producer comes later; the reader, woken by the commits, takes
    // every frame once and in order (--verify), and nobody is reset.
    Child *producer = run("shmem-producer", {"--key", key, "--tag", "main", "--lossless", "--pattern", "2000"}, 60000);
    EXPECT_EQ(producer->status(), 0) << producer->err();
    EXPECT_TRUE(has(producer->err(), "2000 frames written")) << producer->err();
    EXPECT_TRUE(has(producer->err(), "0 sector resets")) << producer->err();
    ASSERT_TRUE(reader->wait(60000)) << reader->err();
    EXPECT_EQ(reader->status(), 0) << reader->err();
    EXPECT_TRUE(has(reader->err(), "2000 frames taken")) << reader->err();
    EXPECT_TRUE(has(reader->err(), ", 0 bad")) << reader->err();
    std::string output;
    EXPECT_TRUE(block.remove(&output)) << output;
}

// A lossless producer with nobody alive to read: it does not wait for ever
// (and not for a stall bound either) but drops the unread frames with the
// queue and goes on.
TEST_F(Programs, LosslessProducerWithNoReaderAliveResetsInsteadOfWaiting) {
    e2e::Block block(dir, "64K", "<sector0><mode>stream</mode><size>64K</size><tag>main</tag></sector0>");
    ASSERT_TRUE(block.allocated()) << block.allocate_output();
    const std::string key = block.key_text();
    Child *producer = run("shmem-producer", {"--key", key, "--tag", "main", "--lossless", "--stall-ms", "0",
                                             "--pattern", "300"},
                          60000);
    EXPECT_EQ(producer->status(), 0) << producer->err();
    EXPECT_TRUE(has(producer->err(), "300 frames written")) << producer->err();
    EXPECT_TRUE(has(producer->err(), "nobody alive reads 'main' and its unread frames; resetting the sector"))
        << producer->err();
    std::string output;
    EXPECT_TRUE(block.remove(&output)) << output;
}

// The end of the stream: a producer with --end marks it after its last
// frame, and readers with --until-end stop there by themselves, a live one
// and one that started from the oldest frame after the producer was gone;
// a reader without the option keeps waiting.
TEST_F(Programs, ReadersWithUntilEndStopAtTheProducersEnd) {
    e2e::Block block(dir, "8M", kQueueAndCache);
    ASSERT_TRUE(block.allocated()) << block.allocate_output();
    const std::string key = block.key_text();
    Child *live = start("shmem-consumer", {"--key", key, "--tag", "main", "--id", "3", "--from-oldest", "--verify",
                                           "--until-end", "--seconds", "120", "-o", "/dev/null"});
    Child *waiting = start("shmem-consumer", {"--key", key, "--tag", "main", "--id", "4", "--seconds", "120", "-o",
                                              "/dev/null"});
    ASSERT_TRUE(live->wait_for_err("reading frame queue", 10000)) << live->err();
    ASSERT_TRUE(waiting->wait_for_err("reading frame queue", 10000)) << waiting->err();
    Child *producer =
        run("shmem-producer", {"--key", key, "--tag", "main", "--lossless", "--end", "--pattern", "300"}, 60000);
    EXPECT_EQ(producer->status(), 0) << producer->err();
    ASSERT_TRUE(live->wait(30000)) << "the reader did not end at the end of the stream: " << live->err();
    EXPECT_EQ(live->status(), 0) << live->err();
    EXPECT_TRUE(has(live->err(), "the writer ended the stream")) << live->err();
    EXPECT_TRUE(has(live->err(), "300 frames taken")) << live->err();
    EXPECT_TRUE(has(live->err(), ", 0 bad")) << live->err();
    Child *late = run("shmem-consumer", {"--key", key, "--tag", "main", "--id", "5", "--from-oldest", "--until-end",
                                         "--seconds", "120", "-o", "/dev/null"},
                      30000);
    EXPECT_EQ(late->status(), 0) << late->err();
    EXPECT_TRUE(has(late->err(), "the writer ended the stream")) << late->err();
    EXPECT_FALSE(waiting->wait(500)) << "a reader without --until-end ended: " << waiting->err();
    waiting->signal(SIGTERM);
    ASSERT_TRUE(waiting->wait(10000));
    std::string output;
    EXPECT_TRUE(block.remove(&output)) << output;
}

TEST_F(Programs, ReaderEndsWhenItsBlockIsDeleted) {
    e2e::Block block(dir, "8M", kQueueAndCache);
    ASSERT_TRUE(block.allocated()) << block.allocate_output();
    Child *reader = start("shmem-consumer", {"--key", block.key_text(), "--tag", "main", "--seconds", "120", "-o",
                                             "/dev/null"});
    ASSERT_TRUE(reader->wait_for_err("reading frame queue", 10000)) << reader->err();
    std::string output;
    EXPECT_TRUE(block.remove(&output)) << output;
    ASSERT_TRUE(reader->wait(20000)) << reader->err();
    EXPECT_EQ(reader->status(), 4) << reader->err();
    EXPECT_TRUE(has(reader->err(), "block " + block.key_text() + " was deleted")) << reader->err();
}

}  // namespace
