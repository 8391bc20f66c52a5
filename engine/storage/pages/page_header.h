// page_header.h: what every database page starts with, the page types, the
// page checksum, the header page (page 0 of every file) with its clumps, and
// the rules by which a header read at attach is accepted.
#pragma once

// On disk every multi-byte field is little-endian.
//
// PageHeader, the first 16 bytes of every page:
//   offset size field
//     0     1   page_type      PageType
//     1     1   page_flags     meaning per page type
//     2     2   checksum       see PCACHE_page_checksum; stored just before every write
//     4     4   generation     counted up by one at every write of the page
//     8     4   log_sequence   write-ahead log sequence of the page's last change record
//    12     4   log_offset     log offset of that record (the log is flushed up to it
//                              before the page is written)
//
// HeaderPage, page 0 of every database and shadow file (type PT_HEADER):
//   offset size field
//     0    16   page                  PageHeader
//    16     2   page_size             bytes per page: a power of two, 1024 to 16384
//    18     2   ods_version           on-disk structure major version (8, 9 or 10)
//    20     4   pages_pointer         first pointer page of RDB$PAGES
//    24     4   next_header_page      next header page of this file, 0 = none;
//                                     the clumps continue there
//    28     4   oldest_interesting    oldest interesting transaction (signed)
//    32     4   oldest_active         oldest active transaction (signed)
//    36     4   next_transaction      next transaction number (signed)
//    40     2   sequence              0 primary file, 1, 2, ... continuation files
//    42     2   flags                 HDR_* below
//    44     8   creation_date         QEL_TIMESTAMP {day number, time of day}
//    52     4   attachment_id         last attachment id given out (signed)
//    56     4   shadow_count          bumped whenever the set of shadows changes
//    60     2   implementation        16
//    62     2   ods_minor             minor version (1)
//    64     2   ods_minor_original    minor version at creation (1)
//    66     2   clump_end             offset of the terminating zero type byte; 96 when
//                                     there are no clumps
//    68     4   page_buffers          cache size for this database, 0 = default
//    72     4   bumped_transaction    highest transaction reserved in the log
//    76     4   oldest_snapshot       oldest snapshot transaction (signed)
//    80    16   (zero)
//    96   ...   clumps
//
// HeaderClump: {u8 type, u8 length, length bytes}, repeated, ended by a type
// byte 0 at clump_end.  Invariants: 96 <= clump_end < page size; every clump
// lies wholly before clump_end.  Readers take the last clump of a type.  The
// log control page (page 2) carries clumps of the same form from offset 106,
// its clump_end at offset 104.
//
// Pages of a database: logical page 0 is the primary file's header, 1 the
// first space map, 2 the log control page.  Page numbers stay below 2^31.

#include <bit>
#include <cstddef>
#include <cstdint>

#include "qvapi.h"

namespace Kolvane {

static_assert(std::endian::native == std::endian::little,
              "page images are read and written in the host's byte order");

enum PageType : uint8_t {
    PT_UNFORMATTED = 0,   // never written; a fetch naming it accepts any type
    PT_HEADER = 1,        // header page, page 0 of every file
    PT_SPACE_MAP = 2,     // page inventory
    PT_TX_INVENTORY = 3,  // transaction inventory
    PT_POINTER = 4,       // relation pointer page
    PT_DATA = 5,          // data (record) page
    PT_INDEX_ROOT = 6,    // index root page of a relation
    PT_INDEX_TREE = 7,    // B-tree page
    PT_BLOB = 8,          // blob page
    PT_GENERATOR = 9,     // generator values page
    PT_LOG = 10           // log control page (page 2)
};

// Fixed page numbers.
inline constexpr uint32_t kHeaderPage = 0;
inline constexpr uint32_t kFirstSpaceMapPage = 1;
inline constexpr uint32_t kLogPage = 2;

// Page sizes: powers of two in this range.
inline constexpr uint32_t kMinPageSize = 1024;
inline constexpr uint32_t kMaxPageSize = 16384;
inline constexpr uint32_t kDefaultPageSize = 1024;
// Bytes read from the primary file at attach, before the page size is known.
inline constexpr uint32_t kHeaderReadSize = 1024;
// Page numbers stay below this bound.
inline constexpr uint32_t kPageNumberLimit = 0x80000000u;

// Structure versions: written 10.1; majors 8 to 10 are opened.
inline constexpr uint16_t kOdsVersion = 10;
inline constexpr uint16_t kOdsMinor = 1;
inline constexpr uint16_t kOdsLowestOpened = 8;
inline constexpr uint16_t kOdsImplementation = 16;

inline constexpr uint16_t PAGE_CHECKSUM_CONSTANT = 12345;

#pragma pack(push, 1)

struct PageHeader {
    uint8_t page_type;
    uint8_t page_flags;
    uint16_t checksum;
    uint32_t generation;
    uint32_t log_sequence;
    uint32_t log_offset;
};

struct HeaderPage {
    PageHeader page;
    uint16_t page_size;
    uint16_t ods_version;
    uint32_t pages_pointer;
    uint32_t next_header_page;
    int32_t oldest_interesting;
    int32_t oldest_active;
    int32_t next_transaction;
    uint16_t sequence;
    uint16_t flags;
    QEL_TIMESTAMP creation_date;
    int32_t attachment_id;
    int32_t shadow_count;
    uint16_t implementation;
    uint16_t ods_minor;
    uint16_t ods_minor_original;
    uint16_t clump_end;
    uint32_t page_buffers;
    uint32_t bumped_transaction;
    int32_t oldest_snapshot;
    uint8_t unused[16];
    // The clumps follow at kHeaderClumps (header_clumps()).
};

// The head of one clump; its data follows it in the page.
struct HeaderClump {
    uint8_t type;
    uint8_t length;

    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(this) + sizeof(HeaderClump); }
};

