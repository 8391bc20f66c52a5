// catalogue_fixture.h: a database whose catalogue rows the test writes
// (RDB$RELATIONS, RDB$FORMATS, RDB$RELATION_FIELDS, RDB$TRIGGERS ...) with
// the catalogue reader over the internal requests installed, and a driver
// for requests over the user relations it defines.
#pragma once

// Using it:
//
//   class MyTest : public Kolvane::test::CatalogueTest {};
//   TEST_F(MyTest, LoadsItems) {
//       define_relation({.name = "ITEMS", .id = 140, .fields = {"ID", "QTY"}});
//       RelationBlock* items = META_find_relation(context(), "ITEMS");
//   }
//
// User relations have INTEGER fields only, laid out as stored records are
// (the null bits in 4 bytes, then 4 bytes per field).  store_row writes a
// committed row of any system relation by field name; blob fields take
// their segments.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/data/values/conversions.h"
#include "engine/data/values/stored_descriptor.h"
#include "engine/entry/context/deferred_work.h"
#include "engine/entry/engine_start.h"
#include "engine/requests/catalogue/catalogue_reader.h"
#include "engine/requests/catalogue/internal_requests.h"
#include "engine/requests/catalogue/procedure_cache.h"
#include "engine/requests/compiler/existence_locks.h"
#include "engine/requests/compiler/optimizer_seam.h"
#include "engine/requests/compiler/request_build.h"
#include "engine/requests/compiler/request_instances.h"
#include "engine/requests/executor/executor.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/requests/metadata/system_relations.h"
#include "engine/requests/optimizer/optimizer.h"
#include "engine/storage/blobs/blob.h"
#include "engine/storage/changes/record_change.h"
#include "engine/storage/changes/system_rows.h"
#include "engine/storage/changes/transaction_end.h"
#include "engine/storage/index/index_builds.h"
#include "engine/storage/index/index_key.h"
#include "engine/storage/records/data_page.h"
#include "engine/storage/transactions/transaction.h"
#include "tests/engine/requests/executor/blr_bytes.h"
#include "tests/engine/storage/transactions/transaction_fixture.h"

