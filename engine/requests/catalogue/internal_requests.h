// internal_requests.h: the engine's numbered requests over the system
// catalogue (their BLR, built once per process from the compiled-in
// tables) and InternalQuery, which runs one of them through the database's
// cache of compiled internal requests.
#pragma once

// Every numbered request is a query of version 4 BLR that names relations
// and fields by id:
//
//   message 0  the selection values (names as CSTRING of their domain's
//              length + 1 in its character set, numbers as 32-bit integers)
//   message 1  a 16-bit row flag (1 a row, 0 the end), then each result
//              column followed by its 16-bit null flag (non-zero: null);
//              texts as CSTRING, blob ids as 8-byte quads, numbers as
//              32-bit integers
//   receive 0, then FOR each matching row send message 1 with the flag 1,
//   then send message 1 with the flag 0.  A request over two relations
//   nests the FOR of the second inside the first, its join condition on
//   the inner loop.  A request whose rows come in an order sorts its one
//   relation's rows ascending on the given fields.
//
// Running one (InternalQuery): the cache hands out an idle compiled
// request or instance of that number (CMP_cached_request); without one the
// string is compiled as an internal request.  The query starts in the
// database's system transaction unless given another, sends message 0 and
// reads message 1 until the flag is 0.  At the first row and at the end a
// request compiled here is put into its cache slot when that is still
// empty; a query left before the end is unwound so that the request is
// idle again; a request that found its slot taken is freed.  So each
// numbered request is compiled once per database in the normal case.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/requests/compiler/compiled_request.h"
#include "engine/requests/compiler/request_instances.h"
#include "engine/storage/blobs/blob.h"

namespace Kolvane {

// The numbers are the slots of the database's cache of internal requests.
enum class InternalRequest : uint16_t {
    field_id = 2,              // RDB$RELATION_FIELDS by relation and field name
    relation_by_name = 3,      // RDB$RELATIONS by name
    record_format = 8,         // RDB$FORMATS by relation id and format number
    load_relation = 13,        // RDB$RELATIONS by id: the definition
    index_name = 16,           // RDB$INDICES by relation name and index id
    bind_trigger = 19,         // RDB$TRIGGERS by relation and trigger name
    trigger_exists = 20,       // RDB$TRIGGERS by relation and trigger name: a row or none
    trigger_message = 21,      // RDB$TRIGGER_MESSAGES by trigger name and number
    relation_by_id = 51,       // RDB$RELATIONS by id: the name
    procedure_by_name = 52,    // RDB$PROCEDURES by name
    procedure_by_id = 53,      // RDB$PROCEDURES by id
    procedure_parameters = 54, // RDB$PROCEDURE_PARAMETERS with their RDB$FIELDS, by procedure name
    load_procedure = 55,       // RDB$PROCEDURES by id: the definition
    exception_by_number = 60,  // RDB$EXCEPTIONS by number
    find_exception = 61,       // RDB$EXCEPTIONS by name
    generator_by_name = 38,    // RDB$GENERATORS by name
    domain_users = 11,         // RDB$RELATION_FIELDS by field source: relation names
    blob_filter = 33,          // RDB$FILTERS by input and output sub-type
    index_by_name = 63,        // RDB$INDICES by name
    constraint_of_index = 65,  // RDB$RELATION_CONSTRAINTS by index name
    trigger_by_name = 66,      // RDB$TRIGGERS by name: relation and name
    constraint_of_trigger = 67,  // RDB$CHECK_CONSTRAINTS by trigger name
    referential_action = 68,   // RDB$CHECK_CONSTRAINTS of a trigger with the RDB$REF_CONSTRAINTS row
    generator_name = 72,       // RDB$GENERATORS by id
    relation_default_class = 74,  // RDB$RELATIONS by name: the default class
    view_contexts = 64,        // RDB$VIEW_RELATIONS of a view, in context order
    function_by_name = 9,      // RDB$FUNCTIONS by name
    function_arguments = 10,   // RDB$FUNCTION_ARGUMENTS by function name
    // Security classes and identities (engine/entry/security).
    security_class = 14,       // RDB$SECURITY_CLASSES by name: the access list
    database_class = 15,       // RDB$DATABASE: its security class
    relation_security = 17,    // RDB$RELATIONS by name: owner and security class
    role_member = 69,          // RDB$USER_PRIVILEGES membership rows of a role and grantee
    role_by_name = 70,         // RDB$ROLES by name: a row or none
    procedure_security = 57,   // RDB$PROCEDURES by name: security class
    // An index's relation with its classes (by index name, or by relation
    // and index id), and the key's columns with theirs.
    index_relation_classes = 12,
    index_id_relation_classes = 18,
    index_segment_classes = 26,
    // Foreign-key pairings (engine/requests/catalogue/foreign_key_partners.h).
    referenced_keys = 46,      // foreign-key indices of a relation with the unique index each refers to
    referring_keys = 47,       // unique indices of a relation with the foreign-key indices that refer to them
    key_partner_by_name = 48,  // the unique index a named foreign-key index refers to

