// One streaming Expat pass over the configuration file, shared by the
// reader of the parse map and the check of the file's elements: the file is
// opened only when it is a regular file, the parser's memory is counted
// against a fixed budget, and a failure leaves one reason naming the file,
// the line and the element.
#pragma once

#include <expat.h>

namespace xmlpass {

struct Handlers {
    XML_StartElementHandler start;
    XML_EndElementHandler end;
    XML_CharacterDataHandler text;  // may be null
    // The path of the element being read ("/root/shmem/block0"), for the
    // reason of a failure the parser finds; may be null.
    const char *(*where)(void *user);
};

// Runs one pass over the file at path with the handlers and user data;
// *parser holds the parser while it runs (for XML_StopParser and the line).
// True when the whole document was read and is well-formed; false with the
// reason set (by a handler through fail, else here).
bool run(const char *path, const Handlers &handlers, void *user, XML_Parser *parser);

// Sets the reason of the failure: "FILE:LINE: ELEMENT: why" (without the
// element when it is empty), and stops the parser when there is one.
void fail(XML_Parser parser, const char *element, const char *why);

// Why the last pass failed; "" after a pass that succeeded.
const char *reason();

}  // namespace xmlpass