namespace Kolvane::test {

using Segments = std::vector<Bytes>;
// A column's value: a number, a text, or a blob of segments.
using Column = std::variant<int32_t, std::string, Segments>;

inline Bytes name_of(std::string_view text) { return name_bytes(text); }
inline Bytes word_of(int value) { return word_bytes(value); }
inline Bytes long_literal(int32_t value) { return int_literal(value); }
inline Bytes field_of(uint8_t context, std::string_view name) { return Bytes{blr_field, context} + name_of(name); }
inline Bytes assignment(const Bytes& value, const Bytes& target) { return Bytes{blr_assignment} + value + target; }
inline Bytes parameter_of(uint8_t message, int field) { return Bytes{blr_parameter, message} + word_of(field); }
inline Bytes parameter2_of(uint8_t message, int field, int flag) {
    return Bytes{blr_parameter2, message} + word_of(field) + word_of(flag);
}

// Body of an executable procedure: receive {X}, send {X * factor}.
inline Bytes times_body(int32_t factor) {
    return Bytes{blr_version5, blr_begin, blr_message, 0, 2,        0, blr_long, 0,
                 blr_short,    0,         blr_message, 1, 2,        0, blr_long, 0,
                 blr_short,    0,         blr_receive, 0, blr_send, 1, blr_begin} +
           assignment(Bytes{blr_multiply} + parameter2_of(0, 0, 1) + long_literal(factor), parameter2_of(1, 0, 1)) +
           Bytes{blr_end, blr_end, blr_eoc};
}

// Body of a selectable procedure: the ids of the rows of relation (ITEMS,
// or another of fields ID and QTY) whose QTY >= N.
inline Bytes big_items_body(std::string_view relation = "ITEMS") {
    return Bytes{blr_version5, blr_begin, blr_message, 0,       2,        0, blr_long,    0, blr_short, 0,
                 blr_message,  1,         3,           0,       blr_long, 0, blr_short,   0, blr_short, 0,
                 blr_receive,  0,         blr_begin,   blr_for, blr_rse,  1, blr_relation} +
           name_of(relation) + Bytes{0, blr_boolean, blr_geq} + field_of(0, "QTY") + parameter2_of(0, 0, 1) +
           Bytes{blr_end, blr_send, 1, blr_begin} + assignment(field_of(0, "ID"), parameter2_of(1, 0, 1)) +
           assignment(long_literal(1), parameter_of(1, 2)) + Bytes{blr_end, blr_send, 1} +
           assignment(long_literal(0), parameter_of(1, 2)) + Bytes{blr_end, blr_end, blr_eoc};
}

// A request that runs the executable procedure with {X} and sends back its
// {Y}.
inline Bytes execute_procedure_request(std::string_view procedure) {
    return Bytes{blr_version5, blr_begin, blr_message, 0, 1,         0,
                 blr_long,     0,         blr_message, 1, 1,         0,
                 blr_long,     0,         blr_receive, 0, blr_begin, blr_exec_proc} +
           name_of(procedure) + word_of(1) + parameter_of(0, 0) + word_of(1) + parameter_of(1, 0) +
           Bytes{blr_send, 1, blr_begin, blr_end, blr_end, blr_end, blr_eoc};
}

// A request that selects the output field of the selectable procedure for
// {N}: message 1 is {1, the field} per row, then {0, 0}.
inline Bytes select_procedure_request(std::string_view procedure, std::string_view output) {
    return Bytes{blr_version5, blr_begin, blr_message, 0,       1,        0, blr_long,     0,
                 blr_message,  1,         2,           0,       blr_long, 0, blr_long,     0,
                 blr_receive,  0,         blr_begin,   blr_for, blr_rse,  1, blr_procedure} +
           name_of(procedure) + Bytes{0} + word_of(1) + parameter_of(0, 0) + Bytes{blr_end, blr_send, 1, blr_begin} +
           assignment(long_literal(1), parameter_of(1, 0)) + assignment(field_of(0, output), parameter_of(1, 1)) +
           Bytes{blr_end, blr_send, 1} + assignment(long_literal(0), parameter_of(1, 0)) +
           Bytes{blr_end, blr_end, blr_eoc};
}

// A user relation: INTEGER fields, triggers named in firing order.
struct RelationSpec {
    std::string name = {};
    uint16_t id = 0;
    std::vector<std::string> fields = {};
    uint16_t format = 1;
    std::vector<std::string> triggers = {};
    std::string owner = {};           // RDB$OWNER_NAME (empty: null)
    std::string security_class = {};  // RDB$SECURITY_CLASS (empty: null)
    std::vector<std::string> domains = {};  // RDB$FIELD_SOURCE by field (missing or empty: null)
};

// A view: its BLR (the record selection between the version byte and
// blr_eoc), its columns (a base field of a view context, or a computed
// expression) and its RDB$VIEW_RELATIONS rows, all INTEGER.
struct ViewColumn {
    std::string name = {};
    uint16_t context = 0;
    std::string base = {};   // empty: computed
    Bytes computed = {};
};
struct ViewContextRow {
    uint16_t context = 0;
    std::string relation = {};
    std::string alias = {};
};
struct ViewSpec {
    std::string name = {};
    uint16_t id = 0;
    Bytes blr = {};
    std::vector<ViewColumn> columns = {};
    std::vector<ViewContextRow> contexts = {};
};

class CatalogueTest : public ::testing::Test {
protected:
    CatalogueTest() {
        db()->ods_major = 0;
        SYSMETA_build_system_relations(context());
        db()->ods_major = 10;
        SYSMETA_fit_to_ods(context());
        for (const char* name : {"RDB$RELATIONS", "RDB$FORMATS", "RDB$RELATION_FIELDS", "RDB$TRIGGERS",
                                 "RDB$TRIGGER_MESSAGES", "RDB$PROCEDURES", "RDB$PROCEDURE_PARAMETERS", "RDB$FIELDS",
                                 "RDB$INDICES", "RDB$EXCEPTIONS", "RDB$GENERATORS", "RDB$FILTERS",
                                 "RDB$RELATION_CONSTRAINTS", "RDB$CHECK_CONSTRAINTS", "RDB$REF_CONSTRAINTS",
                                 "RDB$VIEW_RELATIONS"})
            DPG_create_relation_pages(context(), system(name));
        // The catalogue's own generators, as its creation stores them: the
        // system triggers that number procedures, exceptions and security
        // classes name them.
        int32_t generator_id = 1;
        for (const char* generator : SYSMETA_generators())
            store_row("RDB$GENERATORS", {{"RDB$GENERATOR_NAME", std::string(generator)},
                                         {"RDB$GENERATOR_ID", generator_id++},
                                         {"RDB$SYSTEM_FLAG", 1}});
        ENG_start_engine();
    }
    ~CatalogueTest() override {
        context()->request = nullptr;
        for (KEX_REQ* request : requests_)
            CMP_free_request(context(), request);
        for (TransactionRecord* transaction : open_)
            harness_.cache.harness.error_of([&] { TRN_rollback(context(), transaction, false); });
        META_release_triggers(context());
        META_release_procedures(context());
        META_release_internal_requests(context());
        CMP_release_database_locks(context());
    }

