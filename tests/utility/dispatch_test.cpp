// The utility run as a user runs it: role names, arguments, the walk over
// the configured blocks, and what a failed read of the file leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "helpers.h"
#include "ipc_fixture.h"
#include "pipes.h"
#include "run_utility.h"

namespace {

using shmtest::run_program;
using shmtest::run_utility;
using shmtest::TempFile;
using utiltest::block;
using utiltest::doc;
using utiltest::el;
using utiltest::sysv;

const std::string kHeaderLine = "Header Size 41088/per Sector, 1256/per Cache\n";

// What allocate prints on standard output for one block made by Block().
std::string created_out(int) { return "Type:sysv\ncmd[0]: 64-q\n"; }
// What the library prints on standard error when it makes that block.
std::string created_err(int key) {
    return kHeaderLine + utiltest::created_line(key, "1048576", 1) + "Sector[0] = 1048576, q \n";
}

class Utility : public shmtest::IpcTest {
protected:
    // A 1 MiB block of one frame queue, and a preset 1 for it.
    static std::string Block(int n, int key) {
        return block(n, sysv(key, "1M", utiltest::sector(0, "stream", "64", "q") +
                                            el("preconfig1", utiltest::sector(0, "", "64"))));
    }
};

TEST_F(Utility, UsageErrorsEndWithStatusOneBeforeAnythingIsRead) {
    TempFile never_read("not even XML");
    const struct {
        const char *role;  // "" runs the bare "shmem"
        std::vector<std::string> args;
    } cases[] = {
        {"", {}},        {"", {"0"}},           {"allocate", {"x"}},  {"allocate", {"-1"}}, {"delete", {"x"}},
        {"delete", {"-1"}}, {"reconfig", {"x"}}, {"reconfig", {"-1", "1"}}, {"read", {"x"}},  {"read", {"-1"}},
        {"peek", {"x"}},  {"peek", {"-1"}},      {"read", {}},          {"peek", {}},       {"", {"x"}},
    };
    for (const auto &c : cases) {
        const std::string name = *c.role ? std::string("shmem-") + c.role : "shmem";
        SCOPED_TRACE(name + (c.args.empty() ? "" : " " + c.args[0]));
        auto r = run_utility(c.role, never_read.path(), c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "usage: " + name + " [BlockID] [ConfigID]\n");
        // A negative number also says what is wrong with it.
        const bool negative = !c.args.empty() && c.args[0] == "-1";
        EXPECT_EQ(r.err, negative ? name + ": -1 is not a number (0 .. 2147483647)\n" : "");
    }
}

// execve allows an argument vector without even the program name.
TEST_F(Utility, AnEmptyArgumentVectorIsAUsageErrorNotACrash) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const std::string program = shmtest::utility_path("shmem-allocate");
    // The emulator of a cross build always hands the program a name.
    if (shmtest::under_emulator()) GTEST_SKIP() << "needs a native build";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        char *argv[] = {nullptr};
        char *envp[] = {nullptr};
        execve(program.c_str(), argv, envp);
        _exit(127);
    }
    close(out[1]);
    const std::string text = shmtest::ReadToEnd(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(text, "usage:  [BlockID] [ConfigID]\n");
}

TEST_F(Utility, WithoutArgumentsEveryBlockUpToTheFirstWithoutTypeIsCreated) {
    const int k0 = NewKey(), k1 = NewKey(), k2 = NewKey(), k4 = NewKey();
    TempFile xml(doc(Block(0, k0) + Block(1, k1) + Block(2, k2) + block(3, el("shmkey", "1")) + Block(4, k4)));
    auto r = run_utility("allocate", xml.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, created_out(k0) + created_out(k1) + created_out(k2));
    EXPECT_EQ(r.err, created_err(k0) + created_err(k1) + created_err(k2) + "end\n");
    EXPECT_LT(utiltest::shm_id(k4), 0);  // block 4 lies behind the gap

    auto d = run_utility("delete", xml.path());
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.out, "");
    for (int k : {k0, k1, k2}) EXPECT_LT(utiltest::shm_id(k), 0);
    EXPECT_EQ(d.err.find("Semaphore " + std::to_string(k4)), std::string::npos);
}

