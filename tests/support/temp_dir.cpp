#include "temp_dir.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace shmtest {

TempDir::TempDir() {
    char name[] = "/tmp/shmfXXXXXX";
    if (mkdtemp(name) != nullptr) path_ = name;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    // Depth first and without following links: a link inside is removed,
    // never what it names.
    auto remove_one = [](const char *p, const struct stat *, int, struct FTW *) {
        remove(p);
        return 0;
    };
    nftw(path_.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

uint32_t ReadWord(const std::string &path) {
    uint32_t word = 0xDEADBEEFu;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return word;
    if (pread(fd, &word, sizeof word, 0) != static_cast<ssize_t>(sizeof word)) word = 0xDEADBEEFu;
    close(fd);
    return word;
}

}  // namespace shmtest
