// The targets of a run and its Markdown report.  Every ratio is taken between
// figures measured in the same invocation.
#include "report.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace bench {

namespace {

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

std::string size_label(uint32_t size) {
    if (size % (1024u * 1024u) == 0) return format("%u MiB", size / (1024u * 1024u));
    if (size % 1024u == 0) return format("%u KiB", size / 1024u);
    return format("%u B", size);
}

std::string us(uint64_t ns) { return format("%.1f", static_cast<double>(ns) / 1e3); }

std::string fps_text(double fps) {
    if (fps >= 100000) return format("%.0fk", fps / 1e3);
    if (fps >= 1000) return format("%.1fk", fps / 1e3);
    return format("%.0f", fps);
}

const char *kRing = "shmem ring";
const char *kRingWait = "shmem ring wait";
const char *kCache = "shmem cache";
const char *kSock = "unix seqpacket";
const char *kIox = "iceoryx";

// What each transport copies per frame and reader, besides the producer's
// one write of the frame.
std::string copies_text(const CellResult &c) {
    if (c.transport == kRing || c.transport == kRingWait || c.transport == kCache) {
        const double per = c.taken ? static_cast<double>(c.copied_bytes) / static_cast<double>(c.taken) : 0;
        return format("%.0f B (measured)", per);
    }
    if (c.transport == kSock) return format("%s x2 (kernel)", size_label(c.size).c_str());
    return "0 (in place)";
}

}  // namespace

const CellResult *find_cell(const Report &r, const std::string &transport, uint32_t size, int readers,
                            const std::string &mode, bool wide) {
    for (const CellResult &c : r.cells)
        if (c.transport == transport && c.size == size && c.readers == readers && c.mode == mode && c.wide == wide)
            return &c;
    return nullptr;
}

const WakeResult *find_wake(const Report &r, int sleepers, bool bare) {
    for (const WakeResult &w : r.wake)
        if (w.sleepers == sleepers && w.bare == bare) return &w;
    return nullptr;
}

const MicroResult *find_micro(const Report &r, const std::string &name) {
    for (const MicroResult &m : r.micro)
        if (m.name == name) return &m;
    return nullptr;
}

namespace {

const MicroResult *find_baseline(const Report &r, const std::string &name) {
    for (const MicroResult &m : r.baseline_micro)
        if (m.name == name) return &m;
    return nullptr;
}

std::string cpus_label(const Report &r, bool wide) { return format("%d CPUs", wide ? r.wide_cpus : r.cpus); }

}  // namespace

