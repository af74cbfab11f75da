// The configuration reader: one streaming Expat pass over the XML file that
// copies the text of the elements a parse map names into their destinations.
// Memory is bounded by the map (longest path, largest destination), never by
// the document: texts are cut while they arrive, nesting deeper than any
// configuration needs ends the read, and the parser's own memory is bounded
// by the pass (xml_pass.h).
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config.h"
#include "xml_pass.h"

namespace {

// One element text is gathered at a time.  Leading white space is dropped as
// it arrives; `end` remembers where the last non-white byte was, so trailing
// white space is dropped at the element's end without storing the text.
struct Walk {
    XML_Parser parser = nullptr;
    TCfgParseEntry *map = nullptr;
    int entries = 0;

    char *path = nullptr;  // "/root/shmem/..." of the current element
    size_t path_cap = 0;   // longest map path + 1: a longer path matches nothing
    size_t path_len = 0;
    unsigned long deep = 0;  // open elements below a path that outgrew path_cap

    unsigned long depth = 0;         // open elements
    unsigned long active_depth = 0;  // depth of the element being gathered, 0 none
    char *text = nullptr;            // its first text_cap - 1 bytes after leading white space
    size_t text_cap = 0;             // largest destination
    size_t stored = 0;
    unsigned long long seen = 0;  // bytes after leading white space
    unsigned long long end = 0;   // `seen` just after the last non-white byte

    // Values are staged here and reach the destinations only when the whole
    // document has been read, so a file that turns out malformed part-way
    // changes nothing.
    char *staged = nullptr;
    size_t *stage_at = nullptr;
    unsigned long *got = nullptr;  // the line each value was found on, 0 for none
};

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool path_is_mapped(const Walk &w) {
    for (int i = 0; i < w.entries; ++i)
        if (strcmp(w.map[i].pszPath, w.path) == 0) return true;
    return false;
}

void XMLCALL on_start(void *data, const XML_Char *name, const XML_Char **) {
    Walk &w = *static_cast<Walk *>(data);
    // Expat keeps every open element, so nesting is bounded here, before
    // the document can make the parser grow with it.
    if (++w.depth > CFG_MAX_DEPTH) {
        xmlpass::fail(w.parser, w.path, "elements nested too deep");
        return;
    }
    const size_t n = strlen(name);
    if (w.deep > 0 || n >= w.path_cap - w.path_len - 1) {
        ++w.deep;
        return;
    }
    w.path[w.path_len] = '/';
    memcpy(w.path + w.path_len + 1, name, n + 1);
    w.path_len += n + 1;
    // An element inside one being gathered is not read itself: keys name
    // leaf elements, and one text is gathered at a time.
    if (w.active_depth == 0 && path_is_mapped(w)) {
        w.active_depth = w.depth;
        w.stored = 0;
        w.seen = 0;
        w.end = 0;
    }
}

void XMLCALL on_text(void *data, const XML_Char *s, int len) {
    Walk &w = *static_cast<Walk *>(data);
    if (w.active_depth == 0 || w.depth != w.active_depth) return;
    for (int i = 0; i < len; ++i) {
        const bool white = is_xml_space(s[i]);
        if (white && w.seen == 0) continue;
        if (w.stored + 1 < w.text_cap) w.text[w.stored++] = s[i];
        ++w.seen;
        if (!white) w.end = w.seen;
    }
}

void stage_text(Walk &w) {
    const size_t len = w.end < w.stored ? static_cast<size_t>(w.end) : w.stored;
    for (int i = 0; i < w.entries; ++i) {
        const TCfgParseEntry &e = w.map[i];
        if (e.dwMaxLen == 0 || strcmp(e.pszPath, w.path) != 0) continue;
        const size_t n = len < e.dwMaxLen - 1 ? len : e.dwMaxLen - 1;
        char *dst = w.staged + w.stage_at[i];
        memcpy(dst, w.text, n);
        dst[n] = '\0';
        const unsigned long line = XML_GetCurrentLineNumber(w.parser);
        w.got[i] = line != 0 ? line : 1;
    }
}

void XMLCALL on_end(void *data, const XML_Char *) {
    Walk &w = *static_cast<Walk *>(data);
    if (w.depth == w.active_depth) {
        stage_text(w);
        w.active_depth = 0;
    }
    --w.depth;
    if (w.deep > 0) {
        --w.deep;
        return;
    }
    while (w.path_len > 0 && w.path[--w.path_len] != '/') {
    }
    w.path[w.path_len] = '\0';
}

// Sizes every buffer from the map.  False when memory cannot be had.
bool prepare(Walk &w, TCfgParseEntry *map) {
    w.map = map;
    size_t longest = 0;
    size_t staged_total = 0;
    w.text_cap = 1;
    while (map[w.entries].pszPath != nullptr) {
        const TCfgParseEntry &e = map[w.entries];
        const size_t n = strlen(e.pszPath);
        if (n > longest) longest = n;
        if (e.dwMaxLen > w.text_cap) w.text_cap = e.dwMaxLen;
        if (staged_total + e.dwMaxLen < staged_total) return false;  // a map no memory can hold
        staged_total += e.dwMaxLen;
        ++w.entries;
    }
    w.path_cap = longest + 1;
    w.path = static_cast<char *>(calloc(w.path_cap, 1));
    w.text = static_cast<char *>(malloc(w.text_cap));
    w.staged = static_cast<char *>(malloc(staged_total + 1));
    w.stage_at = static_cast<size_t *>(calloc(static_cast<size_t>(w.entries) + 1, sizeof(size_t)));
    w.got = static_cast<unsigned long *>(calloc(static_cast<size_t>(w.entries) + 1, sizeof(unsigned long)));
    if (w.path == nullptr || w.text == nullptr || w.staged == nullptr || w.stage_at == nullptr || w.got == nullptr)
        return false;
    size_t at = 0;
    for (int i = 0; i < w.entries; ++i) {
        w.stage_at[i] = at;
        at += map[i].dwMaxLen;
    }
    return true;
}

void release(Walk &w) {
    free(w.path);
    free(w.text);
    free(w.staged);
    free(w.stage_at);
    free(w.got);
}

const char *where(void *data) { return static_cast<Walk *>(data)->path; }

}  // namespace

extern "C" int Tagwalk_ReadAll(const char *path, TCfgParseEntry *map) {
    if (path == nullptr || map == nullptr) return -1;
    Walk w;
    bool ok = prepare(w, map);
    if (!ok) xmlpass::fail(nullptr, "", "out of memory");
    const xmlpass::Handlers handlers = {on_start, on_end, on_text, where};
    ok = ok && xmlpass::run(path, handlers, &w, &w.parser);
    if (ok) {
        for (int i = 0; i < w.entries; ++i) {
            if (w.got[i] == 0 || map[i].pDest == nullptr) continue;
            memcpy(map[i].pDest, w.staged + w.stage_at[i], strlen(w.staged + w.stage_at[i]) + 1);
            map[i].dwReserved = static_cast<uint32_t>(w.got[i]);
        }
    }
    release(w);
    return ok ? 0 : -1;
}
