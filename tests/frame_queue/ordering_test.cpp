// Cross-core ordering of a frame queue: a producer laps a small ring at full
// speed on one CPU while a live reader on another CPU checks every frame it is
// handed, while it holds it.  A frame whose bytes reach the reader before they
// are complete, or that the producer overwrites while it is held, fails its
// head, tail or checksum; a position seen before its entry hands out a stale
// frame, which breaks the order of the sequence numbers.  Both processes use
// nothing but the public interface; they report through pipes and their exit
// status, and stop at a frame count or a wall-clock budget, whichever first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <ostream>

#include "capture.h"
#include "checked_frames.h"
#include "ipc_fixture.h"
#include "pipes.h"
#include "shmem.h"

namespace {

using shmtest::Now;
using shmtest::Pipe;
using shmtest::ReadAll;
using shmtest::WriteAll;

using namespace shmtest::checked;

constexpr int kWriterId = 3;
constexpr int kReaderId = 6;
constexpr uint32_t kBaseTick = 100000;
constexpr uint32_t kReaderRef = kBaseTick + 100000000;  // later than every frame: a live reader

// The producer stops after kMaxFrames or, once it has made kMinFrames (enough
// for the laps checked below), after kRunSeconds.  kStallSeconds only ends a
// run that has stopped moving (a producer refused that long, a reader handed
// nothing that long); no assertion is made on time.
constexpr uint32_t kMaxFrames = 1u << 23;  // a sequence number fits in 24 bits
constexpr uint32_t kMinFrames = 4 * kPhase;
constexpr double kRunSeconds = 1.5;
constexpr double kStallSeconds = 10;

uint32_t TickOf(uint32_t seq) { return kBaseTick + seq; }

// Both reports are written once, at the end, in one write below PIPE_BUF.
struct ProducerReport {
    uint32_t produced;
    uint32_t index_laps;  // rewinds after 1280 entries
    uint32_t data_laps;   // rewinds because the frame did not fit at the end
    uint32_t refusals;
    uint32_t bad_refusals;  // a reason other than a held or unread frame
    int32_t bad_error;
    uint32_t bad_reservations;  // an address outside the data area
    uint32_t commit_failures;
    uint32_t stuck;  // one frame refused for kStallSeconds
};

struct ReaderReport {
    uint32_t received;
    uint32_t skipped;  // frames the producer overwrote before the reader got to them
    uint32_t faults;
    uint32_t out_of_order;
    uint32_t other_results;
    int32_t last_other_result;
    int64_t last_seq;
    uint32_t got_last;
    uint32_t producer_gone;
    uint32_t stalled;  // nothing handed out for kStallSeconds
    char first_fault[200];
};

struct Mode {
    const char *name;
    uint32_t frame_flags;
    uint32_t query_flags;
    bool lossless;
};

void PrintTo(const Mode &m, std::ostream *os) { *os << m.name; }

// A reader that starts again at the oldest frame sits on the entry the
// producer fills next, so the two meet there all the time.  The lossless
// reader starts at the oldest frame, so that no frame lies before its first
// one, still unread, to stop the producer for good.
const Mode kModes[] = {
    {"LiveReaderStartsAgainAtTheLatest", 0, 0, false},
    {"LiveReaderStartsAgainAtTheOldest", 0, SHM_QUERY_FROM_OLDEST, false},
    {"LosslessProducer", SHM_FLAG_UNREAD, SHM_QUERY_FROM_OLDEST, true},
};

// Writes frames 0, 1, ... as fast as the ring lets it; a refused reservation
// is simply tried again.  The number of the last frame goes to the reader
// once it is committed.
ProducerReport Produce(TShmSector *w, uint32_t frame_flags, int last_fd) {
    ProducerReport r{};
    const TStreamHeader *h = static_cast<const TStreamHeader *>(w->pHeader);
    const uint32_t start = h->dwStartOffset, end = h->dwEndOffset;
    const double began = Now();
    uint32_t in_lap = 0, prev_end = start;
    bool ok = true;
    for (uint32_t seq = 0; ok && seq < kMaxFrames; ++seq) {
        if (seq >= kMinFrames && seq % 64 == 0 && Now() - began > kRunSeconds) break;
        const uint32_t len = LengthOf(seq);
        void *p = nullptr;
        double refused_since = -1;
        while (SharedMem_RequestWriteBuffer(w, &p, len) != 0) {
            ++r.refusals;
            if (w->iLastError != SHM_WERR_OCCUPIED && w->iLastError != SHM_WERR_UNREAD) {
                ++r.bad_refusals;
                r.bad_error = w->iLastError;
                ok = false;
                break;
            }
            if (r.refusals % 256 == 0) {
                const double now = Now();
                if (refused_since < 0) refused_since = now;
                if (now - refused_since > kStallSeconds) {
                    r.stuck = 1;
                    ok = false;
                    break;
                }
            }
            sched_yield();
        }
        if (!ok) break;
        const uint8_t *at = static_cast<const uint8_t *>(p);
        if (at < w->pBase + start || at > w->pBase + end || Align4(len) > static_cast<uint32_t>(w->pBase + end - at)) {
            ++r.bad_reservations;
            break;
        }
        const uint32_t offset = static_cast<uint32_t>(at - w->pBase);
        if (offset == start && prev_end != start) {
            ++(in_lap == SHM_STREAM_ENTRY_COUNT ? r.index_laps : r.data_laps);
            in_lap = 0;
        }
        Fill(static_cast<uint8_t *>(p), seq, len);
        TWriteParam wp{p, frame_flags, len, TickOf(seq)};
        if (SharedMem_UpdateWrite(w, &wp) != 0) {
            ++r.commit_failures;
            break;
        }
        prev_end = offset + Align4(len);
        ++in_lap;
        ++r.produced;
    }
    if (r.produced > 0) {
        const int64_t last = r.produced - 1;
        WriteAll(last_fd, &last, sizeof last);
    }
    return r;
}

// Queries, checks and releases frames until it has had the producer's last
// frame.  A lossless reader stops at the first frame that is not the one
// after its previous frame: what it missed stays unread and stops the
// producer for good.
ReaderReport Read(TShmSector *s, const Mode &m, int last_fd) {
    ReaderReport r{};
    r.last_seq = -1;
    fcntl(last_fd, F_SETFL, fcntl(last_fd, F_GETFL) | O_NONBLOCK);
    const TStreamHeader *h = static_cast<const TStreamHeader *>(s->pHeader);
    const uint8_t *area_begin = s->pBase + h->dwStartOffset, *area_end = s->pBase + h->dwEndOffset;
    double checked_at = Now();
    uint32_t received_at_check = 0;
    int64_t last_frame = -1;
    TBufClient *c = nullptr;
    // A damaged frame is told by its first word instead of its number.
    auto fault = [&r](const char *what, int64_t seq, const void *data, uint32_t size) {
        if (r.faults++ != 0) return;
        uint32_t first = 0;
        if (size >= sizeof first) std::memcpy(&first, data, sizeof first);
        if (seq >= 0)
            std::snprintf(r.first_fault, sizeof r.first_fault, "%s (frame %" PRId64 ", size %u, after frame %" PRId64 ")",
                          what, seq, size, r.last_seq);
        else
            std::snprintf(r.first_fault, sizeof r.first_fault, "%s (first word 0x%08x, size %u, after frame %" PRId64 ")",
                          what, first, size, r.last_seq);
    };
    for (uint32_t round = 1;; ++round) {
        if (last_frame >= 0 && r.last_seq >= last_frame) {
            r.got_last = 1;
            break;
        }
        if (round % 1024 == 0) {
            const double now = Now();
            if (r.received != received_at_check) {
                received_at_check = r.received;
                checked_at = now;
            } else if (now - checked_at > kStallSeconds) {
                r.stalled = 1;
                break;
            }
        }
        TQueryParam q{};
        q.dwFlags = SHM_QUERY_RING | m.query_flags;
        q.dwRefTimeTick = kReaderRef;
        void *data = nullptr;
        uint32_t size = 0;
        if (SharedMem_QueryReadBuffer(s, &c, &data, &size, &q) != 0) {
            // Nothing yet (the empty queue leaves the result as it was),
            // nothing new, the frame chosen was overwritten meanwhile, or a
            // fresh start found the frame the reader had already.
            const int res = q.iResult;
            if (res != SHM_QRES_OK && res != SHM_QRES_LATEST && res != SHM_QRES_UNAVAILABLE && res != SHM_QRES_REQUESTED) {
                ++r.other_results;
                r.last_other_result = res;
            }
            if (last_frame < 0) {
                const ssize_t k = read(last_fd, &last_frame, sizeof last_frame);
                if (k == 0) {  // the producer ended without a last frame
                    r.producer_gone = 1;
                    break;
                }
                if (k != static_cast<ssize_t>(sizeof last_frame)) last_frame = -1;
            }
            sched_yield();
            continue;
        }
        const Seen seen = Inspect(data, size, area_begin, area_end);
        if (seen.fault != nullptr) {
            fault(seen.fault, -1, data, size);
        } else if (m.lossless ? seen.seq != r.last_seq + 1 : seen.seq <= r.last_seq) {
            ++r.out_of_order;
            fault(m.lossless ? "not the frame after the previous one" : "not later than the previous frame", seen.seq,
                  data, size);
        }
        // The bytes must not change while the frame is held.
        const Seen again = Inspect(data, size, area_begin, area_end);
        if (seen.fault == nullptr && (again.fault != nullptr || again.seq != seen.seq))
            fault(again.fault != nullptr ? "the bytes changed while held" : "changed into another frame while held",
                  seen.seq, data, size);
        SharedMem_ReleaseBufClient(c);
        if (m.lossless && r.faults > 0) break;
        ++r.received;
        if (seen.fault == nullptr && seen.seq > r.last_seq) {
            r.skipped += static_cast<uint32_t>(seen.seq - r.last_seq - 1);
            r.last_seq = seen.seq;
        }
    }
    return r;
}

// The producer and the reader on two different CPUs, where the process may
// run on two or more; else where the scheduler puts them.
struct CpuPair {
    int producer = -1, reader = -1;
};

CpuPair TwoCpus() {
    CpuPair p;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return p;
    // The first and the last CPU allowed: with either usual numbering of
    // hardware threads they are two different cores.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        if (p.producer < 0) p.producer = cpu;
        p.reader = cpu;
    }
    return p;
}

