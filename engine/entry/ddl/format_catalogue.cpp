// format_catalogue.cpp: the FormatCatalogue of the format task over the DDL
// catalogue requests.
#include "engine/entry/ddl/format_catalogue.h"

#include <algorithm>

#include "common/memory/scope_guard.h"
#include "engine/entry/ddl/ddl_requests.h"
#include "engine/entry/ddl/record_formats.h"
#include "engine/storage/blobs/blob.h"

namespace Kolvane {

namespace {

// Serves the format task's catalogue reads and writes through DDL requests, one per query shape,
// each built at first use and then reused. The number given to query.text, query.number or
// query.blob is a position in the request's list of returned columns, so a request and its reader
// must change together. Reads drain their rows into plain structs, turning a null into a default
// or into nullopt depending on the field. Writes find rows by key and answer them with new values
// in the order of the request's update list; long data goes into a blob first, whose id is then
// put in the row.
std::optional<std::vector<uint8_t>> optional_blob(EngineContext* context, const InternalQuery& query, uint16_t column,
                                                  TransactionRecord* transaction) {
    // The null test comes first, so a column without a value gives nullopt, which callers can tell
    // from a blob that is present but empty.
    if (query.null(column))
        return std::nullopt;
    return META_read_blob(context, query.blob(column), transaction);
}

// A new blob of the segments under the system transaction.
BlobId store_segments(EngineContext* context, const std::vector<std::vector<uint8_t>>& segments) {
    BlobId id{};
    BlobHandle* blob = BLOB_create(context, context->database->system_transaction, &id);
    // If a segment cannot be written, the half-made blob is cancelled on the way out, so no open
    // handle is left behind.
    auto cancel = make_scope_guard([&] { BLOB_cancel(context, blob); });
    // The length is passed as 16 bits, so a segment must not be longer than 65535 bytes; the
    // caller splits the data accordingly. An empty list still gives a blob, one without segments.
    for (const std::vector<uint8_t>& segment : segments)
        BLOB_put_segment(context, blob, segment.data(), static_cast<uint16_t>(segment.size()));
    // The guard is dropped before the close, so a handle whose closing has begun is never
    // cancelled as well.
    cancel.dismiss();
    BLOB_close(context, blob);
    return id;
}

// The lists of a request are, in order, the tables, the key columns compared with the parameters,
// the joins and the columns returned. The number before a column name is the table's place in the
// first list.
const DdlRequest& relation_row() {
    static const DdlRequest request({{"RDB$RELATIONS"},
                                     {{0, "RDB$RELATION_NAME"}},
                                     {},
                                     {{0, "RDB$RELATION_NAME"},
                                      {0, "RDB$VIEW_BLR"},
                                      {0, "RDB$EXTERNAL_FILE"},
                                      {0, "RDB$DBKEY_LENGTH"},
                                      {0, "RDB$FIELD_ID"},
                                      {0, "RDB$FORMAT"},
                                      {0, "RDB$RELATION_ID"}}});
    return request;
}

// Returns just the type of each trigger; read_relation uses it for views.
const DdlRequest& trigger_types() {
    static const DdlRequest request({{"RDB$TRIGGERS"}, {{0, "RDB$RELATION_NAME"}}, {}, {{0, "RDB$TRIGGER_TYPE"}}});
    return request;
}

// Joins a column to its domain through RDB$FIELD_SOURCE. Results 0 to 9 come from the column's own
// row and 10 to 25 from the domain, so the null flag, default and collation appear twice, once
// from each table. A column added in the middle shifts every later number in read_columns.
const DdlRequest& column_rows() {
    static const DdlRequest request(
        {{"RDB$RELATION_FIELDS", "RDB$FIELDS"},
         {{0, "RDB$RELATION_NAME"}},
         {{{1, "RDB$FIELD_NAME"}, {0, "RDB$FIELD_SOURCE"}}},
         {{0, "RDB$FIELD_NAME"},      {0, "RDB$FIELD_ID"},       {0, "RDB$FIELD_POSITION"},   {0, "RDB$UPDATE_FLAG"},
          {0, "RDB$VIEW_CONTEXT"},    {0, "RDB$BASE_FIELD"},     {0, "RDB$SECURITY_CLASS"},   {0, "RDB$NULL_FLAG"},
          {0, "RDB$DEFAULT_VALUE"},   {0, "RDB$COLLATION_ID"},   {1, "RDB$FIELD_TYPE"},       {1, "RDB$FIELD_SCALE"},
          {1, "RDB$FIELD_LENGTH"},    {1, "RDB$FIELD_SUB_TYPE"}, {1, "RDB$CHARACTER_SET_ID"}, {1, "RDB$COLLATION_ID"},
          {1, "RDB$COMPUTED_BLR"},    {1, "RDB$MISSING_VALUE"},  {1, "RDB$DEFAULT_VALUE"},    {1, "RDB$VALIDATION_BLR"},
          {1, "RDB$NULL_FLAG"},       {1, "RDB$DIMENSIONS"},     {1, "RDB$EXTERNAL_TYPE"},    {1, "RDB$EXTERNAL_SCALE"},
          {1, "RDB$EXTERNAL_LENGTH"}, {1, "RDB$FIELD_NAME"}}});
    return request;
}

// The key is the domain's name, not the column's, because array bounds belong to the domain.
const DdlRequest& dimension_rows() {
    static const DdlRequest request({{"RDB$FIELD_DIMENSIONS"},
                                     {{0, "RDB$FIELD_NAME"}},
                                     {},
                                     {{0, "RDB$DIMENSION"}, {0, "RDB$LOWER_BOUND"}, {0, "RDB$UPPER_BOUND"}}});
    return request;
}

const DdlRequest& trigger_rows() {
    static const DdlRequest request(
        {{"RDB$TRIGGERS"},
         {{0, "RDB$RELATION_NAME"}},
         {},
         {{0, "RDB$TRIGGER_NAME"}, {0, "RDB$TRIGGER_SEQUENCE"}, {0, "RDB$SYSTEM_FLAG"}, {0, "RDB$TRIGGER_INACTIVE"}}});
    return request;
}

// What counts for read_triggers is whether a row exists; the constraint name returned is not read.
const DdlRequest& constraint_of_trigger() {
    static const DdlRequest request(
        {{"RDB$CHECK_CONSTRAINTS"}, {{0, "RDB$TRIGGER_NAME"}}, {}, {{0, "RDB$CONSTRAINT_NAME"}}});
    return request;
}

// The last list names the columns written. write_column must give its values in this order:
// position, update flag, field id.
const DdlRequest& column_change() {
    static const DdlRequest request({{"RDB$RELATION_FIELDS"},
                                     {{0, "RDB$RELATION_NAME"}, {0, "RDB$FIELD_NAME"}},
                                     {},
                                     {{0, "RDB$FIELD_NAME"}},
                                     {},
                                     true,
                                     {{0, "RDB$FIELD_POSITION"}, {0, "RDB$UPDATE_FLAG"}, {0, "RDB$FIELD_ID"}}});
    return request;
}

// Updated in the order run-time blob, format number, next field id, which write_relation's value
// array follows.
const DdlRequest& relation_change() {
    static const DdlRequest request({{"RDB$RELATIONS"},
                                     {{0, "RDB$RELATION_NAME"}},
                                     {},
                                     {{0, "RDB$RELATION_NAME"}},
                                     {},
                                     true,
                                     {{0, "RDB$RUNTIME"}, {0, "RDB$FORMAT"}, {0, "RDB$FIELD_ID"}}});
    return request;
}

// Both keys are needed: the format number alone would also match formats of other relations. There
// is no update list, since the rows found are erased.
const DdlRequest& format_rows() {
    static const DdlRequest request(
        {{"RDB$FORMATS"}, {{0, "RDB$RELATION_ID"}, {0, "RDB$FORMAT"}}, {}, {{0, "RDB$FORMAT"}}, {}, true});
    return request;
}

// This form names a table and the columns to store; the setters of DdlStore use the places in this
// column list.
const DdlRequest& format_store() {
    static const DdlRequest request("RDB$FORMATS", {"RDB$RELATION_ID", "RDB$FORMAT", "RDB$DESCRIPTOR"});
    return request;
}

// Holds no state of its own, so one shared instance can serve every call; whatever a method needs
// lives in its arguments and local queries.
class CatalogueFormats final : public FormatCatalogue {
public:
    // Returns false, with facts and relation_id untouched, when the relation has no row.
    bool read_relation(EngineContext* context, TransactionRecord* transaction, std::string_view name,
                       RelationFacts* facts, uint16_t* relation_id) override {
        DdlQuery query(context, transaction, relation_row());
        query.set_text(0, name);
        if (!query.next())
            return false;
        facts->name = query.text(0);
        facts->view = !query.null(1);
        // An external file name that is present but empty counts as no external file.
        facts->external = !query.null(2) && !query.text(2).empty();
        // A null key length counts as 8, while a null field id, format or relation id counts as 0.
        // A relation with format 0 is thus one whose row names no format yet.
        facts->dbkey_length = query.null(3) ? 8 : query.number(3);
        facts->next_field_id = query.null(4) ? 0 : query.number(4);
        facts->format = query.null(5) ? 0 : query.number(5);
        *relation_id = query.null(6) ? 0 : static_cast<uint16_t>(query.number(6));
        // Fetches whatever rows are left so that the request runs to its end; the facts stay those
        // of the first row.
        while (query.next()) {
        }
        // Triggers are looked up for views alone. One trigger of type 1 is enough to set the flag,
        // and the |= keeps it set when triggers of other types follow.
        if (facts->view) {
            DdlQuery triggers(context, transaction, trigger_types());
            triggers.set_text(0, facts->name);
            while (triggers.next())
                facts->has_update_trigger |= !triggers.null(0) && triggers.number(0) == 1;
        }
        return true;
    }

