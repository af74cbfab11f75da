// shmem-rtsp as a user runs it: the real program on a block made by the
// utility, on a free port it picks itself (--port 0, the port read back
// from the URL it prints), a shmemsink camera or a C writer that publishes a
// stream description, and real RTSP clients: ffprobe, and gst-launch-1.0
// rtspsrc pipelines that decode every frame, one of them killed with SIGKILL.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "ipc_fixture.h"
#include "run_utility.h"
#include "shmem.h"

namespace {

using e2e::Child;

// Polls (a bounded wait for a process, not a timing check).
template <typename F>
bool eventually(F done, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        if (done()) return true;
        usleep(20000);
    }
    return done();
}

int count_lines(const std::string &text, const std::regex &re) {
    std::istringstream in(text);
    std::string l;
    int n = 0;
    while (std::getline(in, l)) n += std::regex_search(l, re) ? 1 : 0;
    return n;
}

const std::regex kChecksum("^[0-9]+:[0-9]{2}:[0-9]{2}\\.[0-9]+ [0-9a-f]{40}$");

// How many handles of each attach ID live processes have open on the block.
bool live_counts(int key, int counts[SHM_REF_SLOTS]) {
    TShmBlock *b = nullptr;
    if (SharedMem_Attach(&b, 0, key, 1) != 0) return false;
    uint32_t mask = 0;
    const bool ok = SharedMem_GetLiveAttachIDs(b, &mask, counts) == 0;
    SharedMem_Detach(&b);
    return ok;
}

int latest_index(int key, const char *tag) {
    e2e::Observer o(key);
    const TStreamHeader *q = o.ok() ? o.queue(tag) : nullptr;
    return q != nullptr ? __atomic_load_n(&q->iLatestIndex, __ATOMIC_ACQUIRE) : -1;
}

// A writer in a forked process that publishes a stream description and
// writes the frames of `units` in a loop, 30 a second, with exact times,
// until it is killed (the destructor).
class DescribedWriter {
public:
    struct Unit {
        std::string bytes;
        bool key;
    };
    DescribedWriter(int key, const char *tag, const char *caps, const char *codec, const std::vector<Unit> &units) {
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) _exit(Run(key, tag, caps, codec, units));
    }
    ~DescribedWriter() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    static int Run(int key, const char *tag, const char *caps, const char *codec, const std::vector<Unit> &units) {
        TShmBlock *b = nullptr;
        TShmSector *s = nullptr;
        if (units.empty() || SharedMem_Attach(&b, 0, key, 1) != 0 || SharedMem_InitSectorByTag(b, &s, tag, 100) != 0)
            return 10;
        TStreamInfo info;
        memset(&info, 0, sizeof info);
        snprintf(info.szCaps, sizeof info.szCaps, "%s", caps);
        snprintf(info.szCodec, sizeof info.szCodec, "%s", codec);
        if (SharedMem_SetStreamInfo(s, &info) != 0) return 11;
        const uint64_t step = 1000000000ull / 30;
        for (uint64_t n = 0;; ++n) {
            const Unit &u = units[n % units.size()];
            TFrameMeta meta = {n * step, step, u.key ? 0u : static_cast<uint32_t>(SHM_FLAG_PFRAME), 0};
            void *data = nullptr;
            while (SharedMem_RequestWriteFrame(s, &data, static_cast<uint32_t>(u.bytes.size()), &meta) != 0)
                usleep(5000);
            memcpy(data, u.bytes.data(), u.bytes.size());
            TWriteParam w = {data, u.key ? 0u : static_cast<uint32_t>(SHM_FLAG_PFRAME),
                             static_cast<uint32_t>(u.bytes.size()), 0};
            if (SharedMem_UpdateWrite(s, &w) != 0) return 12;
            usleep(33333);  // a camera's pace
        }
    }
    pid_t pid_ = -1;
};

