// shadow_files.cpp: making and creating shadows, continuation files of a
// shadow, opening the defined shadows at attach, bringing them up to date,
// a shadow activated as the database, and removing a dropped shadow's files.
#include "engine/storage/shadows/shadow_files.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "common/config/file_names.h"
#include "common/errors/exceptions.h"
#include "common/memory/scope_guard.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/cache/cache_writer.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/pages/page_header.h"
#include "engine/storage/shadows/shadow_switch.h"
#include "engine/storage/space/page_space.h"
#include "platform/file.h"

namespace Kolvane {

namespace {

// A name the header clumps cannot hold is refused as the create would be.
void refuse_long_name(const char* name) {
    // The limit applies to the expanded name, so a short relative name can still be refused once
    // its full path is longer than kHeaderClumpMaxLength.
    char expanded[KO_PATH_LENGTH];
    const size_t length = DBIO_expand_file_name(name, 0, expanded);
    if (length > kHeaderClumpMaxLength)
        DBIO_raise_io_error("CreateFile (create)", nullptr, qel_io_create_err, ENAMETOOLONG);
}

// A page-sized buffer of the caller's own for header pages written past
// the cache.
std::vector<uint8_t> own_page(const DatabaseRecord* database) { return std::vector<uint8_t>(database->page_size, 0); }

// A null file matches nothing. Names are compared byte for byte, so two spellings that differ in
// case count as different names.
bool same_name(const DatabaseFile* file, const char* name) { return file && std::strcmp(file->name, name) == 0; }

// Whether the database's own chain, or that of a shadow other than except,
// holds a file of that name.
bool name_in_use(DatabaseRecord* database, const ShadowBlock* except, const char* name) {
    for (const DatabaseFile* file = database->file; file; file = file->next) {
        if (same_name(file, name))
            return true;
    }
    for (const ShadowBlock* shadow = database->shadows; shadow; shadow = shadow->next) {
        if (shadow == except)
            continue;
        for (const DatabaseFile* file = shadow->file; file; file = file->next) {
            if (same_name(file, name))
                return true;
        }
        // Files on a retired chain still count as used, so a name found there is reported just
        // like one on the current chain.
        for (const DatabaseFile* file = shadow->retired_chain; file; file = file->next) {
            if (same_name(file, name))
                return true;
        }
    }
    return false;
}

// Whether the header image read from a shadow's first file is a shadow of
// this database (whose header is `own`).
bool belongs_here(DatabaseRecord* database, const HeaderPage* own, const uint8_t* image) {
    const auto* header = reinterpret_cast<const HeaderPage*>(image);
    const HeaderClump* root = PGSP_find_clump_in_image(image, database->page_size, kHeaderClumps,
                                                       header->clump_end, HCLUMP_ROOT_FILE_NAME);
    // A header image without a root file name clump cannot be judged at all, so this is a bugcheck
    // and not a plain false.
    if (!root)
        ERRS_raise_bugcheck(163);
    const std::string root_name(reinterpret_cast<const char*>(root->data()), root->length);
    // A different root name alone does not disqualify the file. If the header names a.db and the
    // database is now b.db, the shadow is refused only while a.db still exists; once a.db is gone,
    // as after a rename, the creation date decides.
    if (root_name != database->file->name && SHADOW_file_exists(root_name.c_str(), root_name.size()))
        return false;
    if (std::memcmp(&header->creation_date, &own->creation_date, sizeof own->creation_date) != 0)
        return false;
    // Even with name and date matching, an image whose header flags are all zero is refused.
    return header->flags != 0;
}

// Opens the shadow's files and makes it; a failure raises, nothing kept.
void open_shadow(EngineContext* context, const char* expanded, uint16_t number, uint16_t definition) {
    DatabaseRecord* database = context->database;
    DatabaseFile* file = DBIO_open_file(database, expanded, 0);
    // Until SHADOW_make has taken the chain, a raise must free it here. Afterwards the shadow
    // block owns it, so this guard is dismissed and the unlink guard takes over; with both active
    // the chain would be freed twice.
    auto close = make_scope_guard([&] { SHADOW_free_chain(file); });
    if (database->flags & DBB_forced_writes)
        DBIO_set_forced_writes(file, true);
    // A conditional shadow skips the header comparison and is not marked SHADOW_COMPLETE further
    // down.
    if (!(definition & kShadowFileConditional)) {
        PageGuard header(context, 0);
        const auto* own = reinterpret_cast<const HeaderPage*>(header.fetch(kPcacheLevelRead, PT_HEADER));
        std::vector<uint8_t> image = own_page(database);
        DBIO_read_page(file, database, 0, image.data());
        if (!belongs_here(database, own, image.data()))
            DBIO_raise_io_error("CreateFile (open)", file, qel_io_open_err, ENOENT);
        // own points into the cached header page and is valid only up to this release, so the
        // comparison has to be finished by now.
        header.release();
    }
    ShadowBlock* shadow = SHADOW_make(context, file, number, definition);
    close.dismiss();
    auto unlink = make_scope_guard([&] { SHADOW_delete(context, shadow); });
    if (!(definition & kShadowFileConditional))
        shadow->flags |= SHADOW_COMPLETE;
    // Runs under the unlink guard: if a continuation file cannot be opened, the shadow just made
    // is deleted again and the caller sees only the failure.
    PGSP_open_continuation_files(context, number);
    unlink.dismiss();
}

}  // namespace

ShadowBlock* SHADOW_make(EngineContext* context, DatabaseFile* chain, uint16_t number, uint16_t definition) {
    context = PCACHE_context(context);
    SHADOW_install_cache_routines();
    return SHADOW_link(context->database, chain, number, definition);
}

ShadowBlock* SHADOW_create(EngineContext* context, const char* name, uint16_t number, uint16_t definition) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    refuse_long_name(name);
    // The header copied into the shadow also carries the database's own name as its root file
    // clump, which belongs_here reads back at a later open, so that name must fit as well.
    if (database->file && database->file->name_length > kHeaderClumpMaxLength)
        DBIO_raise_io_error("CreateFile (create)", database->file, qel_io_create_err, ENAMETOOLONG);
    DatabaseFile* file = DBIO_create_file(database, name, 0, false);
    // A copy of the name, because the remove guard runs after the file block that held it has been
    // freed.
    const std::string created = file->name;
    // Guards run in reverse order of declaration. This one comes first so that on failure the file
    // is closed by the later guard before it is removed from disk.
    auto remove = make_scope_guard([&] { plat::remove_file(created.c_str(), nullptr); });
    auto close = make_scope_guard([&] { SHADOW_free_chain(file); });
    if (database->flags & DBB_forced_writes)
        DBIO_set_forced_writes(file, true);
    SHADOW_hold_lock(context);
    ShadowBlock* shadow = SHADOW_make(context, file, number, definition);
    close.dismiss();
    auto unlink = make_scope_guard([&] { SHADOW_delete(context, shadow); });
    // A conditional shadow takes the header too: its flag is set aside
    // while page 0 is written to every shadow.
    const uint16_t conditional = shadow->flags & SHADOW_CONDITIONAL;
    shadow->flags &= ~SHADOW_CONDITIONAL;
    {
        // Puts the flag back on a raise too. For a shadow that was not conditional the saved value
        // is 0 and nothing changes.
        auto restore = make_scope_guard([&] { shadow->flags |= conditional; });
        PageGuard header(context, 0);
        header.fetch(kPcacheLevelWrite, PT_HEADER);
        PCACHE_mark_and_write_on_release(context, header.window());
        // The write to the shadows happens in this release, so it must stay inside the block,
        // while the conditional flag is still cleared. A failure here leaves both the unlink and
        // the remove guard active.
        header.release();
    }
    unlink.dismiss();
    remove.dismiss();
    return shadow;
}

