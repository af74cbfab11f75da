// The configuration reader: one streaming Expat pass over the XML file that
// copies the text of the elements a parse map names into their destinations.
// Memory is bounded by the map (longest path, largest destination), never by
// the document: texts are cut while they arrive, nesting deeper than any
// configuration needs ends the read, and the parser's own memory (which
// keeps an open element per level and a whole token at a time) is counted
// against a fixed budget.
#include <expat.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config.h"

namespace {

constexpr size_t kChunk = 8192;

// Expat holds a token (a start tag with its attributes, a comment, an entity
// value) whole until it ends, so one huge token would cost its size.  A real
// configuration needs a few tens of KiB; beyond the budget an allocation of
// the parser fails, and Expat reports the document as unreadable.
constexpr size_t kParserBudget = 4u << 20;

// Bytes the parser holds now.  One parser exists at a time: the utility is
// single-threaded and the read frees its parser before it returns.
size_t g_parser_bytes = 0;

// Each block carries its size in front, aligned for anything it may hold.
union BlockHead {
    size_t size;
    max_align_t align;
};

void *XMLCALL counted_malloc(size_t n) {
    if (n > kParserBudget - g_parser_bytes) return nullptr;
    BlockHead *h = static_cast<BlockHead *>(malloc(sizeof(BlockHead) + n));
    if (h == nullptr) return nullptr;
    h->size = n;
    g_parser_bytes += n;
    return h + 1;
}

void XMLCALL counted_free(void *p) {
    if (p == nullptr) return;
    BlockHead *h = static_cast<BlockHead *>(p) - 1;
    g_parser_bytes -= h->size;
    free(h);
}

void *XMLCALL counted_realloc(void *p, size_t n) {
    if (p == nullptr) return counted_malloc(n);
    BlockHead *h = static_cast<BlockHead *>(p) - 1;
    const size_t old = h->size;
    if (n > old && n - old > kParserBudget - g_parser_bytes) return nullptr;
    BlockHead *grown = static_cast<BlockHead *>(realloc(h, sizeof(BlockHead) + n));
    if (grown == nullptr) return nullptr;
    grown->size = n;
    g_parser_bytes = g_parser_bytes - old + n;
    return grown + 1;
}

const XML_Memory_Handling_Suite kCountedMemory = {counted_malloc, counted_realloc, counted_free};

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
    bool *got = nullptr;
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
        XML_StopParser(w.parser, XML_FALSE);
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
        w.got[i] = true;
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
    w.got = static_cast<bool *>(calloc(static_cast<size_t>(w.entries) + 1, sizeof(bool)));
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

// One pass over the file.  True when the whole document was well-formed.
bool parse_file(FILE *f, Walk &w) {
    XML_Parser parser = XML_ParserCreate_MM(nullptr, &kCountedMemory, nullptr);
    if (parser == nullptr) return false;
    w.parser = parser;
    XML_SetUserData(parser, &w);
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetCharacterDataHandler(parser, on_text);
    bool ok = true;
    for (;;) {
        void *buf = XML_GetBuffer(parser, static_cast<int>(kChunk));
        if (buf == nullptr) {
            ok = false;
            break;
        }
        const size_t n = fread(buf, 1, kChunk, f);
        if (ferror(f)) {  // e.g. a directory, or an I/O error
            ok = false;
            break;
        }
        const bool last = n < kChunk;
        if (XML_ParseBuffer(parser, static_cast<int>(n), last) != XML_STATUS_OK) {
            ok = false;
            break;
        }
        if (last) break;
    }
    XML_ParserFree(parser);
    w.parser = nullptr;
    return ok;
}

}  // namespace

extern "C" int Tagwalk_ReadAll(const char *path, TCfgParseEntry *map) {
    if (path == nullptr || map == nullptr) return -1;
    FILE *f = fopen(path, "r");
    if (f == nullptr) return -1;
    Walk w;
    bool ok = prepare(w, map) && parse_file(f, w);
    fclose(f);
    if (ok) {
        for (int i = 0; i < w.entries; ++i)
            if (w.got[i] && map[i].pDest != nullptr)
                memcpy(map[i].pDest, w.staged + w.stage_at[i], strlen(w.staged + w.stage_at[i]) + 1);
    }
    release(w);
    return ok ? 0 : -1;
}