// An RTSP client over TCP that plays a stream and stays whatever comes,
// reading and dropping what the server sends (the end of the stream
// included), in a forked process until it is killed (the destructor).
class StayingClient {
public:
    explicit StayingClient(const std::string &url) {
        int fds[2];
        if (pipe(fds) != 0) return;
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            _exit(Run(url, fds[1]));
        }
        close(fds[1]);
        pollfd p = {fds[0], POLLIN, 0};
        char c = 0;
        playing_ = pid_ > 0 && poll(&p, 1, 30000) == 1 && read(fds[0], &c, 1) == 1 && c == 'y';
        close(fds[0]);
    }
    ~StayingClient() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool playing() const { return playing_; }

private:
    // Sends a request and reads its reply (headers and body); the reply,
    // empty when the connection failed.
    static std::string ask(int fd, const std::string &request) {
        if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return "";
        std::string reply;
        char buf[4096];
        size_t end;
        while ((end = reply.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) return "";
            reply.append(buf, static_cast<size_t>(n));
        }
        std::smatch m;
        const std::string head = reply.substr(0, end);
        size_t body = 0;
        if (std::regex_search(head, m, std::regex("Content-Length: *([0-9]+)", std::regex::icase)))
            body = std::stoul(m[1]);
        while (reply.size() < end + 4 + body) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) return "";
            reply.append(buf, static_cast<size_t>(n));
        }
        return reply;
    }
    static std::string header(const std::string &reply, const char *name) {
        std::smatch m;
        const std::regex line(std::string(name) + ": *([^;\r]+)", std::regex::icase);
        return std::regex_search(reply, m, line) ? m[1].str() : "";
    }
    static int Run(const std::string &url, int ready) {
        std::smatch m;
        if (!std::regex_search(url, m, std::regex("^rtsp://([0-9.]+):([0-9]+)/"))) return 10;
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(std::stoi(m[2])));
        inet_pton(AF_INET, m[1].str().c_str(), &to.sin_addr);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) return 11;
        const std::string described =
            ask(fd, "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
        if (described.find(" 200 ") == std::string::npos) return 12;
        std::string base = header(described, "Content-Base");
        if (base.empty()) base = url + "/";
        const std::string set_up = ask(fd, "SETUP " + base + "stream=0 RTSP/1.0\r\nCSeq: 2\r\n"
                                           "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
        const std::string session = header(set_up, "Session");
        if (set_up.find(" 200 ") == std::string::npos || session.empty()) return 13;
        const std::string played =
            ask(fd, "PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n\r\n");
        if (played.find(" 200 ") == std::string::npos) return 14;
        if (write(ready, "y", 1) != 1) return 15;
        char buf[65536];
        while (read(fd, buf, sizeof buf) > 0) {
        }
        return 0;
    }
    pid_t pid_ = -1;
    bool playing_ = false;
};

// An H.265 access unit is a key frame when it holds an IRAP picture (NAL
// unit types 16 .. 23).
bool h265_key(const std::string &au) {
    for (size_t i = 0; i + 3 < au.size(); ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            const int type = (static_cast<unsigned char>(au[i + 3]) >> 1) & 0x3f;
            if (type >= 16 && type <= 23) return true;
        }
    return false;
}