uint16_t SHADOW_add_continuation(EngineContext* context, const char* name, uint32_t first_page, uint16_t number) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    ShadowBlock* shadow = SHADOW_find(database, number, true);
    if (!shadow)
        return 0;
    refuse_long_name(name);
    ShadowPin pin(shadow);
    DatabaseFile* previous = shadow->file;
    while (previous->next)
        previous = previous->next;
    // Each file must start past the start of the one before it. With the last file starting at
    // page 1000, 1001 is accepted and 1000 is refused.
    if (first_page <= previous->first_page)
        ERRS_raise_corruption(158);
    const uint16_t sequence = DBIO_add_file(database, shadow->file, name, first_page);
    // previous was the last file of the chain, so the file DBIO_add_file has just hung on it is
    // its next.
    DatabaseFile* added = previous->next;
    if (database->flags & DBB_forced_writes)
        DBIO_set_forced_writes(added, true);

    std::vector<uint8_t> image = own_page(database);
    PGSP_format_file_header(image.data(), database->page_size, database->ods_major, sequence);
    // The checksum covers the finished page, so it is stored last; a later change to the image
    // would leave it wrong.
    PCACHE_store_checksum(image.data(), database->page_size, database->ods_major);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    if (!DBIO_write_file_header(added, database, image.data(), status))
        return 0;
    added->header_offset = 1;

    if (previous == shadow->file) {
        // The first file's header is the shadow's copy of page 0: rebuilt
        // with the new clumps at its next write.
        SHADOW_rewrite_header(context);
        return sequence;
    }
    // A later file's header is no copy of page 0, so it is built anew in full, now naming the file
    // that follows it and the last page it holds itself.
    std::vector<uint8_t> own = own_page(database);
    PGSP_format_file_header(own.data(), database->page_size, database->ods_major, previous->sequence);
    auto* header = reinterpret_cast<HeaderPage*>(own.data());
    // The previous file ends right before the new one: a first_page of 5001 gives it 5000 as its
    // last page.
    const uint32_t last = first_page - 1;
    PGSP_put_clump_in_image(header, HCLUMP_CONTINUATION_FILE, added->name_length, added->name);
    PGSP_put_clump_in_image(header, HCLUMP_LAST_LOGICAL_PAGE, sizeof last, &last);
    PCACHE_store_checksum(own.data(), database->page_size, database->ods_major);
    if (!DBIO_write_file_header(previous, database, own.data(), status))
        return 0;
    return sequence;
}