    DatabaseRecord* db() { return harness_.db(); }
    EngineContext* context() { return harness_.context(); }
    QEL_STATUS error_of(const std::function<void()>& call) { return harness_.cache.harness.error_of(call); }
    QEL_STATUS* status() { return harness_.status(); }

    RelationBlock* system(std::string_view name) {
        RelationVector* vector = db()->relations;
        for (uint32_t i = 0; vector && i < vector->count; ++i) {
            RelationBlock* relation = vector->relations[i];
            if (relation && relation->name && std::string_view(relation->name, relation->name_length) == name)
                return relation;
        }
        ADD_FAILURE() << "no system relation " << name;
        return nullptr;
    }

    TransactionRecord* begin() {
        TransactionRecord* transaction = harness_.start();
        open_.push_back(transaction);
        return transaction;
    }
    void commit(TransactionRecord* transaction) {
        open_.erase(std::remove(open_.begin(), open_.end(), transaction), open_.end());
        TRN_commit(context(), transaction, false);
    }

    // Builds an index over numeric fields of a relation in a transaction of
    // its own, committed, as index creation does -> the index id.
    uint8_t build_numeric_index(RelationBlock* relation, std::initializer_list<uint16_t> fields, uint8_t flags,
                                const char* name) {
        IndexDescription description;
        description.segment_count = static_cast<uint8_t>(fields.size());
        description.flags = flags;
        uint8_t segment = 0;
        for (const uint16_t field : fields)
            description.segments[segment++] = {field, KT_NUMERIC};
        uint8_t id = 0xFF;
        float selectivity = 0;
        TransactionRecord* builder = begin();
        IDXM_build_index(context(), relation, &description, name, &id, builder, &selectivity);
        commit(builder);
        return id;
    }

    // Stores one committed row of a system relation.
    void store_row(std::string_view relation_name, const std::map<std::string, Column>& columns) {
        TransactionRecord* writer = harness_.start();
        store_row_in(writer, relation_name, columns);
        // The rows stand for a catalogue already in force: the work their
        // change would leave for the commit (building an index the test
        // builds itself, say) is dropped.
        DEFER_drop_savepoint_work(context(), writer, -1);
        TRN_commit(context(), writer, false);
    }
    // The fixture's rows are written as the database's owner would: the
    // record layer lets only SYSDBA and the owner write some catalogue rows
    // (functions, files, security classes and the like).
    void store_row_in(TransactionRecord* writer, std::string_view relation_name,
                      const std::map<std::string, Column>& columns) {
        AttachmentRecord* attachment = context()->attachment;
        const uint16_t flags = attachment->user_flags;
        UserIdentity* identity = attachment->user_identity;
        const uint16_t identity_flags = identity ? identity->flags : 0;
        attachment->user_flags |= USR_owner;
        if (identity)
            identity->flags |= USR_owner;
        auto restore = make_scope_guard([&] {
            attachment->user_flags = flags;
            if (identity)
                identity->flags = identity_flags;
        });
        RelationBlock* relation = system(relation_name);
        RecordBuffer* record = null_row(relation);
        set_columns(writer, relation, record, columns);
        RecordAccess access;
        access.relation = relation;
        access.record = record;
        REC_store(context(), &access, writer);
        BlockPool::release(record);
    }