    // Works in two passes: the joined column rows first, then the array bounds of the columns that
    // have dimensions. The rows come in the order the request gives them; nothing is sorted here.
    std::vector<ColumnRow> read_columns(EngineContext* context, TransactionRecord* transaction,
                                        std::string_view relation) override {
        std::vector<ColumnRow> rows;
        // Runs parallel to rows: domains[i] is the domain of rows[i]. The second pass needs the
        // name as its key, so both vectors must grow together.
        std::vector<std::string> domains;
        DdlQuery query(context, transaction, column_rows());
        query.set_text(0, relation);
        while (query.next()) {
            ColumnRow row;
            row.name = query.text(0);
            // Field id, position and update flag stay optional, so that a missing number is not
            // mistaken for 0. These are also the three values write_column later puts back.
            row.field_id = DYN_optional_number(query, 1);
            row.position = DYN_optional_number(query, 2);
            row.update_flag = DYN_optional_number(query, 3);
            row.view_context = query.null(4) ? 0 : query.number(4);
            row.base_field = query.null(5) ? std::string() : query.text(5);
            row.security_class = query.null(6) ? std::string() : query.text(6);
            row.null_flag = !query.null(7) && query.number(7) != 0;
            // Blobs are read in the same transaction as the row, so a default or validation stored
            // by that transaction can be read before it commits.
            row.default_value = optional_blob(context, query, 8, transaction);
            row.collation = DYN_optional_number(query, 9);
            row.field_type = query.null(10) ? 0 : query.number(10);
            row.scale = query.null(11) ? 0 : query.number(11);
            row.length = query.null(12) ? 0 : query.number(12);
            row.sub_type = query.null(13) ? 0 : query.number(13);
            row.charset = DYN_optional_number(query, 14);
            row.domain_collation = DYN_optional_number(query, 15);
            row.computed_blr = optional_blob(context, query, 16, transaction);
            row.missing_value = optional_blob(context, query, 17, transaction);
            row.domain_default = optional_blob(context, query, 18, transaction);
            row.validation_blr = optional_blob(context, query, 19, transaction);
            // Kept apart from null_flag above: a column may be nullable by its own row and still
            // be bound by its domain.
            row.domain_null_flag = !query.null(20) && query.number(20) != 0;
            row.dimensions = query.null(21) ? 0 : query.number(21);
            row.external_type = query.null(22) ? 0 : query.number(22);
            row.external_scale = query.null(23) ? 0 : query.number(23);
            row.external_length = query.null(24) ? 0 : query.number(24);
            domains.push_back(query.text(25));
            rows.push_back(std::move(row));
        }
        for (size_t index = 0; index < rows.size(); ++index) {
            // Null dimensions were turned into 0 above, so ordinary columns cost no further query.
            // A domain with the dimension rows (0, 1, 5) and (1, 1, 3) gives two bounds entries
            // holding those same triples.
            if (rows[index].dimensions <= 0)
                continue;
            DdlQuery bounds(context, transaction, dimension_rows());
            bounds.set_text(0, domains[index]);
            while (bounds.next())
                rows[index].bounds.push_back({bounds.number(0), bounds.number(1), bounds.number(2)});
        }
        return rows;
    }

