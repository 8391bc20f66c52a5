// page_space.cpp: page allocation and release through the space maps, the
// page-space constants, header and log page clumps at run time, the header
// switches and continuation files.

#include "engine/storage/space/page_space.h"

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "common/config/file_names.h"
#include "engine/storage/cache/cache_writer.h"
#include "engine/storage/pages/database_file.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_lock.h"
#include "engine/storage/pages/initial_pages.h"
#include "engine/storage/pages/page_checks.h"
#include "engine/storage/pages/page_header.h"

namespace Kolvane {

namespace {

// Page numbers are handled as int32_t in this file, so sums made in wider or unsigned types are
// compared with this limit before they are cast back.
constexpr uint32_t kHighestPage = 0x7FFFFFFFu;

// Makes the control block on first use. fetch_map reads database->page_space directly, so a method
// that fetches maps has to come through here first.
PageSpaceControl* space_of(EngineContext* context) {
    DatabaseRecord* database = context->database;
    if (!database->page_space)
        PGSP_compute_constants(database);
    return database->page_space;
}

// Called before a page is fetched, so a refused request leaves nothing held or marked.
// PGSP_switch_read_only must not call it, or the switch could never be turned off again.
void refuse_read_only(EngineContext* context) {
    if (context->database->flags & DBB_read_only)
        ERRS_post_error(qel_read_only_database);
}

// Bits count from the lowest bit of each byte, and a set bit means the page is free. Bit 10 is in
// byte 1 under mask 4.
bool bit_is_set(const uint8_t* bitmap, uint32_t bit) { return (bitmap[bit >> 3] >> (bit & 7)) & 1; }

// Null until a routine is installed; claim_of then answers free for whatever its own type test
// lets through. The release store and acquire load make what the installer prepared beforehand
// visible to the thread that calls the routine.
std::atomic<PgspPageClaim> page_claim{nullptr};

// What a page marked free holds now: claimed pages are damage in the map.
PageClaim claim_of(EngineContext* context, int32_t page, std::vector<uint8_t>& scratch) {
    // Sized once and then reused for each page the same PGSP_take_free_page call looks at.
    if (scratch.empty())
        scratch.resize(context->database->page_size);
    const uint8_t* image = PCACHE_peek_page(context, page, scratch.data());
    if (!image)
        return PageClaim::free;  // never written
    // Byte 0 of a page is its type. Types not listed here may be left over from a freed page, so
    // the installed routine decides about them.
    switch (image[0]) {
    case PT_HEADER:
    case PT_SPACE_MAP:
    case PT_TX_INVENTORY:
    case PT_GENERATOR:
    case PT_LOG:
        return PageClaim::claimed;  // pages of these types are never freed
    default:
        break;
    }
    const PgspPageClaim claim = page_claim.load(std::memory_order_acquire);
    return claim ? claim(context, page, image) : PageClaim::free;
}

// The page stays held when this returns; the caller's guard releases it. The window is reset here,
// so it must not hold another page.
uint8_t* fetch_map(EngineContext* context, PageWindow* window, int32_t map, int level) {
    window->page_number = PGSP_map_page(context->database->page_space, map);
    window->flags = 0;
    return PCACHE_fetch_page(context, window, level, PT_SPACE_MAP);
}

// Where a chain of clump pages keeps its fields.
struct ClumpLayout {
    uint8_t type;       // page type
    uint16_t start;     // first clump
    uint16_t end_at;    // offset of the u16 clump end
    uint16_t next_at;   // offset of the u32 next page of the chain
};

// Takes the first page of a chain, not a later one: the layout found for page 0 or 2 then serves
// every page linked behind it.
ClumpLayout layout_of(int32_t page) {
    if (page == 0)
        return {PT_HEADER, kHeaderClumps, offsetof(HeaderPage, clump_end), offsetof(HeaderPage, next_header_page)};
    if (page == 2)
        return {PT_LOG, kLogPageClumps, offsetof(LogControlPage, clump_end), offsetof(LogControlPage, next_log_page)};
    ERRS_raise_bugcheck(251);
}

// The clump end is the offset of the terminator byte itself, not of the byte behind it.
// append_clump and remove_clump both rely on that.
uint16_t end_of(const uint8_t* page, const ClumpLayout& layout) {
    uint16_t end;
    std::memcpy(&end, page + layout.end_at, sizeof end);
    return end;
}

void set_end(uint8_t* page, const ClumpLayout& layout, uint16_t end) {
    std::memcpy(page + layout.end_at, &end, sizeof end);
}

uint32_t next_of(const uint8_t* page, const ClumpLayout& layout) {
    uint32_t next;
    std::memcpy(&next, page + layout.next_at, sizeof next);
    return next;
}

// The end comes from the page, so it is limited to the page size before the search gets it. Null
// means that this page has no such clump; the rest of the chain is the caller's business.
const uint8_t* find_in(const uint8_t* page, uint32_t page_size, const ClumpLayout& layout, uint8_t type) {
    uint16_t end = end_of(page, layout);
    if (end > page_size)
        end = static_cast<uint16_t>(page_size);
    return reinterpret_cast<const uint8_t*>(
        PGSP_find_clump_in_image(page, page_size, layout.start, end, type));
}

// Removes the clump at `clump` (moving the later ones and the terminator down).
void remove_clump(uint8_t* page, const ClumpLayout& layout, uint8_t* clump) {
    uint16_t end = end_of(page, layout);
    // The two extra bytes are the type and the length. Removing a clump with 4 data bytes takes 6
    // bytes out, so an end of 100 becomes 94.
    uint32_t size = 2u + clump[1];
    uint8_t* after = clump + size;
    uint8_t* terminator = page + end;
    // The extra byte carries the terminator along. Source and target overlap, hence memmove.
    std::memmove(clump, after, static_cast<size_t>(terminator - after) + 1);
    set_end(page, layout, static_cast<uint16_t>(end - size));
}

// Writes {type, length, data} and a terminator at the clump end.
void append_clump(uint8_t* page, const ClumpLayout& layout, uint8_t type, uint16_t length, const void* data) {
    // The new clump starts on the old terminator. With end 94 and length 4, the type goes to 94,
    // the length to 95, the data to 96 to 99, and the new terminator and end to 100. The caller
    // must have made sure that the terminator fits too.
    uint16_t end = end_of(page, layout);
    page[end] = type;
    page[end + 1] = static_cast<uint8_t>(length);
    if (length) {
        // Null data with a length reserves the space and fills it with zeros.
        if (data)
            std::memcpy(page + end + 2, data, length);
        else
            std::memset(page + end + 2, 0, length);
    }
    uint16_t new_end = static_cast<uint16_t>(end + 2 + length);
    page[new_end] = 0;
    set_end(page, layout, new_end);
}

void mark(EngineContext* context, PageWindow* window, bool write_on_release) {
    if (write_on_release)
        PCACHE_mark_and_write_on_release(context, window);
    else
        PCACHE_mark_page(context, window);
}

// Walks the chain of clump pages that starts at page, fetching each at level
// into the guard's window, and calls visit(image) on each until it answers
// true.  Links come from the pages, so a chain that comes back is damage.
// -> whether visit answered true; either way the page it stopped on is
// still held by the guard.
template <typename Visit>
bool walk_clump_chain(PageGuard& guard, int32_t page, int level, const ClumpLayout& layout, Visit visit) {
    // The guard must be bound to a window that holds nothing. When the walk answers false, the
    // page still held is the last of the chain; PGSP_store_clump uses this to link a new page
    // behind it.
    guard->page_number = page;
    uint8_t* image = guard.fetch(level, layout.type);
    ChainWalk walk;
    // The first page is counted as well, so that a link back to the start is noticed and not just
    // a loop further on.
    walk.step(page);
    for (;;) {
        if (visit(image))
            return true;
        // The link is read while its page is still held, because the handoff gives that page up. A
        // link of 0 ends the chain.
        const uint32_t next = next_of(image, layout);
        if (!next)
            return false;
        walk.step(static_cast<int32_t>(next));
        image = guard.handoff(static_cast<int32_t>(next), level, layout.type);
    }
}

// Reads or writes the header page of a file (its physical page 0) past the
// cache: the file's header offset is set aside for the transfer and put back
// whatever happens.
void transfer_file_header(DatabaseRecord* database, DatabaseFile* file, uint8_t* page, bool write) {
    // The destructor restores the offset, so a transfer that leaves by an exception does not leave
    // the file with offset 0, which would shift every later access to it by one page.
    struct OffsetAside {
        DatabaseFile* file;
        uint16_t offset;
        ~OffsetAside() { file->header_offset = offset; }
    } aside{file, file->header_offset};
    // With offset 1, a file whose first page is 1501 keeps that page at its physical page 1. With
    // offset 0 the same number reaches physical page 0, where the file's header is.
    file->header_offset = 0;
    if (write)
        DBIO_write_page(file, database, file->first_page, page);
    else
        DBIO_read_page(file, database, file->first_page, page);
}

void read_file_header(DatabaseRecord* database, DatabaseFile* file, uint8_t* page) {
    transfer_file_header(database, file, page, false);
}

// Reads header page `page` of the chain of `file` (its own page 0 when page
// is the file's first page) into image and checks it before use.
void read_chain_header(DatabaseRecord* database, DatabaseFile* file, uint32_t page, uint8_t* image) {
    // A file's first page number stands for its physical header here. Further header pages are
    // ordinary database pages, so they are read through the database's file chain with the offsets
    // in force.
    if (page == file->first_page)
        read_file_header(database, file, image);
    else
        DBIO_read_page(database->file, database, page, image);
    // The type is tested first because the image check is meant for a page that claims to be a
    // header. Another type is reported as header_page_size damage, and either way the caller never
    // sees a damaged image.
    const PageDamage damage = image[0] == PT_HEADER
                                  ? PAGE_check_image(image, database->page_size, static_cast<int32_t>(page))
                                  : PageDamage::header_page_size;
    if (damage != PageDamage::none)
        PAGE_raise_damaged(static_cast<int32_t>(page), damage);
}

void write_file_header(DatabaseRecord* database, DatabaseFile* file, uint8_t* page) {
    // This write goes past the cache, so the checksum has to be put into the caller's buffer here,
    // after the last change to the page.
    PCACHE_store_checksum(page, database->page_size, database->ods_major);
    transfer_file_header(database, file, page, true);
}

// A page-sized, zeroed buffer of the caller's own.
std::vector<uint8_t> own_page(const DatabaseRecord* database) { return std::vector<uint8_t>(database->page_size, 0); }

// Fetches the header, marks it to be written at release and lets change run.
template <typename Change>
void change_header(EngineContext* context, Change change) {
    PageWindow window;
    PageGuard window_guard(context, &window);
    window.page_number = 0;
    auto* header = reinterpret_cast<HeaderPage*>(window_guard.fetch(kPcacheLevelWrite, PT_HEADER));
    // Marked before the change runs, while the page is held at write level. The page is therefore
    // written at release even when the change decides to alter nothing.
    PCACHE_mark_and_write_on_release(context, &window);
    change(header);
    window_guard.release();
}

}  // namespace

// May be run again: the block is allocated once, and later runs recompute the sizes in it without
// touching lowest_map, the point where the search for free pages starts.
void PGSP_compute_constants(DatabaseRecord* database) {
    const uint32_t size = database->page_size;
    if (!database->page_space) {
        // A database that has no permanent pool yet gets the block from the default pool.
        BlockPool* pool = database->permanent_pool ? database->permanent_pool : MEM_default_pool();
        void* block = pool->allocate(sizeof(PageSpaceControl), kPgspControlBlockType);
        database->page_space = new (block) PageSpaceControl;
    }
    PageSpaceControl* space = database->page_space;
    space->pages_per_map = static_cast<int32_t>(PGSP_pages_per_map(size));
    space->first_map_page = 1;
    space->bitmap_bytes = static_cast<int32_t>(size - kSpaceMapBitmap);
    // Four transactions share a byte. A 4096-byte page holds (4096 - 20) * 4 = 16304 of them.
    space->transactions_per_page = static_cast<int32_t>((size - 20) * 4);
    // Structure versions 8 and 9 keep 4 bytes for each generator, the others 8. On a 4096-byte
    // page that is 1016 or 508 generators.
    space->generators_per_page =
        static_cast<int32_t>((database->ods_major == 8 || database->ods_major == 9) ? (size - 32) / 4 : (size - 32) / 8);
    // The division rounds down, so a partial entry is not counted: 4096-byte pages give 32512 / 34
    // = 956 here and 4068 / 17 = 239 in the next line.
    database->pages_per_pointer_page = static_cast<uint16_t>((8 * size - 256) / 34);
    database->records_per_page = static_cast<uint16_t>((size - 28) / 17);
}

// Map 0 is at page 1. A later map occupies the last page of the range that the map before it
// describes: with 32000 pages per map, map 1 is page 31999, which is the last bit of map 0.
// PGSP_take_free_page and PGSP_last_used_page both build on this.
int32_t PGSP_map_page(const PageSpaceControl* space, int32_t map) {
    return map == 0 ? space->first_map_page : map * space->pages_per_map - 1;
}

// Replaces the routine installed before. Null returns claim_of to its own type test alone.
void PGSP_install_page_claim(PgspPageClaim claim) { page_claim.store(claim, std::memory_order_release); }

// On return the window holds the new page, its bit is cleared in the map and the map is released.
// The map stays held at write level from the search to the clearing of the bit, so two callers
// cannot take the same page.
void PGSP_take_free_page(EngineContext* context, PageWindow* window) {
    context = PCACHE_context(context);
    PageSpaceControl* space = space_of(context);
    const uint32_t per_map = static_cast<uint32_t>(space->pages_per_map);
    const uint32_t page_size = context->database->page_size;
    std::vector<uint8_t> scratch;

    // Runs again only when the page taken became the next space map; otherwise the method returns
    // from inside.
    for (;;) {
        // Maps below lowest_map are not looked at, so the value must never be higher than a map
        // that still has a free page. PGSP_release_page lowers it for this reason.
        int32_t map = space->lowest_map;
        int32_t first_seen_map = -1;  // lowest map where a free bit was seen
        for (;; ++map) {
            // The product is formed in 64 bits, since map times pages per map could overflow 32
            // bits just when the test matters.
            if (static_cast<uint64_t>(map) * per_map > kHighestPage)
                ERRS_raise_corruption(158);
            PageWindow map_window;
            PageGuard map_window_guard(context, &map_window);
            auto* map_page = fetch_map(context, &map_window, map, kPcacheLevelWrite);
            uint8_t* bitmap = map_page + kSpaceMapBitmap;
            auto* header = reinterpret_cast<SpaceMapPage*>(map_page);
            // lowest_free is per_map once the last page of a full map was taken, and a larger
            // value read from the page is cut down to that.
            uint32_t hint = header->lowest_free < per_map ? header->lowest_free : per_map;
            int64_t first_free = -1;  // lowest free bit seen, taken or not
            int64_t taken = -1;
            // Starts at the whole byte that contains the hint, so a few bits below the hint may be
            // looked at again.
            for (uint32_t byte = hint >> 3; byte < page_size - kSpaceMapBitmap && taken < 0; ++byte) {
                if (!bitmap[byte])
                    continue;
                for (uint32_t bit = byte * 8; bit < byte * 8 + 8; ++bit) {
                    if (!bit_is_set(bitmap, bit))
                        continue;
                    // Remembers the lowest free bit even when its page cannot be taken now,
                    // because the new hint must not pass it.
                    if (first_free < 0)
                        first_free = bit;
                    uint64_t number = static_cast<uint64_t>(map) * per_map + bit;
                    // Leaves the loop over this byte alone. The remaining bits of the map are too
                    // high as well, so the search reaches the next map, where the test at the
                    // loop's head raises 158.
                    if (number > kHighestPage)
                        break;
                    // Asked before PCACHE_new_page, while the old content can still be seen. A
                    // claimed page raises instead of being overwritten; an unknown one is passed
                    // over and keeps its free bit.
                    const PageClaim claim = claim_of(context, static_cast<int32_t>(number), scratch);
                    if (claim == PageClaim::claimed)
                        PAGE_raise_damaged(static_cast<int32_t>(number), PageDamage::free_page_in_use);
                    if (claim == PageClaim::unknown)
                        continue;
                    window->page_number = static_cast<int32_t>(number);
                    window->flags = 0;
                    // False means that the buffer is busy. The search then tries the next free bit
                    // instead of waiting with the map held.
                    if (PCACHE_new_page(context, window, false)) {
                        taken = bit;
                        break;
                    }
                }
            }
            // Set for the first map with a free bit, taken or not. If map 3 has only busy pages
            // and the page comes from map 5, lowest_map becomes 3 and the pages of map 3 are tried
            // again next time.
            if (first_free >= 0 && first_seen_map < 0)
                first_seen_map = map;
            if (taken < 0) {
                map_window_guard.release();
                continue;
            }
            const uint32_t bit = static_cast<uint32_t>(taken);
            space->lowest_map = first_seen_map;
            PCACHE_mark_page(context, &map_window);
            bitmap[bit >> 3] &= static_cast<uint8_t>(~(1u << (bit & 7)));
            // Bits passed over (busy buffers) stay free below the new hint.
            header->lowest_free = (first_free == taken) ? bit + 1 : static_cast<uint32_t>(first_free);
            // The last bit of a map stands for the page of the following map and must not be
            // handed out. For other bits the new page is made to reach the disk after the map, so
            // that the disk does not show a page in use which its map still calls free.
            if (bit + 1 != per_map) {
                map_window_guard.release();
                PCACHE_write_after(context, window, map_window.page_number);
                return;
            }
            // The page taken is the next map's own place: format it, write it
            // before the map that records it taken, and take another page.
            auto* next_map = reinterpret_cast<SpaceMapPage*>(window->page);
            // The new map starts with every bit set, so all pages of its range are free and the
            // search may begin at bit 0.
            next_map->page.page_type = PT_SPACE_MAP;
            next_map->lowest_free = 0;
            std::memset(window->page + kSpaceMapBitmap, 0xFF, page_size - kSpaceMapBitmap);
            PCACHE_set_write_on_release(context, window);
            PCACHE_set_write_on_release(context, &map_window);
            // Both pages are written as they are released, so the order of these two releases is
            // the order on disk. Reversed, a failure in between would leave a map that counts the
            // next map as present before it was written.
            PCACHE_release_page(context, window);
            map_window_guard.release();
            *window = PageWindow{};
            // Leaves the loop over the maps; the outer loop searches again from lowest_map with an
            // empty window.
            break;
        }
    }
}

// Returns lowest_map as it was before this release. A nonzero write_first names a page that must
// be on disk before the map shows this page as free, such as one from which a link to it was
// removed.
int32_t PGSP_release_page(EngineContext* context, int32_t page, int32_t write_first) {
    context = PCACHE_context(context);
    PageSpaceControl* space = space_of(context);
    const int32_t earlier = space->lowest_map;
    if (page < 0)
        ERRS_raise_corruption(158);
    // With 32000 pages per map, page 32005 is bit 5 of map 1.
    const int32_t map = page / space->pages_per_map;
    const uint32_t bit = static_cast<uint32_t>(page % space->pages_per_map);
    PageWindow map_window;
    PageGuard map_window_guard(context, &map_window);
    uint8_t* map_page = fetch_map(context, &map_window, map, kPcacheLevelWrite);
    // The order of writing is set before the map is marked and changed, so the changed map cannot
    // get to disk ahead of write_first.
    if (write_first)
        PCACHE_write_after(context, &map_window, write_first);
    PCACHE_mark_page(context, &map_window);
    map_page[kSpaceMapBitmap + (bit >> 3)] |= static_cast<uint8_t>(1u << (bit & 7));
    auto* header = reinterpret_cast<SpaceMapPage*>(map_page);
    // The hint only ever goes down here. Left above the freed bit, it would hide the page from the
    // search in PGSP_take_free_page.
    if (bit < header->lowest_free)
        header->lowest_free = bit;
    map_window_guard.release();
    if (map < space->lowest_map)
        space->lowest_map = map;
    return earlier;
}

// Works without a stored page count: a further map exists exactly when the last bit of the map
// before it is taken, so the walk goes up the maps until it meets one whose last page is still
// free.
int32_t PGSP_last_used_page(EngineContext* context) {
    context = PCACHE_context(context);
    PageSpaceControl* space = space_of(context);
    const uint32_t per_map = static_cast<uint32_t>(space->pages_per_map);
    for (int32_t map = 0;; ++map) {
        PageWindow map_window;
        PageGuard map_window_guard(context, &map_window);
        const uint8_t* bitmap = fetch_map(context, &map_window, map, kPcacheLevelRead) + kSpaceMapBitmap;
        int64_t last = -1;
        // Searches backwards for the highest clear bit, which is the highest page in use. Bytes of
        // 0xFF hold free pages only and are skipped.
        for (int32_t byte = space->bitmap_bytes - 1; byte >= 0 && last < 0; --byte) {
            if (bitmap[byte] == 0xFF)
                continue;
            for (int bit = 7; bit >= 0; --bit) {
                if (!((bitmap[byte] >> bit) & 1)) {
                    last = byte * 8 + bit;
                    break;
                }
            }
        }
        map_window_guard.release();
        if (last < 0)  // every page of this map is free: the map's own page is the last
            return map * space->pages_per_map - 1;
        // A used last bit is the page of the next map, so the walk goes on there. Otherwise the
        // answer is found: with 32000 pages per map, bit 17 of map 1 gives page 32017.
        if (static_cast<uint32_t>(last) != per_map - 1)
            return static_cast<int32_t>(static_cast<uint32_t>(map) * per_map + static_cast<uint32_t>(last));
    }
}

int32_t PGSP_assign_attachment_id(EngineContext* context) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    AttachmentRecord* attachment = context->attachment;
    // The lock is set as the last step below, so its presence shows that the id is complete, and
    // repeated calls return the same one.
    if (attachment->attachment_lock)
        return attachment->attachment_id;
    int32_t id;
    // The header of a read-only database cannot be changed, so ids are counted in memory alone.
    if (database->flags & DBB_read_only) {
        id = ++database->last_attachment_id;
    } else {
        PageWindow window;
        PageGuard window_guard(context, &window);
        window.page_number = 0;
        auto* header = reinterpret_cast<HeaderPage*>(window_guard.fetch(kPcacheLevelWrite, PT_HEADER));
        PCACHE_mark_page(context, &window);
        // Counted up while the header is held at write level, so no two attachments read the same
        // value. The page is marked but not forced out at release.
        id = ++header->attachment_id;
        database->last_attachment_id = id;
        window_guard.release();
    }
    attachment->attachment_id = id;
    BlockPool* pool = database->permanent_pool ? database->permanent_pool : MEM_default_pool();
    EngineLock* lock = LCK_allocate(pool, LKT_ATTACHMENT, sizeof(int32_t));
    LCK_set_key(lock, id);
    lock->parent = database->database_lock;
    lock->database = database;
    lock->object = database;
    // When the lock is refused, its block goes back to the pool and attachment_lock stays null, so
    // a later call starts over with a new id. The number already counted is not given back.
    if (!LCK_take(context, lock, 6, 1)) {
        pool->release(lock);
        ERRS_rethrow();
    }
    attachment->attachment_lock = lock;
    return id;
}

