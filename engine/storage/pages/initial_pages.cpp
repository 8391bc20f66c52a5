// initial_pages.cpp: formats the first space map and the log control page,
// and builds pages 0 to 2 of a new database as they are written at create.
#include "engine/storage/pages/initial_pages.h"

#include <cstring>
#include <initializer_list>

namespace Kolvane {

void LOGC_format_log_page(void* page, uint32_t current_sequence) {
    auto* bytes = static_cast<uint8_t*>(page);
    std::memset(bytes + 16, 0, 108 - 16);
    auto* log = static_cast<LogControlPage*>(page);
    log->log_flags = kLogNoWal;
    log->current_file.sequence = current_sequence;
    uint32_t offset = kLogPageClumps;
    for (uint8_t type : {LOG_CLUMP_CONTROL_POINT_1, LOG_CLUMP_CONTROL_POINT_2, LOG_CLUMP_CURRENT_FILE}) {
        bytes[offset] = type;
        bytes[offset + 1] = kLogNameClumpLength;
        std::memset(bytes + offset + 2, 0, kLogNameClumpLength);
        offset += 2 + kLogNameClumpLength;
    }
    bytes[offset] = 0;
    log->clump_end = static_cast<uint16_t>(offset);
}

void PGSP_format_first_space_map(void* page, uint32_t page_size) {
    auto* bytes = static_cast<uint8_t*>(page);
    std::memset(bytes, 0, page_size);
    auto* map = static_cast<SpaceMapPage*>(page);
    map->page.page_type = PT_SPACE_MAP;
    map->lowest_free = 4;
    std::memset(bytes + kSpaceMapBitmap, 0xFF, page_size - kSpaceMapBitmap);
    // Pages 0, 1 and 2 are the header, this map and the log page.
    bytes[kSpaceMapBitmap] = 0xF8;
}

void PGSP_format_new_log_page(void* page, uint32_t page_size) {
    std::memset(page, 0, page_size);
    static_cast<PageHeader*>(page)->page_type = PT_LOG;
    LOGC_format_log_page(page, 0);
}

void PGSP_initial_page_image(uint32_t page_number, void* page, uint32_t page_size, int dialect,
                             const QEL_TIMESTAMP& creation_date) {
    switch (page_number) {
    case kHeaderPage:
        PGSP_format_new_header(page, page_size, dialect, creation_date);
        break;
    case kFirstSpaceMapPage:
        PGSP_format_first_space_map(page, page_size);
        break;
    case kLogPage:
        PGSP_format_new_log_page(page, page_size);
        break;
    default:  // no other page exists in a new database
        std::memset(page, 0, page_size);
        return;
    }
    static_cast<PageHeader*>(page)->generation = 1;
    PCACHE_store_checksum(page, page_size, kOdsVersion);
}

}  // namespace Kolvane
