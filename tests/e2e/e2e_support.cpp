/*
 * Runs programs and shell commands with bounded waits, and makes, deletes and inspects shared
 * memory blocks for the end-to-end tests. A Child sends its output to files, and its methods poll
 * the process and reread those files, so the test never blocks on a pipe to it. The ffmpeg helpers
 * go through shell() and judge a command by its exit status and text. Block drives the utility for
 * a key of its own, and Observer attaches to such a block to read its sector headers directly.
 */
#include "e2e_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "annexb.h"
#include "ipc_fixture.h"
#include "run_utility.h"
#include "test_emulator.h"

extern char **environ;

namespace e2e {

namespace {

// The monotonic clock keeps deadlines right when the system time is changed. 2 s and 500000000 ns
// give 2500.
uint64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace

std::string example_path(const std::string &name) { return std::string(SHMEM_BUILD_DIR) + "/examples/" + name; }

// If fork fails, pid_ is -1: running() is then false, and wait() returns true at once with
// status() still -1.
Child::Child(const std::string &program, const std::vector<std::string> &args, const std::string &out_path,
             const std::string &err_path, const std::vector<std::string> &env)
    : err_path_(err_path) {
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // _exit leaves without running the test process's exit handlers in the forked copy. Status
        // 126 means that a file could not be opened, 127 below that the program could not be
        // started.
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        // The programs run as a user starts them: no debug level from the
        // test's environment unless the test asks for one.
        putenv(const_cast<char *>("SHM_DEBUG"));
        // putenv keeps the pointer it is given, hence the copy. These entries come after the
        // removal above, so a test can still set SHM_DEBUG itself.
        for (const auto &e : env) putenv(strdup(e.c_str()));
        // In a cross build the programs run through the emulator, as the
        // test itself does; natively the list is empty.
        static const char *const emulator[] = {SHMEM_TEST_EMULATOR nullptr};
        std::vector<char *> argv;
        for (const char *const *e = emulator; *e != nullptr; ++e) argv.push_back(const_cast<char *>(*e));
        argv.push_back(const_cast<char *>(program.c_str()));
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // execve does not search PATH, so the first element, the emulator or the program, has to
        // be a path.
        execve(argv[0], argv.data(), environ);
        _exit(127);
    }
}

// The wait after SIGKILL collects the exit status, so no zombie process is left behind.
Child::~Child() {
    if (running()) {
        kill(pid_, SIGKILL);
        wait(10000);
    }
}

// Not a pure query: wait(0) may collect the child and set status_. Once that has happened the pid
// is not asked about again.
bool Child::running() {
    if (pid_ <= 0 || status_ >= 0) return false;
    return !wait(0);
}

bool Child::wait(int timeout_ms) {
    if (pid_ <= 0) return true;
    if (status_ >= 0) return true;
    uint64_t deadline = now_ms() + static_cast<uint64_t>(timeout_ms);
    for (;;) {
        int st = 0;
        pid_t w = waitpid(pid_, &st, WNOHANG);
        if (w == pid_) {
            // Exit status 3 is stored as 3, and death by SIGKILL (9) as 265, so the two ranges
            // can't overlap.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 256 + WTERMSIG(st);
            return true;
        }
        // The child can't be waited for, so 255 is stored to end this and later waits instead of
        // polling until the deadline.
        if (w < 0) {
            status_ = 255;
            return true;
        }
        // The deadline is checked after waitpid, so a timeout of 0 still makes one check.
        if (now_ms() >= deadline) return false;
        usleep(2000);
    }
}

// After the child has been collected the system may give its pid to another process, so no signal
// is sent then.
void Child::signal(int sig) {
    if (pid_ > 0 && status_ < 0) kill(pid_, sig);
}

std::string Child::err() const { return read_file(err_path_); }

bool Child::wait_for_err(const std::string &text, int timeout_ms) {
    uint64_t deadline = now_ms() + static_cast<uint64_t>(timeout_ms);
    for (;;) {
        if (err().find(text) != std::string::npos) return true;
        // The file is read once more because the child may have written the text and ended after
        // the read above.
        if (now_ms() >= deadline || !running()) return err().find(text) != std::string::npos;
        usleep(5000);
    }
}

// A file that can't be opened gives an empty string, which lets wait_for_err() poll before the
// child has created its file.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Only standard output is collected, so callers add 2>&1 where they want error text. The result is
// -1 when the command can't be started or is killed by a signal.
int shell(const std::string &command, std::string *out) {
    fflush(nullptr);
    FILE *p = popen(command.c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int st = pclose(p);
    if (out) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool ensure_ffmpeg(std::string *why) {
    if (shell("command -v ffmpeg >/dev/null 2>&1") == 0) return true;
    // With -n sudo fails instead of asking for a password, which would hang an unattended run.
    std::string as_root = geteuid() == 0 ? "" : "sudo -n ";
    if (!as_root.empty() && shell("sudo -n true >/dev/null 2>&1") != 0) {
        *why = "ffmpeg is not installed, and this user can neither install packages nor use sudo";
        return false;
    }
    // Two test processes may install at once: apt waits for the other's lock.
    std::string apt = as_root + "env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 ";
    std::string log;
    // A failed update is not fatal: the package lists already present may be enough, and the
    // install below decides.
    shell(apt + "update -qq 2>&1", &log);
    if (shell(apt + "install -y -qq ffmpeg 2>&1", &log) != 0 || shell("command -v ffmpeg >/dev/null 2>&1") != 0) {
        *why = "ffmpeg is not installed and apt-get install ffmpeg failed: " + log.substr(0, 400);
        return false;
    }
    return true;
}

bool encode_clip(const std::string &path, std::string *why) {
    std::string command =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 4 "
        "-c:v libx264 -g 25 -bf 0 -x264-params aud=1 -f h264 '" +
        path + "' 2>&1";
    if (shell(command, why) != 0) return false;
    return true;
}

// The hash is the last field of a line: "0, 0, 0, 1, 4096, ab12" gives "ab12". Lines starting with
// # are headers and are skipped.
std::vector<std::string> frame_md5s(const std::string &path) {
    std::string out;
    std::vector<std::string> md5s;
    if (shell("ffmpeg -nostdin -hide_banner -loglevel error -i '" + path + "' -f framemd5 - 2>/dev/null", &out) != 0)
        return md5s;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t comma = line.rfind(',');
        if (comma == std::string::npos) continue;
        size_t start = line.find_first_not_of(' ', comma + 1);
        md5s.push_back(line.substr(start));
    }
    return md5s;
}

// Both conditions are needed, since ffmpeg can report decoding errors and still exit with 0.
// errors must not be null.
bool decodes_cleanly(const std::string &path, std::string *errors) {
    int st = shell("ffmpeg -nostdin -hide_banner -v error -i '" + path + "' -f null - 2>&1", errors);
    return st == 0 && errors->empty();
}

std::vector<AccessUnit> access_units(const std::string &path) {
    std::string bytes = read_file(path);
    std::vector<AccessUnit> units;
    annexb_splitter s;
    annexb_unit u;
    annexb_init(&s, 0);
    annexb_feed(&s, bytes.data(), bytes.size());
    annexb_finish(&s);
    int rc;
    // A positive result other than ANNEXB_UNIT is passed over. Zero or a negative one ends the
    // loop, and the units found so far are returned.
    while ((rc = annexb_next(&s, &u)) > 0)
        if (rc == ANNEXB_UNIT) units.push_back({u.offset, u.size, u.key != 0});
    annexb_free(&s);
    return units;
}

Block::Block(const TempDir &dir, const std::string &total, const std::string &sectors_xml)
    : key_(shmtest::unique_key()), config_(dir.Path("config_shmem.xml")) {
    shmtest::remove_ipc(key_);  // left over by a crashed run under the same pid
    write_file(config_, "<root><shmem><block0><type>sysv</type><totalsize>" + total + "</totalsize><shmkey>" +
                            std::to_string(key_) + "</shmkey>" + sectors_xml + "</block0></shmem></root>\n");
    shmtest::RunResult r = shmtest::run_utility("allocate", config_);
    allocate_output_ = r.out + r.err;
    // Status 0 alone is not enough: the key must also exist. A block that was already there gives
    // status 4 and does not count as allocated.
    allocated_ = r.status == 0 && exists(key_);
}

Block::~Block() {
    if (!removed_) {
        if (allocated_) shmtest::run_utility("delete", config_);
        shmtest::remove_ipc(key_);
    }
}

bool Block::remove(std::string *output) {
    shmtest::RunResult r = shmtest::run_utility("delete", config_);
    if (output) *output = r.out + r.err;
    removed_ = true;
    // Checked before remove_ipc, which would otherwise hide anything the utility left behind.
    bool gone = !exists(key_);
    shmtest::remove_ipc(key_);
    return r.status == 0 && gone;
}

// Size 0 and no flags make these pure lookups that create nothing. One of the two objects is
// enough to count as existing.
bool Block::exists(int key) {
    return shmget(static_cast<key_t>(key), 0, 0) >= 0 || semget(static_cast<key_t>(key), 0, 0) >= 0;
}

// When attaching fails, block_ stays null and the sector count 0, so ok() is false and the lookups
// return null.
Observer::Observer(int key) {
    TShmBlock *b = nullptr;
    if (SharedMem_Attach(&b, 0, key, 1) == 0) {
        block_ = b;
        sector_count_ = b->iSectorNum;
    }
}

Observer::~Observer() {
    TShmBlock *b = static_cast<TShmBlock *>(block_);
    if (b) SharedMem_Detach(&b);
}

const uint8_t *Observer::base() const { return block_ ? static_cast<TShmBlock *>(block_)->pBase : nullptr; }

const TStreamHeader *Observer::queue(const std::string &tag) const {
    if (!block_) return nullptr;
    int index = -1;
    void *h = SharedMem_FindSectorByTag(static_cast<TShmBlock *>(block_)->pHeader, tag.c_str(), sector_count_, &index);
    // The mode is read through the stream type before the sector's kind is known, which relies on
    // dwMode having the same place in both headers. A tag on a cache sector gives null.
    if (!h || static_cast<const TStreamHeader *>(h)->dwMode != SHM_MODE_STREAM) return nullptr;
    return static_cast<const TStreamHeader *>(h);
}

const TCacheHeader *Observer::cache(const std::string &tag) const {
    if (!block_) return nullptr;
    int index = -1;
    void *h = SharedMem_FindSectorByTag(static_cast<TShmBlock *>(block_)->pHeader, tag.c_str(), sector_count_, &index);
    if (!h || static_cast<const TCacheHeader *>(h)->dwMode != SHM_MODE_CACHE) return nullptr;
    return static_cast<const TCacheHeader *>(h);
}

// Counts entries, not references: an entry held by two readers counts once. Without an attachment
// the result is -1, so it can't be mistaken for "nothing held".
int Observer::held_entries(int attach_id) const {
    if (!block_) return -1;
    const uint8_t *first = static_cast<const uint8_t *>(static_cast<TShmBlock *>(block_)->pHeader);
    int held = 0;
    for (int s = 0; s < sector_count_; s++) {
        // The sector headers follow one another at a fixed distance, whichever kind each of them
        // is.
        const uint8_t *h = first + static_cast<size_t>(s) * SHM_SECTOR_HEADER_SIZE;
        const TShmEntry *entries;
        int count;
        if (reinterpret_cast<const TStreamHeader *>(h)->dwMode == SHM_MODE_STREAM) {
            entries = reinterpret_cast<const TStreamHeader *>(h)->atEntry;
            count = SHM_STREAM_ENTRY_COUNT;
        } else {
            entries = reinterpret_cast<const TCacheHeader *>(h)->atEntry;
            count = SHM_CACHE_ENTRY_COUNT;
        }
        for (int i = 0; i < count; i++) {
            const uint8_t *refs = entries[i].abyRefCount;
            // With an attach ID a single byte decides, so the ID must be a valid index into
            // abyRefCount. With a negative one, a difference in any slot counts as held.
            if (attach_id >= 0 ? refs[attach_id] != 0 : memcmp(refs, g_abyNULLArray, SHM_REF_SLOTS) != 0) held++;
        }
    }
    return held;
}

}  // namespace e2e
