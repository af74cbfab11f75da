// The message module on its own: which debug words open which grade and
// trace gate, fixed lines against formatted ones, the syslog twins that are
// sent whatever the level, standard error as the default stream (standard
// output belongs to the program) and the sink a program installs instead.
#include <gtest/gtest.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "capture.h"
#include "log.h"

namespace {

using shmtest::DebugLevel;
using shmtest::OutputCapture;
using shmtest::SyslogCapture;

TEST(Messages, GradeGatesFollowBits0To2Only) {
    // Bit 3 and every bit above 7 gate nothing; the trace bits gate no grade.
    const int levels[] = {0, 2, 3, 4, 5, 6, 7, 0x08, 0x0E, 0x106, 0xF0, 0xF3, 255};
    for (int lvl : levels) {
        SCOPED_TRACE(lvl);
        DebugLevel level(lvl);
        std::string want;
        for (int g = 3; g <= 7; ++g)
            if ((lvl & 7) >= g) want += "[shmem] : fixed " + std::to_string(g) + "\n[shmem] : formatted " +
                                         std::to_string(g) + "\n";
        OutputCapture cap;
        for (int g = 3; g <= 7; ++g) {
            shm::line(g, ("fixed " + std::to_string(g)).c_str());
            shm::msg(g, "formatted %d\n", g);
        }
        EXPECT_EQ(cap.err(), want);
        EXPECT_EQ(cap.out(), "");
    }
}

TEST(Messages, TraceBitsGateTheirOwnLinesWhateverTheGrade) {
    const int bits[] = {SHM_TRACE_REFCOUNT, SHM_TRACE_OVERTAKE, SHM_TRACE_CACHE_SEARCH, SHM_TRACE_CACHE_FAIL};
    for (int lvl : {0, 7, 0x10, 0x20 | 3, 0x40, 0x80 | 6, 0xF0, 0x08, 0x100}) {
        SCOPED_TRACE(lvl);
        DebugLevel level(lvl);
        std::string want;
        for (int bit : bits)
            if (lvl & bit) want += "[shmem] : \trequest " + std::to_string(bit) + "\n[shmem] : line\n";
        OutputCapture cap;
        for (int bit : bits) {
            shm::trace(bit, "\trequest %d\n", bit);
            shm::trace_line(bit, "line");
        }
        EXPECT_EQ(cap.err(), want);
        EXPECT_EQ(cap.out(), "");
    }
}

TEST(Messages, ErrorsAndWarningsHaveSyslogTwinsAtEveryLevel) {
    for (int lvl : {0, 3, 4, 6}) {
        SCOPED_TRACE(lvl);
        DebugLevel level(lvl);
        SyslogCapture log;
        OutputCapture cap;
        shm::err_line("fixed error");
        shm::err("error %d of %s\n", 3, "x");
        shm::warn("warning %u\n", 4u);
        std::string want;
        if (lvl >= 3) want += "[shmem] : fixed error\n[shmem] : error 3 of x\n";
        if (lvl >= 4) want += "[shmem] : warning 4\n";
        EXPECT_EQ(cap.err(), want);
        const std::vector<std::pair<int, std::string>> sent = {
            {LOG_ERR, "fixed error\n"}, {LOG_ERR, "error 3 of x\n"}, {LOG_WARNING, "warning 4\n"}};
        EXPECT_EQ(log.lines(), sent);
    }
}

TEST(Messages, GatedLinesNeverReachSyslog) {
    DebugLevel level(0);
    SyslogCapture log;
    OutputCapture cap;
    shm::notice("Addon Caching %s\n", "x");
    {
        DebugLevel all(255);
        shm::line(shm::kInfo, "info");
        shm::msg(shm::kDebug, "debug\n");
        shm::trace(SHM_TRACE_REFCOUNT, "trace\n");
    }
    EXPECT_EQ(cap.err(), "[shmem] : info\n[shmem] : debug\n[shmem] : trace\n");
    EXPECT_TRUE(log.lines().empty());
}

// The lines without prefix of attach, creation and removal: notices at grade
// 5, the developer's lines at 7, errors of the system at 3, and only the
// monitor output that a call asks for whatever the level; all on standard
// error with the newline puts gives a fixed line, nothing sent to syslog.
TEST(Messages, LinesWithoutPrefixAreGatedByTheirGrade) {
    for (int word : {0, 3, 4, 5, 6, 7, 255}) {
        SCOPED_TRACE(word);
        DebugLevel level(word);
        SyslogCapture log;
        OutputCapture cap;
        shm::notice("Sector[%d] = %s\n", 2, "main");
        shm::notice_line("Invalid memory type!!");
        shm::debug_notice(">>>>>>>>Set semaphore id %d-%d value %d<<<<<<<<\n", 9, 0, 1);
        errno = ENOENT;
        shm::sys_error("Oops~");
        EXPECT_EQ(errno, ENOENT);
        shm::report("%s: Off.\n", "cam");
        std::string want;
        if ((word & 7) >= 5) want += "Sector[2] = main\nInvalid memory type!!\n";
        if ((word & 7) >= 7) want += ">>>>>>>>Set semaphore id 9-0 value 1<<<<<<<<\n";
        if ((word & 7) >= 3) want += "Oops~: " + std::string(strerror(ENOENT)) + "\n";
        want += "cam: Off.\n";
        EXPECT_EQ(cap.err(), want);
        EXPECT_EQ(cap.out(), "");
        EXPECT_TRUE(log.lines().empty());
    }
}

std::vector<std::pair<int, std::string>> g_sunk;
void record(int grade, const char *text) { g_sunk.emplace_back(grade, text); }

// An installed sink gets every line that its grade lets through, whole, in
// place of standard error, also one longer than any line buffer; the call
// hands back the sink it replaces, and null restores standard error.
TEST(Messages, AnInstalledSinkGetsEachLineWholeInsteadOfStandardError) {
    DebugLevel level(6);
    g_sunk.clear();
    const std::string dump(5000, 'd');
    std::string err;
    {
        OutputCapture cap;
        EXPECT_EQ(SharedMem_SetLogSink(record), nullptr);
        shm::err("error %d\n", 3);
        shm::msg(shm::kDebug, "hidden\n");
        shm::notice_line("notice");
        shm::report("%s\n", dump.c_str());
        EXPECT_EQ(SharedMem_SetLogSink(nullptr), &record);
        shm::notice_line("back");
        EXPECT_EQ(cap.out(), "");
        err = cap.err();
    }
    const std::vector<std::pair<int, std::string>> want = {
        {3, "[shmem] : error 3\n"}, {5, "notice\n"}, {0, dump + "\n"}};
    EXPECT_EQ(g_sunk, want);
    EXPECT_EQ(err, "back\n");
}

// SHM_DEBUG is read as C reads a number: hex as its bits are documented,
// decimal as before.
TEST(Messages, DebugLevelFromTheEnvironmentIsHexOrDecimal) {
    const struct {
        const char *text;
        int level;
    } cases[] = {{"0xf7", 0xF7}, {"0x17", 0x17}, {"23", 23}, {"7", 7}, {"0", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        DebugLevel level(6);
        shmtest::ScopedEnv env("SHM_DEBUG", c.text);
        OutputCapture cap;
        SharedMem_UpdateDebugLevel();
        EXPECT_EQ(gShm_DebugLevel, c.level);
        EXPECT_EQ(cap.out(), "");
    }
}

}  // namespace
