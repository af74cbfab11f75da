// --json of "read" and "peek": every line one JSON object that a real JSON
// parser (Python's json module) reads, with the figures of the text lines of
// the same moment.  The block stands still while both forms are taken, so
// every second says the same.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "frames.h"
#include "helpers.h"
#include "ipc_fixture.h"
#include "run_utility.h"

namespace {

using shmtest::TempFile;
using utiltest::block;
using utiltest::doc;
using utiltest::sysv;

// The JSON objects given back as the text lines they stand for; a line that
// is no JSON object fails the script (status 2, with the reason).
const char kToText[] = R"PY(import json, sys
for line in sys.stdin:
    o = json.loads(line)
    assert isinstance(o, dict), line
    if o["mode"] == "cache":
        print("%s: cache %d" % (o["tag"], o["size"]))
        continue
    if "fps_x1000" not in o:
        print("%d" % o["duration_s"])
        continue
    print("%s: Off. [0x%x - 0x%x] Dur. %d Br. %d/%d OI %d LI %d BI %d FPS %d" % (o["tag"], o["start"], o["end"],
          o["duration_ms"], o["bitrate"], o["bitrate_avg"], o["oldest"], o["latest"], o["boundary"], o["fps_x1000"]))
    live = o["live"]
    ids = "unknown" if live is None else " ".join("%d(%d)" % (l["id"], l["holds"]) for l in live) or "none"
    print("%s: live attach IDs %s" % (o["tag"], ids))
    w = o["writer_waits"]
    if w is not None:
        why = "unread" if w.get("unread") else "held by attach ID %d" % w["held_by"]
        print("%s: the writer waits on frame %d, %s" % (o["tag"], w["frame"], why))
)PY";

// Runs python3 on the script with `input` on its standard input.
bool python(const std::string &input, std::string *out) {
    TempFile in(input, ".jsonl");
    const int fd = shmtest::temp_fd();
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (freopen(in.path().c_str(), "r", stdin) == nullptr) _exit(126);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        execlp("python3", "python3", "-c", kToText, static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    *out = shmtest::read_all(fd);
    close(fd);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The first `lines` lines of a read run, as one text.
std::string first_lines(const std::string &text, int lines) {
    size_t at = 0;
    for (int i = 0; i < lines && at != std::string::npos; ++i) at = text.find('\n', at == 0 ? 0 : at + 1);
    return at == std::string::npos ? text : text.substr(0, at + 1);
}

class Json : public shmtest::IpcTest {
protected:
    void SetUp() override {
        liveness_ = shmtest::Liveness::kRealHandles;
        block_ = MakeBlock("4M", {"2M-cam", "1M~64~snap"}, &key_);
        ASSERT_NE(block_, nullptr);
        // Two frames over 40 ms, then a reader holds the first one and the
        // producer's next reservation finds it in its way.
        writer_ = OpenSector(block_, 0, 100);
        reader_ = OpenSector(block_, 0, 5);
        const TStreamHeader *h = static_cast<const TStreamHeader *>(writer_->pHeader);
        const uint32_t half = (h->dwEndOffset - h->dwStartOffset) / 2;
        ASSERT_EQ(shmtest::CommitFrame(writer_, half, 0, 1000), 0);
        ASSERT_EQ(shmtest::CommitFrame(writer_, half, 0, 1040), 1);
        TQueryParam q{};
        q.dwFlags = SHM_QUERY_RING | SHM_QUERY_FROM_OLDEST;
        void *data = nullptr;
        shmtest::OutputCapture quiet;
        ASSERT_EQ(SharedMem_QueryReadBuffer(reader_, &client_, &data, nullptr, &q), 0);
        ASSERT_EQ(SharedMem_RequestWriteBuffer(writer_, &data, half), -1);
    }
    void TearDown() override {
        shmtest::OutputCapture quiet;
        SharedMem_FreeBufClient(&client_);
        IpcTest::TearDown();
    }
    // One second of "read" in the given form.
    std::string Read(const std::vector<std::string> &args, int lines) {
        TempFile xml(doc(block(0, sysv(key_, "4M"))));
        utiltest::Started run(shmtest::utility_path("shmem-read"), args, {"SHMEM_CONFIG=" + xml.path()});
        EXPECT_TRUE(run.wait_out("\n", lines));
        run.signal(SIGTERM);
        auto r = run.finish();
        EXPECT_EQ(r.status, 0) << r.err;
        return first_lines(r.out, lines);
    }

    int key_ = 0;
    TShmBlock *block_ = nullptr;
    TShmSector *writer_ = nullptr, *reader_ = nullptr;
    TBufClient *client_ = nullptr;
};

TEST_F(Json, ReadGivesTheFiguresOfTheTextLinesAsJsonLines) {
    const std::string text = Read({"0", "0"}, 3);
    ASSERT_NE(text.find("cam: the writer waits on frame 0, held by attach ID 5\n"), std::string::npos) << text;
    const std::string json = Read({"--json", "0", "0"}, 2);
    std::string back;
    ASSERT_TRUE(python(json, &back)) << back << json;
    // Two seconds of JSON: two objects, each the three text lines.
    EXPECT_EQ(back, text + text) << json;
    EXPECT_EQ(json.find("{\"sector\":0,\"tag\":\"cam\",\"mode\":\"stream\","), 0u) << json;
}

TEST_F(Json, ACacheSectorAndPeekAreJsonToo) {
    std::string back;
    ASSERT_TRUE(python(Read({"0", "1", "--json"}, 1), &back)) << back;
    EXPECT_EQ(back, "snap: cache " + std::to_string(1u << 20) + "\n");
    TempFile xml(doc(block(0, sysv(key_, "4M"))));
    auto peek = shmtest::run_utility("peek", xml.path(), {"-j", "0", "0"});
    EXPECT_EQ(peek.status, 0);
    EXPECT_EQ(peek.out, "{\"sector\":0,\"tag\":\"cam\",\"mode\":\"stream\",\"duration_ms\":40,\"duration_s\":0}\n");
    ASSERT_TRUE(python(peek.out, &back)) << back;
    EXPECT_EQ(back, "0\n");
}

// A tag with a quote and a backslash stays one JSON string.
TEST_F(Json, TagsAreEscaped) {
    TShmSector *s = nullptr;
    {
        shmtest::OutputCapture quiet;
        ASSERT_EQ(SharedMem_InitSector(block_, &s, 1, 1000), 0);
    }
    TCacheHeader *h = static_cast<TCacheHeader *>(s->pHeader);
    strcpy(h->szTag, "a\"b\\c");
    SharedMem_DeinitSector(&s);
    std::string back;
    ASSERT_TRUE(python(Read({"--json", "0", "1"}, 1), &back)) << back;
    EXPECT_EQ(back, "a\"b\\c: cache " + std::to_string(1u << 20) + "\n");
}

}  // namespace
