// Runs the built utility the way a user does: under a role name, with
// SHMEM_CONFIG pointing at a temp XML file, and returns status and output.
#pragma once

#include <string>
#include <vector>

namespace shmtest {

struct RunResult {
    int status = -1;      // exit status (0..255), or 128 + signal
    std::string out;
    std::string err;
};

// A temp file holding text; removed by the destructor.
class TempFile {
public:
    explicit TempFile(const std::string &text, const char *suffix = ".xml");
    ~TempFile();
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// An unlinked temp file for a child's output, and all it holds from its
// start; -1 / "" when it cannot be made or read.
int temp_fd();
std::string read_all(int fd);

// Path of the utility under a role name in the build tree ("shmem-allocate").
std::string utility_path(const std::string &name);

// The words that run a built program: in a cross build the emulator's
// (CMAKE_CROSSCOMPILING_EMULATOR) come first, then program and args.
std::vector<std::string> program_command(const std::string &program, const std::vector<std::string> &args);

// Runs program with args and extra environment entries ("NAME=value"); the
// child's standard input is /dev/null.  timeout_s bounds the run (SIGKILL).
// program is one the build made: in a cross build it runs through the
// emulator (CMAKE_CROSSCOMPILING_EMULATOR), so a host program cannot be run.
// True in a cross build, where target programs run through the emulator.
bool under_emulator();

// In a forked child: runs program with args (through the emulator in a cross
// build) in place of the child; ends the child with 127 when that fails.
[[noreturn]] void exec_program(const std::string &program, const std::vector<std::string> &args);

RunResult run_program(const std::string &program, const std::vector<std::string> &args,
                      const std::vector<std::string> &env = {}, int timeout_s = 30);

// Runs the utility as "shmem-<role>" (or the bare name when role is empty)
// with SHMEM_CONFIG set to config_path.
RunResult run_utility(const std::string &role, const std::string &config_path,
                      const std::vector<std::string> &args = {}, int timeout_s = 30);

}  // namespace shmtest