#pragma pack(pop)

static_assert(sizeof(HeaderClump) == 2 && alignof(HeaderClump) == 1);
static_assert(offsetof(HeaderClump, type) == 0 && offsetof(HeaderClump, length) == 1);
static_assert(sizeof(PageHeader) == 16);
static_assert(offsetof(PageHeader, page_type) == 0);
static_assert(offsetof(PageHeader, page_flags) == 1);
static_assert(offsetof(PageHeader, checksum) == 2);
static_assert(offsetof(PageHeader, generation) == 4);
static_assert(offsetof(PageHeader, log_sequence) == 8);
static_assert(offsetof(PageHeader, log_offset) == 12);

static_assert(sizeof(QEL_TIMESTAMP) == 8);
static_assert(sizeof(HeaderPage) == 96);
static_assert(offsetof(HeaderPage, page_size) == 16);
static_assert(offsetof(HeaderPage, ods_version) == 18);
static_assert(offsetof(HeaderPage, pages_pointer) == 20);
static_assert(offsetof(HeaderPage, next_header_page) == 24);
static_assert(offsetof(HeaderPage, oldest_interesting) == 28);
static_assert(offsetof(HeaderPage, oldest_active) == 32);
static_assert(offsetof(HeaderPage, next_transaction) == 36);
static_assert(offsetof(HeaderPage, sequence) == 40);
static_assert(offsetof(HeaderPage, flags) == 42);
static_assert(offsetof(HeaderPage, creation_date) == 44);
static_assert(offsetof(HeaderPage, attachment_id) == 52);
static_assert(offsetof(HeaderPage, shadow_count) == 56);
static_assert(offsetof(HeaderPage, implementation) == 60);
static_assert(offsetof(HeaderPage, ods_minor) == 62);
static_assert(offsetof(HeaderPage, ods_minor_original) == 64);
static_assert(offsetof(HeaderPage, clump_end) == 66);
static_assert(offsetof(HeaderPage, page_buffers) == 68);
static_assert(offsetof(HeaderPage, bumped_transaction) == 72);
static_assert(offsetof(HeaderPage, oldest_snapshot) == 76);
static_assert(offsetof(HeaderPage, unused) == 80);

inline constexpr uint16_t kHeaderClumps = 96;  // first clump of a header page

// Header flags.
inline constexpr uint16_t HDR_ACTIVE_SHADOW = 0x0001;  // a shadow's copy of a header
inline constexpr uint16_t HDR_FORCE_WRITE = 0x0002;    // files opened write-through
inline constexpr uint16_t HDR_NO_RESERVE = 0x0020;     // no room kept for back versions
inline constexpr uint16_t HDR_SHUTDOWN = 0x0080;       // database shut down
inline constexpr uint16_t HDR_SQL_DIALECT_3 = 0x0100;  // SQL dialect 3 (else 1)
inline constexpr uint16_t HDR_READ_ONLY = 0x0200;      // database read-only

// Clump types of header pages.
enum HeaderClumpType : uint8_t {
    HCLUMP_END = 0,
    HCLUMP_ROOT_FILE_NAME = 1,     // shadow header copy: the primary file's expanded name
    HCLUMP_JOURNAL_SERVER = 2,     // long-term journal: the journal server's directory
    HCLUMP_CONTINUATION_FILE = 3,  // name of the next file of the chain
    HCLUMP_LAST_LOGICAL_PAGE = 4,  // 4 bytes: last logical page held by this file
    HCLUMP_SWEEP_INTERVAL = 6,     // 4 bytes: the sweep interval
    HCLUMP_JOURNAL_INFO = 10       // long-term journal: data sent at enable
};