class Rtsp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("GST_PLUGIN_PATH", SHMEM_GST_PLUGIN_DIR, 1);
        setenv("GST_REGISTRY", SHMEM_GST_PLUGIN_DIR "/registry.bin", 1);
    }
    Child *run(const std::string &name, const std::string &program, const std::vector<std::string> &args) {
        children_.emplace_back(new Child(program, args, dir.Path(name + ".out"), dir.Path(name + ".err"),
                                         {"SHMEM_CONFIG=" + dir.Path("config_shmem.xml")}));
        return children_.back().get();
    }
    Child *launch(const std::string &name, const std::string &pipeline) {
        std::vector<std::string> args = {"-q"};
        std::istringstream in(pipeline);
        for (std::string w; in >> w;) args.push_back(w);
        return run(name, SHMEM_GST_LAUNCH, args);
    }
    // 320x240 at 30 fps, H.264 with SPS and PPS before every key frame, into
    // the frame queue "main" of the block of key.
    Child *start_camera(int key) {
        return launch("camera", "videotestsrc is-live=true ! video/x-raw,format=I420,width=320,height=240,"
                                "framerate=30/1 ! x264enc key-int-max=30 tune=zerolatency option-string=scenecut=0 ! "
                                "h264parse config-interval=-1 ! shmemsink key=" + std::to_string(key) + " tag=main");
    }
    std::string out(const std::string &name) const { return e2e::read_file(dir.Path(name + ".out")); }
    std::string err(const std::string &name) const { return e2e::read_file(dir.Path(name + ".err")); }
    // Starts shmem-rtsp on any free port; the base of the URLs it prints
    // ("rtsp://127.0.0.1:PORT/"), empty when it printed none.
    std::string serve(const std::vector<std::string> &args, size_t streams) {
        std::vector<std::string> all = {"--port", "0"};
        all.insert(all.end(), args.begin(), args.end());
        server_ = run("server", SHMEM_RTSP_PROGRAM, all);
        const std::regex url("^rtsp://[^:/]+:([0-9]+)/");
        std::smatch m;
        std::string text;
        eventually([&] {
            text = out("server");
            return std::count(text.begin(), text.end(), '\n') >= static_cast<long>(streams) || !server_->running();
        }, 20000);
        if (!std::regex_search(text, m, url)) return "";
        return "rtsp://127.0.0.1:" + m[1].str() + "/";
    }
    // ffprobe's codec, size, frame rate and mean rate of the stream at url.
    std::string probe(const std::string &url) {
        std::string text;
        e2e::shell("timeout 60 ffprobe -v error -rtsp_transport tcp -show_entries "
                   "stream=codec_name,width,height,r_frame_rate,avg_frame_rate -of compact=p=0:nk=1 '" +
                       url + "' 2>&1",
                   &text);
        return text;
    }

    e2e::TempDir dir;
    Child *server_ = nullptr;
    std::vector<std::unique_ptr<Child>> children_;  // before dir goes: killed first
};

TEST_F(Rtsp, ServesTheCameraToTwoClientsWithOneReaderWhileAThirdIsKilled) {
    std::string why;
    if (!e2e::ensure_ffmpeg(&why)) GTEST_SKIP() << why;
    e2e::Block block(dir, "24M", "<sector0><mode>stream</mode><size>16M</size><tag>main</tag></sector0>");
    ASSERT_TRUE(block.allocated()) << block.allocate_output();
    const int key = block.key();
    Child *camera = start_camera(key);
    ASSERT_TRUE(eventually([&] { return latest_index(key, "main") >= 0; }, 20000)) << err("camera");
    const std::string base = serve({"--attach-id", "9", "0"}, 1);
    ASSERT_FALSE(base.empty()) << err("server");
    EXPECT_NE(err("server").find("main: frame queue of block 0 (key " + block.key_text() + "), read with attach ID 9"),
              std::string::npos)
        << err("server");

    // The caps came from the description shmemsink publishes, the rate
    // from the writer's exact times.
    EXPECT_EQ(probe(base + "main"), "h264|320|240|30/1|30/1\n");
    EXPECT_EQ(err("server").find("carries no stream description"), std::string::npos) << err("server");

    // identity passes eos-after - 1 buffers, then ends the stream.
    const std::string client = "rtspsrc location=" + base + "main protocols=tcp latency=200 ! rtph264depay ! "
                               "h264parse ! avdec_h264 ! ";
    Child *doomed = launch("doomed", client + "checksumsink");
    Child *a = launch("a", client + "identity eos-after=91 ! checksumsink");
    Child *b = launch("b", client + "identity eos-after=91 ! checksumsink");
    ASSERT_TRUE(eventually([&] { return count_lines(out("doomed"), kChecksum) >= 10; }, 60000)) << err("doomed");
    const auto both_decode = [&] {
        return count_lines(out("a"), kChecksum) >= 1 && count_lines(out("b"), kChecksum) >= 1;
    };
    ASSERT_TRUE(eventually(both_decode, 60000))
        << err("a") << err("b");
    // Three clients, one reader.
    int counts[SHM_REF_SLOTS] = {};
    ASSERT_TRUE(live_counts(key, counts));
    for (int id = 0; id < SHM_REF_SLOTS; ++id) EXPECT_EQ(counts[id], id == 9 ? 1 : 0) << "attach ID " << id;

    doomed->signal(SIGKILL);
    ASSERT_TRUE(doomed->wait(10000));
    const int at_kill = latest_index(key, "main");
    for (Child *c : {a, b}) {
        EXPECT_TRUE(c->wait(60000)) << "a client did not end";
        EXPECT_EQ(c->status(), 0) << c->err();
        EXPECT_EQ(c->err().find("WARNING"), std::string::npos) << c->err();
    }
    EXPECT_EQ(count_lines(out("a"), kChecksum), 90);
    EXPECT_EQ(count_lines(out("b"), kChecksum), 90);
    // The camera never waited for the server: it went on, 30 frames a second.
    EXPECT_TRUE(eventually([&] { return latest_index(key, "main") >= at_kill + 30; }, 20000));
    EXPECT_TRUE(camera->running()) << camera->err();
    EXPECT_EQ(camera->err().find("WARNING"), std::string::npos) << camera->err();

    // A new client after the others: served again.
    EXPECT_EQ(probe(base + "main"), "h264|320|240|30/1|30/1\n");

    server_->signal(SIGTERM);
    ASSERT_TRUE(server_->wait(20000)) << "SIGTERM did not end the server";
    EXPECT_EQ(server_->status(), 0) << err("server");
    EXPECT_EQ(err("server").find("CRITICAL"), std::string::npos) << err("server");
    ASSERT_TRUE(live_counts(key, counts));
    EXPECT_EQ(counts[9], 0) << "the reader's handle is closed";
}