    // A record of the relation's current format with every field null (the
    // caller releases it).
    RecordBuffer* null_row(RelationBlock* relation) {
        RecordFormat* format = relation->current_format;
        void* memory = context()->default_pool->allocate(kRecBufferOverhead + format->length, kRecBufferType);
        auto* record = new (memory) RecordBuffer();
        record->format = format;
        record->capacity = format->length;
        uint8_t* data = record->data();
        std::memset(data, 0, format->length);
        for (uint16_t id = 0; id < format->count; ++id)
            data[id >> 3] = static_cast<uint8_t>(data[id >> 3] | (1u << (id & 7)));
        return record;
    }

    // Sets the named fields of record (blobs are stored in writer).
    void set_columns(TransactionRecord* writer, RelationBlock* relation, RecordBuffer* record,
                     const std::map<std::string, Column>& columns) {
        const RecordFormat* format = record->format;
        uint8_t* data = record->data();
        for (const auto& [name, value] : columns) {
            const int id = field_id(relation, name);
            ASSERT_GE(id, 0) << relation->name << " has no field " << name;
            ValueDescriptor target = format->fields[id];
            target.address = data + reinterpret_cast<uintptr_t>(target.address);
            if (const auto* number = std::get_if<int32_t>(&value)) {
                int32_t copy = *number;
                CONV_move_value(CONV_describe(DT_INTEGER, 4, &copy), target);
            } else if (const auto* text = std::get_if<std::string>(&value)) {
                CONV_move_value(CONV_describe_text(DT_CHAR, CONV_charset_of(target),
                                                   static_cast<uint16_t>(text->size()),
                                                   const_cast<char*>(text->data())),
                                target);
            } else {
                BlobId temporary;
                BlobHandle* blob = BLOB_create(context(), writer, &temporary);
                for (const Bytes& segment : std::get<Segments>(value))
                    BLOB_put_segment(context(), blob, segment.data(), static_cast<uint16_t>(segment.size()));
                BLOB_close(context(), blob);
                const BlobId stored = BLOB_store(context(), writer, temporary, relation, record);
                std::memcpy(target.address, &stored, sizeof stored);
            }
            data[id >> 3] = static_cast<uint8_t>(data[id >> 3] & ~(1u << (id & 7)));
        }
    }

    static int field_id(RelationBlock* relation, std::string_view name) {
        for (uint16_t id = 0; id < relation->field_count; ++id) {
            const FieldBlock* field = relation->fields[id];
            if (field && std::string_view(field->name, field->name_length) == name)
                return id;
        }
        return -1;
    }

    // The stored descriptors of n INTEGER fields: null bits in 4 bytes,
    // then 4 bytes each.
    static Bytes integer_format(size_t n) {
        Bytes blob(12 * n);
        for (size_t i = 0; i < n; ++i) {
            StoredDescriptor stored;
            stored.dtype = DT_INTEGER;
            stored.length = 4;
            stored.offset = static_cast<uint32_t>(4 + 4 * i);
            CONV_encode_descriptor(stored, blob.data() + 12 * i);
        }
        return blob;
    }

    // RDB$RUNTIME of the fields (ids in order) and the named triggers.
    static Segments runtime_of(const std::vector<std::string>& fields, const std::vector<std::string>& triggers) {
        Segments segments;
        for (size_t id = 0; id < fields.size(); ++id) {
            segments.push_back(Bytes{0} + word_of(static_cast<int>(id)));
            segments.push_back(Bytes{1} + Bytes(fields[id].begin(), fields[id].end()));
        }
        for (const std::string& trigger : triggers)
            segments.push_back(Bytes{9} + Bytes(trigger.begin(), trigger.end()));
        return segments;
    }