// ---- clumps ----

bool PGSP_store_clump(EngineContext* context, int32_t page, uint8_t type, uint16_t length,
                      const void* data, int mode, bool write_on_release) {
    context = PCACHE_context(context);
    refuse_read_only(context);
    if (length > kHeaderClumpMaxLength)
        ERRS_raise_bugcheck(251);
    const ClumpLayout layout = layout_of(page);
    const uint32_t page_size = context->database->page_size;

    // Append mode skips the search, so the chain may then hold several clumps of one type.
    if (mode != kPgspClumpAppend) {
        PageWindow window;
        PageGuard window_guard(context, &window);
        bool replaced = false;
        const bool found = walk_clump_chain(window_guard, page, kPcacheLevelWrite, layout, [&](uint8_t* image) {
            const uint8_t* where = find_in(image, page_size, layout, type);
            if (!where)
                return false;
            // find_in returns a pointer to const; the offset is applied to the writable image to
            // get the same place.
            uint8_t* clump = image + (where - image);
            // Equal length is overwritten in place. A clump of length 0 has no data to change, so
            // the page is not even marked.
            if (clump[1] == length) {
                if (length > 0) {
                    mark(context, &window, write_on_release);
                    if (data)
                        std::memcpy(clump + 2, data, length);
                    else
                        std::memset(clump + 2, 0, length);
                }
                replaced = true;
            } else {
                // A clump of another length is removed here and stored again by the append below,
                // possibly on another page of the chain. The removal is written at release
                // whatever write_on_release says.
                PCACHE_mark_and_write_on_release(context, &window);
                remove_clump(image, layout, clump);
            }
            return true;
        });
        window_guard.release();
        if (replaced)
            return true;
        // Replace-only gives up only when no clump was found. One that was removed for its length
        // still has to be appended, or its value would be lost.
        if (!found && mode == kPgspClumpReplaceOnly)
            return false;
    }

    // Append on the first page of the chain with room.
    PageWindow window;
    PageGuard window_guard(context, &window);
    if (walk_clump_chain(window_guard, page, kPcacheLevelWrite, layout, [&](uint8_t* image) {
            // The comparison keeps one byte for the terminator. With page size 4096 and end 4090,
            // length 3 fits and puts the terminator at 4095; length 4 does not fit.
            if (2u + length >= page_size - end_of(image, layout))
                return false;
            mark(context, &window, write_on_release);
            append_clump(image, layout, type, length, data);
            return true;
        })) {
        window_guard.release();
        return true;
    }
    // No room on the chain: a new page holds the clump, linked from the
    // chain's last page (held still), which is written after it.
    uint8_t* image = window.page;
    PageWindow fresh;
    PageGuard fresh_guard(context, &fresh);
    PGSP_take_free_page(context, &fresh);
    fresh.page[0] = layout.type;
    // read_chain_header checks further header pages just as it checks a file's first one, so the
    // new page gets the page size and structure version as well.
    if (layout.type == PT_HEADER) {
        reinterpret_cast<HeaderPage*>(fresh.page)->page_size = static_cast<uint16_t>(page_size);
        reinterpret_cast<HeaderPage*>(fresh.page)->ods_version = context->database->ods_major;
    }
    // Makes the clump area empty first, because append_clump starts from the end stored in the
    // page.
    set_end(fresh.page, layout, layout.start);
    fresh.page[layout.start] = 0;
    append_clump(fresh.page, layout, type, length, data);
    const int32_t fresh_number = fresh.page_number;
    fresh_guard.release();
    // The link must not reach the disk before the page it names, or the chain would lead to a page
    // without content.
    PCACHE_write_after(context, &window, fresh_number);
    mark(context, &window, write_on_release);
    const uint32_t link = static_cast<uint32_t>(fresh_number);
    std::memcpy(image + layout.next_at, &link, sizeof link);
    window_guard.release();
    return true;
}

