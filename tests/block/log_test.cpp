// The message module on its own: which debug words open which grade and
// trace gate, fixed lines against formatted ones, and the syslog twins that
// are sent whatever the level.
#include <gtest/gtest.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <string>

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
        EXPECT_EQ(cap.out(), want);
        EXPECT_EQ(cap.err(), "");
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
        EXPECT_EQ(cap.out(), want);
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
        EXPECT_EQ(cap.out(), want);
        const std::vector<std::pair<int, std::string>> sent = {
            {LOG_ERR, "fixed error\n"}, {LOG_ERR, "error 3 of x\n"}, {LOG_WARNING, "warning 4\n"}};
        EXPECT_EQ(log.lines(), sent);
    }
}

TEST(Messages, GatedLinesNeverReachSyslogAndNoticesAreUngated) {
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
    EXPECT_EQ(cap.out(), "Addon Caching x\n[shmem] : info\n[shmem] : debug\n[shmem] : trace\n");
    EXPECT_TRUE(log.lines().empty());
}

// The ungated lines of attach, creation and removal: standard output or
// standard error as each line has always gone, a fixed line with the newline
// puts gives it, nothing sent to syslog, whatever the level.
TEST(Messages, UngatedLinesKeepTheirStreamAndNewlineAtEveryLevel) {
    for (int word : {0, 6, 255}) {
        SCOPED_TRACE(word);
        DebugLevel level(word);
        SyslogCapture log;
        OutputCapture cap;
        shm::notice("Sector[%d] = %s\n", 2, "main");
        shm::notice_line("Invalid memory type!!");
        shm::notice_err("Semaphore %d ID %d removed\n", 7, 9);
        errno = ENOENT;
        shm::sys_error("Oops~");
        EXPECT_EQ(cap.out(), "Sector[2] = main\nInvalid memory type!!\n");
        EXPECT_EQ(cap.err(), "Semaphore 7 ID 9 removed\nOops~: " + std::string(strerror(ENOENT)) + "\n");
        EXPECT_TRUE(log.lines().empty());
    }
}

}  // namespace
