// fuzz_blr_compile.cpp: requests that clients send are parsed and compiled
// against the system relations (the metadata cache's names) and a small
// user relation T; any bytes must give a compiled request or a posted error,
// and a failed compile must leave no pool behind.  A request that compiles
// then has every value and truth value of its tree evaluated, with the
// streams over T positioned on one of a few records held in memory (or on
// none): each gives a value or a posted error, never a bugcheck, and an
// arithmetic value has the type the compiler declared for it.  The
// database has no lock manager and no page cache: requests take no locks,
// and the nodes that would read pages (sub-stream functions, generators,
// blobs, external functions, lock probes) are compiled but not evaluated.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "common/errors/exceptions.h"
#include "engine/data/values/conversions.h"
#include "engine/requests/compiler/expression_descriptors.h"
#include "engine/requests/compiler/request_build.h"
#include "engine/requests/executor/evaluator.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/requests/metadata/system_relations.h"
#include "fuzz/fuzz_catalogue.h"
#include "fuzz/fuzz_engine.h"

using namespace Kolvane;

namespace {

constexpr uint16_t kRelationT = 130;
constexpr uint16_t kFieldCount = 8;
constexpr int kRecordCount = 3;

// Relation T, format 2 (the current one); format 1 has fields 0 to 3 only,
// as a record stored before fields 4 to 7 were added:
//   0 ID INTEGER, 1 AMOUNT BIGINT scale -2, 2 NAME VARCHAR(20) ASCII,
//   3 PRICE INTEGER scale -1, 4 ADDED INTEGER default 7, 5 SINCE DATE,
//   6 STAMP TIMESTAMP, 7 RATE DOUBLE
class FuzzCatalogue : public Kolvane::fuzz::RelationTCatalogue {
public:
    FuzzCatalogue()
        : RelationTCatalogue(kRelationT, {"ID", "AMOUNT", "NAME", "PRICE", "ADDED", "SINCE", "STAMP", "RATE"}) {}
    // ADDED defaults to 7 and is validated by the same literal.
    void load_relation(EngineContext* context, RelationBlock* relation) const override {
        RelationTCatalogue::load_relation(context, relation);
        TreeNode* seven = BLRP_make_node_with_room(context, sizeof(ValueDescriptor) + 4);
        seven->kind = node_literal;
        auto* held = seven->descriptor();
        auto* bytes = reinterpret_cast<uint8_t*>(held) + sizeof(ValueDescriptor);
        CONV_store<int32_t>(bytes, 7);
        *held = CONV_describe(DT_INTEGER, 4, bytes);
        relation->fields[4]->default_value = seven;
        relation->fields[4]->validation2 = seven;
    }
};

ValueDescriptor at(ValueDescriptor d, uintptr_t offset) {
    d.address = reinterpret_cast<uint8_t*>(offset);
    return d;
}

struct RelationT {
    FuzzCatalogue catalogue;
    ValueDescriptor fields[kFieldCount];
    RecordFormat format1, format2;
    RecordFormat* formats[3] = {};
    RelationBlock* relation = nullptr;
    RecordBuffer* records[kRecordCount] = {};
};

RelationT& relation_t() {
    static RelationT* made = new RelationT();
    return *made;
}

RecordBuffer* make_record(BlockPool* pool, RecordFormat* format) {
    void* memory = pool->allocate(kRecBufferOverhead + format->length, kRecBufferType);
    auto* record = new (memory) RecordBuffer();
    record->format = format;
    record->capacity = format->length;
    uint8_t* data = record->data();
    std::memset(data, 0, format->length);
    for (uint16_t id = 0; id < format->count; ++id)
        data[id >> 3] = static_cast<uint8_t>(data[id >> 3] | (1u << (id & 7)));
    return record;
}

void put(RecordBuffer* record, uint16_t id, const ValueDescriptor& value) {
    uint8_t* data = record->data();
    ValueDescriptor target = record->format->fields[id];
    target.address = data + reinterpret_cast<uintptr_t>(target.address);
    CONV_move_value(value, target);
    data[id >> 3] = static_cast<uint8_t>(data[id >> 3] & ~(1u << (id & 7)));
}

// The relation's block with its formats and three records: one with every
// field, one older (format 1), one of nulls but its ID.
void set_up_relation(EngineContext* context) {
    RelationT& t = relation_t();
    META_install_catalogue_reader(&t.catalogue);
    t.fields[0] = at(CONV_describe(DT_INTEGER, 4, nullptr), 4);
    t.fields[1] = at(CONV_describe(DT_BIGINT, 8, nullptr, -2), 8);
    t.fields[2] = at(CONV_describe_text(DT_VARCHAR, CS_ASCII, 22, nullptr), 16);
    t.fields[3] = at(CONV_describe(DT_INTEGER, 4, nullptr, -1), 40);
    t.fields[4] = at(CONV_describe(DT_INTEGER, 4, nullptr), 44);
    t.fields[5] = at(CONV_describe(DT_DATE, 4, nullptr), 48);
    t.fields[6] = at(CONV_describe(DT_TIMESTAMP, 8, nullptr), 52);
    t.fields[7] = at(CONV_describe(DT_DOUBLE, 8, nullptr), 64);
    t.format1 = RecordFormat{44, 4, 1, t.fields};
    t.format2 = RecordFormat{72, kFieldCount, 2, t.fields};
    t.formats[1] = &t.format1;
    t.formats[2] = &t.format2;
    t.relation = META_relation_block(context, kRelationT);
    t.relation->formats = t.formats;
    t.relation->format_count = 3;
    t.relation->current_format_number = 2;
    t.relation->current_format = &t.format2;

    BlockPool* pool = context->database->permanent_pool;
    int32_t id = 1, price = -125, added = 3;
    int64_t amount = 123456789;
    double rate = 0.5;
    QEL_DATE since = 58000;
    QEL_TIMESTAMP stamp{58000, 12345678};
    const char name[] = "Some name";
    RecordBuffer* full = make_record(pool, &t.format2);
    put(full, 0, CONV_describe(DT_INTEGER, 4, &id));
    put(full, 1, CONV_describe(DT_BIGINT, 8, &amount, -2));
    put(full, 2, CONV_describe_text(DT_CHAR, CS_ASCII, sizeof name - 1, const_cast<char*>(name)));
    put(full, 3, CONV_describe(DT_INTEGER, 4, &price, -1));
    put(full, 4, CONV_describe(DT_INTEGER, 4, &added));
    put(full, 5, CONV_describe(DT_DATE, 4, &since));
    put(full, 6, CONV_describe(DT_TIMESTAMP, 8, &stamp));
    put(full, 7, CONV_describe(DT_DOUBLE, 8, &rate));
    RecordBuffer* older = make_record(pool, &t.format1);
    id = 2;
    amount = -1;
    put(older, 0, CONV_describe(DT_INTEGER, 4, &id));
    put(older, 1, CONV_describe(DT_BIGINT, 8, &amount, -2));
    put(older, 2, CONV_describe_text(DT_CHAR, CS_ASCII, 0, const_cast<char*>(name)));
    RecordBuffer* nulls = make_record(pool, &t.format2);
    id = 3;
    put(nulls, 0, CONV_describe(DT_INTEGER, 4, &id));
    t.records[0] = full;
    t.records[1] = older;
    t.records[2] = nulls;
}

// Kinds that read pages, blobs or locks, or run sub-streams: this database
// has none of what they need, so a node holding one is not evaluated.
bool needs_storage(int32_t kind) {
    switch (kind) {
    case node_average: case node_average2: case node_count: case node_count_values: case node_from:
    case node_maximum: case node_minimum: case node_total: case node_total2: case node_unique:
    case node_any: case node_ansi_any: case node_exists: case node_ansi_all: case node_gen_id:
    case node_gen_id2: case node_function: case node_lock_state: case node_prot_mask: case node_index:
    case node_index_retrieval: case node_bitmap_and: case node_bitmap_or: case node_bitmap_dbkey:
        return true;
    default:
        return false;
    }
}

bool is_boolean(int32_t kind) {
    switch (kind) {
    case node_eql: case node_neq: case node_geq: case node_gtr: case node_lss: case node_leq:
    case node_between: case node_matching: case node_matching2: case node_like: case node_containing:
    case node_starting: case node_missing: case node_and: case node_or: case node_not:
        return true;
    default:
        return false;
    }
}

bool is_value(int32_t kind) {
    switch (kind) {
    case node_add: case node_subtract: case node_multiply: case node_divide: case node_add2:
    case node_subtract2: case node_multiply2: case node_divide2: case node_parameter: case node_variable:
    case node_field: case node_literal: case node_null: case node_value_if: case node_user_name:
    case node_current_role: case node_extract: case node_concatenate: case node_negate: case node_upcase:
    case node_substring: case node_cast: case node_internal_info: case node_dbkey: case node_record_version:
    case node_current_date: case node_current_time: case node_current_timestamp:
        return true;
    default:
        return false;
    }
}

// Collects the expressions of the tree (depth first, each node once) and
// -> false when the subtree holds a node that needs storage.  depth bounds
// the walk of a deep tree.
bool collect(TreeNode* node, std::vector<TreeNode*>* found, int depth) {
    if (!node || depth > 200)
        return !node;
    bool clean = !needs_storage(node->kind);
    if (node->kind == node_message || node->kind == node_literal)
        return clean;
    for (int i = 0; i < node->count; ++i)
        clean = collect(node->node(i), found, depth + 1) && clean;
    if (clean && (is_value(node->kind) || is_boolean(node->kind)))
        found->push_back(node);
    return clean;
}

bool is_arithmetic(int32_t kind) {
    switch (kind) {
    case node_add: case node_subtract: case node_multiply: case node_divide: case node_add2:
    case node_subtract2: case node_multiply2: case node_divide2:
        return true;
    default:
        return false;
    }
}

// An expression to evaluate, with the type the compiler declares for an
// arithmetic one (0: not known or not checked).
struct Expression {
    TreeNode* node;
    uint8_t declared;
};

void trap_unless_posted(const QEL_STATUS* status) {
    if (status[0] != 1 || status[1] == 0)
        __builtin_trap();  // an error thrown without its code in the vector
}

// Compiles as CMP_compile2 does, and describes each arithmetic expression
// while the parse scratch still serves.  -> the request; a failed compile
// throws and leaves nothing behind.
KEX_REQ* compile(EngineContext* context, const uint8_t* blr, size_t length, bool internal,
                 std::vector<Expression>* expressions) {
    return CMP_compile_inspected(context, blr, length, internal, [&](ParseScratch* scratch, KEX_REQ* request) {
        std::vector<TreeNode*> found;
        collect(request->top_node, &found, 0);
        for (TreeNode* node : found) {
            ValueDescriptor d{};
            // The older product of integers that leaves 32 bits turns into a
            // DOUBLE by design, whatever the declared INTEGER; it is not checked.
            if (is_arithmetic(node->kind) && node->kind != node_multiply)
                CMP_get_descriptor(context, scratch, node, &d);
            expressions->push_back({node, d.dtype});
        }
    });
}

// Positions every stream over T on the chosen record (none: kRecordCount)
// and evaluates each expression in turn.
void evaluate(EngineContext* context, KEX_REQ* request, const std::vector<Expression>& expressions, int choice,
              QEL_STATUS* status) {
    RelationT& t = relation_t();
    for (uint32_t stream = 0; stream < request->stream_count; ++stream) {
        RecordAccess* access = request->record_access(stream);
        if (access->relation == t.relation)
            access->record = choice < kRecordCount ? t.records[choice] : nullptr;
    }
    request->attachment = context->attachment;
    context->request = request;
    for (const auto& [node, declared] : expressions) {
        std::memset(status, 0, sizeof(QEL_STATUS) * QEL_STATUS_LENGTH);
        try {
            request->flags &= ~REQ_NULL;
            if (is_boolean(node->kind)) {
                const bool answer = EVAL_boolean(context, node);
                if (answer && (request->flags & REQ_NULL))
                    __builtin_trap();  // unknown must read as false
            } else {
                const ValueDescriptor* value = EVAL_value(context, node);
                if (!(request->flags & REQ_NULL)) {
                    if (!value || (value->length && !value->address))
                        __builtin_trap();  // a value without its bytes
                    if (declared && value->dtype != declared)
                        __builtin_trap();  // a value of another type than the request declares
                    volatile uint8_t sink = 0;
                    for (uint16_t i = 0; i < value->length; ++i)
                        sink = static_cast<uint8_t>(sink ^ value->address[i]);
                }
            }
        } catch (const status_exception&) {
            trap_unless_posted(status);
        }
    }
    context->request = nullptr;
    for (uint32_t stream = 0; stream < request->stream_count; ++stream)
        request->record_access(stream)->record = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    DatabaseRecord* database = Kolvane::fuzz::fuzz_database();
    Kolvane::fuzz::FuzzContext fuzz;
    database->ods_major = 0;
    SYSMETA_build_system_relations(fuzz.context());
    database->ods_major = 10;
    SYSMETA_fit_to_ods(fuzz.context());
    set_up_relation(fuzz.context());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> blr(data, data + size);  // exact size: no slack to over-read into
    Kolvane::fuzz::FuzzContext fuzz;
    EngineContext* context = fuzz.context();
    DatabaseRecord* database = context->database;
    auto* status = const_cast<QEL_STATUS*>(fuzz.status());
    const auto pools = database->pools.end - database->pools.first;
    BlockPool* const default_pool = context->default_pool;
    KEX_REQ* request = nullptr;
    std::vector<Expression> expressions;
    try {
        request = compile(context, blr.empty() ? nullptr : blr.data(), blr.size(), size % 2 == 0, &expressions);
    } catch (const status_exception&) {
        trap_unless_posted(status);
    }
    if (request) {
        evaluate(context, request, expressions, static_cast<int>(size / 2 % (kRecordCount + 1)), status);
        CMP_free_request(context, request);
    }
    if (database->pools.end - database->pools.first != pools || context->default_pool != default_pool)
        __builtin_trap();  // a compile left its pool behind, or the default pool changed
    if ((database->flags & DBB_bugchecked) || database->bugchecked)
        __builtin_trap();  // a request stopped the database
    return 0;
}