// Removes the first clump of the type it meets and stops there; false means that the chain has
// none. The change is marked but not forced out at release.
bool PGSP_delete_clump(EngineContext* context, int32_t page, uint8_t type) {
    context = PCACHE_context(context);
    refuse_read_only(context);
    const ClumpLayout layout = layout_of(page);
    const uint32_t page_size = context->database->page_size;
    PageWindow window;
    PageGuard window_guard(context, &window);
    const bool found = walk_clump_chain(window_guard, page, kPcacheLevelWrite, layout, [&](uint8_t* image) {
        const uint8_t* where = find_in(image, page_size, layout, type);
        if (!where)
            return false;
        PCACHE_mark_page(context, &window);
        remove_clump(image, layout, image + (where - image));
        return true;
    });
    window_guard.release();
    return found;
}

// The length is set only when the clump is found. A null buffer asks for presence and length
// alone; otherwise the buffer must have room for the whole clump, up to 255 bytes, as no size is
// passed in.
bool PGSP_find_clump(EngineContext* context, int32_t page, uint8_t type, uint16_t* length, void* buffer) {
    context = PCACHE_context(context);
    const ClumpLayout layout = layout_of(page);
    const uint32_t page_size = context->database->page_size;
    PageWindow window;
    PageGuard window_guard(context, &window);
    const bool found = walk_clump_chain(window_guard, page, kPcacheLevelRead, layout, [&](const uint8_t* image) {
        const uint8_t* clump = find_in(image, page_size, layout, type);
        if (!clump)
            return false;
        *length = clump[1];
        if (buffer && clump[1])
            std::memcpy(buffer, clump + 2, clump[1]);
        return true;
    });
    window_guard.release();
    return found;
}