    // ---- the metadata services' stores and row changes ----
    store_limbo_transaction = 27,  // store RDB$TRANSACTIONS {id, state 1, description}
    transaction_state = 28,        // RDB$TRANSACTIONS by id: state; row changes 2 (state) and 4 (erase)
    user_has_privilege = 30,       // RDB$USER_PRIVILEGES by user, object and privilege: a row or none
    privileges_granted_by = 31,    // RDB$USER_PRIVILEGES by grantor, object and privilege; row change 4
    store_dependency = 35,         // store RDB$DEPENDENCIES
    erase_dependencies = 36,       // RDB$DEPENDENCIES by dependent name and type; row change 4
    dependency_without_field = 58, // RDB$DEPENDENCIES equal in the four columns other than the field
    dependency_with_field = 59,    // RDB$DEPENDENCIES equal in all five columns
    dependents_of = 39,            // RDB$DEPENDENCIES by depended-on name and type: dependents
    limbo_transactions = 40,       // RDB$TRANSACTIONS by state, in id order
    constraint_by_name = 41,       // RDB$RELATION_CONSTRAINTS by name: a row or none
    domain_by_name = 42,           // RDB$FIELDS by name: a row or none
    log_files = 44,                // RDB$LOG_FILES in sequence order
    charset_alias = 45,            // RDB$TYPES by field name and type name: the type
    charset_by_name = 56,          // RDB$CHARACTER_SETS by name: the id
    collation_charset = 49,        // RDB$COLLATIONS by name: the character set id
    charset_with_collation = 50,   // RDB$TYPES, RDB$CHARACTER_SETS and RDB$COLLATIONS: the id
    computed_field_domain = 43,    // RDB$RELATION_FIELDS by relation and field with its RDB$FIELDS row: the domain

