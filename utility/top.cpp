// shmem-top: a live view of every sector of every configured block, one
// screen a second, until 'q' or SIGINT/SIGTERM.  Plain ANSI (home and clear,
// reverse video for the heading) only when standard output is a terminal,
// so it works over a serial console and into a file alike; on a terminal
// standard input is read key by key and given back as it was.  Blocks are
// attached with the monitor's attach ID, which holds no frame, and attached
// again when their key names a new segment (a block deleted and made anew).
#include <poll.h>
#include <sys/shm.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config.h"
#include "monitor.h"

namespace {

constexpr int kMonitorAttachId = 1000;
constexpr int kMaxBlocks = 64;

struct Watched {
    int key;
    TShmBlock *block;
};

// Keys a character at a time without echo, for 'q'; restored at the end.
class RawInput {
public:
    RawInput() {
        if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        struct termios raw = saved_;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        on_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    ~RawInput() {
        if (on_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    RawInput(const RawInput &) = delete;
    RawInput &operator=(const RawInput &) = delete;

private:
    struct termios saved_;
    bool on_ = false;
};

void detach(Watched &w) {
    if (w.block != nullptr) SharedMem_Detach(&w.block);
}

// Attached to the segment that the key names now, or null.
TShmBlock *current(Watched &w) {
    const int id = shmget(static_cast<key_t>(w.key), 0, 0);
    if (w.block != nullptr && w.block->iShmID == id) return w.block;
    detach(w);
    if (id >= 0 && SharedMem_Attach(&w.block, 4096, w.key, 1) != 0) w.block = nullptr;
    return w.block;
}

// "3(1) 5(2)", "none", or "?" for a block without liveness semaphores.
void live_text(const SectorFigures &f, char *out, size_t size) {
    if (!f.live_known) {
        snprintf(out, size, "?");
        return;
    }
    size_t n = 0;
    out[0] = '\0';
    for (int id = 0; id < SHM_REF_SLOTS && n < size; ++id)
        if (f.live_mask & (1u << id))
            n += static_cast<size_t>(snprintf(out + n, size - n, "%s%d(%d)", n > 0 ? " " : "", id, f.holds[id]));
    if (n == 0) snprintf(out, size, "none");
}

void row(int key, int index, const SectorFigures &f) {
    if (!f.stream) {
        printf("%-10d %2d %-12.12s cache %10u\n", key, index, f.tag, f.size);
        return;
    }
    char live[96];
    live_text(f, live, sizeof live);
    char waits[48] = "-";
    if (f.waits_on >= 0 && f.held_by >= 0)
        snprintf(waits, sizeof waits, "frame %d held by %d", f.waits_on, f.held_by);
    else if (f.waits_on >= 0)
        snprintf(waits, sizeof waits, "frame %d unread", f.waits_on);
    // In 32 bits: a 64-bit division would pull a library routine into the device's binary.
    const unsigned fill = f.size >= 100 ? f.bytes / (f.size / 100) : 0;
    // FPS arrives in frames per 1000 s, -1 when the ring spans no time.
    char fps[16] = "-";
    if (f.fps >= 0) snprintf(fps, sizeof fps, "%d.%d", f.fps / 1000, f.fps % 1000 / 100);
    printf("%-10d %2d %-12.12s stream %4u%% %7s %7u %7u.%u  %-20s %s\n", key, index, f.tag, fill, fps, f.rate,
           f.duration / 1000, f.duration % 1000 / 100, live, waits);
}

void screen(Watched *blocks, int count, bool terminal) {
    if (terminal) fputs("\033[H\033[2J\033[7m", stdout);
    printf("%-10s %2s %-12s %-6s %5s %7s %7s %8s  %-20s %s", "key", "#", "tag", "mode", "fill", "fps", "kbit/s",
           "seconds", "live IDs(holds)", "writer waits on");
    puts(terminal ? "\033[0m" : "");
    for (int b = 0; b < count; ++b) {
        TShmBlock *block = current(blocks[b]);
        if (block == nullptr) {
            printf("%-10d    no block\n", blocks[b].key);
            continue;
        }
        for (int i = 0; i < block->iSectorNum; ++i) {
            TShmSector *s = nullptr;
            if (SharedMem_InitSector(block, &s, i, kMonitorAttachId) != 0) continue;
            SectorFigures f;
            if (ReadFigures(block, s, &f))
                row(blocks[b].key, i, f);
            else
                printf("%-10d %2d damaged\n", blocks[b].key, i);
            SharedMem_DeinitSector(&s);
        }
    }
    if (terminal) fputs("\nq: quit", stdout);
    if (!terminal) putchar('\n');
    fflush(stdout);
}

// Waits a second for 'q'; false when it came (or the exit was asked for).
// Once standard input has ended (a pipe, /dev/null) it is no longer read.
bool wait_a_second(bool *input) {
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    if (*input && poll(&p, 1, 1000) > 0) {
        char c = 0;
        const ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got == 1 && (c == 'q' || c == 'Q')) return false;
        if (got <= 0) {
            *input = false;
            poll(nullptr, 0, 1000);
        }
    } else if (!*input) {
        poll(nullptr, 0, 1000);
    }
    return g_Exit == 0;
}

}  // namespace

int RunTop(const int *piKeys, int iCount) {
    Watched blocks[kMaxBlocks] = {};
    const int count = iCount < kMaxBlocks ? iCount : kMaxBlocks;
    for (int i = 0; i < count; ++i) blocks[i].key = piKeys[i];
    const bool terminal = isatty(STDOUT_FILENO) != 0;
    bool input = true;
    {
        RawInput raw;
        do screen(blocks, count, terminal);
        while (g_Exit == 0 && wait_a_second(&input));
    }
    if (terminal) puts("");
    for (int i = 0; i < count; ++i) detach(blocks[i]);
    return UTIL_DONE;
}