// ---- header switches ----

namespace {

// Sets or clears one switch both in the header page and in the database's
// flags, so that the running database and the file agree.
void switch_header_flag(EngineContext* context, uint16_t header_flag, uint32_t database_flag, bool on) {
    DatabaseRecord* database = context->database;
    change_header(context, [&](HeaderPage* header) {
        if (on) {
            header->flags |= header_flag;
            database->flags |= database_flag;
        } else {
            header->flags &= static_cast<uint16_t>(~header_flag);
            database->flags &= ~database_flag;
        }
    });
}

}  // namespace

// The header is changed first, then the files already open, then the shadows. Files opened later
// follow through DBB_forced_writes, which PGSP_append_file and PGSP_open_continuation_files look
// at.
void PGSP_switch_forced_writes(EngineContext* context, int mode) {
    context = PCACHE_context(context);
    refuse_read_only(context);
    DatabaseRecord* database = context->database;
    const bool on = mode != 0;
    switch_header_flag(context, HDR_FORCE_WRITE, DBB_forced_writes, on);
    for (DatabaseFile* file = database->file; file; file = file->next)
        DBIO_set_forced_writes(file, on);
    // The shadow routines are asked for only when the database has shadows, and may still be null
    // when none are installed.
    if (const PcacheShadowRoutines* shadows = database->shadows ? PCACHE_shadow_routines() : nullptr)
        shadows->set_forced_writes(context, on);
}

