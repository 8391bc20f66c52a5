// page_header.cpp: page checksums, clumps in a page image, the acceptance
// checks of a header read at attach, and the header page of a new database.
#include "engine/storage/pages/page_header.h"

#include <cstring>
#include <ctime>

#include "engine/shared/objects/engine_records.h"
#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

// From structure version 9 on the result does not depend on the page's content. For older versions
// the page is summed as 32-bit words, the sum wraps, and its low 16 bits are the checksum.
uint16_t PCACHE_page_checksum(const void* page, uint32_t page_size, uint16_t ods_major) {
    if (ods_major >= 9)
        return PAGE_CHECKSUM_CONSTANT;

    // Sum the words with the checksum field (bytes 2 and 3 of word 0) taken
    // as zero, without writing to the page.
    const auto* bytes = static_cast<const uint8_t*>(page);
    uint32_t sum = 0;
    bool all_zero = true;
    for (uint32_t offset = 0; offset + 4 <= page_size; offset += 4) {
        uint32_t word;
        std::memcpy(&word, bytes + offset, 4);
        // On a little-endian machine this keeps bytes 0 and 1 and drops the stored checksum, so
        // the result is the same before and after it is stored.
        if (offset == 0)
            word &= 0x0000FFFFu;
        all_zero = all_zero && word == 0;
        sum += word;
    }
    // A zero sum has two causes. A page that is zero apart from its checksum gives the constant;
    // words that cancel by wrapping, such as 0x80000000 twice, give 0.
    if (sum != 0)
        return static_cast<uint16_t>(sum & 0xFFFFu);
    return all_zero ? PAGE_CHECKSUM_CONSTANT : 0;
}

// For versions below 9 this has to follow the last change to the page, since any later write can
// make the stored sum stale.
void PCACHE_store_checksum(void* page, uint32_t page_size, uint16_t ods_major) {
    const uint16_t checksum = PCACHE_page_checksum(page, page_size, ods_major);
    std::memcpy(static_cast<uint8_t*>(page) + offsetof(PageHeader, checksum), &checksum, 2);
}

// Returns a pointer into the image, valid only as long as the image is, or null. If a type occurs
// more than once the last one wins, because the walk goes on to the end; on damage it returns what
// was found so far.
const HeaderClump* PGSP_find_clump_in_image(const void* page, uint32_t page_size, uint16_t start,
                                            uint16_t end, uint8_t type) {
    const auto* bytes = static_cast<const uint8_t*>(page);
    // Clamped to the page, so a clump end beyond it cannot lead the walk outside the image.
    const uint32_t limit = end < page_size ? end : page_size;
    const HeaderClump* found = nullptr;
    uint32_t offset = start;
    while (offset + 2 <= limit && bytes[offset] != HCLUMP_END) {
        const uint8_t length = bytes[offset + 1];
        if (offset + 2 + length > limit)
            break;  // damaged: the clump would run past the clump area
        if (bytes[offset] == type)
            found = reinterpret_cast<const HeaderClump*>(bytes + offset);
        offset += 2 + length;
    }
    return found;
}

// Sets only these fields and clears nothing. The byte at kHeaderClumps, which ends the empty clump
// list, must already be zero in the caller's image.
void PGSP_format_file_header(void* image, uint32_t page_size, uint16_t ods_version, uint16_t sequence) {
    auto* header = static_cast<HeaderPage*>(image);
    header->page.page_type = PT_HEADER;
    header->page.generation = 1;
    header->sequence = sequence;
    header->page_size = static_cast<uint16_t>(page_size);
    header->ods_version = ods_version;
    header->clump_end = kHeaderClumps;
}