    // Collects the triggers first and then asks, one query per trigger, whether a constraint owns
    // it.
    std::vector<TriggerRow> read_triggers(EngineContext* context, TransactionRecord* transaction,
                                          std::string_view relation) override {
        std::vector<TriggerRow> rows;
        {
            // The enclosing block ends this query before the second loop opens its own.
            DdlQuery query(context, transaction, trigger_rows());
            query.set_text(0, relation);
            while (query.next()) {
                TriggerRow row;
                row.name = query.text(0);
                row.sequence = query.null(1) ? 0 : query.number(1);
                // A null system flag stays nullopt rather than becoming 0, unlike the sequence and
                // the inactive flag.
                row.system_flag = DYN_optional_number(query, 2);
                row.inactive = !query.null(3) && query.number(3) != 0;
                rows.push_back(std::move(row));
            }
        }
        for (TriggerRow& row : rows) {
            DdlQuery check(context, transaction, constraint_of_trigger());
            check.set_text(0, row.name);
            // The first fetch settles it: one row in RDB$CHECK_CONSTRAINTS marks the trigger as a
            // constraint's, and further rows would add nothing.
            row.constraint = check.next();
        }
        return rows;
    }

    // Finds the row by relation and column name. When no row matches, the loop does not run and
    // nothing is reported.
    void write_column(EngineContext* context, std::string_view relation, const ColumnRow& row) override {
        DdlQuery query(context, nullptr, column_change());
        query.set_text(0, relation);
        query.set_text(1, row.name);
        while (query.next()) {
            const CatalogueValue values[] = {DYN_optional_value(row.position), DYN_optional_value(row.update_flag),
                                             DYN_optional_value(row.field_id)};
            META_answer_row_values(query, values);
        }
    }

