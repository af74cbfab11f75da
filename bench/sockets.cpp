// The baseline a user would pick instead: the same fan-out over Unix-domain
// SOCK_SEQPACKET sockets.  One socket pair per reader; the producer sends
// every frame to every reader with a blocking send (the kernel copies it in
// and, at the reader's recv, out again), so nothing is lost; closing the
// producer's ends is the end of the stream.
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "workloads.h"

namespace bench {

namespace {

struct SockArgs {
    const Options *o;
    CellSpec spec;
    Control *ctl;
    std::vector<int> *producer_ends;
    std::vector<int> *reader_ends;
    int index;  // reader number; -1 for the producer
};

// A child keeps only its own descriptors: a reader that kept another
// pair's producer end open would keep that reader from seeing the end.
void keep_only(SockArgs *a, int mine) {
    for (int fd : *a->producer_ends)
        if (mine != -2) close(fd);
    for (size_t i = 0; i < a->reader_ends->size(); ++i)
        if (static_cast<int>(i) != mine) close((*a->reader_ends)[i]);
}

bool wait_go(Control *ctl) {
    while (ctl->go.load(std::memory_order_acquire) == 0) {
        timespec ts{0, 100000};
        nanosleep(&ts, nullptr);
    }
    return true;
}

int producer_main(void *p) {
    SockArgs *a = static_cast<SockArgs *>(p);
    Control *ctl = a->ctl;
    keep_only(a, -2);
    const uint32_t size = a->spec.size;
    std::vector<uint8_t> frame(size);
    for (uint32_t i = 0; i < size; ++i) frame[i] = static_cast<uint8_t>(i * 7u);
    ctl->ready.fetch_add(1);
    wait_go(ctl);
    const uint64_t frames = cell_frames(*a->o, a->spec);
    ProducerPace pace(*a->o, a->spec, ctl);
    uint64_t seq = 0;
    for (; seq < frames; ++seq) {
        if (seq == 1) pace.start();
        if (!pace.turn(seq)) break;
        // The frame is sent from the producer's own buffer: no write into a
        // transport buffer first, the kernel's copy is the write.
        mark_frame(frame.data(), size, seq, now_ns());
        for (int fd : *a->producer_ends) {
            ssize_t n;
            do {
                n = send(fd, frame.data(), size, 0);
            } while (n < 0 && errno == EINTR);
            if (n != static_cast<ssize_t>(size)) {
                snprintf(ctl->producer_error, sizeof ctl->producer_error, "producer: send: %s",
                         n < 0 ? strerror(errno) : "short");
                ctl->producer_failed = 1;
                ctl->done.store(1);
                return 1;
            }
        }
    }
    ctl->end_ns = now_ns();
    ctl->producer_cpu_ns = pace.cpu_used();
    ctl->produced.store(seq, std::memory_order_release);
    ctl->done.store(1, std::memory_order_release);
    for (int fd : *a->producer_ends) close(fd);
    return 0;
}

int reader_main(void *p) {
    SockArgs *a = static_cast<SockArgs *>(p);
    Control *ctl = a->ctl;
    ReaderStats *st = &ctl->readers[a->index];
    keep_only(a, a->index);
    const int fd = (*a->reader_ends)[static_cast<size_t>(a->index)];
    std::vector<uint8_t> buf(a->spec.size + 64);
    FrameChecker ck;
    ctl->ready.fetch_add(1);
    wait_go(ctl);
    uint64_t cpu0 = 0;
    for (;;) {
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n == 0) break;  // the producer closed: end of the stream
        if (n < 0) {
            if (errno == EINTR) continue;
            snprintf(st->error, sizeof st->error, "reader: recv: %s", strerror(errno));
            st->failed = 1;
            return 1;
        }
        if (cpu0 == 0) cpu0 = cpu_ns();
        ck.check(st, buf.data(), static_cast<uint32_t>(n));
    }
    st->cpu_ns = cpu_ns() - cpu0;
    close(fd);
    return 0;
}

// The send buffer must hold a few whole frames: a datagram larger than the
// buffer is refused (EMSGSIZE).  SO_SNDBUFFORCE passes the system's limit
// where the process may use it.
bool size_send_buffer(int fd, uint32_t frame) {
    int want = static_cast<int>(4 * (frame + 4096));
    if (want < 212992) want = 212992;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
    int got = 0;
    socklen_t len = sizeof got;
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &got, &len);
    if (got >= static_cast<int>(2 * (frame + 4096))) return true;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &want, sizeof want);
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &got, &len);
    return got >= static_cast<int>(frame + 4096);
}

}  // namespace

CellResult run_socket_cell(const Options &o, const CellSpec &c) {
    CellResult r;
    r.transport = "unix seqpacket";
    r.mode = c.paced ? "paced" : "full";
    r.size = c.size;
    r.readers = c.readers;
    Control *ctl = map_shared<Control>();
    std::vector<int> producer_ends, reader_ends;
    bool setup = ctl != nullptr;
    for (int i = 0; setup && i < c.readers; ++i) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) {
            setup = false;
            break;
        }
        producer_ends.push_back(sv[0]);
        reader_ends.push_back(sv[1]);
        if (!size_send_buffer(sv[0], c.size)) {
            r.note = "send buffer too small for one frame";
            setup = false;
        }
    }
    if (setup) {
        std::vector<SockArgs> args(static_cast<size_t>(c.readers) + 1);
        std::vector<pid_t> children;
        for (int i = 0; i <= c.readers; ++i) {
            const bool producer = i == c.readers;
            args[static_cast<size_t>(i)] = SockArgs{&o, c, ctl, &producer_ends, &reader_ends, producer ? -1 : i};
            const pid_t pid = spawn(o, producer ? producer_main : reader_main, &args[static_cast<size_t>(i)]);
            if (pid > 0) children.push_back(pid);
        }
        for (int fd : producer_ends) close(fd);
        for (int fd : reader_ends) close(fd);
        producer_ends.clear();
        reader_ends.clear();
        run_cell_children(o, c, ctl, &children, &r);
    } else if (r.note.empty()) {
        r.note = "socket set-up failed";
    }
    for (int fd : producer_ends) close(fd);
    for (int fd : reader_ends) close(fd);
    unmap_shared(ctl);
    return r;
}

}  // namespace bench