void SHADOW_open_at_attach(EngineContext* context, const char* name, uint16_t number, uint16_t definition,
                           bool quiet) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    if (SHADOW_find(database, number, true))
        return;
    char expanded[KO_PATH_LENGTH];
    if (!DBIO_expand_file_name(name, 0, expanded))
        DBIO_raise_io_error("CreateFile (open)", nullptr, qel_io_open_err, ENOENT);
    // The attached database file is itself this shadow's file. That is accepted only when a shadow
    // in use already has the name as its first file; otherwise the attach is refused.
    if (same_name(database->file, expanded)) {
        for (const ShadowBlock* shadow = database->shadows; shadow; shadow = shadow->next) {
            if ((shadow->flags & SHADOW_IN_USE) && same_name(shadow->file, expanded))
                return;
        }
        ERRS_post_error(qel_shadow_accessed);
    }
    // Any status_exception from the name check or from open_shadow, which undoes its own work,
    // ends in the handling by kind below. Other exceptions pass through to the caller.
    try {
        // A name read from the catalogue passes the rule every database
        // file passes; one outside it is not opened (the shadow is
        // unavailable).
        if (!FNAME_database_allowed(expanded))
            ERRS_post_error(qel_io_error, {STATUS_ARG_STRING, STATUS_word("Database Access denied"),
                                           STATUS_ARG_STRING, STATUS_word("Database Access denied")});
        open_shadow(context, expanded, number, definition);
        return;
    } catch (const status_exception&) {
        // What failed is reported below, as the shadow's kind asks.
        SHADOW_clear_status();
    }
    // A manual shadow keeps its catalogue rows: the attach fails with the shadow's number, or with
    // quiet set goes on without it. Any other shadow has its rows erased and the attach continues.
    if (definition & kShadowFileManual) {
        if (!quiet)
            ERRS_post_error(qel_shadow_missing, {STATUS_ARG_NUMBER, number});
        return;
    }
    if (auto erase = SHADOW_catalogue().erase_shadow_rows)
        erase(context, number);
    vtd__write_log("shadow %s deleted from database %s due to unavailability on attach", expanded,
                   SHADOW_database_name(database));
}

