// catalogue_population.cpp: SYSMETA_populate_catalog, the rows of a new
// database's catalogue, one step per group of system relations.
#include "engine/requests/catalogue/catalogue_population.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <tuple>

#include "engine/data/values/conversions.h"
#include "engine/data/values/data_types.h"
#include "engine/requests/catalogue/catalogue_reader.h"
#include "engine/requests/catalogue/catalogue_stores.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/requests/metadata/system_tables.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/index/index_builds.h"
#include "engine/storage/records/data_page.h"
#include "engine/storage/transactions/transaction.h"

namespace Kolvane {

namespace {

// Fills the catalogue of a new database from the compiled-in SYSMETA tables, in one fixed series
// of steps that share the system transaction. A step opens a CatalogueStore for one system
// relation and a list of columns, sets values by their position in that list, and calls store()
// for a row. Pages come first, because rows need somewhere to go. The security step comes last,
// because it looks up a generator and updates a relation row that earlier steps stored. A name
// missing from the compiled tables is a bugcheck, while a relation that this database's structure
// lacks is skipped by the page, relation and roles steps.
constexpr uint16_t kNameLength = 31;           // characters of a name column
constexpr int32_t kDatabaseRelationId = 128;   // RDB$DATABASE.RDB$RELATION_ID: the first user relation id
constexpr int32_t kDbkeyLength = 8;
constexpr int32_t kBlobSegmentLength = 80;
constexpr int16_t kCharsetUnicodeFss = 3;
constexpr int16_t kBlobSubTypeText = 1;
constexpr int32_t kObjectRelation = 0;  // RDB$OBJECT_TYPE of a relation
constexpr int32_t kObjectUser = 8;      // RDB$USER_TYPE of a user
constexpr const char* kRolesRelation = "RDB$ROLES";
constexpr const char* kDefaultClassGenerator = "SQL$DEFAULT";

// RDB$FIELD_TYPE: the BLR type code of a domain's data type.
int32_t blr_type_code(uint8_t dtype) {
    // 261 does not fit in a byte, so the code is held and returned as int32_t.
    constexpr int32_t kBlrBlob = 261;
    switch (dtype) {
    case DT_CHAR: return blr_text;
    case DT_VARCHAR: return blr_varying;
    case DT_SMALLINT: return blr_short;
    case DT_INTEGER: return blr_long;
    case DT_DOUBLE: return blr_double;
    case DT_TIMESTAMP: return blr_timestamp;
    case DT_BLOB: return kBlrBlob;
    // A domain of any other data type stops the creation here, so a new type in the system domain
    // table needs its own case first.
    default: ERRS_raise_bugcheck(229);
    }
}

// Upper-cases the letters a to z only (names may carry other bytes).
std::string upper_name(std::string_view name) {
    // The length never changes and bytes from 0x80 up pass through, so a multi-byte character is
    // not damaged: "bob_é" becomes "BOB_é".
    std::string upper(name);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

// A name that does not fit a name column fails as its store would, with
// the conversion's truncation error, before anything is written.
void check_name_fits(std::string_view name) {
    // The room is 32 bytes: 31 for the name and one for the terminator of the DT_CSTRING. The
    // converted copy is thrown away; the call matters for the error it raises, so a name of 32
    // plain letters fails while one of 31 passes.
    char room[kNameLength + 1] = {};
    const ValueDescriptor target = CONV_describe_text(DT_CSTRING, kCharsetUnicodeFss, sizeof room, room);
    CONV_move_value(CONV_describe_text(DT_CHAR, kCharsetUnicodeFss, static_cast<uint16_t>(name.size()),
                                       const_cast<char*>(name.data())),
                    target);
}

// Searches the compiled tables by exact name. The names looked up come from those tables or from
// constants here, never from the user, so a miss is an internal inconsistency and raises a
// bugcheck.
const SystemRelation& table_of(std::string_view name) {
    for (const SystemRelation& relation : SYSMETA_relations())
        if (name == relation.name)
            return relation;
    ERRS_raise_bugcheck(229);
}

// Goes from name to id through the compiled tables, then from id to the cached block. Unlike the
// steps that skip an absent relation, this one raises a bugcheck, so each relation named by a
// system index must have a block in this database.
RelationBlock* relation_of(EngineContext* context, std::string_view name) {
    RelationBlock* relation = META_find_relation_by_id(context, table_of(name).id, false);
    if (!relation)
        ERRS_raise_bugcheck(229);
    return relation;
}

// Step 2: the first pages of every system relation of the database.
void create_relation_pages(EngineContext* context) {
    for (const SystemRelation& table : SYSMETA_relations()) {
        RelationBlock* relation = META_find_relation_by_id(context, table.id, false);
        // A relation that already has pointer pages is left alone, so pages are never created for
        // it a second time.
        if (relation && !relation->pointer_pages)
            DPG_create_relation_pages(context, relation);
    }
}

// Step 3: RDB$RELATION_FIELDS and RDB$RELATIONS.
void store_relations(EngineContext* context, TransactionRecord* system, const std::string& owner) {
    // The first argument of a set call is the position in this column list: set_text(2, ...) fills
    // RDB$FIELD_SOURCE. Reordering the list without renumbering the calls below would put values
    // in the wrong columns. Both stores stay open through the loop because the rows of the two
    // relations alternate.
    CatalogueStore fields(context, system, "RDB$RELATION_FIELDS",
                          {"RDB$FIELD_NAME", "RDB$RELATION_NAME", "RDB$FIELD_SOURCE", "RDB$UPDATE_FLAG",
                           "RDB$SYSTEM_FLAG", "RDB$FIELD_ID", "RDB$FIELD_POSITION"});
    CatalogueStore relations(context, system, "RDB$RELATIONS",
                             {"RDB$RELATION_NAME", "RDB$RELATION_ID", "RDB$OWNER_NAME", "RDB$DBKEY_LENGTH",
                              "RDB$SYSTEM_FLAG", "RDB$FORMAT", "RDB$FIELD_ID"});
    const auto domains = SYSMETA_domains();
    for (const SystemRelation& table : SYSMETA_relations()) {
        const RelationBlock* relation = META_find_relation_by_id(context, table.id, false);
        if (!relation)
            continue;  // newer than the database's structure
        // The bound is the field count of the block, not of the compiled table, so a relation
        // fitted to an older structure gets rows for just its leading fields. This works as long
        // as newer fields stand at the end of the compiled table.
        for (uint16_t id = 0; id < relation->field_count; ++id) {
            const SystemField& field = table.fields[id];
            fields.set_text(0, field.name);
            fields.set_text(1, table.name);
            // field.domain is an index into the same domain table that store_domains writes out,
            // so the source named here gets its RDB$FIELDS row in the next step.
            fields.set_text(2, domains[field.domain].name);
            fields.set_number(3, field.update_flag);
            fields.set_number(4, 1);
            fields.set_number(5, id);
            // The position equals the id, since both are the field's place in the compiled table.
            fields.set_number(6, id);
            fields.store();
        }
        relations.set_text(0, table.name);
        relations.set_number(1, table.id);
        // Without an owner the column is not set at all, which stores null and not an empty name.
        if (!owner.empty())
            relations.set_text(2, owner);
        relations.set_number(3, kDbkeyLength);
        relations.set_number(4, 1);
        relations.set_number(5, 0);
        // This is the count of fields, and so the next free id: a relation with fields 0 to 4
        // stores 5.
        relations.set_number(6, relation->field_count);
        relations.store();
    }
}

// Step 4: RDB$FIELDS, one row per domain.
void store_domains(EngineContext* context, TransactionRecord* system) {
    // Positions 5 to 9 are set just for the domains they apply to, so the loop relies on a row not
    // inheriting values set for the row before it. A numeric domain without a default ends at
    // position 4.
    CatalogueStore rows(context, system, "RDB$FIELDS",
                        {"RDB$FIELD_NAME", "RDB$FIELD_TYPE", "RDB$FIELD_LENGTH", "RDB$FIELD_SCALE", "RDB$SYSTEM_FLAG",
                         "RDB$DEFAULT_VALUE", "RDB$CHARACTER_SET_ID", "RDB$COLLATION_ID", "RDB$FIELD_SUB_TYPE",
                         "RDB$SEGMENT_LENGTH"});
    for (const SystemDomain& domain : SYSMETA_domains()) {
        rows.set_text(0, domain.name);
        rows.set_number(1, blr_type_code(domain.dtype));
        rows.set_number(2, domain.length);
        rows.set_number(3, 0);
        rows.set_number(4, 1);
        if (domain.default_blr)
            rows.set_blob(5, domain.default_blr, domain.default_length);
        // charset_or_subtype means the character set for text domains and the sub-type for blobs.
        // A DT_CHAR domain in set 3 stores character set 3, collation 0 and sub-type 3; one in
        // another set leaves the sub-type unset.
        if (domain.dtype == DT_CHAR || domain.dtype == DT_VARCHAR) {
            rows.set_number(6, domain.charset_or_subtype);
            rows.set_number(7, 0);
            if (domain.charset_or_subtype == kCharsetUnicodeFss)
                rows.set_number(8, kCharsetUnicodeFss);
        } else if (domain.dtype == DT_BLOB) {
            // For a blob the same member goes to the sub-type column. A text blob (sub-type 1)
            // also gets character set 3, while other blobs have no character set.
            rows.set_number(8, domain.charset_or_subtype);
            rows.set_number(9, kBlobSegmentLength);
            if (domain.charset_or_subtype == kBlobSubTypeText)
                rows.set_number(6, kCharsetUnicodeFss);
        }
        rows.store();
    }
}

// Step 5: the one RDB$DATABASE row.
void store_database(EngineContext* context, TransactionRecord* system, const std::string& charset) {
    CatalogueStore row(context, system, "RDB$DATABASE", {"RDB$CHARACTER_SET_NAME", "RDB$RELATION_ID"});
    // Both branches are made string_view so that the conditional has one type; charset outlives
    // the call, so the view stays valid.
    row.set_text(0, charset.empty() ? std::string_view("NONE") : std::string_view(charset));
    row.set_number(1, kDatabaseRelationId);
    row.store();
}

// The position in the compiled table is the field id, the same rule by which store_relations
// numbers its rows. An index segment naming an unknown field raises a bugcheck.
uint16_t field_id_of(const SystemRelation& table, std::string_view name) {
    for (size_t i = 0; i < table.field_count; ++i)
        if (name == table.fields[i].name)
            return static_cast<uint16_t>(i);
    ERRS_raise_bugcheck(229);
}

// Step 6: the system indices, each built after its segment rows.
void store_indices(EngineContext* context, TransactionRecord* system) {
    // For one index the segment rows are stored while its description is filled in the same loop;
    // then the index is built, and its own row comes last because it needs the slot that the build
    // returns.
    CatalogueStore segments(context, system, "RDB$INDEX_SEGMENTS",
                            {"RDB$INDEX_NAME", "RDB$FIELD_NAME", "RDB$FIELD_POSITION"});
    CatalogueStore indices(context, system, "RDB$INDICES",
                           {"RDB$INDEX_NAME", "RDB$RELATION_NAME", "RDB$INDEX_ID", "RDB$INDEX_INACTIVE",
                            "RDB$SYSTEM_FLAG", "RDB$SEGMENT_COUNT", "RDB$UNIQUE_FLAG"});
    for (const SystemIndex& index : SYSMETA_indices()) {
        // The name is made from the number in the table: number 4 gives "RDB$INDEX_4". The segment
        // rows, the build and the index row all use this one string, which is what ties them
        // together.
        const std::string name = "RDB$INDEX_" + std::to_string(index.number);
        const SystemRelation& table = table_of(index.relation);
        IndexDescription description;
        description.segment_count = index.segment_count;
        description.flags = index.unique ? IDXF_UNIQUE : 0;
        for (uint8_t i = 0; i < index.segment_count; ++i) {
            const SystemIndexSegment& segment = index.segments[i];
            segments.set_text(0, name);
            segments.set_text(1, segment.field);
            segments.set_number(2, i);
            segments.store();
            // The build works with field ids, so the segment's name is resolved here. The order of
            // the segments is the order of the key.
            description.segments[i] = {field_id_of(table, segment.field), segment.key_type};
        }
        uint8_t slot = 0;
        float selectivity = 0;
        // The index is built over rows that earlier steps have already stored, so duplicates among
        // them in a unique index fail here. The selectivity comes back too, but no column below
        // records it.
        IDXM_build_index(context, relation_of(context, index.relation), &description, name.c_str(), &slot, nullptr,
                         &selectivity);
        indices.set_text(0, name);
        indices.set_text(1, index.relation);
        // Catalogue index ids count from 1 and slots from 0, so slot 0 is stored as 1. The plan
        // lookup in the catalogue reader subtracts the 1 again.
        indices.set_number(2, slot + 1);
        indices.set_number(3, 0);
        indices.set_number(4, 1);
        indices.set_number(5, index.segment_count);
        indices.set_number(6, index.unique ? 1 : 0);
        indices.store();
    }
}

// Step 7: RDB$TYPES, each distinct row once.
void store_types(EngineContext* context, TransactionRecord* system) {
    CatalogueStore rows(context, system, "RDB$TYPES",
                        {"RDB$FIELD_NAME", "RDB$TYPE", "RDB$TYPE_NAME", "RDB$SYSTEM_FLAG"});
    // The set holds views, not copies, of the names; this works because the compiled-in type table
    // outlives it.
    std::set<std::tuple<std::string_view, int16_t, std::string_view>> stored;
    for (const SystemType& type : SYSMETA_types()) {
        // The key is all three values together, so two names for the same field and value both get
        // a row, and just an exact repeat is dropped.
        if (!stored.emplace(type.field, type.value, type.name).second)
            continue;
        rows.set_text(0, type.field);
        rows.set_number(1, type.value);
        rows.set_text(2, type.name);
        rows.set_number(3, 1);
        rows.store();
    }
}

// Step 8: RDB$CHARACTER_SETS, then RDB$COLLATIONS.
void store_character_sets(EngineContext* context, TransactionRecord* system) {
    {
        // The inner block frees this store's request before the one for collations is opened.
        CatalogueStore rows(context, system, "RDB$CHARACTER_SETS",
                            {"RDB$CHARACTER_SET_NAME", "RDB$DEFAULT_COLLATE_NAME", "RDB$CHARACTER_SET_ID",
                             "RDB$BYTES_PER_CHARACTER", "RDB$SYSTEM_FLAG"});
        for (const SystemCharset& charset : SYSMETA_charsets()) {
            rows.set_text(0, charset.name);
            // The default collation bears the name of the set itself, so the collation tables
            // below must hold an entry of that name for the set.
            rows.set_text(1, charset.name);
            rows.set_number(2, charset.id);
            rows.set_number(3, charset.bytes_per_character);
            rows.set_number(4, 1);
            rows.store();
        }
    }
    CatalogueStore rows(context, system, "RDB$COLLATIONS",
                        {"RDB$COLLATION_NAME", "RDB$COLLATION_ID", "RDB$CHARACTER_SET_ID", "RDB$SYSTEM_FLAG"});
    // Two tables feed one relation through the same store; the code page collations follow the
    // others.
    for (const auto& table : {SYSMETA_collations(), SYSMETA_code_page_collations()}) {
        for (const SystemCollation& collation : table) {
            rows.set_text(0, collation.name);
            rows.set_number(1, collation.collation_id);
            rows.set_number(2, collation.charset_id);
            rows.set_number(3, 1);
            rows.store();
        }
    }
}

// Step 9: RDB$GENERATORS (the ids come from the relation's trigger).
void store_generators(EngineContext* context, TransactionRecord* system) {
    // The id column is left out of the list on purpose, so that the trigger's value stands. These
    // rows must exist before secure_roles looks up its generator.
    CatalogueStore rows(context, system, "RDB$GENERATORS", {"RDB$GENERATOR_NAME", "RDB$SYSTEM_FLAG"});
    for (const char* name : SYSMETA_generators()) {
        rows.set_text(0, name);
        rows.set_number(1, 1);
        rows.store();
    }
}

// Steps 10 and 11: RDB$TRIGGERS and RDB$TRIGGER_MESSAGES.
void store_triggers(EngineContext* context, TransactionRecord* system) {
    {
        CatalogueStore rows(context, system, "RDB$TRIGGERS",
                            {"RDB$TRIGGER_NAME", "RDB$RELATION_NAME", "RDB$TRIGGER_BLR", "RDB$TRIGGER_TYPE",
                             "RDB$FLAGS", "RDB$SYSTEM_FLAG", "RDB$TRIGGER_SEQUENCE"});
        for (const SystemTrigger& trigger : SYSMETA_triggers()) {
            rows.set_text(0, trigger.name);
            rows.set_text(1, trigger.relation);
            // A trigger without BLR keeps its row, with a null BLR column.
            if (trigger.blr)
                rows.set_blob(2, trigger.blr, trigger.blr_length);
            rows.set_number(3, trigger.type);
            rows.set_number(4, trigger.flags);
            rows.set_number(5, 1);
            rows.set_number(6, 0);
            rows.store();
        }
    }
    CatalogueStore rows(context, system, "RDB$TRIGGER_MESSAGES",
                        {"RDB$TRIGGER_NAME", "RDB$MESSAGE_NUMBER", "RDB$MESSAGE"});
    for (const SystemTriggerMessage& message : SYSMETA_trigger_messages()) {
        rows.set_text(0, message.trigger);
        rows.set_number(1, message.number);
        rows.set_text(2, message.text);
        rows.store();
    }
}

// Step 12: who may use RDB$ROLES.  The owner holds every privilege with
// grant option, everyone may select; both security classes carry the
// owner's access list.
void secure_roles(EngineContext* context, TransactionRecord* system, const std::string& owner) {
    // A database whose structure has no roles relation needs none of these rows, so the step ends
    // before it takes a generator value.
    if (!META_find_relation_by_id(context, table_of(kRolesRelation).id, false))
        return;
    const int generator = META_find_generator_id(context, kDefaultClassGenerator);
    // The lookup gives -1 for an unknown name and 0 for the generator that numbers the others.
    // Neither can supply class numbers, so both are refused.
    if (generator <= 0)
        ERRS_post_error(qel_gennotdef, {STATUS_ARG_STRING, STATUS_word(ERRS_save_string(kDefaultClassGenerator, std::strlen(kDefaultClassGenerator)))});
    // Steps the generator by 1 and takes the new value, so that the class name is not handed out
    // again: a value of 1 gives "SQL$DEFAULT1".
    const int64_t number = DPG_generator_value(context, generator, false, 1);
    const std::string default_class = kDefaultClassGenerator + std::to_string(number);
    const std::vector<uint8_t> acl = SYSMETA_roles_access_list(owner);
    {
        CatalogueStore privileges(context, system, "RDB$USER_PRIVILEGES",
                                  {"RDB$USER", "RDB$GRANTOR", "RDB$PRIVILEGE", "RDB$GRANT_OPTION", "RDB$RELATION_NAME",
                                   "RDB$USER_TYPE", "RDB$OBJECT_TYPE"});
        // The grantor is the owner in every row, including the one for PUBLIC; just the user, the
        // privilege and the grant option vary.
        auto grant = [&](std::string_view user, std::string_view privilege, int32_t grant_option) {
            privileges.set_text(0, user);
            privileges.set_text(1, owner);
            privileges.set_text(2, privilege);
            privileges.set_number(3, grant_option);
            privileges.set_text(4, kRolesRelation);
            privileges.set_number(5, kObjectUser);
            privileges.set_number(6, kObjectRelation);
            privileges.store();
        };
        // Five rows for the owner and one for PUBLIC make six.
        for (std::string_view privilege : {"S", "I", "U", "D", "R"})
            grant(owner, privilege, 1);
        grant("PUBLIC", "S", 0);
    }
    {
        CatalogueStore classes(context, system, "RDB$SECURITY_CLASSES", {"RDB$SECURITY_CLASS", "RDB$ACL"});
        for (const std::string& name : {std::string("SQL$") + kRolesRelation, default_class}) {
            classes.set_text(0, name);
            // The list is 18 bytes longer than the owner's name, whose length was checked before,
            // so the size fits in 16 bits easily.
            classes.set_blob(1, acl.data(), static_cast<uint16_t>(acl.size()));
            classes.store();
        }
    }
    // Updates the row that store_relations wrote for the relation. It comes after the classes are
    // stored, so the name it sets already has its row.
    catalogue_set_text(context, system, "RDB$RELATIONS", "RDB$RELATION_NAME", kRolesRelation, "RDB$DEFAULT_CLASS",
                       default_class);
}

}  // namespace

// The result is four leading bytes, the name, and a fixed tail of 14 bytes. An owner of 6 letters
// gives 4 + 6 + 14 = 24 bytes.
std::vector<uint8_t> SYSMETA_roles_access_list(std::string_view owner) {
    static constexpr uint8_t kTail[] = {0, 2, 6, 1, 3, 5, 4, 0, 1, 0, 2, 4, 0, 0};
    // Sized first and filled in place: inserts into a vector just made from
    // a list draw a false bounds warning from the optimiser.
    std::vector<uint8_t> acl(4 + owner.size() + sizeof kTail);
    acl[0] = 1;
    acl[1] = 1;
    acl[2] = 3;
    // The length is one byte, so the name may have at most 255 bytes. SYSMETA_populate_catalog has
    // checked it against a name column before this runs.
    acl[3] = static_cast<uint8_t>(owner.size());
    std::copy(owner.begin(), owner.end(), acl.begin() + 4);
    std::copy(std::begin(kTail), std::end(kTail), acl.begin() + 4 + static_cast<std::ptrdiff_t>(owner.size()));
    return acl;
}

void SYSMETA_populate_catalog(EngineContext* context, std::string_view owner_name, std::string_view charset_name) {
    const std::string owner = upper_name(owner_name);
    const std::string charset = upper_name(charset_name);
    // Both checks come before the first write, so a bad name fails while the database is still
    // without catalogue rows.
    check_name_fits(owner);
    check_name_fits(charset);
    TransactionRecord* system = TRN_init_system_transaction(context);
    create_relation_pages(context);
    store_relations(context, system, owner);
    store_domains(context, system);
    store_database(context, system, charset);
    // Relations, fields, domains and the database row are stored by now, so their indices are
    // built in one pass over those rows.
    store_indices(context, system);
    store_types(context, system);
    store_character_sets(context, system);
    store_generators(context, system);
    store_triggers(context, system);
    secure_roles(context, system, owner);
}

}  // namespace Kolvane