// Longest data a clump holds.
inline constexpr uint16_t kHeaderClumpMaxLength = 255;

inline uint8_t* header_clumps(HeaderPage* header) { return reinterpret_cast<uint8_t*>(header) + kHeaderClumps; }

// ---- page sizes and checksums ----

// Whether a page size is one a database may have (a power of two from 1024
// to 16384).
constexpr bool PAGE_valid_size(uint32_t size) {
    return size >= kMinPageSize && size <= kMaxPageSize && std::has_single_bit(size);
}

// The checksum of a page of page_size bytes (a multiple of 4) for a
// database of structure version ods_major.  From version 9 on it is the
// constant 12345 for every page.  Below 9 it is the low 16 bits of the
// wrapping sum of the page's 32-bit words, its checksum field counted as
// zero; a zero sum gives 12345 when every word is zero, else 0.  The page is
// not changed.
uint16_t PCACHE_page_checksum(const void* page, uint32_t page_size, uint16_t ods_major);

// Stores the checksum into the page's checksum field.
void PCACHE_store_checksum(void* page, uint32_t page_size, uint16_t ods_major);

// Formats a zeroed page image as the header of continuation file number
// `sequence` of a database: page type, generation 1, page size, structure
// version and an empty clump list.
void PGSP_format_file_header(void* image, uint32_t page_size, uint16_t ods_version, uint16_t sequence);

// ---- clumps in a page image ----

// The last clump of `type` among the clumps from `start` to the page's
// clump end `end` (exclusive), or null.  The walk never leaves the page: a
// clump whose length would run past `end` or the page ends it.
const HeaderClump* PGSP_find_clump_in_image(const void* page, uint32_t page_size, uint16_t start,
                                            uint16_t end, uint8_t type);

// What PGSP_put_clump_in_image did.
enum class ClumpPut {
    stored,   // written at the end, the terminator and clump_end moved
    present,  // a clump of the type is already there; nothing changed
    no_room   // it does not fit (length + 2 not below page size - clump end,
              // or a length above 255): nothing changed
};

// Appends {type, length, data} (length zero bytes when data is null) at the
// header image's clump end, writes a terminating zero behind it and moves
// clump_end to that zero.  The page size is the image's own.
ClumpPut PGSP_put_clump_in_image(HeaderPage* header, uint8_t type, uint32_t length,
                                 const void* data);

// The engine's form: refuses a read-only database of the calling thread's
// context (read_only_database), raises bugcheck 251 for a clump that does
// not fit, and -> false when the type is already there, true when stored.
bool PGSP_put_header_clump(HeaderPage* header, uint8_t type, uint32_t length, const void* data);

// ---- accepting a header read at attach ----

// The outcome of the checks made on the first 1024 bytes of a primary file,
// in the order they are made.
struct HeaderVerdict {
    int32_t error = 0;     // 0, qel_bad_db_format or qel_wrong_ods
    int32_t bugcheck = 0;  // 0, 266 or 267 (only when error is 0)
    uint16_t ods_found = 0;
    bool accepted() const { return error == 0 && bugcheck == 0; }
};

// Type byte not PT_HEADER or sequence not 0: bad_db_format.  Structure
// version below 8 or above 10: wrong_ods.  Page size not a power of two from
// 1024 to 16384: bad_db_format.  A non-zero next transaction below the
// oldest active: bugcheck 266; below the oldest interesting: bugcheck 267.
HeaderVerdict PGSP_check_header(const HeaderPage& header);

// The same counter rule alone (also checked before a header page is
// written): 0, 266 or 267.
int32_t PGSP_header_counter_bugcheck(const HeaderPage& header);

// ---- the header page of a new database ----

// Formats page 0 of a new database into `page` (page_size bytes, zeroed
// here first): type 1, the page size, version 10.1 (minor at creation 1),
// implementation 16, oldest interesting transaction 1, reserved transaction
// 1, no clumps (end 96), flags HDR_FORCE_WRITE plus HDR_SQL_DIALECT_3 for
// dialect 3, and the creation date given.  Generation and checksum are the
// writer's.
void PGSP_format_new_header(void* page, uint32_t page_size, int dialect,
                            const QEL_TIMESTAMP& creation_date);

// The current local date and time as a QEL_TIMESTAMP.
QEL_TIMESTAMP PGSP_now();

}  // namespace Kolvane