TEST_F(Rtsp, CapsAndPayloaderComeFromTheStreamDescriptionAndRawVideoIsRefused) {
    std::string why;
    if (!e2e::ensure_ffmpeg(&why)) GTEST_SKIP() << why;
    e2e::Block block(dir, "8M",
                     "<sector0><mode>stream</mode><size>4M</size><tag>hevc</tag></sector0>"
                     "<sector1><mode>cache</mode><size>1M</size><tag>snap</tag><cacheunit>256K</cacheunit></sector1>"
                     "<sector2><mode>stream</mode><size>2M</size><tag>raw</tag></sector2>");
    ASSERT_TRUE(block.allocated()) << block.allocate_output();
    const int key = block.key();
    // H.265 access units, one file each, from the encoder.
    const std::string aus = dir.Path("au");
    ASSERT_EQ(mkdir(aus.c_str(), 0755), 0);
    Child *enc = launch("encode", "videotestsrc num-buffers=60 ! video/x-raw,format=I420,width=320,height=240,"
                                  "framerate=30/1 ! x265enc key-int-max=30 tune=zerolatency ! h265parse "
                                  "config-interval=-1 ! video/x-h265,stream-format=byte-stream,alignment=au ! "
                                  "multifilesink location=" + aus + "/%05d.h265");
    ASSERT_TRUE(enc->wait(120000));
    ASSERT_EQ(enc->status(), 0) << enc->err();
    std::vector<DescribedWriter::Unit> units;
    for (int i = 0;; ++i) {
        char name[32];
        snprintf(name, sizeof name, "/%05d.h265", i);
        std::string bytes = e2e::read_file(aus + name);
        if (bytes.empty()) break;
        units.push_back({bytes, h265_key(bytes)});
    }
    ASSERT_EQ(units.size(), 60u);
    ASSERT_TRUE(units.front().key);
    DescribedWriter hevc(key, "hevc",
                         "video/x-h265, stream-format=(string)byte-stream, alignment=(string)au, width=(int)320, "
                         "height=(int)240, framerate=(fraction)30/1",
                         "h265", units);
    DescribedWriter raw(key, "raw", "video/x-raw, format=(string)GRAY8, width=(int)64, height=(int)48, "
                                    "framerate=(fraction)30/1",
                        "raw", {{std::string(64 * 48, '\x80'), true}});
    ASSERT_TRUE(eventually([&] { return latest_index(key, "hevc") >= 0 && latest_index(key, "raw") >= 0; }, 20000));

    const std::string base = serve({"0"}, 2);  // the default attach IDs, from 8
    ASSERT_FALSE(base.empty()) << err("server");
    const std::string said = err("server");
    EXPECT_NE(said.find("hevc: frame queue of block 0 (key " + block.key_text() + "), read with attach ID 8"),
              std::string::npos) << said;
    EXPECT_NE(said.find("raw: frame queue of block 0 (key " + block.key_text() + "), read with attach ID 9"),
              std::string::npos) << said;
    EXPECT_EQ(said.find("snap"), std::string::npos) << "a cache sector is no stream: " << said;

    EXPECT_EQ(probe(base + "hevc"), "hevc|320|240|30/1|30/1\n");
    EXPECT_NE(probe(base + "raw"), "") << "the raw queue is refused";
    EXPECT_TRUE(eventually([&] { return err("server").find("raw: raw video is not served") != std::string::npos; },
                           10000))
        << err("server");
    EXPECT_TRUE(hevc.running());
    EXPECT_TRUE(raw.running());
    server_->signal(SIGINT);
    ASSERT_TRUE(server_->wait(20000));
    EXPECT_EQ(server_->status(), 0) << err("server");
}

