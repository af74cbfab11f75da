#include "temp_dir.h"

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

}  // namespace shmtest
