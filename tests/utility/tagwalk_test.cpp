// The XML reader against what device files may hold: odd but valid XML,
// broken XML, huge texts, deep nesting and huge tokens, and files that are
// not there or not files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "config.h"
#include "run_utility.h"

namespace {

// Each test writes an XML text to a temporary file, runs Tagwalk_ReadAll on it with a small parse
// map, and compares the result and both destination arrays with what is expected. The fixture owns
// the map, the key paths and the destinations, and SetUp puts them all into a known state. The
// destinations start with a marker word, so a key that was never written can be told from one
// written as an empty text. A test that alters the map must do so after SetUp and before the read.
constexpr char kUntouched[] = "untouched";
constexpr char kGuard = 'G';

// Two destinations, each followed by guard bytes that must survive.
struct Dests {
    // Only char arrays, so no padding lies between the members: the byte behind type[15] is
    // guard1[0], and a write one byte too long changes a guard.
    char type[16];
    char guard1[8];
    char tag[36];
    char guard2[8];
};

class Reader : public ::testing::Test {
protected:
    void SetUp() override {
        // Fills the guards and also the tails of both destinations; the strcpy calls below then
        // replace just the first 10 bytes, marker and terminator.
        memset(&d_, kGuard, sizeof d_);
        strcpy(d_.type, kUntouched);
        strcpy(d_.tag, kUntouched);
        // The map is rebuilt on each call, which undoes a size or path that a test changed. The
        // sizes include the terminator, so type takes 15 characters and tag 35.
        map_[0] = {type_path_, CFG_TYPE_TEXT, sizeof d_.type, d_.type, 0};
        map_[1] = {tag_path_, CFG_TYPE_TEXT, sizeof d_.tag, d_.tag, 0};
        // The null path ends the map; the reader gets no entry count.
        map_[2] = {nullptr, 0, 0, nullptr, 0};
    }
    int Read(const std::string &xml) {
        // A named local, so the file object lives until the reader has returned.
        shmtest::TempFile file(xml);
        return Tagwalk_ReadAll(file.path().c_str(), map_);
    }
    bool GuardsIntact() const {
        for (char c : d_.guard1)
            if (c != kGuard) return false;
        for (char c : d_.guard2)
            if (c != kGuard) return false;
        return true;
    }

