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
};

constexpr int CFG_MAX_SECTORS = 8;
constexpr int CFG_MAP_ENTRIES = 55;        // at most 54 filled: a zero entry always ends the map
constexpr uint32_t CFG_TYPE_TEXT = 0x2002; // text copied into a character array
constexpr int CFG_PATH_LIMIT = 63;         // key path output limit, terminator included
constexpr int CFG_FORMAT_COUNT = 14;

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
// destination untouched.  0 when read; non-zero when the file is missing,
// unreadable or not well-formed XML.  Keeps no pointer into the map.
int Tagwalk_ReadAll(const char *path, TCfgParseEntry *map);
}

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(TCfgParseEntry) == 20, "parse map entry is five 32-bit words on the device");
#endif

extern int g_eApplicationName;       // APP_..., 0 until chosen
extern volatile sig_atomic_t g_Exit; // set by sig_exit; the only exit request
extern TShmAllocateParam g_tShmAllocateParam;
extern const char *const g_ParseStringTable[CFG_FORMAT_COUNT];
extern TCfgParseEntry g_CfgParseMap[CFG_MAP_ENTRIES];

// Handler for SIGINT and SIGTERM: stores 1 in g_Exit.
extern "C" void sig_exit(int signo);

// The configuration file: SHMEM_CONFIG when set and not empty, else
// CFG_DEFAULT_PATH.
const char *ConfigPath();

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

// The commands, run on g_tShmAllocateParam.  AllocateBlock returns 0 when
// the utility must pause after the block loop (memmgr, cmem), else 1.
int AllocateBlock();
int DeleteBlock();
int ReconfigBlock();
int ReadSector(int iSector);
