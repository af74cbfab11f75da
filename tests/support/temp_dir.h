// A directory of the test's own under /tmp (mkdtemp), removed with all it
// holds by the destructor whatever the outcome.  Its paths stay short: the
// marker path of a sector header holds 35 characters.
#pragma once

#include <cstdint>
#include <string>

namespace shmtest {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    std::string Path(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The first word of a file (a marker word, say), or 0xDEADBEEF when it
// cannot be read.
uint32_t ReadWord(const std::string &path);

}  // namespace shmtest
