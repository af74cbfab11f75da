// The monitor output of "read" and "peek" (see monitor.h).  A snapshot read
// without any lock: the writer may move on while it is taken, so every index
// is checked before it addresses an entry.  The JSON figures are read back
// from the library's own monitor line, so the two forms cannot disagree.
#include "monitor.h"

#include <cstdio>
#include <cstring>

namespace {

// While set, the monitor output of the library is kept here instead of
// printed (the utility is single-threaded).
char *g_capture = nullptr;
size_t g_capture_size = 0;

// The liveness part of the figures, and the entry in the writer's way as
// the library sees it.
void liveness(TShmBlock *block, TShmSector *sector, SectorFigures *f) {
    f->live_known = SharedMem_GetLiveAttachIDs(block, &f->live_mask, f->holds) == 0;
    f->waits_on = SharedMem_GetEntryInTheWay(sector, &f->held_by);
}

const TStreamHeader *stream_header(TShmSector *sector) {
    const TStreamHeader *h = sector != nullptr ? static_cast<const TStreamHeader *>(sector->pHeader) : nullptr;
    return h != nullptr && h->dwMode == SHM_MODE_STREAM ? h : nullptr;
}

// A tag as a JSON string: within its field, quotes, backslashes and control
// bytes escaped.
void json_tag(const char *tag) {
    putchar('"');
    for (size_t i = 0; i < SHM_TAG_MAXLEN && tag[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(tag[i]);
        if (c == '"' || c == '\\')
            printf("\\%c", c);
        else if (c < 0x20)
            printf("\\u%04x", c);
        else
            putchar(c);
    }
    putchar('"');
}

void json_head(int sector, const char *tag, const char *mode) {
    printf("{\"sector\":%d,\"tag\":", sector);
    json_tag(tag);
    printf(",\"mode\":\"%s\"", mode);
}

// The library's monitor line of the sector, captured; false when there is
// none (a damaged header).
bool monitor_line(TShmSector *sector, char *line, size_t size) {
    line[0] = '\0';
    g_capture = line;
    g_capture_size = size;
    const int rc = SharedMem_PrintStatistics(sector);
    g_capture = nullptr;
    return rc == 0 && line[0] != '\0';
}

void json_stream(const SectorFigures &f, int index) {
    json_head(index, f.tag, "stream");
    printf(",\"start\":%u,\"end\":%u,\"duration_ms\":%u,\"bitrate\":%u,\"bitrate_avg\":%u,\"oldest\":%d,"
           "\"latest\":%d,\"boundary\":%d,\"fps_x1000\":%d,\"live\":",
           f.start, f.end, f.duration, f.rate, f.average, f.oldest, f.latest, f.boundary, f.fps);
    if (!f.live_known) {
        fputs("null", stdout);
    } else {
        const char *sep = "[";
        for (int id = 0; id < SHM_REF_SLOTS; ++id) {
            if (!(f.live_mask & (1u << id))) continue;
            printf("%s{\"id\":%d,\"holds\":%d}", sep, id, f.holds[id]);
            sep = ",";
        }
        fputs(*sep == '[' ? "[]" : "]", stdout);
    }
    if (f.waits_on < 0)
        fputs(",\"writer_waits\":null}\n", stdout);
    else if (f.held_by >= 0)
        printf(",\"writer_waits\":{\"frame\":%d,\"held_by\":%d}}\n", f.waits_on, f.held_by);
    else
        printf(",\"writer_waits\":{\"frame\":%d,\"unread\":true}}\n", f.waits_on);
}

}  // namespace

void UtilityLogSink(int iGrade, const char *szText) {
    if (iGrade != 0) {
        fputs(szText, stderr);
    } else if (g_capture != nullptr) {
        const size_t used = strlen(g_capture);
        if (used < g_capture_size) snprintf(g_capture + used, g_capture_size - used, "%s", szText);
    } else {
        fputs(szText, stdout);
    }
}

bool ReadFigures(TShmBlock *ptBlock, TShmSector *ptSector, SectorFigures *ptFigures) {
    SectorFigures &f = *ptFigures;
    memset(&f, 0, sizeof f);
    f.waits_on = -1;
    f.held_by = -1;
    uint32_t stat[SHM_STAT_ELEMENTS] = {};
    if (ptSector == nullptr || SharedMem_GetStatistics(ptSector, stat, sizeof stat) != 0) return false;
    f.size = stat[2];
    const TStreamHeader *h = stream_header(ptSector);
    if (h == nullptr) {
        if (stat[0] != SHM_MODE_CACHE) return false;
        snprintf(f.tag, sizeof f.tag, "%.*s", SHM_TAG_MAXLEN, static_cast<const TCacheHeader *>(ptSector->pHeader)->szTag);
        return true;
    }
    f.stream = true;
    f.bytes = stat[6];
    snprintf(f.tag, sizeof f.tag, "%.*s", SHM_TAG_MAXLEN, h->szTag);
    char line[256];
    if (!monitor_line(ptSector, line, sizeof line)) return false;
    // The line is "<tag>: Off. [...": the figures follow the tag's own text.
    if (sscanf(line + strlen(f.tag), ": Off. [0x%x - 0x%x] Dur. %u Br. %u/%u OI %d LI %d BI %d FPS %d", &f.start, &f.end,
               &f.duration, &f.rate, &f.average, &f.oldest, &f.latest, &f.boundary, &f.fps) != 9)
        return false;
    liveness(ptBlock, ptSector, &f);
    return true;
}

void PrintLiveness(TShmBlock *ptBlock, TShmSector *ptSector) {
    const TStreamHeader *h = stream_header(ptSector);
    if (ptBlock == nullptr || h == nullptr) return;
    SectorFigures l{};
    liveness(ptBlock, ptSector, &l);
    char line[256];
    int n = snprintf(line, sizeof line, "%.35s: live attach IDs", h->szTag);
    if (!l.live_known) {
        n += snprintf(line + n, sizeof line - static_cast<size_t>(n), " unknown");
    } else if (l.live_mask == 0) {
        n += snprintf(line + n, sizeof line - static_cast<size_t>(n), " none");
    } else {
        for (int id = 0; id < SHM_REF_SLOTS; ++id)
            if (l.live_mask & (1u << id))
                n += snprintf(line + n, sizeof line - static_cast<size_t>(n), " %d(%d)", id, l.holds[id]);
    }
    printf("%s\n", line);
    if (l.waits_on < 0) return;
    if (l.held_by >= 0)
        printf("%.35s: the writer waits on frame %d, held by attach ID %d\n", h->szTag, l.waits_on, l.held_by);
    else
        printf("%.35s: the writer waits on frame %d, unread\n", h->szTag, l.waits_on);
}

void PrintMonitor(TShmBlock *ptBlock, TShmSector *ptSector, int iSector, bool json) {
    if (!json) {
        SharedMem_PrintStatistics(ptSector);
        PrintLiveness(ptBlock, ptSector);
        return;
    }
    SectorFigures f;
    if (!ReadFigures(ptBlock, ptSector, &f)) return;
    if (f.stream) {
        json_stream(f, iSector);
        return;
    }
    json_head(iSector, f.tag, "cache");
    printf(",\"size\":%u}\n", f.size);
}

void PrintDuration(TShmSector *ptSector, int iSector, bool json) {
    // The status is not looked at: a cache sector delivers 0, every frame
    // queue its duration, timeshift or not.
    uint32_t ms = 0;
    SharedMem_GetDuration(ptSector, &ms);
    if (!json) {
        printf("%u\n", ms / 1000u);
        return;
    }
    const TStreamHeader *h = stream_header(ptSector);
    const char *tag = h != nullptr ? h->szTag : static_cast<const TCacheHeader *>(ptSector->pHeader)->szTag;
    json_head(iSector, tag, h != nullptr ? "stream" : "cache");
    printf(",\"duration_ms\":%u,\"duration_s\":%u}\n", ms, ms / 1000u);
}