    // Writable arrays, because pszPath is a plain char pointer that a string literal does not
    // convert to.
    char type_path_[32] = "/root/shmem/block0/type";
    char tag_path_[32] = "/root/shmem/block0/sector0/tag";
    TCfgParseEntry map_[3];
    Dests d_;
};

// The texts go in unescaped, so a case can pass markup, CDATA or entity references as a value.
std::string doc_with(const std::string &type, const std::string &tag) {
    return "<root><shmem><block0><type>" + type + "</type><sector0><tag>" + tag +
           "</tag></sector0></block0></shmem></root>";
}

struct Case {
    const char *name;
    std::string xml;
    int result;
    std::string type;  // expected contents of the destinations
    std::string tag;
};

TEST_F(Reader, HandlesWhatAFileMayHold) {
    const std::string mega(1 << 20, 'x');
    const std::string mega_space(1 << 20, ' ');
    // The type at level 4 and, beside it, a branch that reaches `levels`.
    auto nested = [](unsigned levels) {
        std::string d = "<root><shmem><block0><type>sysv</type>";
        // Three elements are open already, hence the start at 3: nested(64) adds 61 and its
        // innermost element is at level 64. The type element is closed before the branch begins,
        // so a refused document also shows that a value read earlier is not delivered.
        for (unsigned i = 3; i < levels; ++i) d += "<a>";
        for (unsigned i = 3; i < levels; ++i) d += "</a>";
        return d + "</block0></shmem></root>";
    };
    // Expat keeps a token whole: an attribute value within the reader's
    // budget is read, one far past it is not.
    auto attribute = [](size_t bytes) {
        return "<root v=\"" + std::string(bytes, 'v') + "\"><shmem><block0><type>sysv</type></block0></shmem></root>";
    };

    // Failures expect the marker in both destinations, even where a value came before the error.
    // On success the marker means the key was absent, while an empty element gives an empty text.
    // The long tag is cut to 35 characters, one less than its array.
    const Case cases[] = {
        {"plain", doc_with("sysv", "main"), 0, "sysv", "main"},
        {"declaration, indentation, white space around values",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n <shmem>\n  <block0>\n   <type>\n\t sysv \r\n"
         "</type>\n   <sector0><tag>  a b  </tag></sector0>\n  </block0>\n </shmem>\n</root>\n",
         0, "sysv", "a b"},
        {"nested wrong", "<root><shmem><block0><type>sysv</block0></type></shmem></root>", -1, kUntouched,
         kUntouched},
        {"keys at another depth", "<root><block0><type>sysv</type></block0></root>", 0, kUntouched, kUntouched},
        {"another document element", "<config><shmem><block0><type>sysv</type></block0></shmem></config>", 0,
         kUntouched, kUntouched},
        {"unknown elements and attributes",
         "<root v=\"1\"><other><type>no</type></other><shmem><block0 id=\"0\"><x/><type unit=\"k\">sysv</type>"
         "<block0><type>nested</type></block0><sector0><tag>main</tag><tagx>no</tagx></sector0></block0>"
         "</shmem></root>",
         0, "sysv", "main"},
        {"comments and processing instructions",
         "<!-- head --><root><shmem><block0><type><!-- a -->sy<?pi x?>sv<!-- b --></type></block0></shmem>"
         "</root><!-- tail -->",
         0, "sysv", kUntouched},
        {"CDATA", doc_with("<![CDATA[sysv]]>", "<![CDATA[a<b>&c]]>"), 0, "sysv", "a<b>&c"},
        {"predefined entities and character references", doc_with("&#115;ysv", "&amp;&lt;&gt;&quot;&apos;&#x42;"),
         0, "sysv", "&<>\"'B"},
        {"undefined entity", doc_with("&nope;", "main"), -1, kUntouched, kUntouched},
        {"internal DTD entity", "<!DOCTYPE root [<!ENTITY t \"sysv\">]>" + doc_with("&t;", "main"), 0, "sysv",
         "main"},
        {"external entity is not loaded",
         "<!DOCTYPE root [<!ENTITY x SYSTEM \"/etc/passwd\">]>" + doc_with("sysv", "[&x;]"), 0, "sysv", "[]"},
        {"UTF-8 byte order mark", "\xEF\xBB\xBF" + doc_with("sysv", "main"), 0, "sysv", "main"},
        {"Latin-1 document", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + doc_with("sysv", "caf\xE9"), 0,
         "sysv", "caf\xC3\xA9"},
        {"invalid UTF-8", doc_with("sysv", "caf\xE9"), -1, kUntouched, kUntouched},
        {"1 MB text in a field", doc_with("sysv", mega), 0, "sysv", mega.substr(0, 35)},
        {"1 MB of white space around a value", doc_with(mega_space + "sysv" + mega_space, "main"), 0, "sysv",
         "main"},
        {"text split by a child element", doc_with("sy<b>zz</b>sv", "main"), 0, "sysv", "main"},
        {"empty elements", doc_with("", "") + "", 0, "", ""},
        {"a key given twice: the later wins",
         "<root><shmem><block0><type>first</type><type>sysv</type></block0></shmem></root>", 0, "sysv",
         kUntouched},
        {"nesting as deep as the reader takes", nested(CFG_MAX_DEPTH), 0, "sysv", kUntouched},
        {"nesting one level deeper", nested(CFG_MAX_DEPTH + 1), -1, kUntouched, kUntouched},
        {"nesting far deeper than any key", nested(20000), -1, kUntouched, kUntouched},
        {"a 256 KiB attribute", attribute(256 << 10), 0, "sysv", kUntouched},
        {"a 16 MiB attribute", attribute(16 << 20), -1, kUntouched, kUntouched},
        {"broken after the values", "<root><shmem><block0><type>sysv</type></block0></shmem>", -1, kUntouched,
         kUntouched},
        {"content after the document element", doc_with("sysv", "main") + "<root/>", -1, kUntouched, kUntouched},
        {"empty file", "", -1, kUntouched, kUntouched},
        {"only white space", " \n\t\n", -1, kUntouched, kUntouched},
        {"only a declaration", "<?xml version=\"1.0\"?>\n", -1, kUntouched, kUntouched},
        {"not XML", "type=sysv\n", -1, kUntouched, kUntouched},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The framework calls SetUp once per test, not per case; without this call a value from
        // the previous case could pass for one just read.
        SetUp();
        EXPECT_EQ(Read(c.xml), c.result);
        EXPECT_EQ(std::string(d_.type), c.type);
        EXPECT_EQ(std::string(d_.tag), c.tag);
        EXPECT_TRUE(GuardsIntact());
    }
}

TEST_F(Reader, CutsAtTheDestinationSizeAndNeverWritesPastIt) {
    const struct {
        uint32_t max;
        std::string text;
        std::string expected;
    } cases[] = {
        {16, "exactly-15-bytes", "exactly-15-byte"},
        {16, "exactly-15-byte", "exactly-15-byte"},
        {4, "1 2 3", "1 2"},
        {4, "ab   ", "ab"},  // white space at the end is dropped before the cut
        {1, "sysv", ""},
        {0, "sysv", kUntouched},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text + " into " + std::to_string(c.max));
        SetUp();
        // Must follow SetUp, which sets the size back to 16.
        map_[0].dwMaxLen = c.max;
        ASSERT_EQ(Read(doc_with(c.text, "main")), 0);
        EXPECT_EQ(std::string(d_.type), c.expected);
        EXPECT_EQ(std::string(d_.tag), "main");
        // The first byte past the allowed size must still hold the marker's letter: with a size of
        // 4 that is type[4], the second 'u' of "untouched". Size 16 is left out because type[16]
        // is outside the array, and size 0 is covered by the comparison of the whole text.
        if (c.max > 0 && c.max < sizeof d_.type) {
            EXPECT_EQ(d_.type[c.max], kUntouched[c.max]);
        }
    }
}

