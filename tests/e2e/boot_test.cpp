// The utility as a boot script runs it while the device works: allocate at
// every start, delete at shutdown, and nothing but the exit status to go by.
// A reader of the example programs watches the block meanwhile.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <string>

#include "e2e_support.h"
#include "ipc_fixture.h"
#include "run_utility.h"

namespace {

using e2e::Child;

TEST(BootScript, AllocateAgainLeavesTheLiveBlockAndSaysItWasThere) {
    e2e::TempDir dir;
    const int key = shmtest::unique_key();
    shmtest::remove_ipc(key);  // left over by a crashed run under the same pid
    struct Removed {
        int key;
        ~Removed() { shmtest::remove_ipc(key); }
    } removed{key};
    const std::string config = dir.Path("config_shmem.xml");
    e2e::write_file(config, "<root><shmem><block0><type>sysv</type><totalsize>8M</totalsize><shmkey>" +
                                std::to_string(key) +
                                "</shmkey><sector0><mode>stream</mode><size>4M</size><tag>main</tag></sector0>"
                                "</block0></shmem></root>\n");

    // First start: made.
    auto first = shmtest::run_utility("allocate", config);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const int shm = shmget(static_cast<key_t>(key), 0, 0);
    ASSERT_GE(shm, 0);
    Child reader(e2e::example_path("shmem-consumer"),
                 {"--key", std::to_string(key), "--tag", "main", "--seconds", "120", "-o", "/dev/null"},
                 dir.Path("reader.out"), dir.Path("reader.err"));
    ASSERT_TRUE(reader.wait_for_err("reading frame queue", 10000)) << reader.err();

    // A restart of the script while the block is in use: it was there, and
    // it is still the same block with its reader.
    auto again = shmtest::run_utility("allocate", config);
    EXPECT_EQ(again.status, 4) << again.out << again.err;
    EXPECT_EQ(shmget(static_cast<key_t>(key), 0, 0), shm);
    EXPECT_TRUE(reader.running()) << reader.err();
    auto peek = shmtest::run_utility("peek", config, {"0", "0"});
    EXPECT_EQ(peek.status, 0) << peek.out << peek.err;

    // Shutdown: removed, the reader sees it go; a second delete and a watch
    // of the block find nothing, and say so with status 6.
    auto gone = shmtest::run_utility("delete", config);
    EXPECT_EQ(gone.status, 0) << gone.out << gone.err;
    ASSERT_TRUE(reader.wait(20000)) << reader.err();
    EXPECT_EQ(reader.status(), 4) << reader.err();
    EXPECT_EQ(shmtest::run_utility("delete", config).status, 6);
    EXPECT_EQ(shmtest::run_utility("peek", config, {"0", "0"}).status, 6);
}

}  // namespace