    void store_format(EngineContext* context, uint16_t relation_id, int32_t number,
                      const std::vector<std::vector<uint8_t>>& descriptor) override {
        // The blob is complete and closed before its id goes into the new row, so the row never
        // refers to a descriptor still being written.
        const BlobId blob = store_segments(context, descriptor);
        DdlStore store(context, nullptr, format_store());
        store.set_number(0, relation_id);
        store.set_number(1, number);
        store.set_blob(2, blob);
        store.run();
    }

    // Erases the rows with this relation id and format number; finding none is not an error.
    void erase_format(EngineContext* context, uint16_t relation_id, int32_t number) override {
        DdlQuery query(context, nullptr, format_rows());
        query.set_number(0, relation_id);
        query.set_number(1, number);
        while (query.next())
            META_answer_row(query, RowAnswer::erase);
    }

    void write_relation(EngineContext* context, std::string_view relation,
                        const std::vector<std::vector<uint8_t>>& runtime, int32_t format,
                        int32_t next_field_id) override {
        const BlobId blob = store_segments(context, runtime);
        DdlQuery query(context, nullptr, relation_change());
        query.set_text(0, relation);
        while (query.next()) {
            // All three values are written together, so the run-time description, the format
            // number and the next field id in the row stay in step.
            const CatalogueValue values[] = {blob, format, next_field_id};
            META_answer_row_values(query, values);
        }
    }
};

}  // namespace

void DDL_install_format_catalogue() {
    // The format task is handed a pointer, so the object must outlive this call; being static, it
    // does.
    static CatalogueFormats catalogue;
    FMT_install_catalogue(&catalogue);
}

}  // namespace Kolvane
