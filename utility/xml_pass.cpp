// The Expat pass under the reader and the check (see xml_pass.h).  The file
// is opened without blocking and looked at before a byte is read: a FIFO or
// a device named as the configuration would otherwise block the open or the
// read for good.
#include "xml_pass.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace xmlpass {

namespace {

constexpr size_t kChunk = 8192;

// Expat holds a token (a start tag with its attributes, a comment, an entity
// value) whole until it ends, so one huge token would cost its size.  A real
// configuration needs a few tens of KiB; beyond the budget an allocation of
// the parser fails, and Expat reports the document as unreadable.
constexpr size_t kParserBudget = 4u << 20;

// Bytes the parser holds now.  One parser exists at a time: the utility is
// single-threaded and a pass frees its parser before it returns.
size_t g_parser_bytes = 0;

const char *g_path = "";
char g_reason[384];
bool g_reason_set = false;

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

void fail_file(const char *why) {
    snprintf(g_reason, sizeof g_reason, "%s: %s", g_path, why);
    g_reason_set = true;
}

// The descriptor of path when it is a regular file, else -1 with the reason.
int open_regular(const char *path) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fail_file(strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        fail_file("not a regular file");
        return -1;
    }
    return fd;
}

bool parse_fd(int fd, const Handlers &handlers, void *user, XML_Parser parser) {
    for (;;) {
        void *buf = XML_GetBuffer(parser, static_cast<int>(kChunk));
        if (buf == nullptr) return false;
        ssize_t n;
        do n = read(fd, buf, kChunk);
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            fail_file(strerror(errno));
            return false;
        }
        const bool last = n == 0;
        if (XML_ParseBuffer(parser, static_cast<int>(n), last) != XML_STATUS_OK) {
            if (!g_reason_set) {
                const char *element = handlers.where != nullptr ? handlers.where(user) : "";
                fail(parser, element, XML_ErrorString(XML_GetErrorCode(parser)));
            }
            return false;
        }
        if (last) return true;
    }
}

}  // namespace

void fail(XML_Parser parser, const char *element, const char *why) {
    if (g_reason_set) return;  // the first reason is the one that counts
    const unsigned long line = parser != nullptr ? XML_GetCurrentLineNumber(parser) : 0;
    snprintf(g_reason, sizeof g_reason, "%s:%lu: %s%s%s", g_path, line, element, *element != '\0' ? ": " : "",
             why);
    g_reason_set = true;
    if (parser != nullptr) XML_StopParser(parser, XML_FALSE);
}

const char *reason() { return g_reason; }

bool run(const char *path, const Handlers &handlers, void *user, XML_Parser *parser) {
    g_path = path;
    g_reason[0] = '\0';
    g_reason_set = false;
    const int fd = open_regular(path);
    if (fd < 0) return false;
    XML_Parser p = XML_ParserCreate_MM(nullptr, &kCountedMemory, nullptr);
    bool ok = p != nullptr;
    if (ok) {
        *parser = p;
        XML_SetUserData(p, user);
        XML_SetElementHandler(p, handlers.start, handlers.end);
        if (handlers.text != nullptr) XML_SetCharacterDataHandler(p, handlers.text);
        ok = parse_fd(fd, handlers, user, p);
        XML_ParserFree(p);
        *parser = nullptr;
    }
    close(fd);
    if (!ok && !g_reason_set) fail_file("out of memory");
    g_path = "";
    return ok;
}

}  // namespace xmlpass
