// shadow_services.cpp: the shadows' RDB$FILES rows read and changed through
// the uncached internal requests.
#include "engine/requests/catalogue/shadow_services.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/requests/catalogue/internal_requests.h"
#include "engine/storage/pages/database_file.h"
#include "engine/storage/shadows/shadow_files.h"
#include "engine/storage/shadows/shadow_set.h"
#include "engine/storage/shadows/shadow_switch.h"

namespace Kolvane {

namespace {

// The first file of every shadow, read whole before any is opened: opening
// one may erase rows.
std::vector<ShadowFileRow> first_files(EngineContext* context) {
    std::vector<ShadowFileRow> rows;
    InternalQuery query(context, InternalRequest::shadow_first_files);
    query.set_number(0, 0);
    while (query.next()) {
        // Shadow 0's rows are the database's own files, so letting one through would have it
        // opened as a shadow.
        if (query.null(1) || query.number(1) == 0)
            continue;
        // Null flags become 0, which is no definition flag at all.
        rows.push_back({query.text(0), static_cast<uint16_t>(query.number(1)),
                        static_cast<uint16_t>(query.null(2) ? 0 : query.number(2))});
    }
    return rows;
}

// Answers every row of the shadow.
void change_rows(EngineContext* context, InternalRequest number, uint16_t shadow, RowAnswer answer,
                 std::optional<int32_t> value = std::nullopt) {
    InternalQuery query(context, number);
    query.set_number(0, shadow);
    // The span covers the value only for a modify: a modify to 0 passes one element holding 0,
    // while an erase passes an empty span and ignores the value.
    while (query.next())
        META_answer_row(query, answer, std::span(&value, answer == RowAnswer::modify ? 1 : 0));
}

// Whether the stored name, expanded, is the file the database runs on.
bool names_database_file(const DatabaseRecord* database, const std::string& name) {
    if (!database->file || name.empty())
        return false;
    char expanded[KO_PATH_LENGTH];
    if (!DBIO_expand_file_name(name.c_str(), name.size(), expanded))
        return false;
    // Only the stored name is expanded here, and the match is byte for byte, so a difference in
    // case alone makes two files.
    return std::strcmp(expanded, database->file->name) == 0;
}

}  // namespace

void META_load_shadows(EngineContext* context, uint16_t start_flags) {
    // The rows are collected and their query is destroyed before SHADOW_load_defined is entered.
    SHADOW_load_defined(context, first_files(context), start_flags);
}

void META_erase_shadow_rows(EngineContext* context, uint16_t number) {
    change_rows(context, InternalRequest::shadow_rows, number, RowAnswer::erase);
    // The walk goes on after a match, since it flags each block with this number; the blocks stay
    // linked in the list.
    for (ShadowBlock* shadow = context->database->shadows; shadow; shadow = shadow->next) {
        if (shadow->number == number)
            shadow->flags |= SHADOW_DELETE;
    }
    if (SHADOW_claim_update(context, 0))
        SHADOW_bump_count(context);
}

void META_store_shadow_file_flags(EngineContext* context, uint16_t number, uint16_t file_flags) {
    change_rows(context, InternalRequest::shadow_rows, number, RowAnswer::modify, file_flags);
}

void META_promote_shadow_files(EngineContext* context) {
    // This must come first: the renumbering below moves rows into shadow 0, and a later erase
    // would take them too.
    change_rows(context, InternalRequest::shadow_rows, 0, RowAnswer::erase);
    std::optional<uint16_t> promoted;
    {
        InternalQuery query(context, InternalRequest::shadow_file_names);
        while (query.next()) {
            // Once a row has matched, later names are no longer expanded or compared.
            if (!promoted && !query.null(1) && query.number(1) != 0 &&
                names_database_file(context->database, query.text(0))) {
                promoted = static_cast<uint16_t>(query.number(1));
                META_answer_row(query, RowAnswer::erase);
                continue;
            }
            META_answer_row(query, RowAnswer::keep);
        }
    }
    // For example, if shadow 2 has files a and b and the database runs on a, the loop erases a's
    // row and sets promoted to 2, and b's row then gets number 0. Without a match no shadow is
    // renumbered.
    if (promoted)
        change_rows(context, InternalRequest::shadow_renumber, *promoted, RowAnswer::modify, 0);
}

void META_install_shadow_services() {
    ShadowCatalogue catalogue;
    catalogue.load_shadows = &META_load_shadows;
    catalogue.erase_shadow_rows = &META_erase_shadow_rows;
    catalogue.store_shadow_file_flags = &META_store_shadow_file_flags;
    catalogue.promote_shadow_files = &META_promote_shadow_files;
    SHADOW_install_catalogue(&catalogue);
}

void META_uninstall_shadow_services() { SHADOW_install_catalogue(nullptr); }

}  // namespace Kolvane