void PGSP_switch_no_reserve(EngineContext* context, bool on) {
    context = PCACHE_context(context);
    refuse_read_only(context);
    switch_header_flag(context, HDR_NO_RESERVE, DBB_no_reserve, on);
}

void PGSP_switch_read_only(EngineContext* context, bool on) {
    context = PCACHE_context(context);
    switch_header_flag(context, HDR_READ_ONLY, DBB_read_only, on);
}

void PGSP_switch_dialect(EngineContext* context, int dialect) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    // Checked before the header is fetched. Dialect 0 is accepted and changes nothing.
    if (dialect != 0 && dialect != 1 && dialect != 3)
        ERRS_post_error(qel_inv_dialect_specified,
                        {STATUS_ARG_NUMBER, dialect, STATUS_ARG_CODE, qel_valid_db_dialects, STATUS_ARG_STRING,
                         STATUS_word("1 and 3"), STATUS_ARG_CODE, qel_dialect_not_changed});
    change_header(context, [&](HeaderPage* header) {
        // Returns from the change alone: the header has been marked already and is still released
        // and written.
        if (database->ods_major < 10 || dialect == 0)
            return;
        if (dialect == 1) {
            // Looks at both the page and the running database, so the warning appears when dialect
            // 3 was on in either, and not when dialect 1 is set again.
            const bool was_set = (header->flags & HDR_SQL_DIALECT_3) || (database->flags & DBB_sql_dialect_3);
            header->flags &= static_cast<uint16_t>(~HDR_SQL_DIALECT_3);
            database->flags &= ~DBB_sql_dialect_3;
            if (was_set)
                ERRS_set_warning(qel_dialect_reset_warning);
        } else {
            header->flags |= HDR_SQL_DIALECT_3;
            database->flags |= DBB_sql_dialect_3;
        }
    });
}

