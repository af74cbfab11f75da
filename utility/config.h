// The utility's own records and operations: the roles, the allocation
// parameters that one block's XML keys are read into, the parse map handed
// to the XML reader, and the commands run for each block.
// Utility-internal: nothing here is part of libshmem.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

// Roles, chosen by the word in the invoked file name.
enum {
    APP_ALLOCATE = 1,
    APP_DELETE = 2,
    APP_RECONFIG = 3,
    APP_READ = 4,
    APP_PEEK = 5,
    APP_TOP = 6,  // after the block loop: a live view of every sector of every block
};

// Exit statuses.  A walk over several blocks goes on after a failed block
// and ends with the status of the first failure; 0 only when every block
// asked for was handled.
enum {
    UTIL_DONE = 0,          // every block handled (delete: nothing left under the key)
    UTIL_USAGE = 1,         // bad arguments or name; nothing read
    UTIL_FAILED = 2,        // a block operation failed (create, remove, reconfig, attach, sector)
    UTIL_DENIED = 3,        // the system refused the caller the block (EACCES, EPERM)
    UTIL_EXISTS = 4,        // allocate: the key held a segment already; nothing made
    UTIL_BAD_VALUE = 5,     // a value, block or preset refused; nothing was touched
    UTIL_NO_BLOCK = 6,      // delete, reconfig, read, peek: nothing under the key
    UTIL_UNREADABLE = 255,  // the XML file cannot be read, is malformed, or holds an unknown element
};

constexpr int CFG_MAX_SECTORS = 8;
constexpr int CFG_MAP_ENTRIES = 55;        // at most 54 filled: a zero entry always ends the map
constexpr uint32_t CFG_TYPE_TEXT = 0x2002; // text copied into a character array
constexpr int CFG_PATH_LIMIT = 63;         // key path output limit, terminator included
constexpr int CFG_FORMAT_COUNT = 14;
// Deepest element nesting the reader accepts: the longest key path has six
// levels, so a document nested further is no configuration of ours.
constexpr unsigned CFG_MAX_DEPTH = 64;

// Where the configuration is read when SHMEM_CONFIG names no file.
#define CFG_DEFAULT_PATH "/etc/conf.d/config_shmem.xml"

// One sector slot of a block: NUL-terminated texts as the XML holds them.
struct TShmSectorParam {
    char szMode[16];
    char szSize[16];
    char szTag[36];
    char szAllow[4];
    char szCacheUnit[16];
    char szAasPath[36];
};

// One block's keys.  Cleared before every parse, so an absent key is empty.
struct TShmAllocateParam {
    char szType[16];
    char szTotalSize[16];
    char szShmKey[16];
    char szCacheUnit[16];
    char szBusNum[16];
    char szAasPath[36];
    TShmSectorParam atSector[CFG_MAX_SECTORS];
};

static_assert(sizeof(TShmSectorParam) == 124, "sector slot of the allocation parameters");
static_assert(offsetof(TShmSectorParam, szSize) == 16 && offsetof(TShmSectorParam, szTag) == 32 &&
                  offsetof(TShmSectorParam, szAllow) == 68 && offsetof(TShmSectorParam, szCacheUnit) == 72 &&
                  offsetof(TShmSectorParam, szAasPath) == 88,
              "sector slot fields at their documented offsets");
static_assert(sizeof(TShmAllocateParam) == 1108, "allocation parameters are 1108 bytes");
static_assert(offsetof(TShmAllocateParam, szTotalSize) == 16 && offsetof(TShmAllocateParam, szShmKey) == 32 &&
                  offsetof(TShmAllocateParam, szCacheUnit) == 48 && offsetof(TShmAllocateParam, szBusNum) == 64 &&
                  offsetof(TShmAllocateParam, szAasPath) == 80 && offsetof(TShmAllocateParam, atSector) == 116,
              "block fields at their documented offsets");

// One parse map entry: five machine words, the record the XML reader gets.
extern "C" {
typedef struct TCfgParseEntry {
    char *pszPath;       // heap copy owned by the map; null ends the map
    uint32_t dwType;     // CFG_TYPE_TEXT
    uint32_t dwMaxLen;   // destination size, terminator included
    void *pDest;         // inside g_tShmAllocateParam
    uint32_t dwReserved; // 0
} TCfgParseEntry;

// Reads the XML file at path once and copies the text of every element
// whose key path a map entry names into that entry's destination (at most
// dwMaxLen - 1 bytes and a NUL).  Keys the file lacks leave their
// destination untouched; an entry whose key was found gets the line it was
// found on in dwReserved.  0 when read; non-zero, with no destination
// touched and the reason in xmlpass::reason() ("FILE:LINE: PATH: why"),
// when the file is missing, not a regular file, unreadable or not
// well-formed XML,
// nests elements deeper than CFG_MAX_DEPTH, or holds a token (a tag, a
// name, an entity) larger than the reader's memory budget of a few MiB.
// Keeps no pointer into the map.
int Tagwalk_ReadAll(const char *path, TCfgParseEntry *map);
}

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(TCfgParseEntry) == 20, "parse map entry is five 32-bit words on the device");
#endif

