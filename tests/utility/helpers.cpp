// Helpers of the utility tests (see helpers.h): XML builders, IPC look-ups,
// a started utility on pipes, and links under arbitrary names.
#include "helpers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Builds the XML text that the utility tests feed to the program, predicts parts of its output,
// looks up the IPC objects behind a key and runs the program in child processes. A run goes one of
// two ways: run_words collects both streams in temporary descriptors and returns once the child
// has ended, while Started keeps pipes open so that a test can act in the middle of a run. Both
// report a normal exit by its status and a death by signal as 128 plus the signal number. Waits
// are bounded by one shared limit, after which a child that still runs is killed and reaped.
extern char **environ;

namespace utiltest {

namespace {

// Guards against a hang when the utility misbehaves; never part of what a
// test asserts.
constexpr int kHangGuardMs = 20000;

// Counts matches that do not overlap, as the search resumes behind each hit: "aa" occurs once in
// "aaa". The text must not be empty, since its length is what moves the search forward.
int occurrences(const std::string &s, const std::string &text) {
    int n = 0;
    for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + text.size())) ++n;
    return n;
}

// Appends what one read gives; false at the end of the stream or on a hang.
bool read_some(int fd, std::string *into) {
    pollfd p{fd, POLLIN, 0};
    // A closed write end also wakes poll; the read then returns 0, which is how the end of the
    // stream turns into false.
    if (poll(&p, 1, kHangGuardMs) <= 0) return false;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into->append(buf, static_cast<size_t>(n));
    return true;
}

// Runs words[0] with the rest as arguments (no emulator is added) and the
// utility's environment, as user uid/gid when uid >= 0; like
// shmtest::run_program otherwise.
shmtest::RunResult run_words(const std::vector<std::string> &words, const std::string &config_path, int uid,
                             int gid) {
    shmtest::RunResult r;
    const int out_fd = shmtest::temp_fd(), err_fd = shmtest::temp_fd();
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, STDIN_FILENO);
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        // The environment is changed after the fork, so only the child sees it and the test
        // process keeps its own.
        unsetenv("SHM_DEBUG");
        setenv("SHMEM_CONFIG", config_path.c_str(), 1);
        // Group first: once the user is dropped, the group can no longer be.
        if (uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(gid)) != 0 ||
                         setuid(static_cast<uid_t>(uid)) != 0))
            _exit(126);
        // The pointers borrow the strings of words, which stay alive until execve replaces the
        // process. execve does not search PATH, so words[0] has to be a path.
        std::vector<char *> argv;
        for (const auto &w : words) argv.push_back(const_cast<char *>(w.c_str()));
        argv.push_back(nullptr);
        execve(argv[0], argv.data(), environ);
        _exit(127);
    }
    int status = 0;
    int waited_ms = 0;
    // WNOHANG makes waitpid return 0 while the child still runs, so this polls about once a
    // millisecond and can give up after the limit.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (waited_ms >= kHangGuardMs) {  // it hangs
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        usleep(1000);
        ++waited_ms;
    }
    // A child killed by SIGKILL (9) gives 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = shmtest::read_all(out_fd);
    r.err = shmtest::read_all(err_fd);
    close(out_fd);
    close(err_fd);
    return r;
}

std::string role_name(const std::string &role) { return role.empty() ? "shmem" : "shmem-" + role; }

}  // namespace

// The role becomes a program name, then a command line from program_command; the change of user
// happens in the child of run_words, so the test itself keeps its rights.
shmtest::RunResult run_utility_as(int uid, int gid, const std::string &role, const std::string &config_path,
                                  const std::vector<std::string> &args) {
    return run_words(shmtest::program_command(shmtest::utility_path(role_name(role)), args), config_path, uid,
                     gid);
}

long run_utility_peak_rss(const std::string &role, const std::string &config_path,
                          const std::vector<std::string> &args, shmtest::RunResult *result) {
    const char *time_program = "/usr/bin/time";
    if (access(time_program, X_OK) != 0) {
        *result = shmtest::run_utility(role, config_path, args);
        return -1;
    }
    char report[] = "/tmp/shmem-rss-XXXXXX";
    const int fd = mkstemp(report);
    if (fd < 0) return -1;
    // A host program: in a cross build the emulator comes after it.
    std::vector<std::string> words = {time_program, "-f", "%M", "-o", report};
    // The utility's own command follows the options of time, which runs it as its child and writes
    // the measurement to the report, apart from the utility's standard error.
    for (const auto &w : shmtest::program_command(shmtest::utility_path(role_name(role)), args)) words.push_back(w);
    *result = run_words(words, config_path, -1, -1);
    const std::string text = shmtest::read_all(fd);
    close(fd);
    unlink(report);
    // The last line is the count; a line before it says that the command
    // ended with a non-zero status.
    const size_t at = text.find_last_of("\n", text.size() >= 2 ? text.size() - 2 : 0);
    const std::string last = at == std::string::npos ? text : text.substr(at + 1);
    return last.empty() ? -1 : strtol(last.c_str(), nullptr, 10);
}

std::string doc(const std::string &blocks) { return "<root><shmem>" + blocks + "</shmem></root>\n"; }

std::string block(int n, const std::string &inner) {
    return "<block" + std::to_string(n) + ">" + inner + "</block" + std::to_string(n) + ">\n";
}

