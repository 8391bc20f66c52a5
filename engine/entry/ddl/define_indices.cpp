// define_indices.cpp: reads an index definition, checks its key columns,
// its length and its partner, and stores its segment and index rows and
// the triggers of its referential actions.

#include "engine/entry/ddl/define_indices.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/errors/message_format.h"
#include "engine/data/intl/charset_text.h"
#include "engine/entry/ddl/ddl_errors.h"
#include "engine/entry/ddl/ddl_names.h"
#include "engine/entry/ddl/ddl_requests.h"
#include "engine/entry/ddl/define_triggers.h"
#include "engine/entry/ddl/referential_actions.h"
#include "engine/requests/catalogue/internal_requests.h"
#include "include/qvapi.h"

namespace Kolvane {

namespace {

// DDL messages of the index verb.
constexpr uint16_t kNoRelation = 14;
// Covers three steps: the lookup of a key column, the computation of its key length and the
// storing of the segment rows.
constexpr uint16_t kSegmentFailed = 15;
constexpr uint16_t kPartnerLookupFailed = 17;
constexpr uint16_t kNoMatchingUniqueKey = 18;
constexpr uint16_t kLookupFailed = 19;
constexpr uint16_t kNoPrimaryKey = 20;
constexpr uint16_t kIndexStoreFailed = 21;
constexpr uint16_t kBlobKey = 116;
constexpr uint16_t kArrayKey = 117;
constexpr uint16_t kKeyTooLong = 118;
constexpr uint16_t kNoSegments = 119;
constexpr uint16_t kColumnNotFound = 120;
constexpr uint16_t kReferenceCountDiffers = 133;
constexpr uint16_t kComputedKey = 179;
constexpr uint16_t kRelationLookupFailed = 180;
constexpr uint16_t kIndexOnView = 181;

constexpr int32_t kTypeText = 14;
constexpr int32_t kTypeVarying = 37;
constexpr int32_t kTypeBlob = 261;
// Key bytes counted for a column that is neither text nor varying, whatever its declared length: a
// 2-byte integer counts 8 as well.
constexpr size_t kOtherKeyLength = 8;

// A trigger verb that follows a referential action, read once the key's
// pairs are known: where its operand starts.
struct ActionTriggerVerb {
    ReferentialEvent event;
    ReferentialAction action;
    // Points into the definition's own bytes, just past the trigger verb's code, so it is usable
    // only while those bytes stay in place.
    const uint8_t* operand;
};

// The index being read.
struct IndexReading {
    std::string name;
    std::string relation;
    // Column names in key order; the position in this list becomes the stored segment position.
    // Names whose lookup failed are kept here too.
    std::vector<std::string> segments;
    // One entry for each column that was found and accepted, so it runs parallel to segments only
    // when found equals segments.size(); check_key establishes that.
    std::vector<size_t> key_lengths;
    size_t found = 0;
    // Empty means that the definition named no columns, which selects the primary key of the
    // referenced table; find_partner then fills the list in.
    std::vector<std::string> referenced_columns;
    // Empty means that the index is not a foreign key; a clause with an empty name is refused so
    // that the two cases stay apart.
    std::string referenced_table;
    std::optional<int32_t> unique, inactive, type;
    BlobId description{};
    // One bit for each action read: the low four bits for update, the high four for delete. See
    // action_bit.
    uint8_t actions = 0;
    std::vector<ActionTriggerVerb> triggers;
};

// ---- catalogue requests ----

const DdlRequest& relation_view_request() {
    static const DdlRequest request({{"RDB$RELATIONS"}, {{0, "RDB$RELATION_NAME"}}, {}, {{0, "RDB$VIEW_BLR"}}});
    return request;
}

// Context 0 the column, 1 its domain.
const DdlRequest& key_column_request() {
    // DYN_key_column reads these outputs by their place in the list, 0 to 10, so a change of order
    // here must be made there too. Collation, null flag and default come twice, from the column
    // and from its domain.
    static const DdlRequest request({{"RDB$RELATION_FIELDS", "RDB$FIELDS"},
                                     {{0, "RDB$RELATION_NAME"}, {0, "RDB$FIELD_NAME"}},
                                     {{{1, "RDB$FIELD_NAME"}, {0, "RDB$FIELD_SOURCE"}}},
                                     {{1, "RDB$FIELD_TYPE"},
                                      {1, "RDB$FIELD_LENGTH"},
                                      {1, "RDB$CHARACTER_SET_ID"},
                                      {0, "RDB$COLLATION_ID"},
                                      {1, "RDB$COLLATION_ID"},
                                      {1, "RDB$DIMENSIONS"},
                                      {1, "RDB$COMPUTED_BLR"},
                                      {0, "RDB$NULL_FLAG"},
                                      {1, "RDB$NULL_FLAG"},
                                      {0, "RDB$DEFAULT_VALUE"},
                                      {1, "RDB$DEFAULT_VALUE"}}});
    return request;
}

// Context 0 the constraint, 1 its index.
const DdlRequest& unique_keys_request() {
    static const DdlRequest request(
        {{"RDB$RELATION_CONSTRAINTS", "RDB$INDICES"},
         {{0, "RDB$RELATION_NAME"}},
         {{{1, "RDB$INDEX_NAME"}, {0, "RDB$INDEX_NAME"}}},
         {{0, "RDB$CONSTRAINT_NAME"}, {0, "RDB$CONSTRAINT_TYPE"}, {1, "RDB$INDEX_NAME"}, {1, "RDB$UNIQUE_FLAG"}}});
    return request;
}

const DdlRequest& index_segments_request() {
    // The rows must arrive in key order, because find_partner compares the resulting list with the
    // referenced columns element by element.
    static const DdlRequest request({{"RDB$INDEX_SEGMENTS"},
                                     {{0, "RDB$INDEX_NAME"}},
                                     {},
                                     {{0, "RDB$FIELD_NAME"}, {0, "RDB$FIELD_POSITION"}},
                                     {{0, "RDB$FIELD_POSITION"}}});
    return request;
}

const DdlRequest& store_segment_request() {
    static const DdlRequest request("RDB$INDEX_SEGMENTS", {"RDB$INDEX_NAME", "RDB$FIELD_NAME", "RDB$FIELD_POSITION"});
    return request;
}

const DdlRequest& store_index_request() {
    // RDB$FOREIGN_KEY takes the name of the partner index, not that of the referenced table.
    // store_index_row sets the values by their place in this list.
    static const DdlRequest request("RDB$INDICES",
                                    {"RDB$INDEX_NAME", "RDB$RELATION_NAME", "RDB$SEGMENT_COUNT", "RDB$UNIQUE_FLAG",
                                     "RDB$INDEX_INACTIVE", "RDB$INDEX_TYPE", "RDB$FOREIGN_KEY", "RDB$DESCRIPTION"});
    return request;
}

// A null flag counts as not set, the same as a stored 0.
bool flag_set(const InternalQuery& query, uint16_t column) { return !query.null(column) && query.number(column) != 0; }

// Tells only whether a view BLR is present, so a relation without a row also answers false.
bool relation_is_view(const DdlVerbContext& verb, std::string_view relation) {
    DdlQuery query(verb.context, verb.transaction, relation_view_request());
    query.set_text(0, relation);
    bool view = false;
    while (query.next())
        view = view || !query.null(0);
    return view;
}

// The rows of one index definition.
struct IndexRow {
    std::string name;
    std::string relation;
    int32_t segment_count = 0;
    std::optional<int32_t> unique, inactive, type;
    std::string partner;
    BlobId description{};
};

void store_index_segment(const DdlVerbContext& verb, std::string_view index, std::string_view column,
                         int32_t position) {
    DdlStore store(verb.context, verb.transaction, store_segment_request());
    store.set_text(0, index);
    store.set_text(1, column);
    // Positions count from 0.
    store.set_number(2, position);
    store.run();
}

void store_index_row(const DdlVerbContext& verb, const IndexRow& row) {
    DdlStore store(verb.context, verb.transaction, store_index_request());
    store.set_text(0, row.name);
    store.set_text(1, row.relation);
    store.set_number(2, row.segment_count);
    store.set_optional(3, row.unique);
    store.set_optional(4, row.inactive);
    store.set_optional(5, row.type);
    if (!row.partner.empty())
        store.set_text(6, row.partner);
    store.set_blob(7, row.description);
    store.run();
}

// A stored default's expression: its BLR without the version byte and the
// final blr_eoc; empty when there is none or it has not that shape.
std::vector<uint8_t> default_expression(const DdlVerbContext& verb, const BlobId& id) {
    if (id.null())
        return {};
    std::vector<uint8_t> blr = META_read_blob(verb.context, id, verb.transaction);
    // Three bytes is the least that holds a version byte, one byte of expression and blr_eoc. The
    // size is tested first, so front() and back() are not called on an empty vector.
    if (blr.size() < 3 || (blr.front() != blr_version4 && blr.front() != blr_version5) || blr.back() != blr_eoc)
        return {};
    // A blob of 12 bytes yields the 10 between its first and its last.
    return {blr.begin() + 1, blr.end() - 1};
}

// The default of each foreign column: the column's own, else its domain's.
std::vector<std::vector<uint8_t>> column_defaults(const DdlVerbContext& verb, const ReferentialKey& key) {
    // Gets one entry for each foreign column, in the same order, and an empty one where no default
    // is found; the entries are matched to the columns by position.
    std::vector<std::vector<uint8_t>> defaults;
    for (const std::string& column : key.foreign_columns) {
        const std::optional<KeyColumn> found = DYN_key_column(verb, key.referencing_table, column);
        std::vector<uint8_t> expression;
        if (found) {
            expression = default_expression(verb, found->column_default);
            // The domain's default is also taken when the column has a default whose BLR does not
            // have the expected shape, since that comes back empty too.
            if (expression.empty())
                expression = default_expression(verb, found->domain_default);
        }
        defaults.push_back(std::move(expression));
    }
    return defaults;
}

// Rounds up to a multiple of 4: 0 stays 0, 5 becomes 8, 8 stays 8.
uint32_t round_up4(size_t n) { return static_cast<uint32_t>((n + 3) & ~size_t{3}); }

// Hands on the string's character pointer, so pass a string that outlives the argument, as
// index.name does, and not a temporary.
QEL_MSG_ARG text_argument(const std::string& text) { return MSG_text(text.c_str()); }

// Bytes that one column adds to the key before the rounding of DYN_index_key_length. Text without
// a collation counts its declared length; with one, the character set code works out the length
// from the text type.
size_t segment_key_length(const KeyColumn& column) {
    if (column.type != kTypeText && column.type != kTypeVarying)
        return kOtherKeyLength;
    // A negative length is taken as 0; cast directly to size_t it would become a huge number.
    const size_t declared = static_cast<size_t>(std::max(column.length, 0));
    // The column's own collation goes before its domain's. Collation 0 is a value like the others
    // here: only an absent one leaves the declared length as it is.
    const std::optional<int32_t> collation = column.column_collation ? column.column_collation
                                                                     : column.domain_collation;
    if (!collation)
        return declared;
    // The collation goes into the high byte and the character set into the low one: collation 2
    // with character set 4 gives 2 * 256 + 4 = 516.
    const auto text_type = static_cast<uint16_t>(*collation * 256 + column.charset);
    return CSET_index_key_length(static_cast<uint16_t>(kIndexKeyTextBase + text_type), declared);
}

// A key column: looked up with its domain, refused when it cannot be a key.
void read_key_column(const DdlVerbContext& verb, IndexReading& index) {
    std::string column = DYN_read_trimmed_name(*verb.cursor);
    std::optional<KeyColumn> found;
    DYN_catalogue_step(kSegmentFailed, [&] { found = DYN_key_column(verb, index.relation, column); });
    // The name is added even when the lookup found nothing. That leaves found behind
    // segments.size(), by which check_key later refuses the index. The move must stay after the
    // lookup, which still reads column.
    index.segments.push_back(std::move(column));
    if (!found)
        return;
    const QEL_MSG_ARG name = text_argument(index.name);
    // These refusals come while the clauses are still being read, so they go before the length and
    // count checks of check_key.
    if (found->type == kTypeBlob)
        DYN_raise_error(false, kBlobKey, {name});
    if (found->array)
        DYN_raise_error(false, kArrayKey, {name});
    if (found->computed)
        DYN_raise_error(false, kComputedKey, {name});
    size_t length = 0;
    DYN_catalogue_step(kSegmentFailed, [&] { length = segment_key_length(*found); });
    index.key_lengths.push_back(length);
    ++index.found;
}

// Has no case for vtd__dyn_foreign_key_none, which read_action handles before it calls this.
ReferentialAction action_of(uint8_t byte) {
    switch (byte) {
    case vtd__dyn_foreign_key_cascade:
        return ReferentialAction::cascade;
    case vtd__dyn_foreign_key_null:
        return ReferentialAction::set_null;
    case vtd__dyn_foreign_key_default:
        return ReferentialAction::set_default;
    default:
        DYN_unsupported_verb();
    }
}

// Update uses 0x01, 0x02, 0x04 and 0x08 for cascade, null, default and none; delete uses the same
// bits shifted by four. Cascade on update with null on delete gives 0x01 | 0x20 = 0x21.
uint8_t action_bit(ReferentialEvent event, uint8_t byte) {
    const uint8_t base = event == ReferentialEvent::update ? 0 : 4;
    switch (byte) {
    case vtd__dyn_foreign_key_cascade:
        return static_cast<uint8_t>(0x01 << base);
    case vtd__dyn_foreign_key_null:
        return static_cast<uint8_t>(0x02 << base);
    case vtd__dyn_foreign_key_default:
        return static_cast<uint8_t>(0x04 << base);
    case vtd__dyn_foreign_key_none:
        return static_cast<uint8_t>(0x08 << base);
    default:
        DYN_unsupported_verb();
    }
}

// Passes over the trigger verb of an action (its operand, clauses and end
// byte) without storing anything.  Its clauses are those of a trigger; a
// nested verb is refused, since the engine writes the trigger itself.
void skip_action_trigger(DynCursor& cursor) {
    // The operand, the trigger's name, comes before the clauses and has no code byte of its own.
    DYN_skip_value(cursor);
    for (;;) {
        switch (DYN_read_byte(cursor)) {
        case vtd__dyn_end:
            return;
        case vtd__dyn_sql_object:
            // This clause has no value; skipping one here would swallow the clause that follows.
            break;
        case vtd__dyn_rel_name:
        case vtd__dyn_description:
        case vtd__dyn_system_flag:
        case vtd__dyn_trg_type:
        case vtd__dyn_trg_blr:
        case vtd__dyn_trg_source:
        case vtd__dyn_trg_sequence:
        case vtd__dyn_trg_inactive:
            DYN_skip_value(cursor);
            break;
        default:
            DYN_unsupported_verb();
        }
    }
}

// vtd__dyn_foreign_key_update or _delete: the action byte, and for an
// action that changes rows the trigger verb that must follow it.
void read_action(const DdlVerbContext& verb, IndexReading& index, ReferentialEvent event) {
    const uint8_t byte = DYN_read_byte(*verb.cursor);
    // The bits are added to those already read, so the update and delete clauses may come in
    // either order. An unknown action byte is refused here, before action_of sees it.
    index.actions |= action_bit(event, byte);
    // No trigger verb follows this action, so the next byte already belongs to the index
    // definition.
    if (byte == vtd__dyn_foreign_key_none)
        return;
    const ReferentialAction action = action_of(byte);
    if (DYN_read_byte(*verb.cursor) != vtd__dyn_def_trigger)
        DYN_unsupported_verb();
    // The position must be saved before the skip: the cursor now stands at the trigger's operand,
    // where store_action_triggers starts its second reading.
    index.triggers.push_back({event, action, verb.cursor->position});
    skip_action_trigger(*verb.cursor);
}

// One clause of the definition; false at its end byte.
bool read_clause(const DdlVerbContext& verb, IndexReading& index) {
    DynCursor& cursor = *verb.cursor;
    const uint8_t clause = DYN_read_byte(cursor);
    switch (clause) {
    case vtd__dyn_end:
        return false;
    case vtd__dyn_fld_name:
        // The column is looked up at once, so index.relation must be set before the first clause
        // is read.
        read_key_column(verb, index);
        break;
    case vtd__dyn_description:
        DYN_store_text_blob(verb.context, verb.transaction, cursor, &index.description);
        break;
    case vtd__dyn_idx_unique:
        // Like the two flags below, a repeated clause replaces the earlier value, and a clause not
        // given leaves the value absent.
        index.unique = DYN_read_signed(cursor);
        break;
    case vtd__dyn_idx_inactive:
        index.inactive = DYN_read_signed(cursor);
        break;
    case vtd__dyn_idx_type:
        index.type = DYN_read_signed(cursor);
        break;
    case vtd__dyn_idx_foreign_key:
        index.referenced_table = DYN_read_trimmed_name(cursor);
        if (index.referenced_table.empty())
            DYN_raise_error(false, kDdlEmptyName);
        break;
    case vtd__dyn_idx_ref_column:
        index.referenced_columns.push_back(DYN_read_trimmed_name(cursor));
        break;
    case vtd__dyn_foreign_key_update:
        read_action(verb, index, ReferentialEvent::update);
        break;
    case vtd__dyn_foreign_key_delete:
        read_action(verb, index, ReferentialEvent::erase);
        break;
    default:
        DYN_unsupported_verb();
    }
    return true;
}

// Runs after the last clause. An index without columns has length 0, passes the first test and is
// refused by the second; a column that was not found adds no length and is caught by the third.
void check_key(const IndexReading& index) {
    const QEL_MSG_ARG name = text_argument(index.name);
    // The total is rounded up before it is compared. Segments of 10 and 6 bytes give 10 + 8 * 5 /
    // 4 = 20, which is already a multiple of 4.
    if (round_up4(DYN_index_key_length(index.key_lengths)) > kMaxIndexKeyLength)
        DYN_raise_error(false, kKeyTooLong, {name});
    if (index.segments.empty())
        DYN_raise_error(false, kNoSegments, {name});
    if (index.found != index.segments.size())
        DYN_raise_error(false, kColumnNotFound, {name});
}

// The unique index of the referenced table that the foreign key refers to.
const UniqueKey* find_partner(const DdlVerbContext& verb, IndexReading& index, std::vector<UniqueKey>& keys) {
    // The pointer returned points into keys, which is why the caller supplies the vector and must
    // keep it unchanged while it uses the result.
    DYN_catalogue_step(kPartnerLookupFailed, [&] { keys = DYN_unique_keys(verb, index.referenced_table); });
    if (index.referenced_columns.empty()) {
        const auto primary =
            std::find_if(keys.begin(), keys.end(), [](const UniqueKey& key) { return key.type == "PRIMARY KEY"; });
        if (primary == keys.end())
            DYN_raise_error(false, kNoPrimaryKey);
        if (primary->segments.size() != index.segments.size())
            DYN_raise_error(false, kReferenceCountDiffers);
        // Filled in so that store_action_triggers can pair the columns as if the definition had
        // named them.
        index.referenced_columns = primary->segments;
        return &*primary;
    }
    if (index.referenced_columns.size() != index.segments.size())
        DYN_raise_error(false, kReferenceCountDiffers);
    // The columns must match in number and order: a key on (A, B) does not serve a reference to
    // (B, A). When several keys match, the first by index name is taken, as DYN_unique_keys sorts
    // them so.
    for (const UniqueKey& key : keys) {
        if (key.unique && key.segments == index.referenced_columns)
            return &key;
    }
    DYN_raise_error(false, kNoMatchingUniqueKey);
}

// An empty partner stands for an index that is not a foreign key; store_index_row then leaves
// RDB$FOREIGN_KEY unset.
void store_index(const DdlVerbContext& verb, const IndexReading& index, const std::string& partner) {
    DYN_catalogue_step(kSegmentFailed, [&] {
        for (size_t i = 0; i < index.segments.size(); ++i)
            store_index_segment(verb, index.name, index.segments[i], static_cast<int32_t>(i));
    });
    IndexRow row;
    row.name = index.name;
    row.relation = index.relation;
    row.segment_count = static_cast<int32_t>(index.segments.size());
    row.unique = index.unique;
    row.inactive = index.inactive;
    row.type = index.type;
    row.partner = partner;
    row.description = index.description;
    DYN_catalogue_step(kIndexStoreFailed, [&] { store_index_row(verb, row); });
}

// The action triggers, now that the key's pairs are known.
void store_action_triggers(const DdlVerbContext& verb, const IndexReading& index, std::string_view constraint) {
    // Also the way out for a foreign key whose actions are all none, since those set bits but
    // record no trigger.
    if (index.triggers.empty())
        return;
    // An action belongs to a foreign key constraint.
    if (constraint.empty() || index.referenced_table.empty())
        DYN_unsupported_verb();
    // Column i of the referencing table pairs with referenced column i. Both lists have the same
    // length here, because find_partner has compared their counts.
    ReferentialKey key{index.relation, index.segments, index.referenced_columns, {}};
    for (const ActionTriggerVerb& trigger : index.triggers) {
        // The defaults are read at the first trigger that needs them and kept for the next one.
        // Empty reliably means not read yet, as check_key has ensured at least one key column.
        if (trigger.action == ReferentialAction::set_default && key.defaults.empty())
            DYN_catalogue_step(kLookupFailed, [&] { key.defaults = column_defaults(verb, key); });
        const std::vector<uint8_t> blr = DYN_action_trigger_blr(trigger.event, trigger.action, key);
        // The trigger belongs to the referenced table, where the update or delete takes place,
        // while its BLR acts on the rows of the referencing table.
        const EngineTriggerBody body{index.referenced_table, DYN_action_trigger_type(trigger.event), blr};
        // The trigger verb read again, now with the body it carries.
        DynCursor cursor{trigger.operand, verb.cursor->end};
        // Works on a copy, so that the caller's cursor stays behind the end of the index
        // definition and its relation is unchanged.
        DdlVerbContext names = verb;
        names.cursor = &cursor;
        names.relation = index.relation;
        const std::string name = DYN_create_trigger(names, &body);
        // Needs the name that DYN_create_trigger returned, so the trigger is stored first.
        DYN_store_check_constraint(verb.context, verb.transaction, constraint, name);
    }
}

std::string index_name(const DdlVerbContext& verb, uint8_t code) {
    // An empty name asks for a generated one, whose kind follows the verb: primary key, foreign
    // key, or ' ' for the rest.
    std::string name = DYN_read_trimmed_name(*verb.cursor);
    if (name.empty())
        name = DYN_make_index_name(verb.context, code == vtd__dyn_def_primary_key   ? kDynPrimaryKeyIndex
                                                 : code == vtd__dyn_def_foreign_key ? kDynForeignKeyIndex
                                                                                    : ' ');
    // Tests the name a second time, because the generated one could be empty as well.
    if (name.empty())
        DYN_raise_error(false, kDdlEmptyName);
    return name;
}

std::string index_relation(const DdlVerbContext& verb) {
    // A verb nested in a relation's verb takes that relation and reads nothing here. Otherwise the
    // relation clause must come directly after the index name, ahead of the other clauses.
    if (!verb.relation.empty())
        return std::string(verb.relation);
    if (DYN_read_byte(*verb.cursor) != vtd__dyn_rel_name)
        DYN_raise_error(false, kNoRelation);
    std::string relation = DYN_read_trimmed_name(*verb.cursor);
    if (relation.empty())
        DYN_raise_error(false, kDdlEmptyName);
    return relation;
}

}  // namespace

// The first segment counts as it is; each later one is rounded up to 4 and then enlarged by a
// quarter, which divides exactly. Order therefore matters: 10 then 6 gives 10 + 10 = 20, but 6
// then 10 gives 6 + 15 = 21. No segments give 0.
size_t DYN_index_key_length(std::span<const size_t> segment_lengths) {
    size_t total = 0;
    for (size_t i = 0; i < segment_lengths.size(); ++i)
        total += i == 0 ? segment_lengths[i] : round_up4(segment_lengths[i]) * 5 / 4;
    return total;
}

std::optional<KeyColumn> DYN_key_column(const DdlVerbContext& verb, std::string_view relation,
                                        std::string_view column) {
    DdlQuery query(verb.context, verb.transaction, key_column_request());
    query.set_text(0, relation);
    query.set_text(1, column);
    std::optional<KeyColumn> found;
    // Reads to the end of the rows; should there be several, the last one counts, as emplace
    // starts a fresh KeyColumn for each. Without a row the result stays nullopt.
    while (query.next()) {
        KeyColumn& key = found.emplace();
        key.type = query.null(0) ? 0 : query.number(0);
        key.length = query.null(1) ? 0 : query.number(1);
        key.charset = query.null(2) ? 0 : query.number(2);
        key.column_collation = DYN_optional_number(query, 3);
        key.domain_collation = DYN_optional_number(query, 4);
        // The presence of a value decides, not the number of dimensions.
        key.array = !query.null(5);
        key.computed = !query.null(6);
        key.not_null = flag_set(query, 7) || flag_set(query, 8);
        // Either flag is enough: a column is not null when its domain is, even if its own flag is
        // null or 0.
        key.column_default = query.null(9) ? BlobId{} : query.blob(9);
        key.domain_default = query.null(10) ? BlobId{} : query.blob(10);
    }
    return found;
}

std::vector<std::string> DYN_index_segments(const DdlVerbContext& verb, std::string_view index) {
    DdlQuery query(verb.context, verb.transaction, index_segments_request());
    query.set_text(0, index);
    std::vector<std::string> segments;
    while (query.next())
        segments.push_back(query.text(0));
    return segments;
}

std::vector<UniqueKey> DYN_unique_keys(const DdlVerbContext& verb, std::string_view relation) {
    std::vector<UniqueKey> keys;
    {
        // The block ends this query's lifetime before the segment queries below are run.
        DdlQuery query(verb.context, verb.transaction, unique_keys_request());
        query.set_text(0, relation);
        while (query.next()) {
            std::string type = query.text(1);
            // Constraints of other types, such as foreign keys, are passed over.
            if (type != "PRIMARY KEY" && type != "UNIQUE")
                continue;
            // Only a flag of exactly 1 counts as unique; null does not. The segments stay empty
            // until the loop below fills them.
            keys.push_back({query.text(0), std::move(type), query.text(2), !query.null(3) && query.number(3) == 1, {}});
        }
    }
    // Ordering by index name makes the choice in find_partner independent of the order in which
    // the rows arrive.
    std::sort(keys.begin(), keys.end(), [](const UniqueKey& a, const UniqueKey& b) { return a.index < b.index; });
    for (UniqueKey& key : keys)
        key.segments = DYN_index_segments(verb, key.index);
    return keys;
}

DefinedIndex DYN_define_index(const DdlVerbContext& verb, uint8_t code, std::string_view constraint_name) {
    IndexReading index;
    // The name must be read before the relation, since that is their order in the definition. Both
    // are needed by the clauses, which look up columns and report errors with them.
    index.name = index_name(verb, code);
    index.relation = index_relation(verb);
    bool view = false;
    DYN_catalogue_step(kRelationLookupFailed, [&] { view = relation_is_view(verb, index.relation); });
    if (view)
        DYN_raise_error(false, kIndexOnView);
    // The work is done in the condition; the loop ends once read_clause has consumed the end byte.
    while (read_clause(verb, index)) {
    }
    check_key(index);
    DefinedIndex defined{index.name, index.relation, {}, {}, 0};
    if (!index.referenced_table.empty()) {
        // Declared outside find_partner because partner points into it; the two names are copied
        // out before the block ends.
        std::vector<UniqueKey> keys;
        const UniqueKey* partner = find_partner(verb, index, keys);
        defined.partner = partner->index;
        defined.partner_constraint = partner->constraint;
    }
    // The segment and index rows are stored only after the key and its partner have passed their
    // checks. The triggers come last and rely on the referenced columns that find_partner may have
    // filled in.
    store_index(verb, index, defined.partner);
    store_action_triggers(verb, index, constraint_name);
    defined.actions = index.actions;
    return defined;
}

// Passes no constraint name, so a definition with an action that needs a trigger is refused by
// store_action_triggers.
void DYN_create_index(const DdlVerbContext& verb, uint8_t code) { DYN_define_index(verb, code, {}); }

}  // namespace Kolvane