extern int g_eApplicationName;       // APP_..., 0 until chosen
extern volatile sig_atomic_t g_Exit; // set by sig_exit; the only exit request
extern TShmAllocateParam g_tShmAllocateParam;
extern bool g_Json;                  // --json: "read" and "peek" print JSON Lines
extern const char *const g_ParseStringTable[CFG_FORMAT_COUNT];
extern TCfgParseEntry g_CfgParseMap[CFG_MAP_ENTRIES];

// Handler for SIGINT and SIGTERM: stores 1 in g_Exit.
extern "C" void sig_exit(int signo);

// The configuration file: SHMEM_CONFIG when set and not empty, else
// CFG_DEFAULT_PATH.
const char *ConfigPath();

// Checks that every element of the file is one the utility reads, or holds
// such, and stands once where it is (at most sector0 .. sector7).  0, or -1
// with the reason in xmlpass::reason(); nothing else is read.
int CheckConfigFile(const char *path);

// Fills g_CfgParseMap for a block and preset under g_eApplicationName.
void BuildParseMap(int iBlock, int iConfig);
// Frees the path copies of g_CfgParseMap; an empty map is left as it is.
void FreeParseMap();
// Number of leading sector slots with a size or a mode (0..8).
int GetSectorNum();

// The spec string of one sector slot as "allocate" passes it to creation
// ("6M+main:/var/run/ts", "2M~64K~snap"), written into out, a zero-filled
// buffer of 124 bytes; block_aas is the block's marker path.
void ComposeSectorSpec(char *out, const TShmSectorParam &s, const char *block_aas);
// What a spec string may hold: kSpecLimit characters inside its zero-filled
// buffer of 124 bytes.
constexpr size_t kSpecLimit = 123;
// The spec strings passed to creation and reconfiguration: n zero-filled
// buffers of 124 bytes and a null pointer after them.  Null when memory runs
// out (nothing is left allocated then).  FreeSpecList gives them back.
char **AllocSpecList(int n);
void FreeSpecList(char **list, int n);

// True for the memory type words "allocate" knows: sysv, memmgr, cmem.
bool IsBlockType(const char *text);

// Checks the values of g_tShmAllocateParam that the role's command uses
// (every role: the key; allocate: type, modes, sizes, cache units, bus
// number; reconfig: the preset's sizes) and prints one line per refused
// value on standard error, "FILE:LINE: PATH: why", so it must run while the
// map of the block is built.  UTIL_DONE, or
// UTIL_BAD_VALUE: the command must not run on the block.
int CheckBlockValues();

// The commands, run on g_tShmAllocateParam; each returns an exit status
// (UTIL_DONE when the block was handled).  AllocateBlock sets *pause_after
// for the types the utility pauses after (memmgr, cmem), whatever else
// happens: UTIL_EXISTS when the key held a segment before, UTIL_FAILED when
// creation failed, UTIL_BAD_VALUE for an unknown type.  DeleteBlock is done
// when nothing is left under the key, also when nothing was there.
int AllocateBlock(bool *pause_after);
int DeleteBlock();
int ReconfigBlock();
int ReadSector(int iSector);

// Removes the block under key when it is one that a killed allocate left
// half-made (see recover.cpp) and says so in one line; true when it did.
// A complete block, one of another user, one attached or whose maker still
// runs is left alone (false).
bool RemoveHalfMade(int key);

// The owner, mode and times of semaphore set sem_id into *info (IPC_STAT);
// false with errno when the system refuses.
struct semid_ds;
bool SemaphoreSetStat(int sem_id, struct semid_ds *info);

// What the system allows the caller on the objects under a key, from their
// owners and modes; used after a failure, to tell UTIL_DENIED apart.
// True when a segment or a semaphore set exists under key (never for 0).
bool KeyInUse(int key);
// True when the segment or set of key exists but the caller may not attach
// it for reading and writing.
bool UseDenied(int key);
// True when the segment or set of key exists but the caller may not remove
// it (neither its owner nor its creator nor privileged).
bool RemoveDenied(int key);
