// --help and --version under every name, and the manual page beside them:
// each role, each environment variable and each exit status of the table
// appears in both, so the two cannot drift apart.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "config.h"
#include "run_utility.h"

namespace {

using shmtest::run_utility;

const char *const kRoles[] = {"allocate", "delete", "reconfig", "read", "peek", "top"};
const char *const kEnvironment[] = {"SHMEM_CONFIG", "SHM_DEBUG", "SHM_LOCK_TIMEOUT_MS", "SHM_TRUSTED_UIDS"};
const int kStatuses[] = {UTIL_DONE,  UTIL_USAGE,   UTIL_FAILED,   UTIL_DENIED,
                         UTIL_EXISTS, UTIL_BAD_VALUE, UTIL_NO_BLOCK, UTIL_UNREADABLE};

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string help() { return run_utility("", "/nonexistent.xml", {"--help"}).out; }

TEST(Help, EveryNameAnswersHelpAndVersionWithoutReadingTheFile) {
    const std::string text = help();
    ASSERT_FALSE(text.empty());
    for (const std::string role : {"", "allocate", "delete", "reconfig", "read", "peek", "top"}) {
        SCOPED_TRACE(role);
        const std::string name = role.empty() ? "shmem" : "shmem-" + role;
        for (const char *option : {"--help", "-h"}) {
            auto r = run_utility(role, "/nonexistent.xml", {option});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, text);
            EXPECT_EQ(r.err, "");
        }
        for (const char *option : {"--version", "-V"}) {
            auto r = run_utility(role, "/nonexistent.xml", {"0", option});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, name + " (shmem) 1.0.0\n");
        }
    }
    // The positional forms still work beside the options.
    auto r = run_utility("peek", "/nonexistent.xml", {"0", "--json"});
    EXPECT_EQ(r.status, 255);
}

// Each role's line, each variable and each status (a line of its own that
// begins with it) in the help; in the manual page the same, as roff has them.
TEST(Help, TheHelpAndTheManualPageListTheSameRolesVariablesAndStatuses) {
    const std::string text = help();
    const std::string man = read_text(SHMEM_SOURCE_DIR "/utility/man/shmem.1");
    ASSERT_FALSE(man.empty());
    for (const char *role : kRoles) {
        SCOPED_TRACE(role);
        EXPECT_NE(text.find(std::string("shmem-") + role + " "), std::string::npos);
        EXPECT_TRUE(std::regex_search(text, std::regex(std::string("\n  ") + role + " +[a-z]")));
        EXPECT_NE(man.find(std::string(".B shmem-") + role + "\n"), std::string::npos);
        EXPECT_NE(man.find(std::string(".TP\n.B ") + role + "\n"), std::string::npos);
    }
    for (const char *variable : kEnvironment) {
        SCOPED_TRACE(variable);
        EXPECT_TRUE(std::regex_search(text, std::regex(std::string("\n  ") + variable + " ")));
        EXPECT_NE(man.find(std::string(".TP\n.B ") + variable + "\n"), std::string::npos);
    }
    const std::string statuses = man.substr(man.find(".SH EXIT STATUS"));
    for (int status : kStatuses) {
        SCOPED_TRACE(status);
        EXPECT_TRUE(std::regex_search(text, std::regex("\n  " + std::to_string(status) + " +[A-Za-z]")));
        EXPECT_NE(statuses.find(".TP\n.B " + std::to_string(status) + "\n"), std::string::npos);
    }
    EXPECT_NE(text.find(CFG_DEFAULT_PATH), std::string::npos);
    EXPECT_NE(man.find(CFG_DEFAULT_PATH), std::string::npos);
    EXPECT_NE(read_text(SHMEM_SOURCE_DIR "/utility/man/config_shmem.xml.5").find(".TH CONFIG_SHMEM.XML 5"),
              std::string::npos);
}

}  // namespace