namespace {

// The waits' targets: blocking readers against iceoryx's WaitSet, the wake
// against a bare futex wake, the idle reader, the commit's signal step.
void wait_targets(const Report &r, std::vector<TargetLine> *out) {
    const Options &o = *r.o;
    for (bool wide : {false, true})
        for (uint32_t size : o.sizes)
            for (int readers : o.readers) {
                const CellResult *wait = find_cell(r, kRingWait, size, readers, "full", wide);
                if (wait == nullptr) continue;
                const CellResult *iox = find_cell(r, kIox, size, readers, "full", wide);
                const CellResult *poll = find_cell(r, kRing, size, readers, "full", wide);
                const CellResult *sock = find_cell(r, kSock, size, readers, "full", wide);
                TargetLine t;
                t.name = format("frame queue with waits ahead of iceoryx WaitSet, %s, R=%d, %s",
                                size_label(size).c_str(), readers, cpus_label(r, wide).c_str());
                t.tracked_only = readers < 4;
                std::string beside;
                if (poll != nullptr && poll->fps > 0)
                    beside += format("; polling ring %s (%.2f x)", fps_text(poll->fps).c_str(), wait->fps / poll->fps);
                if (sock != nullptr && sock->fps > 0)
                    beside += format("; Unix sockets %s (%.2f x)", fps_text(sock->fps).c_str(), wait->fps / sock->fps);
                if (!wait->ok) beside += " [" + wait->note + "]";
                if (iox == nullptr || !iox->available || iox->fps <= 0) {
                    t.held = false;
                    t.text = "iceoryx not measured (" + (iox ? iox->note : std::string("no cell")) + ")" + beside;
                } else {
                    const double ratio = wait->fps / iox->fps;
                    t.held = wait->ok && iox->ok && ratio > 1.0;
                    t.text = format("%s / %s frames/s = %.2f x", fps_text(wait->fps).c_str(),
                                    fps_text(iox->fps).c_str(), ratio) +
                             beside + (iox->ok ? "" : " [iceoryx: " + iox->note + "]");
                }
                out->push_back(t);
            }
    for (int readers : o.readers) {
        const WakeResult *lib = find_wake(r, readers, false);
        const WakeResult *bare = find_wake(r, readers, true);
        if (lib == nullptr || bare == nullptr) continue;
        TargetLine t;
        t.name = format("wake latency p50 within 1.5 x the bare futex wake, R=%d", readers);
        t.tracked_only = readers != 1;
        if (lib->ok && bare->ok && bare->p50 > 0) {
            const double ratio = static_cast<double>(lib->p50) / static_cast<double>(bare->p50);
            t.held = ratio <= 1.5;
            t.text = format("p50 %s / %s us = %.2f x; p99 %s / %s us = %.2f x", us(lib->p50).c_str(),
                            us(bare->p50).c_str(), ratio, us(lib->p99).c_str(), us(bare->p99).c_str(),
                            bare->p99 ? static_cast<double>(lib->p99) / static_cast<double>(bare->p99) : 0);
        } else {
            t.held = false;
            t.text = "not measured: " + (lib->ok ? bare->note : lib->note);
        }
        out->push_back(t);
    }
    for (const IdleResult &idle : r.idle) {
        TargetLine t;
        t.name = format("idle reader (no frames, one wait with timeout %d ms): 0 voluntary switches while it waits",
                        idle.wait_timeout_ms);
        t.tracked_only = false;
        t.held = idle.ok && idle.window_switches == 0;
        t.text = idle.ok ? format("%" PRId64 " in a %.2f s window (%.2f per s); the whole wait: %" PRId64
                                  " switch(es) over %.2f s, ended by one commit",
                                  idle.window_switches, idle.window_s,
                                  idle.window_s > 0 ? static_cast<double>(idle.window_switches) / idle.window_s : 0,
                                  idle.wait_switches, idle.wait_s)
                         : "failed: " + idle.note;
        out->push_back(t);
    }
    const StreamIdleResult *polled = nullptr;
    for (const StreamIdleResult &st : r.streams)
        if (!st.waits) polled = &st;
    for (const StreamIdleResult &st : r.streams) {
        if (!st.waits) continue;
        TargetLine t;
        t.name = format("reader of a %u fps stream with waits: at most %u voluntary switches per s", st.rate,
                        st.rate + 1);
        t.tracked_only = false;
        t.held = st.ok && st.per_second() <= st.rate + 1.0;
        t.text = st.ok ? format("%.1f per s (%" PRId64 " over %.2f s, %" PRIu64 " frames; %.1f involuntary per s)",
                                st.per_second(), st.nvcsw, st.seconds, st.frames,
                                st.seconds > 0 ? static_cast<double>(st.nivcsw) / st.seconds : 0)
                       : "failed: " + st.note;
        if (polled != nullptr && polled->ok)
            t.text += format("; the same reader polling: %.0f per s", polled->per_second());
        out->push_back(t);
    }
    // The commit without the signal step is not in the tree; its cost is
    // estimated as the commit less one compare-and-swap measured beside it.
    const MicroResult *cas = find_micro(r, kMicroSignalCas);
    for (const char *name : {kMicroCommitGiven, kMicroCommitStamped}) {
        const MicroResult *commit = find_micro(r, name);
        if (commit == nullptr || cas == nullptr) continue;
        TargetLine t;
        t.name = format("%s <= 1.05 x the commit without the signal step", name);
        t.tracked_only = false;
        const double without = commit->ns - cas->ns;
        if (without > 0) {
            const double ratio = commit->ns / without;
            t.held = ratio <= 1.05;
            t.text = format("%.1f ns / (%.1f - %.1f ns CAS) = %.2f x; baseline: the commit less one uncontended "
                            "32-bit CAS on a System V word, measured in this run",
                            commit->ns, commit->ns, cas->ns, ratio);
        } else {
            t.held = false;
            t.text = format("the CAS (%.1f ns) costs as much as the commit (%.1f ns): no estimate", cas->ns,
                            commit->ns);
        }
        out->push_back(t);
    }
}

}  // namespace