TEST_F(Rtsp, ABlockThatComesAndGoesIsServedWhileItIsThere) {
    std::string why;
    if (!e2e::ensure_ffmpeg(&why)) GTEST_SKIP() << why;
    const int key = shmtest::unique_key();
    const std::string config = dir.Path("config_shmem.xml");
    e2e::write_file(config, "<root><shmem><block0><type>sysv</type><totalsize>4M</totalsize><shmkey>" +
                                std::to_string(key) + "</shmkey><sector0><mode>stream</mode><size>2M</size>"
                                "<tag>main</tag></sector0></block0></shmem></root>\n");
    struct Removal {
        int key;
        std::string config;
        ~Removal() {
            shmtest::run_utility("delete", config);
            shmtest::remove_ipc(key);
        }
    } removal{key, config};
    const std::string base = serve({"0"}, 1);
    ASSERT_FALSE(base.empty()) << err("server");
    EXPECT_EQ(probe(base + "main").find("h264"), std::string::npos);
    EXPECT_NE(err("server").find("main: no block under key " + std::to_string(key) + ": not served"), std::string::npos)
        << err("server");

    const std::string client = "rtspsrc location=" + base + "main protocols=tcp ! rtph264depay ! h264parse ! "
                               "avdec_h264 ! identity eos-after=31 ! checksumsink";
    std::unique_ptr<StayingClient> staying;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "the block made after the start" : "the block made again");
        ASSERT_EQ(shmtest::run_utility("allocate", config).status, 0);
        Child *camera = start_camera(key);
        ASSERT_TRUE(eventually([&] { return latest_index(key, "main") >= 0; }, 20000)) << err("camera");
        // In the first round also a client that stays connected after its
        // stream ended with the block: the next client must not get the
        // ended media it holds; and in each a client that decodes 30 frames.
        if (round == 0) {
            staying.reset(new StayingClient(base + "main"));
            ASSERT_TRUE(staying->playing());
        }
        Child *decoding = launch("decoding", client);
        ASSERT_TRUE(decoding->wait(60000)) << err("decoding") << err("server");
        EXPECT_EQ(decoding->status(), 0) << err("decoding");
        EXPECT_EQ(count_lines(out("decoding"), kChecksum), 30);
        camera->signal(SIGKILL);
        ASSERT_TRUE(camera->wait(10000));
        // The block goes while the server's reader has it attached: its
        // stream ends, and the reader lets it go (the segment is gone with
        // its last attachment), also while a client stays.
        const int segment = shmget(static_cast<key_t>(key), 0, 0);
        ASSERT_GE(segment, 0);
        ASSERT_EQ(shmtest::run_utility("delete", config).status, 0);
        EXPECT_TRUE(eventually([&] {
            struct shmid_ds info;
            return shmctl(segment, IPC_STAT, &info) != 0;
        }, 20000)) << "the reader of the ended stream still has the block";
    }
    EXPECT_TRUE(server_->running()) << err("server");
    EXPECT_NE(err("server").find("main: the stream ended: the next client gets a new reader"), std::string::npos)
        << err("server");
}

