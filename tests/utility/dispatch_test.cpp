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
const std::string kParseOk = "config file parse OK!!\n";

// What allocate prints on standard output for one block made by Block().
std::string created_out(int key) {
    return "Type:sysv\ncmd[0]: 64-q\n" + kHeaderLine + "Sector[0] = 1048576, q \n" +
           utiltest::sem_lines(utiltest::sem_id(key), 1);
}

class Utility : public shmtest::IpcTest {
protected:
    // A 1 MiB block of one frame queue.
    static std::string Block(int n, int key) {
        return block(n, sysv(key, "1M", utiltest::sector(0, "stream", "64", "q")));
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
        EXPECT_EQ(r.err, "");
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
    EXPECT_EQ(r.err, kParseOk + utiltest::created_line(k0, "1048576", 1) + kParseOk +
                         utiltest::created_line(k1, "1048576", 1) + kParseOk +
                         utiltest::created_line(k2, "1048576", 1) + kParseOk + "end\n");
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
    EXPECT_EQ(r.err, kParseOk + utiltest::created_line(k3, "1048576", 1) + "end\n");
    EXPECT_LT(utiltest::shm_id(k0), 0);
    EXPECT_LT(utiltest::shm_id(k4), 0);

    // Only the first character must be a digit; the number is its leading digits.
    const int shm = utiltest::shm_id(k3), sem = utiltest::sem_id(k3);
    TempFile xml12(doc(Block(12, k3)));
    auto d = run_utility("delete", xml12.path(), {"12abc"});
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.out, "");
    EXPECT_EQ(d.err, kParseOk + "Shared Memory " + std::to_string(k3) + " Segment ID: " + std::to_string(shm) +
                         " removed\nSemaphore " + std::to_string(k3) + " ID " + std::to_string(sem) +
                         " removed\nend\n");
}

// Blocks that are configured but were never made: every command says that
// it cannot attach, the walk over the blocks goes on, and the status says
// that a block operation failed.
TEST_F(Utility, TheOtherRolesWalkTheirBlocksAndEndWhenNoneExists) {
    const int k0 = NewKey(), k1 = NewKey(), k2 = NewKey();
    TempFile xml(doc(Block(0, k0) + Block(1, k1) + Block(2, k2)));
    auto no_block = [](int key) {
        return "Shared Memory " + std::to_string(key) + " get nothing?\nAttach SharedMemBlock failed!\n";
    };
    const struct {
        const char *role;
        std::vector<std::string> args;
        std::string out, err;
    } cases[] = {
        {"reconfig", {}, no_block(k0) + no_block(k1) + no_block(k2),
         kParseOk + kParseOk + kParseOk + kParseOk + "end\n"},
        {"reconfig", {"1", "1"}, no_block(k1), kParseOk + "end\n"},
        {"read", {"2"}, no_block(k2), kParseOk + "end\n"},
        {"read", {"5"}, no_block(0), kParseOk + "end\n"},  // not configured: the final step tries the empty key
        {"peek", {"2", "1"}, no_block(k2), kParseOk + "end\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.role) + " " + (c.args.empty() ? "" : c.args[0]));
        auto r = run_utility(c.role, xml.path(), c.args);
        EXPECT_EQ(r.status, 2);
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

TEST_F(Utility, AFileThatCannotBeParsedEndsWithStatus255) {
    char dir[] = "/tmp/shmem-dir-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    TempFile broken(doc(Block(0, NewKey())).substr(0, 40));
    TempFile empty("");
    for (const std::string &path : {std::string("/nonexistent/config_shmem.xml"), std::string(dir), broken.path(),
                                    empty.path()}) {
        for (const char *role : {"allocate", "delete", "reconfig", "read", "peek"}) {
            SCOPED_TRACE(path + " " + role);
            auto r = run_utility(role, path, {"0"});
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "config file parse failed!!\n");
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
    ASSERT_EQ(base.status, 0) << base.out << base.err;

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
        EXPECT_EQ(r.err, "config file parse failed!!\n");
        EXPECT_LT(kb, base_kb + 8 * 1024) << "peak " << kb << " KiB, on a small file " << base_kb << " KiB";
        if (!shmtest::under_emulator()) {
            EXPECT_LT(kb, 16 * 1024) << "peak " << kb << " KiB";
        }
    }
}

// The file is a FIFO fed one document per read: blocks 0 and 1 read well,
// the third read gets broken XML.
TEST_F(Utility, AFailedReadKeepsTheBlocksMadeBeforeAndWritesNoEnd) {
    const int k0 = NewKey(), k1 = NewKey(), k2 = NewKey();
    char dir[] = "/tmp/shmem-fifo-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/config_shmem.xml";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string good = doc(Block(0, k0) + Block(1, k1) + Block(2, k2));
    {
        utiltest::Started run(shmtest::utility_path("shmem-allocate"), {}, {"SHMEM_CONFIG=" + fifo});
        const std::string texts[] = {good, good, "<root><shmem>"};
        for (int i = 0; i < 3; ++i) {
            // The utility has closed the FIFO after its read once it reports
            // it; only then is the next document its own.
            ASSERT_TRUE(run.wait_err(kParseOk, i));
            FILE *f = utiltest::open_fifo_writer(fifo);  // once the utility has opened it
            ASSERT_NE(f, nullptr);
            fputs(texts[i].c_str(), f);
            fclose(f);
        }
        auto r = run.finish();
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, created_out(k0) + created_out(k1));
        EXPECT_EQ(r.err, kParseOk + utiltest::created_line(k0, "1048576", 1) + kParseOk +
                             utiltest::created_line(k1, "1048576", 1) + "config file parse failed!!\n");
    }
    EXPECT_GE(utiltest::shm_id(k0), 0);
    EXPECT_GE(utiltest::shm_id(k1), 0);
    EXPECT_LT(utiltest::shm_id(k2), 0);
    unlink(fifo.c_str());
    rmdir(dir);
}

}  // namespace
