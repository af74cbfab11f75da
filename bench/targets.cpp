// The targets of a run: each a figure against its bound or its baseline,
// held, missed or tracked, with the text that shows the figures.  Every
// ratio is taken between figures measured in the same invocation.
#include <cinttypes>

#include "report.h"

namespace bench {

namespace {

// "a / b frames/s = a/b x"
std::string fps_ratio(double a, double b) {
    // Divides without a check of its own, so a caller must have found b above zero first, as the
    // callers in this file do. 300 against 200 ends in "1.50 x".
    return format("%s / %s frames/s = %.2f x", fps_text(a).c_str(), fps_text(b).c_str(), a / b);
}

// The waits' targets: blocking readers against iceoryx's WaitSet, the wake
// against a bare futex wake, the idle reader, the commit's signal step.
void wait_targets(const Report &r, std::vector<TargetLine> *out) {
    const Options &o = *r.o;
    // The first CPU set comes before the wide one. A combination with no cell of the waiting ring
    // gives no line at all, so a run without a wide set adds nothing in the second pass.
    for (bool wide : {false, true})
        for (uint32_t size : o.sizes)
            for (int readers : o.readers) {
                // This cell is the subject of the line and has to be there. The three looked up
                // after it are optional: a missing one changes the text or the verdict, not
                // whether the line appears.
                const CellResult *wait = find_cell(r, kRingWait, size, readers, "full", wide);
                if (wait == nullptr) continue;
                const CellResult *iox = find_cell(r, kIox, size, readers, "full", wide);
                const CellResult *poll = find_cell(r, kRing, size, readers, "full", wide);
                const CellResult *sock = find_cell(r, kSock, size, readers, "full", wide);
                TargetLine t;
                t.name = format("frame queue with waits ahead of iceoryx WaitSet, %s, R=%d, %s",
                                size_label(size).c_str(), readers, cpus_label(r, wide).c_str());
                // With fewer than four readers the line is for information; from R=4 on it counts
                // as a target.
                t.tracked_only = readers < 4;
                // Collects figures that are shown but do not enter the verdict. It is built before
                // the iceoryx test so that both outcomes can append it, including the note of a
                // waiting cell that failed.
                std::string beside;
                if (poll != nullptr && poll->fps > 0)
                    beside += format("; polling ring %s (%.2f x)", fps_text(poll->fps).c_str(), wait->fps / poll->fps);
                if (sock != nullptr && sock->fps > 0)
                    beside += format("; Unix sockets %s (%.2f x)", fps_text(sock->fps).c_str(), wait->fps / sock->fps);
                if (!wait->ok) beside += " [" + wait->note + "]";
                // A peer without a cell, one that is not available and one with no rate all end
                // here, which also keeps the division below away from zero. The target then reads
                // as missed, not as held by default.
                if (iox == nullptr || !iox->available || iox->fps <= 0) {
                    t.held = false;
                    t.text = "iceoryx not measured (" + (iox ? iox->note : std::string("no cell")) + ")" + beside;
                } else {
                    const double ratio = wait->fps / iox->fps;
                    // The bound is strict: a ratio of exactly 1.0 is not ahead and misses. Both
                    // cells must also have ended well, so a high rate from a failed run does not
                    // hold the target.
                    t.held = wait->ok && iox->ok && ratio > 1.0;
                    t.text = fps_ratio(wait->fps, iox->fps) + beside + (iox->ok ? "" : " [iceoryx: " + iox->note + "]");
                }
                out->push_back(t);
            }
    for (int readers : o.readers) {
        const WakeResult *lib = find_wake(r, readers, false);
        const WakeResult *bare = find_wake(r, readers, true);
        // The library's wake and the bare one are judged only as a pair from the same run; a
        // reader count with just one of them gives no line.
        if (lib == nullptr || bare == nullptr) continue;
        TargetLine t;
        t.name = format("wake latency p50 within 1.5 x the bare futex wake, R=%d", readers);
        // Only the single sleeper is a target; larger counts are shown for the trend.
        t.tracked_only = readers != 1;
        if (lib->ok && bare->ok && bare->p50 > 0) {
            // The casts keep the fraction. 3100 ns over 2000 ns is 1.55 and misses the 1.5 bound,
            // where a division in whole numbers would give 1 and hold it.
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
    // The braces fill a TargetLine in the order name, tracked_only, held, text. This one is a real
    // target with no tolerance: a single voluntary switch inside the window misses it. The
    // switches of the whole wait, which include the one that ends it, are shown but not judged.
    for (const IdleResult &idle : r.idle)
        out->push_back(
            {format("idle reader (no frames, one wait with timeout %d ms): 0 voluntary switches while it waits",
                    idle.wait_timeout_ms),
             false, idle.ok && idle.window_switches == 0,
             idle.ok ? format("%" PRId64 " in a %.2f s window (%.2f per s); the whole wait: %" PRId64
                              " switch(es) over %.2f s, ended by one commit",
                              idle.window_switches, idle.window_s,
                              idle.window_s > 0 ? static_cast<double>(idle.window_switches) / idle.window_s : 0,
                              idle.wait_switches, idle.wait_s)
                     : "failed: " + idle.note});
    // The polling figures are looked up in a pass of their own, so the order of r.streams does not
    // matter to the lines below. If several entries poll, the last one is used.
    const StreamIdleResult *polled = nullptr;
    for (const StreamIdleResult &st : r.streams)
        if (!st.waits) polled = &st;
    for (const StreamIdleResult &st : r.streams) {
        // Polling readers get no line of their own; they appear only as the comparison at the end
        // of a waiting reader's text.
        if (!st.waits) continue;
        TargetLine t;
        t.name = format("reader of a %u fps stream with waits: at most %u voluntary switches per s", st.rate,
                        st.rate + 1);
        t.tracked_only = false;
        // The bound allows one switch per frame and one more per second. For a stream of 60 fps,
        // 61.0 per second still holds and 61.1 misses.
        t.held = st.ok && st.per_second() <= st.rate + 1.0;
        t.text = st.ok ? format("%.1f per s (%" PRId64 " over %.2f s, %" PRIu64 " frames; %.1f involuntary per s)",
                                st.per_second(), st.nvcsw, st.seconds, st.frames,
                                st.seconds > 0 ? static_cast<double>(st.nivcsw) / st.seconds : 0)
                       : "failed: " + st.note;
        // The comparison is left out when the polling run is absent or failed; the verdict does
        // not depend on it.
        if (polled != nullptr && polled->ok)
            t.text += format("; the same reader polling: %.0f per s", polled->per_second());
        out->push_back(t);
    }
    // The commit without the signal step is not in the tree; its cost is
    // estimated as the commit less one compare-and-swap measured beside it.
    const MicroResult *cas = find_micro(r, kMicroSignalCas);
    // Both ways of committing are measured against the same CAS figure. If that figure or the
    // commit's own is absent, no line is added, since there is nothing to subtract.
    for (const char *name : {kMicroCommitGiven, kMicroCommitStamped}) {
        const MicroResult *commit = find_micro(r, name);
        if (commit == nullptr || cas == nullptr) continue;
        TargetLine t;
        t.name = format("%s <= 1.05 x the commit without the signal step", name);
        t.tracked_only = false;
        // The estimated baseline shrinks as the CAS grows, so the 1.05 bound holds only while the
        // CAS is at most 1/21 of the commit. A commit of 100 ns with a CAS of 4 ns gives 100 / 96
        // = 1.04 and holds; with 5 ns it gives 100 / 95 = 1.053 and misses.
        const double without = commit->ns - cas->ns;
        // A difference of zero or less would make the ratio infinite or negative, and a negative
        // one would pass the bound. Such a measurement is reported as a miss instead.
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
        // The starting value is not a real minimum; it means nothing until cells is above zero.
        double lowest = 0;
        int cells = 0, slower = 0;
        std::string where, failed;
        for (const CellResult &w : r.cells) {
            // Only full-rate cells of this transport on the wide set are taken. A paced cell runs
            // at a set rate, so its ratio would say little about the CPUs.
            if (!w.wide || w.transport != transport || w.mode != "full" || !w.available) continue;
            // The call leaves out the last argument, which selects the first CPU set, so this is
            // the partner of w with the same size and reader count.
            const CellResult *n = find_cell(r, transport, w.size, w.readers, "full");
            if (n == nullptr || !n->available || n->fps <= 0) continue;
            const double ratio = w.fps / n->fps;
            const std::string cell = format("%s R=%d %.2f x (%s / %s)", size_label(w.size).c_str(), w.readers, ratio,
                                            fps_text(w.fps).c_str(), fps_text(n->fps).c_str());
            // The first cell sets the minimum whatever its ratio. Comparing against the initial 0
            // instead would leave the lowest at 0 for good.
            if (cells == 0 || ratio < lowest) lowest = ratio;
            ++cells;
            // The counter is tested before it is raised, so the first slower cell gets no comma
            // and later ones do. A ratio of exactly 1.0 does not count as slower.
            if (ratio < 1.0) where += (slower++ ? ", " : "") + cell;
            // A failed cell stays in the count and the minimum, but its note goes into failed, and
            // that alone makes the target miss. If both sides failed, the wide cell's note is the
            // one shown.
            if (!w.ok || !n->ok) failed += " [" + cell + ": " + (w.ok ? n->note : w.note) + "]";
        }
        // Without a single comparable pair there is no line; otherwise zero slower cells out of
        // none would read as held.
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
    for (const Floor::Contended &w : r.floor.contended_wide)
        out->push_back({format("SemaphoreP/V by %d processes at once on %d CPUs", w.readers + 1, r.wide_cpus), true,
                        true,
                        format("%.0f ns per pair, %.2f switches (on %d CPUs: %.0f ns); the wait of before: %.0f ns, "
                               "%.2f switches; bare semop %.0f ns",
                               w.library_ns, w.library_switches_per_pair, r.cpus, r.floor.contended_ns(w.readers),
                               w.before_ns, w.before_switches_per_pair, w.ns)});
}

// The microbenchmarks' targets: the tick against the clock as it was read
// before; the liveness semaphores' cost; the paths nothing here touches
// against the baseline run.
void micro_targets(const Report &r, std::vector<TargetLine> *out) {
    if (r.micro.empty()) return;
    // Adds one line for the ratio of two microbenchmarks looked up by name. A missing figure, or a
    // denominator that is not positive, drops the line silently. The bound is inclusive, so a
    // ratio equal to it holds. The lambda captures r and out by reference and must not outlive
    // this call.
    auto ratio_line = [&](const std::string &name, const char *num, const char *den, double bound, bool tracked,
                          const char *baseline_text) {
        const MicroResult *a = find_micro(r, num);
        const MicroResult *b = find_micro(r, den);
        if (a == nullptr || b == nullptr || b->ns <= 0) return;
        const double ratio = a->ns / b->ns;
        out->push_back({name, tracked, ratio <= bound,
                        format("%.1f / %.1f ns = %.2f x; baseline: %s, measured in this run", a->ns, b->ns, ratio,
                               baseline_text)});
    };
    ratio_line("tick: SharedMem_CurrentTick against times() with a buffer (the tick before)", kMicroTickNow,
               kMicroTickBefore, 1.0, true, "times(&tms), the tick's clock before");
    ratio_line("tick: SharedMem_CurrentTick (times() at most once a millisecond) against times(NULL) each time",
               kMicroTickNow, kMicroTimesNull, 1.0, true, "times(NULL), the tick's clock of the last build");
    // Both flags are fixed to true because there is no bound here: the line reports a cost
    // comparison and can neither hold nor miss. The test on pv_ns keeps the division defined.
    if (const MicroResult *lock = find_micro(r, kMicroFutexLock); lock != nullptr && r.floor.pv_ns > 0)
        out->push_back({"writer lock in the segment against the reservation's semop P+V pair", true, true,
                        format("%.1f / %.0f ns = %.3f x; kept: the semaphore (readers of older builds take it and "
                               "look before they raise, so the writer's reservation must exclude them)",
                               lock->ns, r.floor.pv_ns, lock->ns / r.floor.pv_ns)});
    ratio_line("opening and closing a sector handle (attach ID 3) with liveness within 2 x the same without",
               kMicroOpenLive, kMicroOpenPlain, 2.0, false,
               "the same on a block whose semaphore set has the sector semaphores only");
    // The denominator is the same plain open and close as in the line before, so the two ratios
    // can be compared directly. Only the first is a target.
    ratio_line("opening and closing a further handle of a live attach ID against the same without liveness",
               kMicroOpenLiveAgain, kMicroOpenPlain, 2.0, true,
               "the same on a block whose semaphore set has the sector semaphores only");
    ratio_line("commit (tick given) with liveness within 1.05 x the same without", kMicroCommitGiven,
               kMicroCommitPlain, 1.05, false, "the commit on a block without liveness semaphores");
    ratio_line("frame through with liveness within 1.05 x the same without", kMicroThrough, kMicroThroughPlain, 1.05,
               false, "the frame through on a block without liveness semaphores");
    ratio_line("frame through hand over hand (two lock sections) against take and release (three)",
               kMicroThroughHandOver, kMicroThrough, 1.0, true, "reserve+commit+query+release");
    // These do not go through ratio_line because their denominator comes from find_baseline, an
    // earlier run's results, and because a missing denominator still gives a line here.
    for (const char *name : {kMicroCommitGiven, kMicroAddon, kMicroCacheSector}) {
        const MicroResult *now = find_micro(r, name);
        if (now == nullptr) continue;
        const MicroResult *then = find_baseline(r, name);
        TargetLine t;
        t.name = format("%s within 1.05 x the baseline run", name);
        // Running without a baseline is allowed, so the line is downgraded to tracked and marked
        // held. The measured time is still shown, with a hint on how to get the comparison.
        if (then == nullptr || then->ns <= 0) {
            t.tracked_only = true;
            t.held = true;
            // The joined "not in" string is a temporary that lives until the end of this
            // statement, long enough for format to read it. Moving its c_str() into a variable
            // beforehand would leave a dangling pointer.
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

// Reads the report and changes nothing in it. Lines come out in the order the sections run. Most
// lookups that find nothing drop their line, but some targets are reported as missed when
// unmeasured, so an absent line and a missed one mean different things.
std::vector<TargetLine> evaluate_targets(const Report &r) {
    std::vector<TargetLine> out;
    // The options pointer is followed without a test, so the report must have it set.
    const Options &o = *r.o;
    // 1. The frame queue against the floor of one section per frame for the
    // producer and one per reader: at 4 KiB the target, elsewhere (where the
    // producer's write of the frame weighs) tracked.
    for (uint32_t size : o.sizes)
        for (int readers : o.readers) {
            const CellResult *c = find_cell(r, kRing, size, readers, "full");
            if (c == nullptr) continue;
            // By the formula in the line's name, a P+V pair of 1000 ns and a copy of 500 ns would
            // give a floor of 1e9 / 1500, about 666,667 frames/s, and the 0.8 bound would lie near
            // 533,333.
            const double floor = floor_fps(r.floor, size);
            // Shown for comparison only. By the formula in the text, a pair of 1000 ns and four
            // readers would give 1e9 / 5000 = 200,000 frames/s, falling with each reader added.
            const double locked = floor_fps_locked_take(r.floor, readers);
            // An unmeasured floor turns into a ratio of 0, which misses the bound, instead of a
            // division by zero.
            const double ratio = floor > 0 ? c->fps / floor : 0;
            TargetLine t;
            t.name = format("frame queue >= 0.8 x floor 1/(P+V + copy), %s, R=%d, %d CPUs", size_label(size).c_str(),
                            readers, r.cpus);
            t.tracked_only = size != 4096;
            // The verdict asks for no skipped frames and more than one frame, not for c->ok. The
            // note of a cell that did not end well is added to the text without deciding the
            // outcome.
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
            // Applies from 1 MiB (1u << 20) up and to a single reader; smaller frames are left to
            // the floor above.
            if (c == nullptr || size < (1u << 20) || readers != 1) continue;
            const double copy = r.floor.copy_ns(size);
            // Turns nanoseconds per copy into frames per second: 100,000 ns gives 10,000 frames/s,
            // so 9,000 would be enough to hold. An unmeasured copy gives 0, which the limit > 0
            // test below turns into a miss.
            const double limit = copy > 0 ? 1e9 / copy : 0;
            out.push_back({format("frame queue >= 0.9 x the copy's limit 1/V, %s, R=1", size_label(size).c_str()),
                           false, c->ok && limit > 0 && c->fps >= 0.9 * limit,
                           format("%s frames/s = %.2f x 1/V %s", fps_text(c->fps).c_str(),
                                  limit > 0 ? c->fps / limit : 0, fps_text(limit).c_str())});
        }
    // 1c. R = 8 against R = 1 at 4 KiB: readers cost the writer nothing.
    const CellResult *one = find_cell(r, kRing, 4096, 1, "full");
    const CellResult *eight = find_cell(r, kRing, 4096, 8, "full");
    // A run whose options leave out 4 KiB, R=1 or R=8 gets no line here. The single-reader rate is
    // the divisor, so it has to be above zero.
    if (one != nullptr && eight != nullptr && one->fps > 0)
        out.push_back({format("frame queue R=8 >= 0.8 x R=1, 4 KiB, %d CPUs", r.cpus), false,
                       one->ok && eight->ok && eight->fps >= 0.8 * one->fps, fps_ratio(eight->fps, one->fps)});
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
            // A negative value marks a count that could not be taken. It must be caught before the
            // comparison, because it would otherwise pass as being below 0.05.
            if (c->reader_syscalls < 0) {
                t.held = false;
                t.text = "not counted (no perf events for raw_syscalls:sys_enter here)";
            } else {
                // 0.05 allows one system call per reader in every 20 frames. The producer's figure
                // is shown without a bound.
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
        // Unlike the sections above, this one adds its line even when a cell is missing, and then
        // as a miss, so a run with other sizes or reader counts shows that the comparison was not
        // made.
        if (ring != nullptr && sock != nullptr && sock->fps > 0) {
            const double ratio = ring->fps / sock->fps;
            t.held = ring->ok && sock->ok && ratio >= 5.0;
            t.text = fps_ratio(ring->fps, sock->fps);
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
            // A tracked line starts as held and a target as missed. Only a measured ratio can
            // raise the target, and only a missing iceoryx figure can lower a tracked line.
            t.held = !target;
            if (!iox->available || iox->fps <= 0) {
                t.held = false;
                t.text = "iceoryx: " + iox->note;
            } else {
                const double ratio = ring->fps / iox->fps;
                // A tracked cell keeps its held state whatever the ratio, even below 1. For the
                // target both cells must have ended well, and exactly 1.5 is enough.
                if (target) t.held = ring->ok && iox->ok && ratio >= 1.5;
                t.text = fps_ratio(ring->fps, iox->fps);
                // The waiting ring is an extra figure over the same iceoryx rate, already known to
                // be positive in this branch; it does not affect held.
                if (wait != nullptr && wait->fps > 0)
                    t.text += format("; with waits %s = %.2f x", fps_text(wait->fps).c_str(), wait->fps / iox->fps);
                if (!iox->ok) t.text += " [iceoryx: " + iox->note + "]";
            }
            out.push_back(t);
        }
    wide_targets(r, &out);
    // 4. Zero bytes copied on the ring path, and nothing lost anywhere.
    {
        // The sums run over polling and waiting ring cells alike, in both modes and on both CPU
        // sets, so one copied byte in a single cell misses the target.
        uint64_t copied = 0, outside = 0, taken = 0;
        for (const CellResult &c : r.cells)
            if (c.transport == kRing || c.transport == kRingWait) {
                copied += c.copied_bytes;
                outside += c.outside;
                taken += c.taken;
            }
        // At least one frame must have been taken; without that condition a run with no ring cells
        // would hold with all counts at zero.
        out.push_back({"zero bytes copied by the library on the ring path", false,
                       taken > 0 && copied == 0 && outside == 0,
                       format("%" PRIu64 " frames handed out, %" PRIu64 " outside the ring's data area, %" PRIu64
                              " bytes copied",
                              taken, outside, copied)});
    }
    {
        uint64_t lost = 0, corrupt = 0;
        int failed = 0;
        std::string first;
        for (const CellResult &c : r.cells) {
            // A transport that is not available here is passed over, so a missing peer does not
            // count as a failed cell.
            if (!c.available) continue;
            lost += c.skipped;
            corrupt += c.corrupt;
            if (!c.ok) {
                ++failed;
                // Only the first failure is described, to keep the line short; the count covers
                // the rest. The CPU set is named just for wide cells.
                if (first.empty())
                    first = c.transport + " " + size_label(c.size) + " R=" + std::to_string(c.readers) + " " + c.mode +
                            (c.wide ? " on " + cpus_label(r, true) : "") + ": " + c.note;
            }
        }
        // This covers the peers as well as the ring. A cell that failed without losing or damaging
        // a frame still misses the target through the failed count.
        out.push_back({"every reader took every frame, whole", false, lost == 0 && corrupt == 0 && failed == 0,
                       format("%" PRIu64 " frames lost, %" PRIu64 " corrupt, %d cells failed", lost, corrupt, failed) +
                           (first.empty() ? "" : " (first: " + first + ")")});
    }
    wait_targets(r, &out);
    micro_targets(r, &out);
    return out;
}

}  // namespace bench