namespace {

// On the wide CPU set every full-rate cell of a transport at least as fast
// as the same cell on the first set.
void wide_targets(const Report &r, std::vector<TargetLine> *out) {
    if (r.wide_cpus <= 0) return;
    for (const char *transport : {kRing, kRingWait, kCache, kIox, kSock}) {
        double lowest = 0;
        int cells = 0, slower = 0;
        std::string where, failed;
        for (const CellResult &w : r.cells) {
            if (!w.wide || w.transport != transport || w.mode != "full" || !w.available) continue;
            const CellResult *n = find_cell(r, transport, w.size, w.readers, "full");
            if (n == nullptr || !n->available || n->fps <= 0) continue;
            const double ratio = w.fps / n->fps;
            const std::string cell = format("%s R=%d %.2f x (%s / %s)", size_label(w.size).c_str(), w.readers, ratio,
                                            fps_text(w.fps).c_str(), fps_text(n->fps).c_str());
            if (cells == 0 || ratio < lowest) lowest = ratio;
            ++cells;
            if (ratio < 1.0) where += (slower++ ? ", " : "") + cell;
            if (!w.ok || !n->ok) failed += " [" + cell + ": " + (w.ok ? n->note : w.note) + "]";
        }
        if (cells == 0) continue;
        TargetLine t;
        t.name = format("%s on %d CPUs at least as fast as on %d in every cell", transport, r.wide_cpus, r.cpus);
        // The frame queue's own cells are the target; the peers are shown.
        t.tracked_only = std::string(transport) == kIox || std::string(transport) == kSock;
        t.held = slower == 0 && failed.empty();
        t.text = format("%d cells, lowest %.2f x; slower: %s", cells, lowest, slower ? where.c_str() : "none") + failed;
        out->push_back(t);
    }
    // The lock wait itself: P+V pairs by 1 + R processes at once.
    for (const Floor::Contended &w : r.floor.contended_wide) {
        const double n = r.floor.contended_ns(w.readers);
        TargetLine t;
        t.name = format("SemaphoreP/V by %d processes at once on %d CPUs", w.readers + 1, r.wide_cpus);
        t.tracked_only = true;
        t.held = true;
        t.text = format("%.0f ns per pair, %.2f switches (on %d CPUs: %.0f ns); the wait of before: %.0f ns, %.2f "
                        "switches; bare semop %.0f ns",
                        w.library_ns, w.library_switches_per_pair, r.cpus, n, w.before_ns,
                        w.before_switches_per_pair, w.ns);
        out->push_back(t);
    }
}

// The microbenchmarks' targets: the tick against the clock as it was read
// before; the liveness semaphores' cost; the paths nothing here touches
// against the baseline run.
void micro_targets(const Report &r, std::vector<TargetLine> *out) {
    if (r.micro.empty()) return;
    auto ratio_line = [&](const std::string &name, const char *num, const char *den, double bound, bool tracked,
                          const char *baseline_text) {
        const MicroResult *a = find_micro(r, num);
        const MicroResult *b = find_micro(r, den);
        if (a == nullptr || b == nullptr || b->ns <= 0) return;
        TargetLine t;
        t.name = name;
        t.tracked_only = tracked;
        const double ratio = a->ns / b->ns;
        t.held = ratio <= bound;
        t.text = format("%.1f / %.1f ns = %.2f x; baseline: %s, measured in this run", a->ns, b->ns, ratio,
                        baseline_text);
        out->push_back(t);
    };
    ratio_line("tick: SharedMem_CurrentTick against times() with a buffer (the tick before)", kMicroTickNow,
               kMicroTickBefore, 1.0, true, "times(&tms), the tick's clock before");
    ratio_line("tick: SharedMem_CurrentTick (times() at most once a millisecond) against times(NULL) each time",
               kMicroTickNow, kMicroTimesNull, 1.0, true, "times(NULL), the tick's clock of the last build");
    {
        const MicroResult *lock = find_micro(r, kMicroFutexLock);
        if (lock != nullptr && r.floor.pv_ns > 0) {
            TargetLine t;
            t.name = "writer lock in the segment against the reservation's semop P+V pair";
            t.tracked_only = true;
            t.held = true;
            t.text = format("%.1f / %.0f ns = %.3f x; kept: the semaphore (readers of older builds take it and "
                            "look before they raise, so the writer's reservation must exclude them)",
                            lock->ns, r.floor.pv_ns, lock->ns / r.floor.pv_ns);
            out->push_back(t);
        }
    }
    ratio_line("opening and closing a sector handle (attach ID 3) with liveness within 2 x the same without",
               kMicroOpenLive, kMicroOpenPlain, 2.0, false,
               "the same on a block whose semaphore set has the sector semaphores only");
    ratio_line("opening and closing a further handle of a live attach ID against the same without liveness",
               kMicroOpenLiveAgain, kMicroOpenPlain, 2.0, true,
               "the same on a block whose semaphore set has the sector semaphores only");
    ratio_line("commit (tick given) with liveness within 1.05 x the same without", kMicroCommitGiven,
               kMicroCommitPlain, 1.05, false, "the commit on a block without liveness semaphores");
    ratio_line("frame through with liveness within 1.05 x the same without", kMicroThrough, kMicroThroughPlain, 1.05,
               false, "the frame through on a block without liveness semaphores");
    ratio_line("frame through hand over hand (two lock sections) against take and release (three)",
               kMicroThroughHandOver, kMicroThrough, 1.0, true, "reserve+commit+query+release");
    for (const char *name : {kMicroCommitGiven, kMicroAddon, kMicroCacheSector}) {
        const MicroResult *now = find_micro(r, name);
        if (now == nullptr) continue;
        const MicroResult *then = find_baseline(r, name);
        TargetLine t;
        t.name = format("%s within 1.05 x the baseline run", name);
        if (then == nullptr || then->ns <= 0) {
            t.tracked_only = true;
            t.held = true;
            t.text = format("%.1f ns; no baseline: %s", now->ns,
                            r.o->baseline.empty() ? "give an earlier run's results.json with --baseline"
                                                  : ("not in " + r.o->baseline).c_str());
        } else {
            t.tracked_only = false;
            const double ratio = now->ns / then->ns;
            t.held = ratio <= 1.05;
            t.text = format("%.1f / %.1f ns = %.2f x; baseline: %s", now->ns, then->ns, ratio, r.o->baseline.c_str());
        }
        out->push_back(t);
    }
}

}  // namespace