void PGSP_mark_log_change(EngineContext* context, int32_t transaction, uint32_t flags) {
    context = PCACHE_context(context);
    PageWindow window;
    PageGuard window_guard(context, &window);
    window.page_number = 2;
    auto* log = reinterpret_cast<LogControlPage*>(window_guard.fetch(kPcacheLevelWrite, PT_LOG));
    PCACHE_mark_and_write_on_release(context, &window);
    // Bits are added and none cleared, so an earlier added or deleted mark stays. Flags with
    // 0x4000 set give kLogAdded, flags without it kLogDeleted.
    log->log_flags |= (flags & 0x4000) ? kLogAdded : kLogDeleted;
    log->log_transaction = transaction;
    window_guard.release();
}

void PGSP_store_page_buffers(EngineContext* context, uint32_t count) {
    context = PCACHE_context(context);
    refuse_read_only(context);
    // Changes the stored count alone; nothing here resizes the running cache.
    change_header(context, [&](HeaderPage* header) { header->page_buffers = count; });
}

void PGSP_store_sweep_interval(EngineContext* context, int32_t interval) {
    // Stored as a 4-byte clump, the size read_clumps insists on. The running database's
    // sweep_interval is not changed here.
    PGSP_store_clump(context, 0, HCLUMP_SWEEP_INTERVAL, sizeof interval, &interval, kPgspClumpReplaceOrAppend, true);
}

