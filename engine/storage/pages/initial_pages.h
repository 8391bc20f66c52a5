// initial_pages.h: the layouts of the first space-map page and the log
// control page, and pages 0 to 2 of a new database as they lie on disk once
// the database has been created.
#pragma once

// SpaceMapPage (type PT_SPACE_MAP; map 0 is page 1):
//   offset size            field
//     0    16              page           PageHeader
//    16     4              lowest_free    hint: the scan for a free page starts at its byte
//    20    page size - 20  bitmap         bit b (byte 20 + b / 8, bit b % 8, least
//                                         significant first) is 1 when page b is free
// A map covers P = (page size - 20) * 8 pages; map 0 covers pages 0 to P - 1.
//
// LogControlPage (type PT_LOG, page 2):
//   offset size field
//     0    16   page               PageHeader
//    16     4   log_flags          LOG_* flags
//    20    16   control_point_1    older checkpoint  {u32 sequence, u32 offset,
//    36    16   control_point_2    newer checkpoint   u32 partition_offset,
//    52    16   current_file       current log file   u16 name_length, u16 zero}
//    68     4   next_log_page      0: none
//    72     4   tip_page           inventory page of the transaction below
//    76     4   log_transaction    transaction that last changed the log definition
//    80     8   creation_date
//    88    16   (zero)
//   104     2   clump_end          offset of the terminating zero type byte
//   106   ...   clumps {u8 type, u8 length, data}; the names of control points 1
//                and 2 and of the current file are clumps 1, 2 and 3
//
// Pages 0 to 2 of a new database (each written once, so generation 1, and
// with the checksum of structure version 10, 12345):
//   page 0  the header of PGSP_format_new_header
//   page 1  lowest_free 4; every bit set except those of pages 0, 1 and 2
//   page 2  log_flags kLogNoWal; clumps 1, 2 and 3, each 255 zero bytes, at
//           106, 363 and 620; clump_end 877; everything else zero

#include <cstddef>
#include <cstdint>

#include "engine/storage/pages/page_header.h"

namespace Kolvane {

#pragma pack(push, 1)

struct SpaceMapPage {
    PageHeader page;
    uint32_t lowest_free;
    // The bitmap follows at kSpaceMapBitmap.
};

struct LogControlPoint {
    uint32_t sequence;
    uint32_t offset;
    uint32_t partition_offset;
    uint16_t name_length;
    uint16_t unused;
};

struct LogControlPage {
    PageHeader page;
    uint32_t log_flags;
    LogControlPoint control_point_1;
    LogControlPoint control_point_2;
    LogControlPoint current_file;
    uint32_t next_log_page;
    uint32_t tip_page;
    int32_t log_transaction;
    QEL_TIMESTAMP creation_date;
    uint8_t unused[16];
    uint16_t clump_end;
    // The clumps follow at kLogPageClumps.
};

#pragma pack(pop)

static_assert(sizeof(SpaceMapPage) == 20);
static_assert(offsetof(SpaceMapPage, lowest_free) == 16);
static_assert(sizeof(LogControlPoint) == 16);
static_assert(offsetof(LogControlPoint, name_length) == 12);
static_assert(sizeof(LogControlPage) == 106);
static_assert(offsetof(LogControlPage, log_flags) == 16);
static_assert(offsetof(LogControlPage, control_point_1) == 20);
static_assert(offsetof(LogControlPage, control_point_2) == 36);
static_assert(offsetof(LogControlPage, current_file) == 52);
static_assert(offsetof(LogControlPage, next_log_page) == 68);
static_assert(offsetof(LogControlPage, tip_page) == 72);
static_assert(offsetof(LogControlPage, log_transaction) == 76);
static_assert(offsetof(LogControlPage, creation_date) == 80);
static_assert(offsetof(LogControlPage, clump_end) == 104);

inline constexpr uint32_t kSpaceMapBitmap = 20;
inline constexpr uint16_t kLogPageClumps = 106;

// Pages covered by one space map.
constexpr uint32_t PGSP_pages_per_map(uint32_t page_size) { return (page_size - kSpaceMapBitmap) * 8; }

// Log flags.
inline constexpr uint32_t kLogRecoveryRequired = 0x01;
inline constexpr uint32_t kLogNoWal = 0x02;
inline constexpr uint32_t kLogDeleted = 0x04;
inline constexpr uint32_t kLogAdded = 0x08;
inline constexpr uint32_t kLogRecoveryInProgress = 0x10;
inline constexpr uint32_t kLogPartialRecovery = 0x20;

// Clump types of the log control page.
enum LogClumpType : uint8_t {
    LOG_CLUMP_CONTROL_POINT_1 = 1,   // file name of control point 1
    LOG_CLUMP_CONTROL_POINT_2 = 2,   // file name of control point 2
    LOG_CLUMP_CURRENT_FILE = 3,      // file name of the current log file
    LOG_CLUMP_CHECKPOINT_LENGTH = 5, // s32 kilobytes
    LOG_CLUMP_BUFFERS = 6,           // u16
    LOG_CLUMP_BUFFER_SIZE = 7,       // u16
    LOG_CLUMP_GROUP_COMMIT_WAIT = 8  // s32 microseconds
};

// Length of each file-name clump of a formatted log page, and the clump end
// that three of them give.
inline constexpr uint8_t kLogNameClumpLength = 255;
inline constexpr uint16_t kLogFormattedClumpEnd = kLogPageClumps + 3 * (2 + kLogNameClumpLength);

// Formats a log control page as empty: bytes 16 to 107 cleared, flags
// kLogNoWal, the current file's sequence set to current_sequence, the three
// name clumps written as 255 zero bytes each, clump end 877.  Nothing else
// of the page is touched (its type is the caller's).
void LOGC_format_log_page(void* page, uint32_t current_sequence);

// Formats page 1 of a new database: the whole page cleared, type 2,
// lowest_free 4, every bit of the bitmap set but those of pages 0, 1 and 2.
void PGSP_format_first_space_map(void* page, uint32_t page_size);

// Formats page 2 of a new database: the whole page cleared, type 10, then
// LOGC_format_log_page with current sequence 0.
void PGSP_format_new_log_page(void* page, uint32_t page_size);

// The image of page 0, 1 or 2 of a new database exactly as it lies on disk
// after create: formatted as above, generation 1, checksum stored.
void PGSP_initial_page_image(uint32_t page_number, void* page, uint32_t page_size, int dialect,
                             const QEL_TIMESTAMP& creation_date);

}  // namespace Kolvane