class CrossCpu : public shmtest::IpcTest, public ::testing::WithParamInterface<Mode> {
protected:
    void SetUp() override { syslog_ = new shmtest::SyslogCapture; }  // children inherit it
    void TearDown() override {
        shmtest::KillChild(&producer_);
        shmtest::KillChild(&reader_);
        shmtest::IpcTest::TearDown();
        delete syslog_;
    }

    // Forks a child that closes every fd in `all` but those in `keep`, runs
    // on `cpu` (unless -1) and exits with the status body returns.
    template <typename F>
    static pid_t Spawn(int cpu, std::initializer_list<int> all, std::initializer_list<int> keep, F body) {
        const pid_t pid = shmtest::ForkKeeping(all, keep);
        if (pid != 0) return pid;
        if (cpu >= 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(20);
        }
        gShm_DebugLevel = 0;  // refusals and lost positions are no news here
        _exit(body());
    }

    shmtest::SyslogCapture *syslog_ = nullptr;
    pid_t producer_ = -1, reader_ = -1;
};

TEST_P(CrossCpu, EveryFrameHandedOutIsCompleteInOrderAndUnchangedWhileHeld) {
    const Mode &m = GetParam();
    TShmBlock *b = MakeBlock("256", {"256-ordering"});  // 221056 bytes of data
    ASSERT_NE(b, nullptr);
    TShmSector *writer = OpenSector(b, 0, kWriterId);
    TShmSector *reader = OpenSector(b, 0, kReaderId);
    ASSERT_NE(writer, nullptr);
    ASSERT_NE(reader, nullptr);
    const CpuPair cpus = TwoCpus();

    Pipe to_reader, from_producer, from_reader;
    ASSERT_TRUE(to_reader.r >= 0 && from_producer.r >= 0 && from_reader.r >= 0);
    const std::initializer_list<int> all = {to_reader.r,     to_reader.w,   from_producer.r,
                                            from_producer.w, from_reader.r, from_reader.w};
    producer_ = Spawn(cpus.producer, all, {to_reader.w, from_producer.w}, [&] {
        const ProducerReport r = Produce(writer, m.frame_flags, to_reader.w);
        return WriteAll(from_producer.w, &r, sizeof r) ? 0 : 10;
    });
    ASSERT_GT(producer_, 0);
    reader_ = Spawn(cpus.reader, all, {to_reader.r, from_reader.w}, [&] {
        const ReaderReport r = Read(reader, m, to_reader.r);
        return WriteAll(from_reader.w, &r, sizeof r) ? 0 : 10;
    });
    ASSERT_GT(reader_, 0);
    // Only the children keep write ends, so a child that dies is an end of file.
    Pipe::Close(&to_reader.r);
    Pipe::Close(&to_reader.w);
    Pipe::Close(&from_producer.w);
    Pipe::Close(&from_reader.w);

    ReaderReport rr{};
    const bool reader_reported = ReadAll(from_reader.r, &rr, sizeof rr);
    EXPECT_EQ(shmtest::WaitChild(&reader_), 0);
    // A reader that stopped early leaves a lossless producer refused for good.
    const bool reader_finished = reader_reported && rr.got_last;
    if (!reader_finished) kill(producer_, SIGKILL);
    ProducerReport pr{};
    const bool producer_reported = ReadAll(from_producer.r, &pr, sizeof pr);
    const int producer_status = shmtest::WaitChild(&producer_);
    if (reader_finished) {
        EXPECT_EQ(producer_status, 0);
    }
    ASSERT_TRUE(reader_reported) << "the reader died";
    EXPECT_EQ(rr.faults, 0u) << "first: " << rr.first_fault;
    EXPECT_EQ(rr.out_of_order, 0u);
    EXPECT_EQ(rr.other_results, 0u) << "last result " << rr.last_other_result;
    ASSERT_EQ(rr.got_last, 1u) << "producer gone " << rr.producer_gone << ", stalled " << rr.stalled;
    ASSERT_TRUE(producer_reported) << "the producer died";

    std::printf("[ ordering ] %s: CPUs %d/%d, %u frames made (index laps %u, data laps %u, refusals %u), %u handed "
                "out, %u overwritten unread\n",
                m.name, cpus.producer, cpus.reader, pr.produced, pr.index_laps, pr.data_laps, pr.refusals, rr.received,
                rr.skipped);
    EXPECT_EQ(pr.bad_refusals, 0u) << "error " << pr.bad_error;
    EXPECT_EQ(pr.bad_reservations, 0u);
    EXPECT_EQ(pr.commit_failures, 0u);
    EXPECT_EQ(pr.stuck, 0u);
    EXPECT_GE(pr.produced, kMinFrames);
    // The sizes depend on the sequence number only, so these follow from the
    // frame count: the index and the data area both lapped many times.
    EXPECT_GE(pr.index_laps, 5u);
    EXPECT_GE(pr.data_laps, 50u);

    EXPECT_EQ(rr.last_seq, static_cast<int64_t>(pr.produced) - 1);
    if (m.lossless) {
        EXPECT_EQ(rr.received, pr.produced);
        EXPECT_EQ(rr.skipped, 0u);
    } else {
        EXPECT_GE(rr.received, 1000u);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, CrossCpu, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode> &info) { return std::string(info.param.name); });

}  // namespace