TEST_F(Utility, ABlockIdProcessesThatBlockOnly) {
    const int k0 = NewKey(), k3 = NewKey(), k4 = NewKey();
    TempFile xml(doc(Block(0, k0) + Block(3, k3) + Block(4, k4)));
    auto r = run_utility("allocate", xml.path(), {"3"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, created_out(k3));
    EXPECT_EQ(r.err, created_err(k3) + "end\n");
    EXPECT_LT(utiltest::shm_id(k0), 0);
    EXPECT_LT(utiltest::shm_id(k4), 0);

    // A BlockID is a whole number: "12abc" names no block, not block 12.
    const int shm = utiltest::shm_id(k3), sem = utiltest::sem_id(k3);
    TempFile xml12(doc(Block(12, k3)));
    auto bad = run_utility("delete", xml12.path(), {"12abc"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "shmem-delete: BlockID 12abc is not a number (0 .. 2147483647)\n");
    EXPECT_EQ(utiltest::shm_id(k3), shm);
    auto d = run_utility("delete", xml12.path(), {"12"});
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.out, "");
    EXPECT_EQ(d.err, "Shared Memory " + std::to_string(k3) + " Segment ID: " + std::to_string(shm) +
                         " removed\nSemaphore " + std::to_string(k3) + " ID " + std::to_string(sem) +
                         " removed\nend\n");
}

// Blocks that are configured but were never made: every command says that
// it cannot attach, the walk over the blocks goes on, and the status says
// that there is no such block.
TEST_F(Utility, TheOtherRolesWalkTheirBlocksAndEndWhenNoneExists) {
    const int k0 = NewKey(), k1 = NewKey(), k2 = NewKey();
    TempFile xml(doc(Block(0, k0) + Block(1, k1) + Block(2, k2)));
    auto no_block = [](int key) { return "Shared Memory " + std::to_string(key) + " get nothing?\n"; };
    const std::string failed = "Attach SharedMemBlock failed!\n";
    const struct {
        const char *role;
        std::vector<std::string> args;
        std::string out, err;
    } cases[] = {
        {"reconfig", {"0", "1"}, failed, no_block(k0) + "end\n"},
        {"reconfig", {"1", "1"}, failed, no_block(k1) + "end\n"},
        {"read", {"2"}, failed, no_block(k2) + "end\n"},
        {"peek", {"2", "1"}, failed, no_block(k2) + "end\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.role) + " " + (c.args.empty() ? "" : c.args[0]));
        auto r = run_utility(c.role, xml.path(), c.args);
        EXPECT_EQ(r.status, 6);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    for (int k : {k0, k1, k2}) EXPECT_LT(utiltest::shm_id(k), 0);  // none of them creates anything
}

TEST_F(Utility, ANameWithTwoRoleWordsTakesTheEarlierOfTheSearchOrder) {
    const int k0 = NewKey();
    TempFile xml(doc(Block(0, k0)));
    utiltest::LinkDir links;
    // "read" alone would need an argument; "allocate" comes first and does not.
    auto r = run_program(links.link("shmem-read-allocate"), {}, {"SHMEM_CONFIG=" + xml.path(), "SHM_DEBUG"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, created_out(k0));
    // "delete" comes before "reconfig", wherever the words stand in the name.
    auto d = run_program(links.link("reconfig-delete"), {}, {"SHMEM_CONFIG=" + xml.path(), "SHM_DEBUG"});
    EXPECT_EQ(d.status, 0);
    EXPECT_LT(utiltest::shm_id(k0), 0);
    auto u = run_program(links.link("shmemtool"), {"0"}, {"SHMEM_CONFIG=" + xml.path(), "SHM_DEBUG"});
    EXPECT_EQ(u.status, 1);
    EXPECT_EQ(u.out, "usage: shmemtool [BlockID] [ConfigID]\n");
}

// One line names the file and, where the parser got that far, the line,
// the element and the reason.
TEST_F(Utility, AFileThatCannotBeParsedEndsWithStatus255) {
    char dir[] = "/tmp/shmem-dir-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    TempFile broken(doc(Block(0, NewKey())).substr(0, 40));
    TempFile empty("");
    const struct {
        std::string path, reason;
    } cases[] = {
        {"/nonexistent/config_shmem.xml", ": No such file or directory"},
        {dir, ": not a regular file"},
        {broken.path(), ":1: /root/shmem/block0: unclosed token"},
        {empty.path(), ":1: no element found"},
    };
    for (const auto &c : cases) {
        for (const char *role : {"allocate", "delete", "reconfig", "read", "peek"}) {
            SCOPED_TRACE(c.path + " " + role);
            auto r = run_utility(role, c.path, {"0"});
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "config file parse failed!! " + c.path + c.reason + "\n");
        }
    }
    rmdir(dir);
}

// Nesting and tokens far beyond any configuration are refused as malformed,
// and the utility's memory stays bounded on them: its peak resident set is
// compared with its own on a small file (the emulator of a cross build has
// a large one of its own) and, natively, with a fixed bound.  A count of
// pages, not a timing.
TEST_F(Utility, DeepNestingAndHugeTokensAreRefusedInBoundedMemory) {
    const int key = NewKey();
    TempFile small(doc(Block(0, key)));
    shmtest::RunResult base;
    const long base_kb = utiltest::run_utility_peak_rss("delete", small.path(), {"0"}, &base);
    if (base_kb < 0) GTEST_SKIP() << "needs /usr/bin/time to measure the peak resident set";
    ASSERT_EQ(base.status, 6) << base.out << base.err;  // read well; nothing under the key

    const int levels = 200000;
    std::string deep = "<root><shmem>";
    for (int i = 0; i < levels; ++i) deep += "<a>";
    for (int i = 0; i < levels; ++i) deep += "</a>";
    deep += "</shmem></root>\n";
    const std::string huge_tag = "<root v=\"" + std::string(32u << 20, 'v') + "\"><shmem/></root>\n";
    const struct {
        const char *name;
        std::string xml;
    } cases[] = {{"200 000 levels", deep}, {"a start tag of 32 MiB", huge_tag}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempFile xml(c.xml);
        shmtest::RunResult r;
        const long kb = utiltest::run_utility_peak_rss("allocate", xml.path(), {}, &r);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("config file parse failed!! " + xml.path() + ":", 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_LT(kb, base_kb + 8 * 1024) << "peak " << kb << " KiB, on a small file " << base_kb << " KiB";
        if (!shmtest::under_emulator()) {
            EXPECT_LT(kb, 16 * 1024) << "peak " << kb << " KiB";
        }
    }
}

// A FIFO (or a device) named as the configuration is refused at once,
// without waiting for a writer that may never come: the process neither
// blocks in the open nor in a read, and makes nothing.
TEST_F(Utility, AConfigurationThatIsNoRegularFileIsRefusedWithoutBlocking) {
    const int k0 = NewKey();
    char dir[] = "/tmp/shmem-fifo-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/config_shmem.xml";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &path : {fifo, std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        auto r = run_utility("allocate", path, {}, 20);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "config file parse failed!! " + path + ": not a regular file\n");
    }
    EXPECT_LT(utiltest::shm_id(k0), 0);
    unlink(fifo.c_str());
    rmdir(dir);
}

}  // namespace
