// What the end-to-end tests share: the example programs and the utility
// started as separate processes (output to files, bounded waits, signals),
// a temp folder removed with everything in it, a block allocated with the
// utility from a temp XML file and deleted with it again (also when a test
// fails), ffmpeg installed when it is missing, and a read-only look into a
// block from the test process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shmem.h"
#include "temp_dir.h"

namespace e2e {

std::string example_path(const std::string &name);  // build/examples/<name>

// One program running as a child process.  The destructor kills it
// (SIGKILL) if it still runs.
class Child {
public:
    Child(const std::string &program, const std::vector<std::string> &args, const std::string &out_path,
          const std::string &err_path, const std::vector<std::string> &env = {});
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    // True when the child has ended within timeout_ms (then status() holds).
    bool wait(int timeout_ms);
    bool running();
    void signal(int sig);
    pid_t pid() const { return pid_; }
    // Exit status 0..255; 256 + N when killed by signal N.
    int status() const { return status_; }
    std::string err() const;
    // Waits up to timeout_ms for text to appear on the child's stderr.
    bool wait_for_err(const std::string &text, int timeout_ms);

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string err_path_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);

using TempDir = shmtest::TempDir;

// Installs ffmpeg from the distribution's packages when it is missing;
// false (with why) only when that is impossible.
bool ensure_ffmpeg(std::string *why);
// Runs a shell command line; its exit status, and its output in *out.
int shell(const std::string &command, std::string *out = nullptr);
// The clip of the tests: 4 s of testsrc, 320x240 at 25 fps, H.264 with a
// key frame every 25 frames, no B-frames, access-unit delimiters.
bool encode_clip(const std::string &path, std::string *why);
// MD5 of every decoded frame (ffmpeg -f framemd5), in order; empty on error.
std::vector<std::string> frame_md5s(const std::string &path);
// True when ffmpeg decodes the file without a single error line.
bool decodes_cleanly(const std::string &path, std::string *errors);

// The access units of an H.264 file as the example producer frames them.
struct AccessUnit {
    uint64_t offset;
    size_t size;
    bool key;
};
std::vector<AccessUnit> access_units(const std::string &path);

// A block made by shmem-allocate from sectors_xml (the <sectorN> elements)
// under a key of its own; ~Block deletes it with shmem-delete and removes
// whatever is left of it.
class Block {
public:
    Block(const TempDir &dir, const std::string &total, const std::string &sectors_xml);
    ~Block();
    int key() const { return key_; }
    std::string key_text() const { return std::to_string(key_); }
    bool allocated() const { return allocated_; }
    const std::string &allocate_output() const { return allocate_output_; }
    // Deletes it with the utility now; true when the utility succeeded and
    // the segment and the semaphore set are gone.
    bool remove(std::string *output);
    static bool exists(int key);

private:
    int key_;
    std::string config_;
    bool allocated_ = false, removed_ = false;
    std::string allocate_output_;
};

// The test process's own attachment (attach ID 1000, which holds nothing)
// to look at a block's headers.
class Observer {
public:
    explicit Observer(int key);
    ~Observer();
    bool ok() const { return sector_count_ > 0; }
    const TStreamHeader *queue(const std::string &tag) const;
    const TCacheHeader *cache(const std::string &tag) const;
    const uint8_t *base() const;
    // Reference bytes still set: for one attach ID (-1: any), in every
    // sector of the block.
    int held_entries(int attach_id = -1) const;

private:
    void *block_ = nullptr;
    int sector_count_ = 0;
};

}  // namespace e2e