    // While it lives, stored catalogue rows queue no deferred work: the
    // rows written under it are a definition as its commit leaves them
    // (ids, formats and pages already given), so the tasks of that commit
    // must not run on them a second time.
    class CommittedDefinition {
    public:
        CommittedDefinition() : saved_(SYSROW_installed()) {
            SystemRowServices quiet = saved_;
            quiet.post_work = nullptr;
            SYSROW_install(&quiet);
        }
        ~CommittedDefinition() { SYSROW_install(&saved_); }
        CommittedDefinition(const CommittedDefinition&) = delete;
        CommittedDefinition& operator=(const CommittedDefinition&) = delete;

    private:
        SystemRowServices saved_;
    };

    // The catalogue rows of a user relation (its RDB$RELATIONS row, every
    // format up to its current one with the fields it had, and its
    // RDB$RELATION_FIELDS rows) and its pages.
    RelationBlock* define_relation(const RelationSpec& spec) {
        const CommittedDefinition committed;
        std::map<std::string, Column> row = {{"RDB$RELATION_NAME", spec.name},
                                             {"RDB$RELATION_ID", spec.id},
                                             {"RDB$FORMAT", spec.format},
                                             {"RDB$FIELD_ID", static_cast<int32_t>(spec.fields.size())},
                                             {"RDB$FLAGS", 0},
                                             {"RDB$RUNTIME", runtime_of(spec.fields, spec.triggers)}};
        if (!spec.owner.empty())
            row["RDB$OWNER_NAME"] = spec.owner;
        if (!spec.security_class.empty())
            row["RDB$SECURITY_CLASS"] = spec.security_class;
        store_row("RDB$RELATIONS", row);
        store_format(spec.id, spec.format, spec.fields.size());
        for (size_t id = 0; id < spec.fields.size(); ++id) {
            std::map<std::string, Column> field = {{"RDB$FIELD_NAME", spec.fields[id]},
                                                   {"RDB$RELATION_NAME", spec.name},
                                                   {"RDB$FIELD_ID", static_cast<int32_t>(id)}};
            if (id < spec.domains.size() && !spec.domains[id].empty())
                field["RDB$FIELD_SOURCE"] = spec.domains[id];
            store_row("RDB$RELATION_FIELDS", field);
        }
        RelationBlock* relation = META_relation_block(context(), spec.id);
        if (!relation->pointer_pages)
            DPG_create_relation_pages(context(), relation);
        return relation;
    }
    // The catalogue rows of a view as its definition leaves them: the
    // RDB$RELATIONS row with the view BLR and the run-time items of its
    // columns, its format, its RDB$RELATION_FIELDS and RDB$VIEW_RELATIONS
    // rows.
    RelationBlock* define_view(const ViewSpec& spec) {
        const CommittedDefinition committed;
        Segments runtime;
        for (size_t id = 0; id < spec.columns.size(); ++id) {
            const ViewColumn& column = spec.columns[id];
            runtime.push_back(Bytes{0} + word_of(static_cast<int>(id)));
            runtime.push_back(Bytes{1} + Bytes(column.name.begin(), column.name.end()));
            if (column.base.empty()) {
                runtime.push_back(Bytes{4} + column.computed);
            } else {
                runtime.push_back(Bytes{2} + word_of(column.context));
                runtime.push_back(Bytes{3} + Bytes(column.base.begin(), column.base.end()));
            }
        }
        store_row("RDB$RELATIONS", {{"RDB$RELATION_NAME", spec.name},
                                    {"RDB$RELATION_ID", spec.id},
                                    {"RDB$FORMAT", 1},
                                    {"RDB$FIELD_ID", static_cast<int32_t>(spec.columns.size())},
                                    {"RDB$FLAGS", 0},
                                    {"RDB$VIEW_BLR", Segments{Bytes{blr_version5} + spec.blr + Bytes{blr_eoc}}},
                                    {"RDB$RUNTIME", runtime}});
        store_format(spec.id, 1, spec.columns.size());
        for (size_t id = 0; id < spec.columns.size(); ++id) {
            const ViewColumn& column = spec.columns[id];
            std::map<std::string, Column> row = {{"RDB$FIELD_NAME", column.name},
                                                 {"RDB$RELATION_NAME", spec.name},
                                                 {"RDB$FIELD_ID", static_cast<int32_t>(id)}};
            if (!column.base.empty()) {
                row["RDB$BASE_FIELD"] = column.base;
                row["RDB$VIEW_CONTEXT"] = static_cast<int32_t>(column.context);
            }
            store_row("RDB$RELATION_FIELDS", row);
        }
        for (const ViewContextRow& row : spec.contexts)
            store_row("RDB$VIEW_RELATIONS", {{"RDB$VIEW_NAME", spec.name},
                                             {"RDB$RELATION_NAME", row.relation},
                                             {"RDB$VIEW_CONTEXT", static_cast<int32_t>(row.context)},
                                             {"RDB$CONTEXT_NAME", row.alias}});
        return META_relation_block(context(), spec.id);
    }

