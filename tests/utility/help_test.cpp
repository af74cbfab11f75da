// --help and --version under every name, and the manual page beside them:
// each role, each environment variable and each exit status of the table
// appears in both, so the two cannot drift apart.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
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

// True when a line of text begins with two spaces, word, more spaces and a
// letter: an entry of one of the help's lists.
bool listed(const std::string &text, const std::string &word) {
    const std::string head = "\n  " + word + " ";
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        const size_t next = text.find_first_not_of(' ', at + head.size());
        if (next != std::string::npos && isalpha(static_cast<unsigned char>(text[next]))) return true;
    }
    return false;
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
        EXPECT_TRUE(listed(text, role));
        EXPECT_NE(man.find(std::string(".B shmem-") + role + "\n"), std::string::npos);
        EXPECT_NE(man.find(std::string(".TP\n.B ") + role + "\n"), std::string::npos);
    }
    for (const char *variable : kEnvironment) {
        SCOPED_TRACE(variable);
        EXPECT_TRUE(listed(text, variable));
        EXPECT_NE(man.find(std::string(".TP\n.B ") + variable + "\n"), std::string::npos);
    }
    const std::string statuses = man.substr(man.find(".SH EXIT STATUS"));
    for (int status : kStatuses) {
        SCOPED_TRACE(status);
        EXPECT_TRUE(listed(text, std::to_string(status)));
        EXPECT_NE(statuses.find(".TP\n.B " + std::to_string(status) + "\n"), std::string::npos);
    }
    EXPECT_NE(text.find(CFG_DEFAULT_PATH), std::string::npos);
    EXPECT_NE(man.find(CFG_DEFAULT_PATH), std::string::npos);
    EXPECT_NE(read_text(SHMEM_SOURCE_DIR "/utility/man/config_shmem.xml.5").find(".TH CONFIG_SHMEM.XML 5"),
              std::string::npos);
}

}  // namespace