std::vector<TargetLine> evaluate_targets(const Report &r) {
    std::vector<TargetLine> out;
    const Options &o = *r.o;
    // 1. The frame queue against the floor of one section per frame for the
    // producer and one per reader: at 4 KiB the target, elsewhere (where the
    // producer's write of the frame weighs) tracked.
    for (uint32_t size : o.sizes)
        for (int readers : o.readers) {
            const CellResult *c = find_cell(r, kRing, size, readers, "full");
            if (c == nullptr) continue;
            const double floor = floor_fps(r.floor, size);
            const double locked = floor_fps_locked_take(r.floor, readers);
            const double ratio = floor > 0 ? c->fps / floor : 0;
            TargetLine t;
            t.name = format("frame queue >= 0.8 x floor 1/(P+V + copy), %s, R=%d, %d CPUs", size_label(size).c_str(),
                            readers, r.cpus);
            t.tracked_only = size != 4096;
            t.held = c->skipped == 0 && c->frames > 1 && ratio >= 0.8;
            t.text = format("%s frames/s = %.2f x floor %s (%.2f x the floor of the locked take 1/((1+R) x P+V) "
                            "%s)%s",
                            fps_text(c->fps).c_str(), ratio, fps_text(floor).c_str(), locked > 0 ? c->fps / locked : 0,
                            fps_text(locked).c_str(), c->ok ? "" : (" [" + c->note + "]").c_str());
            out.push_back(t);
        }
    // 1b. Large frames: the copy is the limit, 1/V.
    for (uint32_t size : o.sizes)
        for (int readers : o.readers) {
            const CellResult *c = find_cell(r, kRing, size, readers, "full");
            if (c == nullptr || size < (1u << 20) || readers != 1) continue;
            const double copy = r.floor.copy_ns(size);
            const double limit = copy > 0 ? 1e9 / copy : 0;
            TargetLine t;
            t.name = format("frame queue >= 0.9 x the copy's limit 1/V, %s, R=1", size_label(size).c_str());
            t.tracked_only = false;
            t.held = c->ok && limit > 0 && c->fps >= 0.9 * limit;
            t.text = format("%s frames/s = %.2f x 1/V %s", fps_text(c->fps).c_str(), limit > 0 ? c->fps / limit : 0,
                            fps_text(limit).c_str());
            out.push_back(t);
        }
    // 1c. R = 8 against R = 1 at 4 KiB: readers cost the writer nothing.
    {
        const CellResult *one = find_cell(r, kRing, 4096, 1, "full");
        const CellResult *eight = find_cell(r, kRing, 4096, 8, "full");
        if (one != nullptr && eight != nullptr && one->fps > 0) {
            TargetLine t;
            t.name = format("frame queue R=8 >= 0.8 x R=1, 4 KiB, %d CPUs", r.cpus);
            t.tracked_only = false;
            t.held = one->ok && eight->ok && eight->fps >= 0.8 * one->fps;
            t.text = format("%s / %s frames/s = %.2f x", fps_text(eight->fps).c_str(), fps_text(one->fps).c_str(),
                            eight->fps / one->fps);
            out.push_back(t);
        }
    }
    // 1d. The reader's system calls while frames are there (the polling
    // cells, whose back-off between frames is the bench's own and not
    // counted): a take and a release need none.
    for (uint32_t size : o.sizes)
        for (int readers : o.readers) {
            const CellResult *c = find_cell(r, kRing, size, readers, "full");
            if (c == nullptr || size != 4096) continue;
            TargetLine t;
            t.name = format("reader system calls per frame <= 0.05, 4 KiB, R=%d", readers);
            t.tracked_only = readers != 1;
            if (c->reader_syscalls < 0) {
                t.held = false;
                t.text = "not counted (no perf events for raw_syscalls:sys_enter here)";
            } else {
                t.held = c->reader_syscalls <= 0.05;
                t.text = format("%.4f per frame per reader; the producer %.3f per frame", c->reader_syscalls,
                                c->producer_syscalls);
            }
            out.push_back(t);
        }
    // 2. Against Unix sockets at 64 KiB with 4 readers.
    {
        const CellResult *ring = find_cell(r, kRing, 65536, 4, "full");
        const CellResult *sock = find_cell(r, kSock, 65536, 4, "full");
        TargetLine t;
        t.name = "frame queue >= 5 x Unix sockets, 64 KiB, R=4";
        t.tracked_only = false;
        if (ring != nullptr && sock != nullptr && sock->fps > 0) {
            const double ratio = ring->fps / sock->fps;
            t.held = ring->ok && sock->ok && ratio >= 5.0;
            t.text = format("%s / %s frames/s = %.2f x", fps_text(ring->fps).c_str(), fps_text(sock->fps).c_str(),
                            ratio);
        } else {
            t.held = false;
            t.text = "not measured in this run (needs 64 KiB and R=4)";
        }
        out.push_back(t);
    }
    // 3. Against iceoryx: at R = 1, 4 KiB at least 1.5 x; tracked for every
    // other cell.
    for (uint32_t size : o.sizes)
        for (int readers : o.readers) {
            const CellResult *ring = find_cell(r, kRing, size, readers, "full");
            const CellResult *iox = find_cell(r, kIox, size, readers, "full");
            if (ring == nullptr || iox == nullptr) continue;
            const bool target = size == 4096 && readers == 1;
            const CellResult *wait = find_cell(r, kRingWait, size, readers, "full");
            TargetLine t;
            t.name = target ? format("frame queue >= 1.5 x iceoryx, %s, R=%d", size_label(size).c_str(), readers)
                            : format("frame queue / iceoryx, %s, R=%d", size_label(size).c_str(), readers);
            t.tracked_only = !target;
            t.held = !target;
            if (!iox->available || iox->fps <= 0) {
                t.held = false;
                t.text = "iceoryx: " + iox->note;
            } else {
                const double ratio = ring->fps / iox->fps;
                if (target) t.held = ring->ok && iox->ok && ratio >= 1.5;
                t.text = format("%s / %s frames/s = %.2f x", fps_text(ring->fps).c_str(), fps_text(iox->fps).c_str(),
                                ratio);
                if (wait != nullptr && wait->fps > 0)
                    t.text += format("; with waits %s = %.2f x", fps_text(wait->fps).c_str(), wait->fps / iox->fps);
                if (!iox->ok) t.text += " [iceoryx: " + iox->note + "]";
            }
            out.push_back(t);
        }
    wide_targets(r, &out);
    // 4. Zero bytes copied on the ring path, and nothing lost anywhere.
    {
        uint64_t copied = 0, outside = 0, taken = 0;
        for (const CellResult &c : r.cells)
            if (c.transport == kRing || c.transport == kRingWait) {
                copied += c.copied_bytes;
                outside += c.outside;
                taken += c.taken;
            }
        TargetLine t;
        t.name = "zero bytes copied by the library on the ring path";
        t.tracked_only = false;
        t.held = taken > 0 && copied == 0 && outside == 0;
        t.text = format("%" PRIu64 " frames handed out, %" PRIu64 " outside the ring's data area, %" PRIu64
                        " bytes copied",
                        taken, outside, copied);
        out.push_back(t);
    }
    {
        uint64_t lost = 0, corrupt = 0;
        int failed = 0;
        std::string first;
        for (const CellResult &c : r.cells) {
            if (!c.available) continue;
            lost += c.skipped;
            corrupt += c.corrupt;
            if (!c.ok) {
                ++failed;
                if (first.empty())
                    first = c.transport + " " + size_label(c.size) + " R=" + std::to_string(c.readers) + " " + c.mode +
                            (c.wide ? " on " + cpus_label(r, true) : "") + ": " + c.note;
            }
        }
        TargetLine t;
        t.name = "every reader took every frame, whole";
        t.tracked_only = false;
        t.held = lost == 0 && corrupt == 0 && failed == 0;
        t.text = format("%" PRIu64 " frames lost, %" PRIu64 " corrupt, %d cells failed", lost, corrupt, failed) +
                 (first.empty() ? "" : " (first: " + first + ")");
        out.push_back(t);
    }
    wait_targets(r, &out);
    micro_targets(r, &out);
    return out;
}