// ---- continuation files ----

uint16_t PGSP_append_file(EngineContext* context, const char* name, uint32_t* first_page) {
    context = PCACHE_context(context);
    refuse_read_only(context);
    DatabaseRecord* database = context->database;
    // Pages in use stay in the files that hold them.
    const uint32_t in_use = static_cast<uint32_t>(PGSP_last_used_page(context));
    // The caller's value is corrected in place: with 1500 as the last page in use, a request for
    // 1000 becomes 1501.
    if (*first_page <= in_use)
        *first_page = in_use + 1;
    const uint32_t first = *first_page;
    if (first > kHighestPage)
        ERRS_raise_corruption(158);

    // Finds the last file, behind which DBIO_add_file links the new one; previous->next is
    // therefore the added file afterwards.
    DatabaseFile* previous = database->file;
    while (previous->next)
        previous = previous->next;

    const uint16_t sequence = DBIO_add_file(database, database->file, name, first);
    DatabaseFile* added = previous->next;
    if (database->flags & DBB_forced_writes)
        DBIO_set_forced_writes(added, true);

    // The new file's header: written through a buffer of its own to its
    // physical page 0 (its header offset is still 0).
    std::vector<uint8_t> image = own_page(database);
    PGSP_format_file_header(image.data(), database->page_size, database->ods_major, sequence);
    write_file_header(database, added, image.data());
    added->sequence = sequence;
    // Set only after the header is written. From now on the file's first database page is at
    // physical page 1, behind the header.
    added->header_offset = 1;

    // The previous file names the new one and its own last page.
    const uint32_t last = first - 1;
    // The primary file's header is page 0 of the database and goes through the cache and its clump
    // chain. This comes after the new file's own header is written, so the database never names a
    // file without one.
    if (previous == database->file) {
        PGSP_store_clump(context, 0, HCLUMP_CONTINUATION_FILE, static_cast<uint16_t>(added->name_length), added->name,
                         kPgspClumpReplaceOrAppend, true);
        PGSP_store_clump(context, 0, HCLUMP_LAST_LOGICAL_PAGE, sizeof last, &last, kPgspClumpReplaceOrAppend, true);
    } else {
        // The header of a continuation file has no page number in the database, so it is read,
        // changed and written back in a buffer outside the cache.
        std::vector<uint8_t> own = own_page(database);
        read_chain_header(database, previous, previous->first_page, own.data());
        auto* previous_header = reinterpret_cast<HeaderPage*>(own.data());
        PGSP_put_header_clump(previous_header, HCLUMP_CONTINUATION_FILE, added->name_length, added->name);
        PGSP_put_header_clump(previous_header, HCLUMP_LAST_LOGICAL_PAGE, sizeof last, &last);
        // The page does not pass through the cache, so its generation is counted up by hand.
        ++previous_header->page.generation;
        write_file_header(database, previous, own.data());
    }
    return sequence;
}

