// security_classes.cpp: the attachment's evaluated classes, the demands
// against them and the effective mask.
#include "engine/entry/security/security_classes.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/memory/scope_guard.h"
#include "engine/entry/context/entry_utilities.h"
#include "engine/entry/security/access_lists.h"
#include "engine/requests/catalogue/internal_requests.h"
#include "engine/requests/executor/builtin_operations.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_services.h"

namespace Kolvane {

namespace {
constexpr uint8_t code_of(AclPrivilege privilege) { return static_cast<uint8_t>(privilege); }
}  // namespace

// The order decides which privilege a refusal names when several bits are demanded. For a demand
// of 0x3 (read and write) the scan meets the write row before the read row, so the message says
// "write". The closing row must keep bit 0, because the scan has no other end.
const PrivilegeRow SECCL_PRIVILEGES[] = {
    {kPrivProtect, "protect", code_of(AclPrivilege::protect)},
    {kPrivControl, "control", code_of(AclPrivilege::control)},
    {kPrivDelete, "delete", code_of(AclPrivilege::erase)},
    {kPrivInsert, "insert/write", code_of(AclPrivilege::insert)},
    {kPrivUpdate, "update/write", code_of(AclPrivilege::update)},
    {kPrivEraseWrite, "delete/write", code_of(AclPrivilege::erase_write)},
    {kPrivWrite, "write", code_of(AclPrivilege::write)},
    {kPrivRead, "read/select", code_of(AclPrivilege::read)},
    {kPrivGrant, "grant", code_of(AclPrivilege::grant)},
    {kPrivReferences, "references", code_of(AclPrivilege::references)},
    {kPrivExecute, "execute", code_of(AclPrivilege::execute)},
    {0, "", 0},
};

namespace {

constexpr int16_t kSecurityClassType = 29;
constexpr size_t kObjectNameLength = 31;

// SYSDBA and the database's owner: the only users a missing class admits.
bool privileged(EngineContext* context) {
    // Backs the returned pointer when the attachment carries no identity of its own, so it has to
    // live until the flags have been read.
    UserIdentity scratch;
    return SECCL_current_user(context, &scratch)->flags & (USR_sysdba | USR_owner);
}

// What the class grants the context's user now.
uint16_t granted(EngineContext* context, const SecurityClass* entry) {
    // A missing entry carries mask 0, so this test must come first; without it SYSDBA and the
    // owner would be shut out as well.
    if (entry->missing)
        return privileged(context) ? kPrivAll : 0;
    return entry->mask;
}

// An exact comparison with the stored name, which was trimmed and cut to fit before it was stored,
// so a name with trailing blanks finds nothing.
SecurityClass* find_cached(AttachmentRecord* attachment, std::string_view name) {
    for (SecurityClass* entry = attachment->security_classes; entry; entry = entry->next)
        if (name == entry->name)
            return entry;
    return nullptr;
}

// Evaluates entry again: its mask, or missing when the row is gone.
void evaluate_into(EngineContext* context, SecurityClass* entry) {
    // Evaluated with no view, trigger or procedure, because the cached mask is shared by every
    // request of the attachment; grants that depend on the path are worked out afresh in
    // SECCL_demand_access. If this throws, the entry still holds its former values.
    const uint16_t mask = SECCL_evaluate_class(context, entry->name, nullptr, nullptr, nullptr);
    // kClassExists separates a class whose list grants nothing from one without a row: both give
    // no privilege bits, but only the second is marked missing and admits the owner.
    entry->missing = !(mask & kClassExists);
    entry->mask = entry->missing ? 0 : mask;
}

// Callers must first establish that nothing beyond read is demanded, since this looks only at the
// attachment's flags.
bool backup_or_internal(const AttachmentRecord* attachment) {
    return attachment->flags & (ATT_backup | ATT_security_db);
}

[[noreturn]] void refuse(uint16_t required, const char* object_kind, const char* object_name) {
    const char* privilege = "";
    // Stops at the first table row that shares a bit with required, so one privilege is reported
    // even if several were demanded. With no match the name stays empty.
    for (const PrivilegeRow* row = SECCL_PRIVILEGES; row->bit; ++row)
        if (row->bit & required) {
            privilege = row->name;
            break;
        }
    ERRS_post_error(qel_no_priv, {STATUS_ARG_STRING, STATUS_word(privilege), STATUS_ARG_STRING,
                                  STATUS_word(object_kind ? object_kind : ""), STATUS_ARG_STRING,
                                  STATUS_word(object_name ? object_name : "")});
}

SecurityClass* lookup_for_services(EngineContext* context, const char* name) {
    // The null test comes before the call because a string_view cannot be built from a null
    // pointer.
    return name ? SECCL_lookup_class(context, name) : nullptr;
}

uint16_t class_mask_of(EngineContext* context, const char* name) {
    const SecurityClass* entry = name ? SECCL_lookup_class(context, name) : nullptr;
    // No class means all privilege bits, which leaves the caller's mask unchanged when the two are
    // combined with AND.
    return entry ? granted(context, entry) : kPrivAll;
}

// An object's name as the catalogue holds it: at most 31 characters,
// trailing blanks cut.
std::string object_name(std::string_view name) {
    // Cutting comes before trimming, because the cut can leave blanks at the new end.
    return std::string(ENG_trim_blanks(name.substr(0, kObjectNameLength)));
}

// The class column of the object's row (empty: no row, or a null column).
std::string class_of_named(EngineContext* context, InternalRequest number, const std::string& name, uint16_t column) {
    std::string class_name;
    InternalQuery query(context, number);
    query.set_text(0, name);
    // Runs until the rows are exhausted, not just to the first one; if several rows had a class,
    // the last would count.
    while (query.next())
        if (!query.null(column))
            class_name = query.text(column);
    return class_name;
}

struct IndexOwner {
    std::string index;           // the index's own name
    std::string relation;        // the relation it belongs to
    std::string security_class;  // the relation's class (empty: none)
    std::string default_class;   // the class of the relation's columns that name none
};

struct KeyColumn {
    int32_t position = 0;
    std::string name;
    std::string security_class;  // empty: the relation's default class applies
};

// Turns a null column into an empty string, which the callers read as "names no class".
std::string text_or_empty(const InternalQuery& query, uint16_t column) {
    return query.null(column) ? std::string() : query.text(column);
}

// The index's relation, by the index's name or else by relation and id;
// nullopt when the catalogue has no such index with its relation.
std::optional<IndexOwner> index_owner(EngineContext* context, const std::string& index, const std::string& relation,
                                      int32_t index_id) {
    const bool by_name = !index.empty();
    InternalQuery query(context,
                        by_name ? InternalRequest::index_relation_classes : InternalRequest::index_id_relation_classes);
    // The two requests take different parameters: the name alone, or the relation in slot 0 and
    // the id in slot 1. An index name wins when both are given.
    if (by_name) {
        query.set_text(0, index);
    } else {
        query.set_text(0, relation);
        query.set_number(1, index_id);
    }
    std::optional<IndexOwner> owner;
    // Only the first row is kept, but the loop still reads to the end so that the request is
    // finished.
    while (query.next())
        if (!owner)
            owner = IndexOwner{text_or_empty(query, 3), text_or_empty(query, 0), text_or_empty(query, 1),
                               text_or_empty(query, 2)};
    return owner;
}

// The index's key columns in key order, each with its own class.
std::vector<KeyColumn> key_columns(EngineContext* context, const IndexOwner& owner) {
    std::vector<KeyColumn> columns;
    {
        // The inner block ends the query before the sorting starts. A null position counts as 0
        // and so sorts with the leading columns.
        InternalQuery query(context, InternalRequest::index_segment_classes);
        query.set_text(0, owner.index);
        query.set_text(1, owner.relation);
        while (query.next())
            columns.push_back({query.null(2) ? 0 : query.number(2), text_or_empty(query, 0), text_or_empty(query, 1)});
    }
    // Stable, so columns with equal positions stay in the order in which they were fetched.
    std::stable_sort(columns.begin(), columns.end(),
                     [](const KeyColumn& a, const KeyColumn& b) { return a.position < b.position; });
    return columns;
}

}  // namespace

SecurityClass* SECCL_lookup_class(EngineContext* context, std::string_view name) {
    name = ENG_trim_blanks(name);
    AttachmentRecord* attachment = context ? context->attachment : nullptr;
    if (name.empty() || !attachment)
        return nullptr;
    // Leaves room for the NUL: a name of 70 characters is cut to 63. It must happen before the
    // search, as the list holds names in their cut form.
    if (name.size() >= kClassNameBytes)
        name = name.substr(0, kClassNameBytes - 1);
    if (SecurityClass* entry = find_cached(attachment, name)) {
        // Only missing entries are evaluated again here; a class that has a row keeps its mask
        // until SECCL_refresh_class is called. The entry stays owned by the attachment, so callers
        // must not free it.
        if (entry->missing)
            evaluate_into(context, entry);
        return entry;
    }
    void* memory = ENG_alloc_cleared(context->database->permanent_pool, sizeof(SecurityClass), kSecurityClassType);
    auto* entry = new (memory) SecurityClass;
    // Frees the block if the evaluation throws. The entry is linked into the list only after the
    // guard is dismissed, so a half-made class is never found there.
    auto release = make_scope_guard([&] { BlockPool::release(entry); });
    // Copies no NUL; the terminator comes from the zero-initialised array and from the cut to 63
    // characters above.
    std::memcpy(entry->name, name.data(), name.size());
    evaluate_into(context, entry);
    release.dismiss();
    entry->next = attachment->security_classes;
    attachment->security_classes = entry;
    return entry;
}

SecurityClass* SECCL_refresh_class(EngineContext* context, std::string_view name) {
    name = ENG_trim_blanks(name);
    AttachmentRecord* attachment = context ? context->attachment : nullptr;
    SecurityClass* entry = attachment ? find_cached(attachment, name) : nullptr;
    if (!entry)
        return nullptr;
    // Updates the entry in place, so pointers to it, such as the attachment's database_class, see
    // the new mask.
    evaluate_into(context, entry);
    if (!entry->missing)
        return entry;
    // Forgetting this entry would set database_class to null, which means no restriction, and so
    // would open the whole database when its class is dropped.
    if (attachment->database_class == entry)
        return entry;  // the database's class stays named, and admits only SYSDBA and the owner
    // Frees the entry, so a pointer obtained from an earlier lookup must not be used after a null
    // return.
    SECCL_forget_class(attachment, entry);
    return nullptr;
}

void SECCL_forget_class(AttachmentRecord* attachment, SecurityClass* entry) {
    // Walks the links, not the entries, so removing the head needs no special case.
    for (SecurityClass** link = &attachment->security_classes; *link; link = &(*link)->next)
        if (*link == entry) {
            *link = entry->next;
            break;
        }
    if (attachment->database_class == entry)
        attachment->database_class = nullptr;
    BlockPool::release(entry);
}

void SECCL_release_classes(AttachmentRecord* attachment) {
    // Cleared first because it points into the list that is about to be freed.
    attachment->database_class = nullptr;
    while (SecurityClass* entry = attachment->security_classes) {
        attachment->security_classes = entry->next;
        BlockPool::release(entry);
    }
}

void SECCL_load_database_class(EngineContext* context) {
    std::string name;
    {
        // The query is closed before the lookup below runs its own catalogue reads.
        InternalQuery query(context, InternalRequest::database_class);
        if (query.next() && !query.null(0))
            name = query.text(0);
        while (query.next()) {
        }
    }
    context->attachment->database_class = name.empty() ? nullptr : SECCL_lookup_class(context, name);
}

void SECCL_demand_access(EngineContext* context, const SecurityClass* security_class, RelationBlock* view,
                         const char* trigger_name, const char* procedure_name, uint16_t required,
                         const char* object_kind, const char* object_name) {
    AttachmentRecord* attachment = context ? context->attachment : nullptr;
    if (!attachment)
        return;
    // Tested before the exemption for reads and before the database class, so an unreadable list
    // also refuses a backup attachment.
    if (security_class && !security_class->missing && (security_class->mask & kClassUnreadable))
        ERRS_post_error(qel_no_priv,
                        {STATUS_ARG_STRING, STATUS_word("(ACL unrecognized)"), STATUS_ARG_STRING,
                         STATUS_word("security_class"), STATUS_ARG_STRING, STATUS_word(security_class->name)});
    // True when nothing but read is asked: 0x1 leaves 0, while 0x3 leaves the write bit 0x2 and
    // loses the exemption. A demand of 0 also qualifies.
    const bool read_only = (required & ~kPrivRead) == 0;
    if (read_only && backup_or_internal(attachment))
        return;
    // Needed in addition to the object's class and tested even when the object has none, so an
    // object's own grants cannot make up for a bit missing here.
    if (const SecurityClass* database_class = attachment->database_class)
        if ((granted(context, database_class) & required) != required)
            refuse(required, "DATABASE", "");
    // Every demanded bit must be present: with required 0x3 and a mask of 0x21 the result is 0x1,
    // and the demand goes on to the check by context.
    if (!security_class || (granted(context, security_class) & required) == required)
        return;
    // The cached mask did not suffice, so the list is read again for the view, trigger or
    // procedure in use. The result is not stored, because it holds only for this path. A missing
    // class has no list to read.
    if ((view || trigger_name || procedure_name) && !security_class->missing) {
        const uint16_t in_context =
            SECCL_evaluate_class(context, security_class->name, view, trigger_name, procedure_name);
        // Readability is tested again because this is a fresh read of the list, not the cached
        // mask checked earlier.
        if (!(in_context & kClassUnreadable) && (in_context & required) == required)
            return;
    }
    refuse(required, object_kind, object_name);
}

void SECCL_demand_relation_access(EngineContext* context, std::string_view relation_name, uint16_t required) {
    const std::string name = object_name(relation_name);
    const std::string class_name = class_of_named(context, InternalRequest::relation_security, name, 1);
    // An empty class name gives a null entry, and the demand then tests only the database class.
    const SecurityClass* entry = SECCL_lookup_class(context, class_name);
    SECCL_demand_access(context, entry, nullptr, nullptr, nullptr, required, "TABLE", name.c_str());
}

void SECCL_demand_procedure_access(EngineContext* context, std::string_view procedure_name, uint16_t required) {
    const std::string name = object_name(procedure_name);
    const std::string class_name = class_of_named(context, InternalRequest::procedure_security, name, 0);
    const SecurityClass* entry = SECCL_lookup_class(context, class_name);
    SECCL_demand_access(context, entry, nullptr, nullptr, name.c_str(), required, "PROCEDURE", name.c_str());
}

void SECCL_demand_column_access(EngineContext* context, std::string_view index_name, std::string_view relation_name,
                                int32_t index_id, uint16_t required) {
    const std::string index(ENG_trim_blanks(index_name));
    const std::string relation(ENG_trim_blanks(relation_name));
    if (index.empty() && relation.empty())
        return;
    const std::optional<IndexOwner> owner = index_owner(context, index, relation, index_id);
    if (!owner)
        return;
    // Every row is read before the first demand, so a refusal leaves no
    // catalogue request running.
    const std::vector<KeyColumn> columns = key_columns(context, *owner);
    // The table comes before its columns, and the first refusal ends the whole check, so a user
    // lacking both is told about the table.
    const SecurityClass* table = SECCL_lookup_class(context, owner->security_class);
    SECCL_demand_access(context, table, nullptr, nullptr, nullptr, required, "TABLE", owner->relation.c_str());
    for (const KeyColumn& column : columns) {
        // If both names are empty the lookup returns null, and the column adds no restriction of
        // its own.
        const std::string& class_name = column.security_class.empty() ? owner->default_class : column.security_class;
        const SecurityClass* entry = SECCL_lookup_class(context, class_name);
        SECCL_demand_access(context, entry, nullptr, nullptr, nullptr, required, "COLUMN", column.name.c_str());
    }
}

uint16_t SECCL_compute_mask(EngineContext* context, const char* relation_name, const char* field_name) {
    AttachmentRecord* attachment = context ? context->attachment : nullptr;
    if (!attachment)
        return kPrivAll;
    // Each class can only take bits away. With 0x23 from the database class and 0x21 from the
    // relation's, the AND gives 0x21, and the final kPrivAll drops kClassExists, leaving 0x1
    // (read).
    uint16_t mask = attachment->database_class ? granted(context, attachment->database_class) : kPrivAll;
    if (!relation_name)
        return mask & kPrivAll;
    RelationBlock* relation = META_find_relation(context, ENG_trim_blanks(relation_name));
    if (!relation)
        return mask & kPrivAll;
    META_load_relation(context, relation);
    mask &= class_mask_of(context, relation->security_class);
    if (field_name) {
        // A negative id means the field was not found; the mask then stays that of the database
        // and the relation. The id is narrowed to 16 bits only after that test.
        const int id = META_find_field_id(context, relation, ENG_trim_blanks(field_name));
        if (const FieldBlock* field = id >= 0 ? META_field_of_relation(relation, static_cast<uint16_t>(id)) : nullptr)
            mask &= class_mask_of(context, field->security_class);
    }
    // Removes the bits that are not privileges. An unreadable class leaves 0 here and raises no
    // error, unlike in SECCL_demand_access.
    return mask & kPrivAll;
}

void SECCL_install_access_checks() {
    // Starts from a copy of the installed table, so that the entries not set here keep their
    // values when it is installed again.
    EngineServices services = ENGSVC_installed();
    services.lookup_security_class = &lookup_for_services;
    services.demand_access = &SECCL_demand_access;
    ENGSVC_install(&services);
    EXE_install_access_mask_routine(&SECCL_compute_mask);
}

void SECCL_uninstall_access_checks() {
    // Clears just the two entries set at installation and leaves the rest of the table as it
    // stands.
    EngineServices services = ENGSVC_installed();
    services.lookup_security_class = nullptr;
    services.demand_access = nullptr;
    ENGSVC_install(&services);
    EXE_install_access_mask_routine(nullptr);
}

}  // namespace Kolvane