namespace {

std::string waits_markdown(const Report &r) {
    const Options &o = *r.o;
    std::string md;
    bool blocking = false;
    for (const CellResult &c : r.cells) blocking = blocking || c.transport == kRingWait;
    if (blocking) {
        md += "\n### Blocking readers (full rate)\n\n| frame | R | ring wait frames/s | polling ring | iceoryx WaitSet "
              "| unix seqpacket | wait / iceoryx | wait / polling | producer CPU us wait / polling | reader CPU us "
              "wait / polling |\n|---|---|---|---|---|---|---|---|---|---|\n";
        auto fps = [](const CellResult *c) {
            return c == nullptr ? std::string("") : !c->available ? std::string("n/a") : fps_text(c->fps);
        };
        for (uint32_t size : o.sizes)
            for (int readers : o.readers) {
                const CellResult *w = find_cell(r, kRingWait, size, readers, "full");
                if (w == nullptr) continue;
                const CellResult *p = find_cell(r, kRing, size, readers, "full");
                const CellResult *i = find_cell(r, kIox, size, readers, "full");
                const CellResult *u = find_cell(r, kSock, size, readers, "full");
                auto ratio = [&](const CellResult *b) {
                    return b != nullptr && b->available && b->fps > 0 ? format("%.2f", w->fps / b->fps) : std::string();
                };
                md += format("| %s | %d | %s | %s | %s | %s | %s | %s | %.2f / %.2f | %.2f / %.2f |\n",
                             size_label(size).c_str(), readers, fps(w).c_str(), fps(p).c_str(), fps(i).c_str(),
                             fps(u).c_str(), ratio(i).c_str(), ratio(p).c_str(), w->producer_cpu_us,
                             p ? p->producer_cpu_us : 0.0, w->reader_cpu_us, p ? p->reader_cpu_us : 0.0);
            }
    }
    if (!r.wake.empty()) {
        md += format("\n### Wake latency (%" PRIu64 " commits at %u Hz, 4 KiB frames)\n\n"
                     "From the CLOCK_MONOTONIC stamp taken just before the commit (the baseline: before its store "
                     "and FUTEX_WAKE) to the sleeper's clock when its wait returns, in microseconds; only commits "
                     "the sleeper was already waiting for count.\n\n"
                     "| sleepers | SharedMem_WaitFrame p50 / p99 / max | bare futex wake p50 / p99 / max | p50 ratio | "
                     "p99 ratio | samples (frame already there) |\n|---|---|---|---|---|---|\n",
                     o.paced_frames, o.paced_rate);
        for (int readers : o.readers) {
            const WakeResult *lib = find_wake(r, readers, false);
            const WakeResult *bare = find_wake(r, readers, true);
            if (lib == nullptr || bare == nullptr) continue;
            auto cell = [](const WakeResult *w) {
                return w->ok ? us(w->p50) + " / " + us(w->p99) + " / " + us(w->max) : "FAILED: " + w->note;
            };
            const bool both = lib->ok && bare->ok && bare->p50 > 0 && bare->p99 > 0;
            md += format("| %d | %s | %s | %s | %s | %" PRIu64 " (%" PRIu64 ") / %" PRIu64 " (%" PRIu64 ") |\n",
                         readers, cell(lib).c_str(), cell(bare).c_str(),
                         both ? format("%.2f", static_cast<double>(lib->p50) / bare->p50).c_str() : "",
                         both ? format("%.2f", static_cast<double>(lib->p99) / bare->p99).c_str() : "", lib->wakes,
                         lib->not_asleep, bare->wakes, bare->not_asleep);
        }
    }
    if (!r.idle.empty() || !r.streams.empty()) {
        md += "\n### Idle cost (voluntary context switches of the reader process, getrusage)\n\n";
        for (const IdleResult &i : r.idle)
            md += i.ok ? format("- Waiting on a sector without frames (one SharedMem_WaitFrame, timeout %d ms): "
                                "%" PRId64 " in a %.2f s window while it sleeps; the whole wait %" PRId64
                                " over %.2f s, ended by one commit.\n",
                                i.wait_timeout_ms, i.window_switches, i.window_s, i.wait_switches, i.wait_s)
                       : "- Waiting on a sector without frames: FAILED: " + i.note + "\n";
        for (const StreamIdleResult &st : r.streams)
            md += st.ok ? format("- Reader of a %u fps stream, %s: %.1f voluntary switches per s (%" PRId64
                                 " over %.2f s, %" PRIu64 " frames), %.1f involuntary per s.\n",
                                 st.rate, st.waits ? "SharedMem_WaitFrame" : "polling (spin, yield, sleeps)",
                                 st.per_second(), st.nvcsw, st.seconds, st.frames,
                                 st.seconds > 0 ? static_cast<double>(st.nivcsw) / st.seconds : 0)
                        : format("- Reader of a %u fps stream, %s: FAILED: %s\n", st.rate,
                                 st.waits ? "waiting" : "polling", st.note.c_str());
    }
    return md;
}

}  // namespace