namespace {

// What the header pages of one file say about the next file.
struct NextFile {
    // One byte more than the longest clump, for the terminating zero.
    char name[kHeaderClumpMaxLength + 1] = {};
    size_t length = 0;
    uint32_t last = 0;
    // Needed because a last page of 0 could not be told from a missing clump.
    bool has_last = false;
};

// Adds to what earlier header pages of the same file gave; a clump found on a later page replaces
// the value found before.
void read_clumps(DatabaseRecord* database, const uint8_t* image, NextFile* next) {
    const uint16_t end = reinterpret_cast<const HeaderPage*>(image)->clump_end;
    const uint32_t page_size = database->page_size;
    if (auto* clump = reinterpret_cast<const uint8_t*>(
            PGSP_find_clump_in_image(image, page_size, kHeaderClumps, end, HCLUMP_CONTINUATION_FILE))) {
        next->length = clump[1];
        std::memcpy(next->name, clump + 2, next->length);
        next->name[next->length] = 0;
    }
    if (auto* clump = reinterpret_cast<const uint8_t*>(
            PGSP_find_clump_in_image(image, page_size, kHeaderClumps, end, HCLUMP_LAST_LOGICAL_PAGE));
        clump && clump[1] == sizeof next->last) {
        // Copied only when the clump has exactly 4 bytes; any other length counts as missing.
        std::memcpy(&next->last, clump + 2, sizeof next->last);
        next->has_last = true;
    }
    // The sweep interval goes straight into the running database, not into the result, and is left
    // alone when the database is read-only.
    if (!(database->flags & DBB_read_only)) {
        if (auto* clump = reinterpret_cast<const uint8_t*>(
                PGSP_find_clump_in_image(image, page_size, kHeaderClumps, end, HCLUMP_SWEEP_INTERVAL));
            clump && clump[1] == sizeof(int32_t))
            std::memcpy(&database->sweep_interval, clump + 2, sizeof(int32_t));
    }
}

}  // namespace

void PGSP_open_continuation_files(EngineContext* context, int shadow) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    // The chain starts at the database's primary file or at the shadow's
    // first file, whose header is the shadow's copy of page 0.
    DatabaseFile* first = database->file;
    // Shadow 0 stands for the database's own files. Any other number needs a chain from the shadow
    // routines; without one, bugcheck 161 is raised.
    if (shadow != 0) {
        const PcacheShadowRoutines* shadows = database->shadows ? PCACHE_shadow_routines() : nullptr;
        first = shadows ? shadows->chain_of(database, shadow) : nullptr;
        if (!first)
            ERRS_raise_bugcheck(161);
    }
    std::vector<uint8_t> image = own_page(database);
    const ClumpLayout layout = layout_of(0);
    DatabaseFile* file = first;
    while (file) {
        NextFile next;
        // The header chain of the primary file may run over several pages;
        // links come from disk, so a chain that comes back is damage.
        ChainWalk walk;
        // Each file starts again at its own header, with a new ChainWalk and an empty NextFile, so
        // nothing found for one file is carried over to the next.
        uint32_t header_page = file->first_page;
        walk.step(static_cast<int32_t>(header_page));
        for (;;) {
            read_chain_header(database, file, header_page, image.data());
            read_clumps(database, image.data(), &next);
            const uint32_t next_header = next_of(image.data(), layout);
            if (!next_header || file != database->file)
                break;  // only the database's own header runs over several pages
            walk.step(static_cast<int32_t>(next_header));
            header_page = next_header;
        }
        // Files behind the first carry a header page of their own ahead of their data. The first
        // file keeps the offset it has.
        if (file != first)
            file->header_offset = 1;
        // Both the name and the last page are needed to go on; without either the chain ends here.
        if (!next.length || !next.has_last)
            break;
        // Keeps a file that is already linked, so running this again opens just the missing end of
        // the chain.
        if (file->next) {  // already open
            file = file->next;
            continue;
        }
        // A name read from a file passes the rule every database name passes.
        if (!FNAME_database_allowed(next.name))
            ERRS_post_error(qel_io_error, {STATUS_ARG_STRING, STATUS_word("Database Access denied"),
                                           STATUS_ARG_STRING, STATUS_word("Database Access denied")});
        // A file must hold at least its own first page, and last + 1 must still be a valid page
        // number for the next file. Tested before the next file is opened.
        if (next.last < file->first_page || next.last >= kHighestPage)
            PAGE_raise_damaged(static_cast<int32_t>(file->first_page), PageDamage::chain_link);
        DatabaseFile* opened = DBIO_open_file(database, next.name, next.length);
        // Linked at once, so the opened file already belongs to the chain if a later step raises.
        file->next = opened;
        file->last_page = next.last;
        if (database->flags & DBB_forced_writes)
            DBIO_set_forced_writes(opened, true);
        // The page ranges join without a gap: a last page of 1500 makes 1501 the first page of the
        // next file, matching what PGSP_append_file stored.
        opened->first_page = next.last + 1;
        opened->sequence = static_cast<uint16_t>(file->sequence + 1);
        // Set before the next turn reads this file's header; transfer_file_header puts the offset
        // aside for that read.
        opened->header_offset = 1;
        file = opened;
    }
}

}  // namespace Kolvane