    void store_format(uint16_t relation_id, uint16_t number, size_t fields) {
        store_row("RDB$FORMATS", {{"RDB$RELATION_ID", relation_id},
                                  {"RDB$FORMAT", number},
                                  {"RDB$DESCRIPTOR", Segments{integer_format(fields)}}});
    }

    // A trigger row: type, BLR, flags.
    void define_trigger(std::string_view relation, std::string_view name, int type, const Bytes& blr,
                        int flags = 0) {
        store_row("RDB$TRIGGERS", {{"RDB$TRIGGER_NAME", std::string(name)},
                                   {"RDB$RELATION_NAME", std::string(relation)},
                                   {"RDB$TRIGGER_TYPE", type},
                                   {"RDB$TRIGGER_BLR", Segments{blr}},
                                   {"RDB$FLAGS", flags},
                                   {"RDB$SYSTEM_FLAG", 0}});
    }

    // A procedure of INTEGER parameters (domain INT_DOMAIN) and its body,
    // under security_class (empty: none).
    void define_procedure(std::string_view name, uint16_t id, const std::vector<std::string>& inputs,
                          const std::vector<std::string>& outputs, const Bytes& blr,
                          std::string_view security_class = {}) {
        if (!integer_domain_) {
            store_row("RDB$FIELDS", {{"RDB$FIELD_NAME", std::string("INT_DOMAIN")},
                                     {"RDB$FIELD_TYPE", 8},
                                     {"RDB$FIELD_LENGTH", 4},
                                     {"RDB$FIELD_SCALE", 0},
                                     {"RDB$FIELD_SUB_TYPE", 0},
                                     {"RDB$SYSTEM_FLAG", 0}});
            integer_domain_ = true;
        }
        std::map<std::string, Column> row = {{"RDB$PROCEDURE_NAME", std::string(name)},
                                             {"RDB$PROCEDURE_ID", id},
                                             {"RDB$PROCEDURE_INPUTS", static_cast<int32_t>(inputs.size())},
                                             {"RDB$PROCEDURE_OUTPUTS", static_cast<int32_t>(outputs.size())},
                                             {"RDB$PROCEDURE_BLR", Segments{blr}},
                                             {"RDB$SYSTEM_FLAG", 0}};
        if (!security_class.empty())
            row["RDB$SECURITY_CLASS"] = std::string(security_class);
        store_row("RDB$PROCEDURES", row);
        for (int type = 0; type < 2; ++type) {
            const std::vector<std::string>& names = type ? outputs : inputs;
            for (size_t i = 0; i < names.size(); ++i)
                store_row("RDB$PROCEDURE_PARAMETERS", {{"RDB$PARAMETER_NAME", names[i]},
                                                       {"RDB$PROCEDURE_NAME", std::string(name)},
                                                       {"RDB$PARAMETER_NUMBER", static_cast<int32_t>(i)},
                                                       {"RDB$PARAMETER_TYPE", type},
                                                       {"RDB$FIELD_SOURCE", std::string("INT_DOMAIN")},
                                                       {"RDB$SYSTEM_FLAG", 0}});
        }
    }

    // A client request (not internal: it loads the user relations it
    // names), or with internal one of the engine's own.
    KEX_REQ* compile(const Bytes& blr, bool internal = false) {
        KEX_REQ* request = CMP_compile2(context(), blr.data(), blr.size(), internal);
        requests_.push_back(request);
        CMP_attach_request(context(), request);
        return request;
    }