std::string el(const std::string &name, const std::string &value) {
    return "<" + name + ">" + value + "</" + name + ">";
}

// Fields appear in the order of the table, and empty ones are left out: slot 0 with "stream", "64"
// and "q" gives mode, size and tag inside sector0.
std::string sector(int slot, const std::string &mode, const std::string &size, const std::string &tag,
                   const std::string &allow, const std::string &cacheunit, const std::string &aaspath) {
    std::string inner;
    const std::pair<const char *, const std::string *> fields[] = {
        {"mode", &mode}, {"size", &size}, {"tag", &tag}, {"allow", &allow}, {"cacheunit", &cacheunit},
        {"aaspath", &aaspath}};
    for (const auto &f : fields)
        if (!f.second->empty()) inner += el(f.first, *f.second);
    return el("sector" + std::to_string(slot), inner);
}

std::string sysv(int key, const std::string &total, const std::string &inner) {
    return el("type", "sysv") + el("totalsize", total) + el("shmkey", std::to_string(key)) + inner;
}

// Without IPC_CREAT these calls only look up, so a test can check that a key has no object without
// making one.
int shm_id(int key) { return shmget(static_cast<key_t>(key), 0, 0); }
int sem_id(int key) { return semget(static_cast<key_t>(key), 0, 0); }

std::string sem_lines(int sem, int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += ">>>>>>>>Set semaphore id " + std::to_string(sem) + "-" + std::to_string(i) + " value 1<<<<<<<<\n";
    return text;
}

// For key 5 these give "4294967301" and "-4294967291", both equal to 5 modulo 2^32. The key must
// not be negative, because it is widened to an unsigned type.
std::string wrapped_above(int key) { return std::to_string(static_cast<uint64_t>(key) + (1ull << 32)); }
std::string wrapped_below(int key) { return "-" + std::to_string((1ull << 32) - static_cast<uint64_t>(key)); }

// The segment id is looked up at the time of the call, so the segment must exist by then and must
// not have been removed yet.
std::string created_line(int key, const std::string &size, int sectors) {
    return "Shared Memory " + std::to_string(key) + " Segment ID: " + std::to_string(shm_id(key)) +
           " Size: " + size + " SectNum: " + std::to_string(sectors) + "\n";
}

Started::Started(const std::string &program, const std::vector<std::string> &args,
                 const std::vector<std::string> &env) {
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return;
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        close(out_pipe[0]);
        close(err_pipe[0]);
        unsetenv("SHM_DEBUG");
        // putenv keeps the pointer it is given instead of copying, hence the strdup.
        for (const auto &e : env) putenv(strdup(e.c_str()));
        shmtest::exec_program(program, args);
    }
    // The parent must give up its write ends, or reading would never reach the end of the stream
    // after the child exits.
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
}

// Covers a test that leaves early, for instance on a failed assertion: the child is killed and
// reaped unless finish has already done the waiting.
Started::~Started() {
    if (!done_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
}

// The count covers all text since the start, not just what is new. A count of 0 succeeds without
// reading, and the text read stays in the buffer for finish to return.
bool Started::wait_for(int fd, std::string *into, const std::string &text, int count) {
    while (occurrences(*into, text) < count)
        if (!read_some(fd, into)) return false;
    return true;
}

void Started::signal(int signo) { kill(pid_, signo); }

// Later calls return the stored result, as the process can be reaped only once.
shmtest::RunResult Started::finish() {
    if (done_) return result_;
    done_ = true;
    // The pipes are drained before the wait, since a child blocked on a full pipe could not exit.
    while (read_some(out_fd_, &out_)) {
    }
    while (read_some(err_fd_, &err_)) {
    }
    int status = 0;
    int waited_ms = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (waited_ms >= kHangGuardMs) {  // it hangs
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        usleep(1000);
        ++waited_ms;
    }
    result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result_.out = out_;
    result_.err = err_;
    return result_;
}

FILE *open_fifo_writer(const std::string &path) {
    for (int waited_ms = 0; waited_ms < kHangGuardMs; ++waited_ms) {
        // Without a reader a non-blocking open fails with ENXIO at once.
        int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            // Back to blocking mode, so that a document larger than the pipe's buffer waits for
            // the reader instead of failing with EAGAIN. The caller closes the stream, which ends
            // the document for the reader.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fdopen(fd, "w");
        }
        if (errno != ENXIO) return nullptr;
        usleep(1000);
    }
    return nullptr;
}

LinkDir::LinkDir() {
    char name[] = "/tmp/shmem-links-XXXXXX";
    if (mkdtemp(name) != nullptr) dir_ = name;
}

// rmdir removes only an empty directory, so the links go first; unlink takes away the link and
// leaves the utility it points to.
LinkDir::~LinkDir() {
    for (const auto &l : links_) unlink(l.c_str());
    rmdir(dir_.c_str());
}

// The link points to the plain "shmem" program, so only the name it is started under differs.
// Links that were really created are recorded for removal.
std::string LinkDir::link(const std::string &name) {
    std::string path = dir_ + "/" + name;
    if (symlink(shmtest::utility_path("shmem").c_str(), path.c_str()) == 0) links_.push_back(path);
    return path;
}

}  // namespace utiltest
