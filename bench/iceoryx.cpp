// The zero-copy peer: the same fan-out with iceoryx (Debian's 2.0.3).  The
// publisher loans a chunk, writes the frame into it and publishes it; each
// subscriber takes the chunk in place and releases it.  Lossless like the
// frame queue: the publisher waits for a full subscriber queue
// (WAIT_FOR_CONSUMER with BLOCK_PRODUCER); a loan that finds the memory
// pool empty is retried.  Subscribers block in a WaitSet.  The RouDi daemon
// is started and stopped by scripts/bench.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "iceoryx_posh/popo/untyped_publisher.hpp"
#include "iceoryx_posh/popo/untyped_subscriber.hpp"
#include "iceoryx_posh/popo/wait_set.hpp"
#include "iceoryx_posh/runtime/posh_runtime.hpp"
#include "workloads.h"

namespace bench {

namespace {

constexpr uint64_t kQueueCapacity = 32;

struct IoxArgs {
    const Options *o;
    CellSpec spec;
    Control *ctl;
    int cell;   // service instance of this cell
    int index;  // reader number; -1 for the publisher
};

void init_runtime(const char *role, int index) {
    char name[128];  // iceoryx reads up to its capacity (100) with strnlen
    snprintf(name, sizeof name, "shmem-bench-%s%d-%d", role, index, static_cast<int>(getpid()));
    iox::runtime::PoshRuntime::initRuntime(iox::RuntimeName_t(iox::cxx::TruncateToCapacity, name));
}

iox::capro::ServiceDescription service(int cell) {
    char instance[128];
    snprintf(instance, sizeof instance, "cell%d", cell);
    return {"shmem-bench", iox::capro::IdString_t(iox::cxx::TruncateToCapacity, instance), "frames"};
}

void wait_go(Control *ctl) {
    while (ctl->go.load(std::memory_order_acquire) == 0) {
        timespec ts{0, 100000};
        nanosleep(&ts, nullptr);
    }
}

int publisher_main(void *p) {
    IoxArgs *a = static_cast<IoxArgs *>(p);
    Control *ctl = a->ctl;
    init_runtime("pub", 0);
    iox::popo::PublisherOptions options;
    options.historyCapacity = 0;
    options.subscriberTooSlowPolicy = iox::popo::ConsumerTooSlowPolicy::WAIT_FOR_CONSUMER;
    iox::popo::UntypedPublisher publisher(service(a->cell), options);
    const uint32_t size = a->spec.size;
    std::vector<uint8_t> source(size);
    for (uint32_t i = 0; i < size; ++i) source[i] = static_cast<uint8_t>(i * 7u);
    ctl->ready.fetch_add(1);
    wait_go(ctl);

    const uint64_t frames = cell_frames(*a->o, a->spec);
    const uint64_t deadline = now_ns() + cell_deadline_ns(*a->o, a->spec);
    ProducerPace pace(*a->o, a->spec, ctl);
    uint64_t seq = 0, refused = 0;
    Backoff bo;
    auto loan = [&](uint32_t bytes) -> void * {
        bo.reset();
        for (;;) {
            auto chunk = publisher.loan(bytes, 8);
            if (!chunk.has_error()) return chunk.value();
            ++refused;
            if (now_ns() > deadline) return nullptr;
            bo.wait();
        }
    };
    for (; seq < frames; ++seq) {
        if (seq == 1) pace.start();
        if (!pace.turn(seq)) break;
        void *chunk = loan(size);
        if (chunk == nullptr) {
            snprintf(ctl->producer_error, sizeof ctl->producer_error, "publisher: no chunk for frame %llu",
                     static_cast<unsigned long long>(seq));
            ctl->producer_failed = 1;
            break;
        }
        std::memcpy(chunk, source.data(), size);
        mark_frame(chunk, size, seq, now_ns());
        publisher.publish(chunk);
    }
    ctl->end_ns = now_ns();
    ctl->producer_cpu_ns = pace.cpu_used();
    ctl->producer_refused = refused;
    ctl->produced.store(seq, std::memory_order_release);
    ctl->done.store(1, std::memory_order_release);
    // The end of the stream, so that subscribers blocked in their WaitSet wake.
    if (void *end = loan(64)) {
        mark_frame(end, 64, kEndSeq, now_ns());
        publisher.publish(end);
    }
    // Stay until every subscriber has its last frame: a publisher that goes
    // away takes its undelivered chunks with it.
    while (now_ns() < deadline) {
        int finished = 0;
        for (int i = 0; i < a->spec.readers; ++i)
            if (ctl->readers[i].last_take_ns != 0 && ctl->readers[i].frames >= seq) ++finished;
        if (finished == a->spec.readers || ctl->producer_failed) break;
        timespec ts{0, 1000000};
        nanosleep(&ts, nullptr);
    }
    return ctl->producer_failed ? 1 : 0;
}

int subscriber_main(void *p) {
    IoxArgs *a = static_cast<IoxArgs *>(p);
    Control *ctl = a->ctl;
    ReaderStats *st = &ctl->readers[a->index];
    init_runtime("sub", a->index);
    iox::popo::SubscriberOptions options;
    options.queueCapacity = kQueueCapacity;
    options.historyRequest = 0;
    options.queueFullPolicy = iox::popo::QueueFullPolicy::BLOCK_PRODUCER;
    iox::popo::UntypedSubscriber subscriber(service(a->cell), options);
    iox::popo::WaitSet<> waitset;
    if (waitset.attachState(subscriber, iox::popo::SubscriberState::HAS_DATA).has_error()) {
        snprintf(st->error, sizeof st->error, "subscriber: WaitSet attach failed");
        st->failed = 1;
        return 1;
    }
    const uint64_t deadline = now_ns() + cell_deadline_ns(*a->o, a->spec);
    while (subscriber.getSubscriptionState() != iox::SubscribeState::SUBSCRIBED) {
        if (now_ns() > deadline) {
            snprintf(st->error, sizeof st->error, "subscriber: never subscribed");
            st->failed = 1;
            return 1;
        }
        timespec ts{0, 1000000};
        nanosleep(&ts, nullptr);
    }
    FrameChecker ck;
    ctl->ready.fetch_add(1);
    wait_go(ctl);
    uint64_t cpu0 = 0;
    bool end = false;
    while (!end) {
        auto chunk = subscriber.take();
        if (chunk.has_error()) {
            if (now_ns() > deadline) {
                snprintf(st->error, sizeof st->error, "subscriber: stalled after frame %llu",
                         static_cast<unsigned long long>(ck.expected));
                st->failed = 1;
                return 1;
            }
            waitset.timedWait(iox::units::Duration::fromMilliseconds(10));
            continue;
        }
        const void *data = chunk.value();
        FrameHead head;
        std::memcpy(&head, data, sizeof head);
        if (head.seq == kEndSeq) {
            end = true;
        } else {
            if (cpu0 == 0) cpu0 = cpu_ns();
            ck.check(st, data, a->spec.size);
        }
        subscriber.release(data);
    }
    st->cpu_ns = cpu_ns() - cpu0;
    return 0;
}

// iceoryx's runtime says goodbye to RouDi in its destructor, which only a
// normal exit runs (spawn's children leave with _exit).
int publisher_child(void *p) {
    const int rc = publisher_main(p);
    std::exit(rc);
}

int subscriber_child(void *p) {
    const int rc = subscriber_main(p);
    std::exit(rc);
}

int g_cell = 0;

}  // namespace

bool iceoryx_built() { return true; }

CellResult run_iceoryx_cell(const Options &o, const CellSpec &c) {
    CellResult r;
    r.transport = "iceoryx";
    r.mode = c.paced ? "paced" : "full";
    r.size = c.size;
    r.readers = c.readers;
    if (!o.iceoryx) {
        r.available = false;
        r.note = o.iceoryx_note.empty() ? "no RouDi running (run it through scripts/bench)" : o.iceoryx_note;
        return r;
    }
    Control *ctl = map_shared<Control>();
    if (ctl == nullptr) {
        r.note = "no control block";
        return r;
    }
    const int cell = ++g_cell;
    std::vector<IoxArgs> args(static_cast<size_t>(c.readers) + 1);
    std::vector<pid_t> children;
    args[0] = IoxArgs{&o, c, ctl, cell, -1};
    const pid_t pub = spawn(o, publisher_child, &args[0]);
    if (pub > 0) children.push_back(pub);
    for (int i = 0; i < c.readers; ++i) {
        args[static_cast<size_t>(i) + 1] = IoxArgs{&o, c, ctl, cell, i};
        const pid_t pid = spawn(o, subscriber_child, &args[static_cast<size_t>(i) + 1]);
        if (pid > 0) children.push_back(pid);
    }
    run_cell_children(o, c, ctl, &children, &r);
    unmap_shared(ctl);
    return r;
}

}  // namespace bench