    // A message of a request as 32-bit integers (every field of the test
    // requests is one).
    static const RecordFormat* message_format(KEX_REQ* request, uint16_t number) {
        std::function<TreeNode*(TreeNode*, int)> find = [&](TreeNode* node, int depth) -> TreeNode* {
            if (!node || depth > 3)
                return nullptr;
            if (node->kind == node_message)
                return node->number(0) == number ? node : nullptr;
            if (node->kind != node_list)
                return nullptr;
            for (int i = 0; i < node->count; ++i)
                if (TreeNode* found = find(node->node(i), depth + 1))
                    return found;
            return nullptr;
        };
        TreeNode* message = find(request->top_node, 0);
        return message ? static_cast<const RecordFormat*>(message->object(1)) : nullptr;
    }
    void send(KEX_REQ* request, uint16_t number, const std::vector<int32_t>& values) {
        const RecordFormat* format = message_format(request, number);
        ASSERT_NE(format, nullptr);
        Bytes buffer(format->length);
        for (size_t i = 0; i < values.size() && i < format->count; ++i) {
            ValueDescriptor d = format->fields[i];
            d.address = buffer.data() + reinterpret_cast<uintptr_t>(d.address);
            int32_t value = values[i];
            CONV_move_value(CONV_describe(DT_INTEGER, 4, &value), d);
        }
        EXE_send(context(), request, number, format->length, buffer.data());
    }
    std::vector<int32_t> receive(KEX_REQ* request, uint16_t number) {
        const RecordFormat* format = message_format(request, number);
        EXPECT_NE(format, nullptr);
        if (!format)
            return {};
        Bytes buffer(format->length);
        EXE_receive(context(), request, number, format->length, buffer.data());
        std::vector<int32_t> values;
        for (uint16_t i = 0; i < format->count; ++i) {
            ValueDescriptor d = format->fields[i];
            d.address = buffer.data() + reinterpret_cast<uintptr_t>(d.address);
            int32_t value = 0;
            CONV_move_value(d, CONV_describe(DT_INTEGER, 4, &value));
            values.push_back(value);
        }
        return values;
    }

    // Runs a request that receives message 0 (values) once, in transaction.
    void run_with(KEX_REQ* request, TransactionRecord* transaction, const std::vector<int32_t>& values) {
        EXE_start(context(), request, transaction);
        send(request, 0, values);
    }

    // Every row of a user relation that a new transaction sees, by a
    // request of field names in order.
    std::vector<std::vector<int32_t>> rows_of(std::string_view relation, const std::vector<std::string>& fields) {
        Bytes blr = Bytes{blr_version5, blr_begin, blr_message, 0} + word_of(static_cast<int>(fields.size() + 1));
        for (size_t i = 0; i <= fields.size(); ++i)
            blr = blr + Bytes{blr_long, 0};
        blr = blr + Bytes{blr_for, blr_rse, 1, blr_relation} + name_of(relation) + Bytes{0, blr_end, blr_send, 0,
                                                                                         blr_begin};
        blr = blr + assignment(long_literal(1), parameter_of(0, 0));
        for (size_t i = 0; i < fields.size(); ++i)
            blr = blr + assignment(field_of(0, fields[i]), parameter_of(0, static_cast<int>(i + 1)));
        blr = blr + Bytes{blr_end, blr_send, 0} + assignment(long_literal(0), parameter_of(0, 0)) +
              Bytes{blr_end, blr_eoc};
        KEX_REQ* request = compile(blr);
        TransactionRecord* reader = harness_.start();
        EXE_start(context(), request, reader);
        std::vector<std::vector<int32_t>> rows;
        for (std::vector<int32_t> m = receive(request, 0); !m.empty() && m[0]; m = receive(request, 0))
            rows.emplace_back(m.begin() + 1, m.end());
        TRN_commit(context(), reader, false);
        return rows;
    }

    TransactionHarness harness_;
    std::vector<KEX_REQ*> requests_;
    std::vector<TransactionRecord*> open_;
    bool integer_domain_ = false;
};

}  // namespace Kolvane::test