// What the program says before it serves anything, and how it ends then.
TEST_F(Rtsp, RefusesWhatItCannotServeWithTheUtilitysStatuses) {
    e2e::Block block(dir, "4M", "<sector0><mode>stream</mode><size>1M</size><tag>a</tag></sector0>"
                                "<sector1><mode>stream</mode><size>1M</size><tag>b</tag></sector1>");
    ASSERT_TRUE(block.allocated()) << block.allocate_output();
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *says;
    } cases[] = {
        {{}, 1, "usage: shmem-rtsp [--port N] [--attach-id N] BlockID"},
        {{"x"}, 1, "BlockID x is not a number"},
        {{"--port", "70000", "0"}, 1, "port 70000 is not a number (0 .. 65535)"},
        {{"--attach-id", "15", "0"}, 1, "need attach IDs 15 .. 16; 15 is the highest"},
        {{"--bogus", "0"}, 1, "unknown option --bogus"},
        {{"1"}, 5, "/root/shmem/block1/type: no such block"},
        {{"--version"}, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.says);
        Child *p = run("refused", SHMEM_RTSP_PROGRAM, c.args);
        ASSERT_TRUE(p->wait(20000));
        EXPECT_EQ(p->status(), c.status);
        EXPECT_NE((err("refused") + out("refused")).find(c.says), std::string::npos) << err("refused");
    }
    EXPECT_EQ(out("refused"), "shmem-rtsp (shmem) 1.0.0\n");
}

// The help and the manual page list the same options, variables and exit
// statuses (the help's lines begin with them; roff has them as tags).
TEST_F(Rtsp, TheHelpAndTheManualPageListTheSameOptionsVariablesAndStatuses) {
    Child *p = run("help", SHMEM_RTSP_PROGRAM, {"--help"});
    ASSERT_TRUE(p->wait(20000));
    ASSERT_EQ(p->status(), 0);
    const std::string help = out("help");
    const std::string man = e2e::read_file(SHMEM_SOURCE_DIR "/gstreamer/rtsp/shmem-rtsp.1");
    ASSERT_FALSE(man.empty());
    const auto listed = [&](const std::string &word) { return help.find("\n  " + word) != std::string::npos; };
    for (const char *option : {"port", "attach-id", "help", "version"}) {
        SCOPED_TRACE(option);
        EXPECT_NE(help.find(std::string("--") + option), std::string::npos);
        std::string roff = "\\-\\-";  // roff writes each '-' as "\-"
        for (const char *c = option; *c != '\0'; ++c) roff += *c == '-' ? std::string("\\-") : std::string(1, *c);
        EXPECT_NE(man.find(roff), std::string::npos) << roff;
    }
    for (const char *variable : {"SHMEM_CONFIG", "SHM_DEBUG", "GST_PLUGIN_PATH"}) {
        SCOPED_TRACE(variable);
        EXPECT_TRUE(listed(variable));
        EXPECT_NE(man.find(std::string(".TP\n.B ") + variable + "\n"), std::string::npos);
    }
    const std::string statuses = man.substr(man.find(".SH EXIT STATUS"));
    for (int status : {0, 1, 2, 5, 255}) {
        SCOPED_TRACE(status);
        EXPECT_TRUE(listed(std::to_string(status)));
        EXPECT_NE(statuses.find(".TP\n.B " + std::to_string(status) + "\n"), std::string::npos);
    }
}

}  // namespace