    // ---- uncached: compiled for each use and freed afterwards ----
    // The shadows' RDB$FILES rows are read at attach and changed when the
    // shadow set changes, seldom enough that their requests keep no slot.
    shadow_first_files = 4,        // RDB$FILES by sequence: name, shadow number, flags
    shadow_rows = 5,               // RDB$FILES by shadow number; row changes 2 (file flags) and 4 (erase)
    shadow_renumber = 6,           // RDB$FILES by shadow number; row change 2 (shadow number)
    shadow_file_names = 7,         // RDB$FILES: name and shadow number; row change 4 (erase)
};

// Requests described by relation and field names, for callers that keep
// their own numbered requests (the DDL executor's cache): the same BLR as
// the numbered ones above.
struct CatalogueFieldRef {  // a field of one of the request's contexts
    uint8_t context;
    const char* field;
};
struct CatalogueJoin {  // left = right
    CatalogueFieldRef left;
    CatalogueFieldRef right;
};
struct CatalogueQuerySpec {
    std::vector<const char*> relations;   // context i is relations[i]
    std::vector<CatalogueFieldRef> keys;  // = message 0 field k
    std::vector<CatalogueJoin> joins;
    std::vector<CatalogueFieldRef> columns;     // message 1 fields 1 + 2 i (value) and 2 + 2 i (null flag)
    std::vector<CatalogueFieldRef> order = {};  // ascending sort keys of context 0 (one relation only)
    // Row changes (one relation only): each row waits for message 2, 3 or
    // 4; message 2 carries the new values of these fields.
    bool changes = false;
    std::vector<CatalogueFieldRef> new_values = {};
};
// The BLR of a query, and of a store of columns into relation (message 0:
// per column the value and its null flag).  An unknown name is bugcheck 229.
std::vector<uint8_t> META_build_query_blr(const CatalogueQuerySpec& spec);
std::vector<uint8_t> META_build_store_blr(std::string_view relation, const std::vector<const char*>& columns);

// Whether the request is compiled for each use and never kept in the
// database's cache.
bool META_internal_request_uncached(InternalRequest number);

// Requests that change rows (transaction_state, privileges_granted_by,
// erase_dependencies) answer each row of message 1 and then wait for one of
//   message 2  the row's new values (each followed by its null flag)
//   message 3  leave the row as it is
//   message 4  erase the row
// each carrying one 16-bit field that is not read.  Store requests take the
// row's columns in message 0, each followed by its 16-bit null flag (key
// 2 i the value of column i, 2 i + 1 its flag), store one row and answer
// message 1 with the flag 0 alone, so that InternalQuery runs them as a
// query that gives no row.
class InternalQuery;
enum class RowAnswer : uint16_t { modify = 2, keep = 3, erase = 4 };

// Answers the current row of a row-changing query; values (modify only) are
// the new values in message 2's order, nullopt for null.
void META_answer_row(InternalQuery& query, RowAnswer answer, std::span<const std::optional<int32_t>> values = {});

// One new value of a modify answer: null, a number, a text, a blob id or
// a real number.
using CatalogueValue = std::variant<std::monostate, int32_t, std::string, BlobId, double>;
void META_answer_row_values(InternalQuery& query, std::span<const CatalogueValue> values);

// The stored BLR of a numbered request.
std::span<const uint8_t> META_internal_request_blr(InternalRequest number);

// One run of a numbered query.  Not copyable; the destructor unwinds a run
// left early and gives the request back to the cache.
class InternalQuery {
public:
    // transaction: null for the database's system transaction.
    InternalQuery(EngineContext* context, InternalRequest number, TransactionRecord* transaction = nullptr);
    // A request of another cache (kind, slot) whose BLR the caller keeps
    // alive for the query's life; slot kUncachedSlot compiles it for this
    // one use.  transaction: null for the system transaction.
    static constexpr uint16_t kUncachedSlot = 0xFFFF;
    InternalQuery(EngineContext* context, RequestCacheKind kind, uint16_t slot, std::span<const uint8_t> blr,
                  TransactionRecord* transaction);
    ~InternalQuery();
    InternalQuery(const InternalQuery&) = delete;
    InternalQuery& operator=(const InternalQuery&) = delete;

    // Selection values, by their position in message 0 (before next()).
    // Trailing blanks are cut; a text longer than its column matches no
    // row (the query then gives none without running).
    void set_text(uint16_t key, std::string_view text);
    void set_number(uint16_t key, int32_t value);
    void set_blob(uint16_t key, const BlobId& id);
    // For stores: a text longer than its field is refused with the
    // conversion's error (string truncation), never cut.
    void store_text(uint16_t key, std::string_view text);

    // The first call starts the request; -> whether a row came (false: the
    // end, after which the request is idle again).
    bool next();

    // Result columns of the current row, by their position (0 the first).
    bool null(uint16_t column) const;
    int32_t number(uint16_t column) const;
    std::string text(uint16_t column) const;  // trailing blanks cut
    BlobId blob(uint16_t column) const;

    KEX_REQ* request() const { return request_; }
    EngineContext* context() const { return context_; }

private:
    ValueDescriptor input_field(uint16_t field);
    ValueDescriptor output_field(uint16_t field) const;
    void keep_in_cache();
    void finish();

    void prepare(std::span<const uint8_t> blr);

    EngineContext* context_;
    RequestCacheKind kind_ = RequestCacheKind::internal;
    uint16_t slot_ = kUncachedSlot;
    TransactionRecord* transaction_;
    KEX_REQ* request_ = nullptr;
    bool compiled_here_ = false;
    bool started_ = false;
    bool ended_ = false;
    bool unmatchable_ = false;
    const RecordFormat* input_format_ = nullptr;
    const RecordFormat* output_format_ = nullptr;
    std::vector<uint8_t> input_;
    std::vector<uint8_t> output_;
};

// Frees every compiled request of the database's caches of internal and
// DDL requests and empties the slots (database release; none may be
// running).
void META_release_internal_requests(EngineContext* context);

// Reads a whole blob (the null id: empty) in transaction (null: the
// system transaction).
std::vector<uint8_t> META_read_blob(EngineContext* context, const BlobId& id, TransactionRecord* transaction = nullptr);
// The same blob segment by segment.
std::vector<std::vector<uint8_t>> META_read_blob_segments(EngineContext* context, const BlobId& id,
                                                          TransactionRecord* transaction = nullptr);

}  // namespace Kolvane