ClumpPut PGSP_put_clump_in_image(HeaderPage* header, uint8_t type, uint32_t length,
                                 const void* data) {
    const uint32_t page_size = header->page_size;
    const uint32_t end = header->clump_end;
    // Looking first keeps each type single. For present and no_room the image is left unchanged.
    if (PGSP_find_clump_in_image(header, page_size, kHeaderClumps, static_cast<uint16_t>(end), type))
        return ClumpPut::present;
    // The clump and the terminator behind it must both lie inside the page.
    if (length > kHeaderClumpMaxLength || end >= page_size || length + 2 >= page_size - end)
        return ClumpPut::no_room;
    auto* bytes = reinterpret_cast<uint8_t*>(header);
    bytes[end] = type;
    bytes[end + 1] = static_cast<uint8_t>(length);
    if (data)
        std::memcpy(bytes + end + 2, data, length);
    else
        std::memset(bytes + end + 2, 0, length);
    const uint32_t new_end = end + 2 + length;
    bytes[new_end] = HCLUMP_END;
    header->clump_end = static_cast<uint16_t>(new_end);
    return ClumpPut::stored;
}

// Returns false and keeps the old clump if the type is already there. Without a current context or
// database the read-only test is skipped. Lack of room ends in a bugcheck, not in a return value.
bool PGSP_put_header_clump(HeaderPage* header, uint8_t type, uint32_t length, const void* data) {
    const EngineContext* context = ENG_current_context();
    if (context && context->database && (context->database->flags & DBB_read_only))
        ERRS_post_error(qel_read_only_database);
    switch (PGSP_put_clump_in_image(header, type, length, data)) {
    case ClumpPut::stored:
        return true;
    case ClumpPut::present:
        return false;
    case ClumpPut::no_room:
        break;
    }
    ERRS_raise_bugcheck(251);
}

int32_t PGSP_header_counter_bugcheck(const HeaderPage& header) {
    // A new header has next 0 and oldest interesting 1, which the comparisons below would report
    // as damage.
    if (header.next_transaction == 0)
        return 0;
    if (header.next_transaction < header.oldest_active)
        return 266;
    if (header.next_transaction < header.oldest_interesting)
        return 267;
    return 0;
}

HeaderVerdict PGSP_check_header(const HeaderPage& header) {
    HeaderVerdict verdict;
    // Filled in before any test, so the caller can name the version found even when the header is
    // refused.
    verdict.ods_found = header.ods_version;
    // Tested first because the other fields mean nothing on another type of page. A nonzero
    // sequence, as PGSP_format_file_header can write, is refused too.
    if (header.page.page_type != PT_HEADER || header.sequence != 0) {
        verdict.error = qel_bad_db_format;
        return verdict;
    }
    if (header.ods_version < kOdsLowestOpened || header.ods_version > kOdsVersion) {
        verdict.error = qel_wrong_ods;
        return verdict;
    }
    if (!PAGE_valid_size(header.page_size)) {
        verdict.error = qel_bad_db_format;
        return verdict;
    }
    // A header can pass the tests above and still carry a nonzero bugcheck number, so callers must
    // look at both fields.
    verdict.bugcheck = PGSP_header_counter_bugcheck(header);
    return verdict;
}

void PGSP_format_new_header(void* page, uint32_t page_size, int dialect,
                            const QEL_TIMESTAMP& creation_date) {
    // Later steps rest on this clearing: it leaves next transaction 0 and puts the terminator of
    // the empty clump list at kHeaderClumps. Generation and checksum are still zero on return.
    std::memset(page, 0, page_size);
    auto* header = static_cast<HeaderPage*>(page);
    header->page.page_type = PT_HEADER;
    header->page_size = static_cast<uint16_t>(page_size);
    header->ods_version = kOdsVersion;
    header->implementation = kOdsImplementation;
    header->ods_minor = kOdsMinor;
    header->ods_minor_original = kOdsMinor;
    header->oldest_interesting = 1;
    header->bumped_transaction = 1;
    header->clump_end = kHeaderClumps;
    header->flags = HDR_FORCE_WRITE;
    if (dialect == 3)
        header->flags |= HDR_SQL_DIALECT_3;
    header->creation_date = creation_date;
}

// Gives local time, not UTC, in whole seconds. localtime_r fills the caller's own struct, so
// threads do not share a buffer.
QEL_TIMESTAMP PGSP_now() {
    const std::time_t now = std::time(nullptr);
    struct tm local;
    ::localtime_r(&now, &local);
    QEL_TIMESTAMP stamp{};
    vtd__tm_to_timestamp(&local, &stamp);
    return stamp;
}

}  // namespace Kolvane