TEST_F(Reader, FailsOnFilesThatCannotBeRead) {
    EXPECT_NE(Tagwalk_ReadAll("/nonexistent/config_shmem.xml", map_), 0);
    // An array rather than a literal, since mkdtemp writes the generated name over the X
    // characters.
    char dir[] = "/tmp/shmem-dir-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    EXPECT_NE(Tagwalk_ReadAll(dir, map_), 0);  // readable as root too, and still no file
    rmdir(dir);
    // A well-formed file, so the null map is the one reason left for the second call below to
    // fail.
    shmtest::TempFile file(doc_with("sysv", "main"));
    EXPECT_NE(Tagwalk_ReadAll(nullptr, map_), 0);
    EXPECT_NE(Tagwalk_ReadAll(file.path().c_str(), nullptr), 0);
    // Checked once for all the calls above, as none of them may write to a destination.
    EXPECT_STREQ(d_.type, kUntouched);
    EXPECT_STREQ(d_.tag, kUntouched);
}

TEST_F(Reader, StopsAtTheFirstEntryWithoutPath) {
    // A map that ends at its first entry is valid and the read succeeds, unlike a null map
    // pointer.
    map_[0].pszPath = nullptr;
    ASSERT_EQ(Read(doc_with("sysv", "main")), 0);
    EXPECT_STREQ(d_.type, kUntouched);
    EXPECT_STREQ(d_.tag, kUntouched);  // behind the end of the map
}

}  // namespace
