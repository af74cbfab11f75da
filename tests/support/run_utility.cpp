/*
 * Starts built programs in child processes and collects their exit status and output. run_utility
 * picks the program and its environment, run_program forks and polls for the child's end, and
 * exec_program replaces the child with the words from program_command. Output goes to unlinked
 * temp files rather than pipes, so a child that writes much cannot block while the parent, which
 * reads only after the end, is still waiting.
 */
#include "run_utility.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "test_emulator.h"

extern char **environ;

namespace shmtest {

std::string read_all(int fd) {
    std::string text;
    // A forked child shares the file offset, which its writes have left at the end.
    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
}

int temp_fd() {
    char name[] = "/tmp/shmem-run-XXXXXX";
    int fd = mkstemp(name);
    // The open descriptor keeps the file alive without its name, so nothing is left behind after a
    // crash.
    unlink(name);
    return fd;
}


TempFile::TempFile(const std::string &text, const char *suffix) {
    std::string templ = std::string("/tmp/shmem-test-XXXXXX") + suffix;
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    // mkstemps fills in the six X in place, hence the writable copy; the suffix length tells it
    // where they end.
    int fd = mkstemps(name.data(), static_cast<int>(strlen(suffix)));
    if (fd >= 0) {
        ssize_t n = write(fd, text.data(), text.size());
        (void)n;
        close(fd);
    }
    path_ = name.data();
}

TempFile::~TempFile() { unlink(path_.c_str()); }

std::string utility_path(const std::string &name) { return std::string(SHMEM_BUILD_DIR) + "/utility/" + name; }

std::vector<std::string> program_command(const std::string &program, const std::vector<std::string> &args) {
    // In a cross build target programs run through the emulator, as the
    // test itself does; natively the emulator list is empty.
    static const char *const emulator[] = {SHMEM_TEST_EMULATOR nullptr};
    std::vector<std::string> words;
    for (const char *const *e = emulator; *e != nullptr; ++e) words.push_back(*e);
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

// An empty program still counts as one word, so a second word can only come from the emulator.
bool under_emulator() { return program_command("", {}).size() > 1; }

void exec_program(const std::string &program, const std::vector<std::string> &args) {
    const std::vector<std::string> words = program_command(program, args);
    std::vector<char *> argv;
    for (const auto &w : words) argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    execve(argv[0], argv.data(), environ);
    _exit(127);
}

RunResult run_program(const std::string &program, const std::vector<std::string> &args,
                      const std::vector<std::string> &env, int timeout_s) {
    RunResult r;
    int out_fd = temp_fd();
    int err_fd = temp_fd();
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, STDIN_FILENO);
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        for (const auto &e : env) putenv(strdup(e.c_str()));
        exec_program(program, args);
    }
    int status = 0;
    time_t deadline = time(nullptr) + timeout_s;
    for (;;) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        // The clock counts whole seconds and the comparison is strict, so a limit of 30 ends the
        // child after more than 30 and up to about 31 seconds.
        if (time(nullptr) > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        usleep(2000);
    }
    // A child killed at the deadline reports 128 + 9 = 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_all(out_fd);
    r.err = read_all(err_fd);
    close(out_fd);
    close(err_fd);
    return r;
}

RunResult run_utility(const std::string &role, const std::string &config_path,
                      const std::vector<std::string> &args, int timeout_s) {
    std::string name = role.empty() ? "shmem" : "shmem-" + role;
    // SHM_DEBUG has no "=", and glibc's putenv then removes the variable, so a setting in the
    // tester's own environment does not change the output.
    return run_program(utility_path(name), args, {"SHMEM_CONFIG=" + config_path, "SHM_DEBUG"}, timeout_s);
}

}  // namespace shmtest
