// shadow_set.cpp: the shadow list of a database, references and pins of
// shadow blocks, closing and freeing their files, the shadow header copy
// and the installed catalogue routines.
#include "engine/storage/shadows/shadow_set.h"

#include <cstring>
#include <mutex>
#include <new>

#include "common/memory/memory_pool.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/pages/page_header.h"
#include "platform/file.h"

namespace Kolvane {

namespace {

std::mutex catalogue_lock;
ShadowCatalogue installed_catalogue;

}  // namespace

void SHADOW_free_chain(DatabaseFile* chain) {
    DBIO_close_files(chain);
    while (chain) {
        DatabaseFile* next = chain->next;
        chain->~DatabaseFile();
        BlockPool::release(chain);
        chain = next;
    }
}

namespace {

// The last reference is gone: nobody transfers through the files any more.
void free_shadow(ShadowBlock* shadow) {
    if (shadow->file && !(shadow->flags & SHADOW_IN_USE))
        SHADOW_free_chain(shadow->file);
    if (shadow->retired_chain)
        SHADOW_free_chain(shadow->retired_chain);
    shadow->~ShadowBlock();
    BlockPool::release(shadow);
}

void drop_reference(ShadowBlock* shadow) {
    if (shadow->references.fetch_sub(1) == 1)
        free_shadow(shadow);
}

}  // namespace

bool SHADOW_usable(const ShadowBlock* shadow) {
    return !(shadow->flags & (SHADOW_DELETE | SHADOW_UNAVAILABLE | SHADOW_IN_USE | SHADOW_CONDITIONAL));
}

ShadowBlock* SHADOW_find(DatabaseRecord* database, int number, bool usable_only) {
    for (ShadowBlock* shadow = database->shadows; shadow; shadow = shadow->next) {
        if (shadow->number == number && (!usable_only || SHADOW_usable(shadow)))
            return shadow;
    }
    return nullptr;
}

ShadowBlock* SHADOW_link(DatabaseRecord* database, DatabaseFile* chain, uint16_t number, uint16_t definition) {
    BlockPool* pool = database->permanent_pool ? database->permanent_pool : MEM_default_pool();
    auto* shadow = new (pool->allocate(sizeof(ShadowBlock), kShadowBlockType)) ShadowBlock;
    shadow->file = chain;
    shadow->number = number;
    if (definition & kShadowFileManual)
        shadow->flags |= SHADOW_MANUAL;
    if (definition & kShadowFileConditional)
        shadow->flags |= SHADOW_CONDITIONAL;
    ShadowBlock** link = &database->shadows;
    while (*link && (*link)->number <= number)
        link = &(*link)->next;
    shadow->next = *link;
    *link = shadow;
    return shadow;
}

void SHADOW_delete(EngineContext* context, ShadowBlock* shadow) {
    DatabaseRecord* database = context->database;
    for (ShadowBlock** link = &database->shadows; *link; link = &(*link)->next) {
        if (*link == shadow) {
            *link = shadow->next;
            shadow->next = nullptr;
            drop_reference(shadow);
            return;
        }
    }
}

void SHADOW_close_all(EngineContext* context) {
    for (ShadowBlock* shadow = context->database->shadows; shadow; shadow = shadow->next) {
        if (!(shadow->flags & SHADOW_IN_USE))
            DBIO_close_files(shadow->file);
        if (shadow->retired_chain)
            DBIO_close_files(shadow->retired_chain);
    }
}

bool SHADOW_file_exists(const char* name, size_t length) {
    char expanded[KO_PATH_LENGTH];
    if (!name || !DBIO_expand_file_name(name, length, expanded))
        return false;
    plat::OsError error{};
    const int fd = plat::open_file(expanded, {.write = false}, &error);
    if (fd < 0)
        return false;
    plat::close_file(fd, nullptr);
    return true;
}

ShadowPin::ShadowPin(ShadowBlock* shadow) : shadow_(shadow) {
    if (shadow_)
        shadow_->references.fetch_add(1);
}

ShadowPin& ShadowPin::operator=(ShadowPin&& other) noexcept {
    if (this != &other) {
        reset();
        shadow_ = other.shadow_;
        other.shadow_ = nullptr;
    }
    return *this;
}

void ShadowPin::reset() {
    if (shadow_)
        drop_reference(shadow_);
    shadow_ = nullptr;
}

void SHADOW_build_header(DatabaseRecord* database, const ShadowBlock* shadow, const uint8_t* page0, uint8_t* image) {
    const uint32_t page_size = database->page_size;
    std::memset(image, 0, page_size);
    std::memcpy(image, page0, kHeaderClumps);
    auto* header = reinterpret_cast<HeaderPage*>(image);
    header->clump_end = kHeaderClumps;
    header->next_header_page = 0;
    header->flags |= HDR_ACTIVE_SHADOW;
    // The root name is the primary file's: the chain the database was
    // opened on, which a retired chain still names after a switch.
    const DatabaseFile* primary = database->file;
    for (const ShadowBlock* other = database->shadows; other; other = other->next) {
        if ((other->flags & SHADOW_IN_USE) && other->retired_chain)
            primary = other->retired_chain;
    }
    // A name is never cut to fit a clump (it would name another file);
    // SHADOW_create and SHADOW_add_continuation refuse such names.
    if (primary && primary->name_length <= kHeaderClumpMaxLength)
        PGSP_put_clump_in_image(header, HCLUMP_ROOT_FILE_NAME, primary->name_length, primary->name);
    if (const DatabaseFile* second = shadow->file ? shadow->file->next : nullptr;
        second && second->name_length <= kHeaderClumpMaxLength) {
        PGSP_put_clump_in_image(header, HCLUMP_CONTINUATION_FILE, second->name_length, second->name);
        const uint32_t last = shadow->file->last_page;
        PGSP_put_clump_in_image(header, HCLUMP_LAST_LOGICAL_PAGE, sizeof last, &last);
    }
    PCACHE_store_checksum(image, page_size, database->ods_major);
}

void SHADOW_install_catalogue(const ShadowCatalogue* catalogue) {
    std::lock_guard<std::mutex> hold(catalogue_lock);
    installed_catalogue = catalogue ? *catalogue : ShadowCatalogue{};
}

ShadowCatalogue SHADOW_catalogue() {
    std::lock_guard<std::mutex> hold(catalogue_lock);
    return installed_catalogue;
}

void SHADOW_clear_status() {
    QEL_STATUS* vector = ERRS_status_vector();
    vector[0] = 1;
    vector[1] = 0;
    vector[2] = 0;
}

const char* SHADOW_database_name(const DatabaseRecord* database) {
    if (database->file_name)
        return database->file_name->text();
    return database->file ? database->file->name : "";
}

}  // namespace Kolvane