std::string markdown(const Report &r, const std::vector<TargetLine> &targets) {
    const Options &o = *r.o;
    std::string md;
    char host[64] = "?";
    gethostname(host, sizeof host);
    md += format("## shmem-bench %s\n\n", o.quick ? "(quick)" : "");
    md += format("Started %s on %s, %d CPU(s) used", r.started.c_str(), host, r.cpus);
    if (r.wide_cpus > 0) md += format(" (the full-rate cells again on %d)", r.wide_cpus);
    md += format("; full-rate cells: %" PRIu64 " frames or %.1f s, whichever first; latency cells: %" PRIu64
                 " frames at %u Hz.\n\n",
                 o.frames, o.seconds, o.paced_frames, o.paced_rate);
    md += "### Floor (same run)\n\n| what | figure |\n|---|---|\n";
    md += format("| semop P+V pair, SEM_UNDO, uncontended | %.0f ns (median of 7; best %.0f ns) |\n", r.floor.pv_ns,
                 r.floor.pv_ns_min);
    for (const Floor::Copy &c : r.floor.copies)
        md += format("| memcpy %s into a %u MiB segment | %.2f us per frame, %.1f GB/s |\n",
                     size_label(c.size).c_str(), o.ring_bytes >> 20, c.ns / 1e3, c.gbps);
    {
        const MicroResult *now = find_micro(r, kMicroTickNow);
        const MicroResult *before = find_micro(r, kMicroTickBefore);
        md += format("| SharedMem_CurrentTick (times(NULL)), read by every commit and query | %.0f ns",
                     r.floor.tick_ns);
        if (now != nullptr && before != nullptr && before->ns > 0)
            md += format("; microbenchmarks: %.0f ns against %.0f ns for times() with a buffer, the tick before "
                         "(%.2f x)",
                         now->ns, before->ns, now->ns / before->ns);
        md += " |\n";
    }
    for (uint32_t size : o.sizes)
        md += format("| floor 1/(P+V + copy), %s, any R | %s frames/s |\n", size_label(size).c_str(),
                     fps_text(floor_fps(r.floor, size)).c_str());
    for (int readers : o.readers)
        md += format("| floor of the locked take 1/((1+R) x P+V), R=%d (before that: 1/((1+2R) x P+V)) | %s "
                     "frames/s (%s) |\n",
                     readers, fps_text(floor_fps_locked_take(r.floor, readers)).c_str(),
                     fps_text(floor_fps_two_sections(r.floor, readers)).c_str());
    auto contended_rows = [&](const std::vector<Floor::Contended> &set, bool wide) {
        for (const Floor::Contended &c : set)
            md += format("| P+V pairs by %d processes at once on one semaphore, %s | SemaphoreP/V: %.0f ns per pair, "
                         "%.2f context switches per pair (contended floor R=%d: %s frames/s); the wait of before "
                         "(16 tries with sched_yield, then sleep): %.0f ns, %.2f switches; bare semop: %.0f ns, %.2f "
                         "switches |\n",
                         c.readers + 1, cpus_label(r, wide).c_str(), c.library_ns, c.library_switches_per_pair,
                         c.readers, fps_text(floor_fps_contended(r.floor, c.readers, wide)).c_str(), c.before_ns,
                         c.before_switches_per_pair, c.ns, c.switches_per_pair);
    };
    contended_rows(r.floor.contended, false);
    contended_rows(r.floor.contended_wide, true);
    md += "\n### Throughput and latency\n\n";
    md += "Latency is commit to hand-out, from a CLOCK_MONOTONIC stamp in the frame, in microseconds: at full rate "
          "(includes the time a frame waits in the ring or queue) and paced. CPU is per frame (reader: per frame per "
          "reader).\n\n";
    md += "The floor is 1/(P+V + copy), the producer's one lock section and its copy of the frame: readers take "
          "without a lock. \"x locked floor\" is against the floor of the locked take, 1/((1+R) x P+V), and \"x "
          "contended floor\" against the same with the library's P+V under contention. System calls are the "
          "library's per frame (reader: per frame per reader; the polling back-off between frames is not "
          "counted).\n\n";
    md += "| transport | frame | R | frames/s | x floor | x locked floor | x contended floor | syscalls producer / "
          "reader | producer CPU us | reader CPU us | latency full p50/p99/max | latency paced p50/p99/max | "
          "lost/corrupt | copied per frame and reader |\n";
    md += "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
    auto row = [&](const char *transport, uint32_t size, int readers) {
        const CellResult *full = find_cell(r, transport, size, readers, "full");
        const CellResult *paced = find_cell(r, transport, size, readers, "paced");
        if (full == nullptr && paced == nullptr) return;
        const CellResult &c = full != nullptr ? *full : *paced;
        if (!c.available) {
            md += format("| %s | %s | %d | n/a: %s | | | | | | | | | | |\n", transport, size_label(size).c_str(),
                         readers, c.note.c_str());
            return;
        }
        const bool cache = c.transport == kCache;
        const bool ring = c.transport == kRing || c.transport == kRingWait;
        const double floor = cache ? floor_fps_cache(r.floor, readers, size) : floor_fps(r.floor, size);
        const double old_floor = cache ? 0 : floor_fps_locked_take(r.floor, readers);
        const double contended = cache ? 0 : floor_fps_contended(r.floor, readers);
        const std::string calls = ring && full != nullptr && full->reader_syscalls >= 0
                                      ? format("%.3f / %.4f", full->producer_syscalls, full->reader_syscalls)
                                      : "";
        std::string lat_full = full ? us(full->lat_p50) + " / " + us(full->lat_p99) + " / " + us(full->lat_max) : "";
        std::string lat_paced =
            paced ? us(paced->lat_p50) + " / " + us(paced->lat_p99) + " / " + us(paced->lat_max) : "";
        std::string status = format("%" PRIu64 "/%" PRIu64, c.skipped + (paced ? paced->skipped : 0),
                                    c.corrupt + (paced ? paced->corrupt : 0));
        if (!c.ok) status += " FAILED: " + c.note;
        if (paced != nullptr && !paced->ok) status += " (paced FAILED: " + paced->note + ")";
        md += format("| %s | %s | %d | %s | %s | %s | %s | %s | %.2f | %.2f | %s | %s | %s | %s |\n", transport,
                     size_label(size).c_str(), readers, full ? fps_text(full->fps).c_str() : "",
                     full && floor > 0 ? format("%.2f", full->fps / floor).c_str() : "",
                     full && old_floor > 0 ? format("%.2f", full->fps / old_floor).c_str() : "",
                     full && contended > 0 ? format("%.2f", full->fps / contended).c_str() : "", calls.c_str(),
                     full ? full->producer_cpu_us : 0.0, full ? full->reader_cpu_us : 0.0, lat_full.c_str(),
                     lat_paced.c_str(), status.c_str(), copies_text(c).c_str());
    };
    for (uint32_t size : o.sizes)
        for (int readers : o.readers) {
            row(kRing, size, readers);
            row(kRingWait, size, readers);
            row(kIox, size, readers);
            row(kSock, size, readers);
        }
    for (uint32_t size : o.sizes) row(kCache, size, 1);
    md += "\nThe add-on cache rows compare with their own floor: 1 + 5R P/V sections and two copies per frame. "
          "\"shmem ring\" polls (spin, yield, sleeps); \"shmem ring wait\" sleeps in SharedMem_WaitFrame and "
          "SharedMem_WaitWritable.\n";
    if (r.wide_cpus > 0) {
        md += format("\n### The full-rate cells on %d CPUs beside %d\n\n| transport | frame | R | frames/s on %d | on "
                     "%d | ratio | producer CPU us | reader CPU us | latency full p50/p99/max | lost/corrupt |\n"
                     "|---|---|---|---|---|---|---|---|---|---|\n",
                     r.wide_cpus, r.cpus, r.cpus, r.wide_cpus);
        auto wide_row = [&](const char *transport, uint32_t size, int readers) {
            const CellResult *w = find_cell(r, transport, size, readers, "full", true);
            const CellResult *n = find_cell(r, transport, size, readers, "full");
            if (w == nullptr || n == nullptr) return;
            if (!w->available || !n->available) {
                md += format("| %s | %s | %d | n/a: %s | | | | | | |\n", transport, size_label(size).c_str(), readers,
                             (w->available ? n->note : w->note).c_str());
                return;
            }
            std::string status = format("%" PRIu64 "/%" PRIu64, w->skipped, w->corrupt);
            if (!w->ok) status += " FAILED: " + w->note;
            md += format("| %s | %s | %d | %s | %s | %s | %.2f | %.2f | %s / %s / %s | %s |\n", transport,
                         size_label(size).c_str(), readers, fps_text(n->fps).c_str(), fps_text(w->fps).c_str(),
                         n->fps > 0 ? format("%.2f", w->fps / n->fps).c_str() : "", w->producer_cpu_us,
                         w->reader_cpu_us, us(w->lat_p50).c_str(), us(w->lat_p99).c_str(), us(w->lat_max).c_str(),
                         status.c_str());
        };
        for (uint32_t size : o.sizes)
            for (int readers : o.readers)
                for (const char *transport : {kRing, kRingWait, kIox, kSock}) wide_row(transport, size, readers);
        for (uint32_t size : o.sizes) wide_row(kCache, size, 1);
    }
    md += waits_markdown(r);
    md += "\n### Targets\n\n";
    for (const TargetLine &t : targets)
        md += format("- %s %s: %s\n", t.tracked_only ? "[tracked]" : (t.held ? "[held]" : "[MISSED]"),
                     t.name.c_str(), t.text.c_str());
    if (!r.micro.empty()) {
        md += "\n### Microbenchmarks (in process, Google Benchmark)\n\n";
        if (!r.baseline_micro.empty()) md += "Baseline: " + o.baseline + ".\n\n";
        md += "| benchmark | ns | ns per entry | baseline ns | ratio |\n|---|---|---|---|---|\n";
        for (const MicroResult &m : r.micro) {
            const MicroResult *b = find_baseline(r, m.name);
            md += format("| %s | %.1f | %s | %s | %s |\n", m.name.c_str(), m.ns,
                         m.items_per_iteration > 0 ? format("%.2f", m.ns / m.items_per_iteration).c_str() : "",
                         b ? format("%.1f", b->ns).c_str() : "",
                         b && b->ns > 0 ? format("%.2f", m.ns / b->ns).c_str() : "");
        }
    }
    return md;
}

}  // namespace bench