void SHADOW_load_defined(EngineContext* context, const std::vector<ShadowFileRow>& rows, uint16_t start_flags) {
    DatabaseRecord* database = context->database;
    for (const ShadowFileRow& row : rows) {
        if ((row.flags & kShadowFileActive) && !(row.flags & kShadowFileInactive))
            SHADOW_open_at_attach(context, row.name.c_str(), row.number, row.flags, start_flags != 0);
        // Rows are matched to blocks by number, so the several file rows of one shadow mark the
        // same block. Inactive rows mark it as well; they only skip the opening above.
        for (ShadowBlock* shadow = database->shadows; shadow; shadow = shadow->next) {
            if (shadow->number != row.number || (shadow->flags & (SHADOW_DELETE | SHADOW_UNAVAILABLE)))
                continue;
            shadow->flags |= SHADOW_FOUND;
            // One row without the conditional flag is enough to make the shadow unconditional in
            // memory.
            if (!(row.flags & kShadowFileConditional))
                shadow->flags &= ~SHADOW_CONDITIONAL;
        }
    }
    // Shadows that no row marked are dropped. With rows for shadow 1 alone, 1 loses its mark,
    // ready for the next load, and 2 gets SHADOW_DELETE. Blocks already marked deleted or
    // unavailable were passed over above and so land here too.
    for (ShadowBlock* shadow = database->shadows; shadow; shadow = shadow->next) {
        if (shadow->flags & SHADOW_FOUND)
            shadow->flags &= ~SHADOW_FOUND;
        else
            shadow->flags |= SHADOW_DELETE;
    }
    SHADOW_drop_unavailable(context);
}

void SHADOW_attach(EngineContext* context, bool activate, uint16_t start_flags, const std::vector<int32_t>* pages) {
    context = PCACHE_context(context);
    SHADOW_install_cache_routines();
    // Activation precedes load_shadows so that the load reads the catalogue as the promotion left
    // it.
    if (activate)
        SHADOW_activate(context);
    SHADOW_hold_lock(context);
    if (auto load = SHADOW_catalogue().load_shadows)
        load(context, start_flags);
    PCACHE_update_shadows(context, pages);
}

void PCACHE_update_shadows(EngineContext* context, const std::vector<int32_t>* pages) {
    context = PCACHE_context(context);
    // Without a list nothing happens, not even the write of dirty pages at the end; an empty list
    // still reaches that write.
    if (!pages)
        return;
    bool failed = false;
    QEL_STATUS first[QEL_STATUS_LENGTH] = {};
    for (int32_t page_number : *pages) {
        PageGuard page(context, page_number);
        page.fetch(kPcacheLevelWrite, 0);
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        // The write stands first in the condition on purpose: every page is still written to the
        // shadows after one has failed, and failed only keeps later errors from replacing the
        // first. Swapping the operands would stop the writes at the first failure.
        if (!PCACHE_write_to_shadows(context, nullptr, page->buffer, status, true, false) && !failed) {
            std::memcpy(first, status, sizeof status);
            failed = true;
        }
        page.release();
    }
    // Raised only after the whole list has been tried and each page released.
    if (failed)
        PCACHE_raise_status(first);
    PCACHE_write_dirty(context, kPcacheWriteAllNotOnDisk, 0);
}

void SHADOW_activate(EngineContext* context) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    vtd__write_log("activating shadow file %s", database->file ? database->file->name : "");
    if (auto promote = SHADOW_catalogue().promote_shadow_files)
        promote(context);
    PageGuard header_page(context, 0);
    auto* header = reinterpret_cast<HeaderPage*>(header_page.fetch(kPcacheLevelWrite, PT_HEADER));
    PCACHE_mark_and_write_on_release(context, header_page.window());
    // Cleared only after the promotion has returned, so a raise there leaves the flag set. The
    // page was marked before the change, but it is written at the release and so carries it.
    header->flags &= ~HDR_ACTIVE_SHADOW;
    header_page.release();
}

int SHADOW_remove_dropped(EngineContext* context, uint16_t number) {
    context = PCACHE_context(context);
    DatabaseRecord* database = context->database;
    int removed = 0;
    for (ShadowBlock* shadow = database->shadows; shadow;) {
        // Taken before SHADOW_delete, after which the block must not be read any more.
        ShadowBlock* next = shadow->next;
        if (shadow->number != number || (shadow->flags & SHADOW_IN_USE)) {
            shadow = next;
            continue;
        }
        // The names are copied while the chain still exists, since the files are removed only
        // after the shadow and its chain are gone.
        std::vector<std::string> names;
        for (const DatabaseFile* file = shadow->file; file; file = file->next)
            names.emplace_back(file->name);
        shadow->flags |= SHADOW_DELETE;
        SHADOW_delete(context, shadow);
        for (const std::string& name : names) {
            // The dropped shadow has left the list by now, so no exception is needed: a match
            // means the database or another shadow uses the file, and it stays on disk.
            if (name_in_use(database, nullptr, name.c_str()))
                continue;
            // A file that cannot be removed is left out of the count and raises nothing.
            if (plat::remove_file(name.c_str(), nullptr))
                ++removed;
        }
        shadow = next;
    }
    return removed;
}

}  // namespace Kolvane
