// system_row_services_test.cpp: what changing a catalogue row does beside
// the change: the refusals, the privilege checks it demands and the
// deferred work it posts, per relation and change; and the catalogue's
// checks of the objects those rows name.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "engine/requests/catalogue/system_row_services.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_services.h"
#include "engine/storage/changes/system_rows.h"
#include "engine/storage/versions/record_version.h"
#include "tests/engine/requests/executor/catalogue_fixture.h"

namespace {

using namespace Kolvane;
using namespace Kolvane::test;

// (type, name or "-" for none, id)
using Work = std::tuple<int, std::string, int32_t>;
// (mask, object kind, name)
using Demand = std::tuple<int, std::string, std::string>;

// What the installed routines saw.
struct Seen {
    static inline std::vector<Work> work;
    static inline std::vector<Demand> demands;
    static inline std::vector<std::string> touched;  // domains whose users were touched
    static inline std::vector<std::string> revoked;  // "object user privilege"
    static inline uint16_t refused_mask = 0;

    static void clear() {
        work.clear();
        demands.clear();
        touched.clear();
        revoked.clear();
        refused_mask = 0;
    }
    static void post_work(EngineContext*, TransactionRecord*, uint8_t type, const char* name, int32_t id) {
        work.emplace_back(type, name ? name : "-", id);
    }
    static void demand(EngineContext*, CheckedObject object, const char* name, uint16_t mask) {
        const char* kind = object == CheckedObject::database   ? "DATABASE"
                           : object == CheckedObject::relation ? "TABLE"
                                                               : "PROCEDURE";
        demands.emplace_back(mask, kind, name);
        if (mask & refused_mask)
            ERRS_post_error(qel_no_priv, {STATUS_ARG_STRING, STATUS_word("control"), STATUS_ARG_STRING,
                                          STATUS_word(kind), STATUS_ARG_STRING, STATUS_word(name)});
    }
    static void touch(EngineContext*, TransactionRecord*, const char* domain) { touched.emplace_back(domain); }
    static void revoke(EngineContext*, TransactionRecord*, const char* object, const char* user,
                       const char* privilege) {
        revoked.push_back(std::string(object) + " " + user + " " + privilege);
    }
    // T1 and P1 exist, nothing else does.
    static int32_t relation_id(EngineContext*, const char* name) { return std::string(name) == "T1" ? 140 : -1; }
    static int32_t procedure_id(EngineContext*, const char* name) { return std::string(name) == "P1" ? 5 : -1; }
};

std::string s_(const char* text) { return text; }

enum class Change { store, modify, erase };
enum class Caller { client, internal, trusted_trigger, system_transaction };

struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::map<std::string, Column>>> setup;
    Change change;
    std::string relation;
    std::pair<std::string, std::string> where;  // the row a modify or erase changes
    std::map<std::string, Column> values;       // what a store or modify writes
    QEL_STATUS code;
    std::vector<Work> work;
    std::vector<Demand> demands;
    Caller caller = Caller::client;
    std::string user = "ALICE";
};

constexpr int kControl = kRowAccessControl;
constexpr int kProtect = kRowAccessProtect;
constexpr int kDelete = kRowAccessDelete;

Segments expression() { return {Bytes{blr_version5, blr_literal, blr_long, 0, 1, 0, 0, 0, blr_eoc}}; }

// One row per case, in the relations' order.
// clang-format off
const Case kCases[] = {
    {"DatabaseClassChange", {{"RDB$DATABASE", {{"RDB$SECURITY_CLASS", s_("A")}}}}, Change::modify, "RDB$DATABASE",
     {"RDB$SECURITY_CLASS", "A"}, {{"RDB$SECURITY_CLASS", s_("B")}}, 0, {{WORK_SECURITY_CLASS, "B", 0}},
     {{kProtect, "DATABASE", ""}}},
    {"DatabaseWithoutClassChange", {{"RDB$DATABASE", {{"RDB$SECURITY_CLASS", s_("A")}}}}, Change::modify,
     "RDB$DATABASE", {"RDB$SECURITY_CLASS", "A"}, {{"RDB$CHARACTER_SET_NAME", s_("NONE")}}, 0, {}, {}},
    {"DomainStored", {}, Change::store, "RDB$FIELDS", {}, {{"RDB$FIELD_NAME", s_("D1")}}, 0, {},
     {{kControl, "DATABASE", ""}}},
    {"DomainErased", {{"RDB$FIELDS", {{"RDB$FIELD_NAME", s_("D1")}}}}, Change::erase, "RDB$FIELDS",
     {"RDB$FIELD_NAME", "D1"}, {}, 0, {{WORK_DELETE_DOMAIN, "D1", 0}}, {{kControl, "DATABASE", ""}}},
    {"IndexStored", {}, Change::store, "RDB$INDICES", {},
     {{"RDB$INDEX_NAME", s_("IDX1")}, {"RDB$RELATION_NAME", s_("T1")}}, 0, {{WORK_CREATE_INDEX, "IDX1", 64}},
     {{kControl, "TABLE", "T1"}}},
    {"ExpressionIndexStored", {}, Change::store, "RDB$INDICES", {},
     {{"RDB$INDEX_NAME", s_("IDX2")}, {"RDB$RELATION_NAME", s_("T1")}, {"RDB$EXPRESSION_BLR", expression()}}, 0,
     {{WORK_CREATE_EXPRESSION_INDEX, "IDX2", 64}}, {{kControl, "TABLE", "T1"}}},
    {"IndexModifiedFromTheNewRow",
     {{"RDB$INDICES", {{"RDB$INDEX_NAME", s_("IDX1")}, {"RDB$RELATION_NAME", s_("T1")}}}}, Change::modify,
     "RDB$INDICES", {"RDB$INDEX_NAME", "IDX1"}, {{"RDB$RELATION_NAME", s_("T2")}}, 0,
     {{WORK_CREATE_INDEX, "IDX1", 64}}, {{kControl, "TABLE", "T2"}}},
    {"IndexErased",
     {{"RDB$INDICES", {{"RDB$INDEX_NAME", s_("IDX1")}, {"RDB$RELATION_NAME", s_("T1")}, {"RDB$INDEX_ID", 3}}}},
     Change::erase, "RDB$INDICES", {"RDB$INDEX_NAME", "IDX1"}, {}, 0, {{WORK_DELETE_INDEX, "T1", 3}},
     {{kControl, "TABLE", "T1"}}},
    {"ExpressionIndexErased",
     {{"RDB$INDICES",
       {{"RDB$INDEX_NAME", s_("IDX2")}, {"RDB$RELATION_NAME", s_("T1")}, {"RDB$INDEX_ID", 4},
        {"RDB$EXPRESSION_BLR", expression()}}}},
     Change::erase, "RDB$INDICES", {"RDB$INDEX_NAME", "IDX2"}, {}, 0, {{WORK_DELETE_EXPRESSION_INDEX, "T1", 4}},
     {{kControl, "TABLE", "T1"}}},
    {"IndexWithoutIdErased",
     {{"RDB$INDICES", {{"RDB$INDEX_NAME", s_("IDX3")}, {"RDB$RELATION_NAME", s_("T1")}, {"RDB$INDEX_ID", 0}}}},
     Change::erase, "RDB$INDICES", {"RDB$INDEX_NAME", "IDX3"}, {}, 0, {}, {{kControl, "TABLE", "T1"}}},
    {"ColumnStored", {}, Change::store, "RDB$RELATION_FIELDS", {},
     {{"RDB$FIELD_NAME", s_("C1")}, {"RDB$RELATION_NAME", s_("T1")}}, 0, {{WORK_UPDATE_FORMAT, "T1", 0}},
     {{kControl, "TABLE", "T1"}}},
    {"ColumnMovedWithANewClass",
     {{"RDB$RELATION_FIELDS",
       {{"RDB$FIELD_NAME", s_("C1")}, {"RDB$RELATION_NAME", s_("T1")}, {"RDB$SECURITY_CLASS", s_("A")}}}},
     Change::modify, "RDB$RELATION_FIELDS", {"RDB$FIELD_NAME", "C1"},
     {{"RDB$RELATION_NAME", s_("T2")}, {"RDB$SECURITY_CLASS", s_("B")}}, 0,
     {{WORK_UPDATE_FORMAT, "T1", 0}, {WORK_UPDATE_FORMAT, "T2", 0}, {WORK_SECURITY_CLASS, "B", 0}},
     {{kControl, "TABLE", "T1"}, {kControl, "TABLE", "T2"}, {kProtect, "DATABASE", ""}}},
    {"ColumnOfAnExistingRelationErased",
     {{"RDB$RELATION_FIELDS",
       {{"RDB$FIELD_NAME", s_("C1")}, {"RDB$RELATION_NAME", s_("T1")}, {"RDB$FIELD_SOURCE", s_("D1")}}}},
     Change::erase, "RDB$RELATION_FIELDS", {"RDB$FIELD_NAME", "C1"}, {}, 0,
     {{WORK_UPDATE_FORMAT, "T1", 0}, {WORK_DELETE_COLUMN, "C1", 140}, {WORK_DELETE_FIELD_SOURCE, "D1", 0}},
     {{kControl, "TABLE", "T1"}}},
    {"ColumnOfAMissingRelationErased",
     {{"RDB$RELATION_FIELDS",
       {{"RDB$FIELD_NAME", s_("C9")}, {"RDB$RELATION_NAME", s_("T9")}, {"RDB$FIELD_SOURCE", s_("D9")}}}},
     Change::erase, "RDB$RELATION_FIELDS", {"RDB$FIELD_NAME", "C9"}, {}, 0,
     {{WORK_UPDATE_FORMAT, "T9", 0}, {WORK_DELETE_FIELD_SOURCE, "D9", 0}}, {{kControl, "TABLE", "T9"}}},
    {"RelationStored", {}, Change::store, "RDB$RELATIONS", {},
     {{"RDB$RELATION_NAME", s_("T1")}, {"RDB$RELATION_ID", 140}}, 0,
     {{WORK_CREATE_RELATION, "T1", 0}, {WORK_UPDATE_FORMAT, "T1", 0}}, {}},
    {"RelationGivenANewClass",
     {{"RDB$RELATIONS", {{"RDB$RELATION_NAME", s_("T1")}, {"RDB$RELATION_ID", 140}, {"RDB$SECURITY_CLASS", s_("A")}}}},
     Change::modify, "RDB$RELATIONS", {"RDB$RELATION_NAME", "T1"}, {{"RDB$SECURITY_CLASS", s_("B")}}, 0,
     {{WORK_SECURITY_CLASS, "B", 0}, {WORK_UPDATE_FORMAT, "T1", 0}},
     {{kProtect, "TABLE", "T1"}, {kProtect, "DATABASE", ""}}},
    {"RelationModified", {{"RDB$RELATIONS", {{"RDB$RELATION_NAME", s_("T1")}, {"RDB$RELATION_ID", 140}}}},
     Change::modify, "RDB$RELATIONS", {"RDB$RELATION_NAME", "T1"}, {{"RDB$OWNER_NAME", s_("BOB")}}, 0,
     {{WORK_UPDATE_FORMAT, "T1", 0}}, {{kProtect, "TABLE", "T1"}}},
    {"UserRelationErased", {{"RDB$RELATIONS", {{"RDB$RELATION_NAME", s_("T1")}, {"RDB$RELATION_ID", 140}}}},
     Change::erase, "RDB$RELATIONS", {"RDB$RELATION_NAME", "T1"}, {}, 0, {{WORK_DELETE_RELATION, "T1", 140}},
     {{kDelete, "TABLE", "T1"}}},
    {"RelationOfId32Erased", {{"RDB$RELATIONS", {{"RDB$RELATION_NAME", s_("T32")}, {"RDB$RELATION_ID", 32}}}},
     Change::erase, "RDB$RELATIONS", {"RDB$RELATION_NAME", "T32"}, {}, 0, {{WORK_DELETE_RELATION, "T32", 32}},
     {{kDelete, "TABLE", "T32"}}},
    {"RelationsOwnRowIsKept",
     {{"RDB$RELATIONS", {{"RDB$RELATION_NAME", s_("RDB$RELATIONS")}, {"RDB$RELATION_ID", 6}}}}, Change::erase,
     "RDB$RELATIONS", {"RDB$RELATION_NAME", "RDB$RELATIONS"}, {}, qel_random, {},
     {{kDelete, "TABLE", "RDB$RELATIONS"}}},
    {"FirstCatalogueRelationIsKept",
     {{"RDB$RELATIONS", {{"RDB$RELATION_NAME", s_("RDB$PAGES")}, {"RDB$RELATION_ID", 0}}}}, Change::erase,
     "RDB$RELATIONS", {"RDB$RELATION_NAME", "RDB$PAGES"}, {}, qel_random, {}, {{kDelete, "TABLE", "RDB$PAGES"}}},
    {"LastCatalogueRelationIsKeptEvenInternally",
     {{"RDB$RELATIONS", {{"RDB$RELATION_NAME", s_("RDB$ROLES")}, {"RDB$RELATION_ID", 31}}}}, Change::erase,
     "RDB$RELATIONS", {"RDB$RELATION_NAME", "RDB$ROLES"}, {}, qel_random, {}, {{kDelete, "TABLE", "RDB$ROLES"}},
     Caller::internal},
    {"SystemTransactionErasesWithoutEffects",
     {{"RDB$RELATIONS", {{"RDB$RELATION_NAME", s_("RDB$ROLES")}, {"RDB$RELATION_ID", 31}}}}, Change::erase,
     "RDB$RELATIONS", {"RDB$RELATION_NAME", "RDB$ROLES"}, {}, 0, {}, {}, Caller::system_transaction},
    {"SecurityClassStored", {}, Change::store, "RDB$SECURITY_CLASSES", {}, {{"RDB$SECURITY_CLASS", s_("S1")}}, 0,
     {{WORK_SECURITY_CLASS, "S1", 0}}, {}},
    {"SecurityClassRenamed", {{"RDB$SECURITY_CLASSES", {{"RDB$SECURITY_CLASS", s_("S1")}}}}, Change::modify,
     "RDB$SECURITY_CLASSES", {"RDB$SECURITY_CLASS", "S1"}, {{"RDB$SECURITY_CLASS", s_("S2")}}, 0,
     {{WORK_SECURITY_CLASS, "S1", 0}, {WORK_SECURITY_CLASS, "S2", 0}}, {}},
    {"SecurityClassErased", {{"RDB$SECURITY_CLASSES", {{"RDB$SECURITY_CLASS", s_("S1")}}}}, Change::erase,
     "RDB$SECURITY_CLASSES", {"RDB$SECURITY_CLASS", "S1"}, {}, 0, {{WORK_SECURITY_CLASS, "S1", 0}}, {}},
    {"SecondaryFileStored", {}, Change::store, "RDB$FILES", {},
     {{"RDB$FILE_NAME", s_("/db/f2")}, {"RDB$SHADOW_NUMBER", 0}}, 0, {{WORK_ADD_FILE, "/db/f2", 0}}, {}},
    {"FileWithoutShadowNumberStored", {}, Change::store, "RDB$FILES", {}, {{"RDB$FILE_NAME", s_("/db/f3")}}, 0,
     {{WORK_ADD_FILE, "/db/f3", 0}}, {}},
    {"ShadowFileStored", {}, Change::store, "RDB$FILES", {},
     {{"RDB$FILE_NAME", s_("/db/s1")}, {"RDB$SHADOW_NUMBER", 1}, {"RDB$FILE_FLAGS", 1}}, 0,
     {{WORK_ADD_SHADOW, "/db/s1", 0}}, {}},
    {"InactiveShadowFileStored", {}, Change::store, "RDB$FILES", {},
     {{"RDB$FILE_NAME", s_("/db/s2")}, {"RDB$SHADOW_NUMBER", 2}, {"RDB$FILE_FLAGS", 2}}, 0, {}, {}},
    // The shared cache file's row must not make the file a database file.
    {"CacheFileStored", {}, Change::store, "RDB$FILES", {},
     {{"RDB$FILE_NAME", s_("/db/k.cache")}, {"RDB$FILE_START", 0}, {"RDB$FILE_FLAGS", 8}}, 0, {}, {}},
    {"ShadowFileErased", {{"RDB$FILES", {{"RDB$FILE_NAME", s_("/db/s1")}, {"RDB$SHADOW_NUMBER", 3}}}},
     Change::erase, "RDB$FILES", {"RDB$FILE_NAME", "/db/s1"}, {}, 0, {{WORK_DELETE_SHADOW, "/db/s1", 3}}, {}},
    {"SecondaryFileErased", {{"RDB$FILES", {{"RDB$FILE_NAME", s_("/db/f2")}, {"RDB$SHADOW_NUMBER", 0}}}},
     Change::erase, "RDB$FILES", {"RDB$FILE_NAME", "/db/f2"}, {}, 0, {}, {}},
    {"TriggerStored", {}, Change::store, "RDB$TRIGGERS", {},
     {{"RDB$TRIGGER_NAME", s_("TR1")}, {"RDB$RELATION_NAME", s_("T1")}}, 0,
     {{WORK_UPDATE_FORMAT, "T1", 0}, {WORK_CREATE_TRIGGER, "TR1", 0}}, {{kControl, "TABLE", "T1"}}},
    {"TriggerStoredByATrustedTrigger", {}, Change::store, "RDB$TRIGGERS", {},
     {{"RDB$TRIGGER_NAME", s_("TR1")}, {"RDB$RELATION_NAME", s_("T1")}}, 0,
     {{WORK_UPDATE_FORMAT, "T1", 0}, {WORK_CREATE_TRIGGER, "TR1", 0}}, {}, Caller::trusted_trigger},
    {"TriggerMoved", {{"RDB$TRIGGERS", {{"RDB$TRIGGER_NAME", s_("TR1")}, {"RDB$RELATION_NAME", s_("T1")}}}},
     Change::modify, "RDB$TRIGGERS", {"RDB$TRIGGER_NAME", "TR1"}, {{"RDB$RELATION_NAME", s_("T2")}}, 0,
     {{WORK_UPDATE_FORMAT, "T2", 0}, {WORK_UPDATE_FORMAT, "T1", 0}, {WORK_MODIFY_TRIGGER, "TR1", 0}},
     {{kControl, "TABLE", "T2"}}},
    {"TriggerErased", {{"RDB$TRIGGERS", {{"RDB$TRIGGER_NAME", s_("TR1")}, {"RDB$RELATION_NAME", s_("T1")}}}},
     Change::erase, "RDB$TRIGGERS", {"RDB$TRIGGER_NAME", "TR1"}, {}, 0,
     {{WORK_UPDATE_FORMAT, "T1", 0}, {WORK_DELETE_TRIGGER, "TR1", 0}}, {{kControl, "TABLE", "T1"}}},
    {"FunctionStored", {}, Change::store, "RDB$FUNCTIONS", {}, {{"RDB$FUNCTION_NAME", s_("F1")}}, 0, {}, {}},
    {"FunctionErased", {{"RDB$FUNCTIONS", {{"RDB$FUNCTION_NAME", s_("F1")}}}}, Change::erase, "RDB$FUNCTIONS",
     {"RDB$FUNCTION_NAME", "F1"}, {}, 0, {{WORK_DELETE_FUNCTION, "F1", 0}}, {}},
    {"PrivilegeStored", {}, Change::store, "RDB$USER_PRIVILEGES", {},
     {{"RDB$USER", s_("BOB")}, {"RDB$GRANTOR", s_("ALICE")}, {"RDB$RELATION_NAME", s_("T1")},
      {"RDB$OBJECT_TYPE", 5}},
     0, {{WORK_GRANT, "T1", 5}}, {}},
    {"PrivilegeErasedByItsGrantorInAnotherCase",
     {{"RDB$USER_PRIVILEGES",
       {{"RDB$USER", s_("BOB")}, {"RDB$GRANTOR", s_("ALICE")}, {"RDB$RELATION_NAME", s_("T1")},
        {"RDB$OBJECT_TYPE", 0}}}},
     Change::erase, "RDB$USER_PRIVILEGES", {"RDB$USER", "BOB"}, {}, 0, {{WORK_GRANT, "T1", 0}}, {}, Caller::client,
     "alice"},
    {"PrivilegeErasedByItsGrantorUpToABlank",
     {{"RDB$USER_PRIVILEGES",
       {{"RDB$USER", s_("BOB")}, {"RDB$GRANTOR", s_("ALICE")}, {"RDB$RELATION_NAME", s_("T1")},
        {"RDB$OBJECT_TYPE", 0}}}},
     Change::erase, "RDB$USER_PRIVILEGES", {"RDB$USER", "BOB"}, {}, 0, {{WORK_GRANT, "T1", 0}}, {}, Caller::client,
     "Alice Smith"},
    {"AnotherGrantorsPrivilegeIsKept",
     {{"RDB$USER_PRIVILEGES",
       {{"RDB$USER", s_("BOB")}, {"RDB$GRANTOR", s_("ALICE")}, {"RDB$RELATION_NAME", s_("T1")}}}},
     Change::erase, "RDB$USER_PRIVILEGES", {"RDB$USER", "BOB"}, {}, qel_no_priv, {}, {}, Caller::client, "BOB"},
    {"AGrantorNamedByAPrefixIsNotTheGrantor",
     {{"RDB$USER_PRIVILEGES",
       {{"RDB$USER", s_("BOB")}, {"RDB$GRANTOR", s_("ALICE")}, {"RDB$RELATION_NAME", s_("T1")}}}},
     Change::erase, "RDB$USER_PRIVILEGES", {"RDB$USER", "BOB"}, {}, qel_no_priv, {}, {}, Caller::client, "ALI"},
    {"AnotherGrantorsPrivilegeErasedInternally",
     {{"RDB$USER_PRIVILEGES",
       {{"RDB$USER", s_("BOB")}, {"RDB$GRANTOR", s_("ALICE")}, {"RDB$RELATION_NAME", s_("T1")},
        {"RDB$OBJECT_TYPE", 0}}}},
     Change::erase, "RDB$USER_PRIVILEGES", {"RDB$USER", "BOB"}, {}, 0, {{WORK_GRANT, "T1", 0}}, {}, Caller::internal,
     "BOB"},
    {"GeneratorErased", {{"RDB$GENERATORS", {{"RDB$GENERATOR_NAME", s_("G1")}}}}, Change::erase, "RDB$GENERATORS",
     {"RDB$GENERATOR_NAME", "G1"}, {}, 0, {{WORK_DELETE_GENERATOR, "G1", 0}}, {}},
    {"LogFileStored", {}, Change::store, "RDB$LOG_FILES", {}, {{"RDB$FILE_NAME", s_("/db/log1")}}, 0,
     {{WORK_ADD_LOG, "-", 0}}, {}},
    {"LogFileErased", {{"RDB$LOG_FILES", {{"RDB$FILE_NAME", s_("/db/log1")}}}}, Change::erase, "RDB$LOG_FILES",
     {"RDB$FILE_NAME", "/db/log1"}, {}, 0, {{WORK_DELETE_LOG, "-", 0}}, {}},
    {"ProcedureStored", {}, Change::store, "RDB$PROCEDURES", {},
     {{"RDB$PROCEDURE_NAME", s_("P1")}, {"RDB$PROCEDURE_ID", 5}}, 0, {{WORK_CREATE_PROCEDURE, "P1", 5}}, {}},
    {"ProcedureGivenANewClass",
     {{"RDB$PROCEDURES",
       {{"RDB$PROCEDURE_NAME", s_("P1")}, {"RDB$PROCEDURE_ID", 5}, {"RDB$SECURITY_CLASS", s_("A")}}}},
     Change::modify, "RDB$PROCEDURES", {"RDB$PROCEDURE_NAME", "P1"}, {{"RDB$SECURITY_CLASS", s_("B")}}, 0,
     {{WORK_SECURITY_CLASS, "B", 0}, {WORK_MODIFY_PROCEDURE, "P1", 5}},
     {{kProtect, "PROCEDURE", "P1"}, {kProtect, "DATABASE", ""}}},
    {"ProcedureErased", {{"RDB$PROCEDURES", {{"RDB$PROCEDURE_NAME", s_("P1")}, {"RDB$PROCEDURE_ID", 5}}}},
     Change::erase, "RDB$PROCEDURES", {"RDB$PROCEDURE_NAME", "P1"}, {}, 0, {{WORK_DELETE_PROCEDURE, "P1", 5}},
     {{kDelete, "PROCEDURE", "P1"}}},
    {"ParameterOfAnExistingProcedureErased",
     {{"RDB$PROCEDURE_PARAMETERS",
       {{"RDB$PARAMETER_NAME", s_("X")}, {"RDB$PROCEDURE_NAME", s_("P1")}, {"RDB$FIELD_SOURCE", s_("D1")}}}},
     Change::erase, "RDB$PROCEDURE_PARAMETERS", {"RDB$PARAMETER_NAME", "X"}, {}, 0,
     {{WORK_DELETE_PARAMETER, "X", 5}, {WORK_DELETE_FIELD_SOURCE, "D1", 0}}, {{kControl, "PROCEDURE", "P1"}}},
    {"ParameterOfAMissingProcedureErased",
     {{"RDB$PROCEDURE_PARAMETERS",
       {{"RDB$PARAMETER_NAME", s_("Y")}, {"RDB$PROCEDURE_NAME", s_("P9")}, {"RDB$FIELD_SOURCE", s_("D9")}}}},
     Change::erase, "RDB$PROCEDURE_PARAMETERS", {"RDB$PARAMETER_NAME", "Y"}, {}, 0,
     {{WORK_DELETE_FIELD_SOURCE, "D9", 0}}, {{kControl, "PROCEDURE", "P9"}}},
    {"ExceptionErased", {{"RDB$EXCEPTIONS", {{"RDB$EXCEPTION_NAME", s_("E1")}}}}, Change::erase, "RDB$EXCEPTIONS",
     {"RDB$EXCEPTION_NAME", "E1"}, {}, 0, {{WORK_DELETE_EXCEPTION, "E1", 0}}, {}},
    {"TypeRowHasNoEffect", {}, Change::store, "RDB$TYPES", {}, {{"RDB$TYPE_NAME", s_("X")}}, 0, {}, {}},
};
// clang-format on

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class SystemRowsTest : public CatalogueTest {
protected:
    SystemRowsTest() {
        for (const SystemRelation& table : SYSMETA_relations())
            if (RelationBlock* relation = db()->relations->relations[table.id]; relation && !relation->pointer_pages)
                DPG_create_relation_pages(context(), relation);
        saved_ = SYSROW_installed();
        SystemRowServices services;
        services.demand_access = &Seen::demand;
        services.post_work = &Seen::post_work;
        services.touch_domain_users = &Seen::touch;
        services.revoke_granted_by = &Seen::revoke;
        services.relation_id = &Seen::relation_id;
        services.procedure_id = &Seen::procedure_id;
        SYSROW_install(&services);
        Seen::clear();
    }
    ~SystemRowsTest() override {
        context()->request = nullptr;
        SYSROW_install(&saved_);
    }

    // The text of a field of record, trailing blanks cut ("" when null).
    std::string text(RelationBlock* relation, const RecordBuffer* record, std::string_view name) {
        const int id = field_id(relation, name);
        if (id < 0 || (record->data()[id >> 3] >> (id & 7)) & 1)
            return {};
        ValueDescriptor source = record->format->fields[id];
        source.address = const_cast<uint8_t*>(record->data()) + reinterpret_cast<uintptr_t>(source.address);
        char buffer[300] = {};
        CONV_move_value(source, CONV_describe_text(DT_CHAR, CS_NONE, sizeof buffer - 1, buffer));
        std::string value(buffer, sizeof buffer - 1);
        while (!value.empty() && value.back() == ' ')
            value.pop_back();
        return value;
    }

    // Positions access on the row of relation whose field has the value,
    // as transaction sees it; its record in pool.
    bool find(RelationBlock* relation, const std::pair<std::string, std::string>& where, TransactionRecord* transaction,
              BlockPool* pool, RecordAccess* access) {
        access->relation = relation;
        access->number = -1;
        while (REC_next(context(), access, 0, transaction, pool, 0))
            if (text(relation, access->record, where.first) == where.second)
                return true;
        return false;
    }

    // The rows of relation a new transaction sees whose field has the value.
    int count(RelationBlock* relation, const std::pair<std::string, std::string>& where) {
        TransactionRecord* reader = begin();
        BlockPool* pool = EPOOL_create_pool(context());
        RecordAccess access;
        access.relation = relation;
        int rows = 0;
        while (REC_next(context(), &access, 0, reader, pool, 0))
            rows += text(relation, access.record, where.first) == where.second;
        EPOOL_delete_pool(context(), pool);
        commit(reader);
        return rows;
    }

    // Makes the change of c in a transaction of its own (committed when it
    // succeeds) -> the error, 0 for none.
    QEL_STATUS change(const Case& c) {
        RelationBlock* relation = system(c.relation);
        context()->attachment->user_name = META_counted_copy(context(), c.user);
        // The effects are the subject here: the user may make every change
        // (the guards on who may are tested with the DDL executor).
        context()->attachment->user_flags = USR_owner;
        EngineRequestHead request;
        request.flags = c.caller == Caller::internal          ? REQ_flag_uncancellable
                        : c.caller == Caller::trusted_trigger ? REQ_flag_ignore_access
                                                              : 0;
        TransactionRecord* transaction = c.caller == Caller::system_transaction ? db()->system_transaction : begin();
        BlockPool* pool = EPOOL_create_pool(context());
        const QEL_STATUS error = error_of([&] {
            context()->request = &request;
            auto restore = make_scope_guard([&] { context()->request = nullptr; });
            RecordAccess current;
            if (c.change != Change::store) {
                ASSERT_TRUE(find(relation, c.where, transaction, pool, &current)) << c.where.second;
            }
            if (c.change == Change::erase) {
                REC_erase(context(), &current, transaction);
                return;
            }
            RecordBuffer* row = null_row(relation);
            auto release = make_scope_guard([&] { BlockPool::release(row); });
            if (c.change == Change::modify)
                std::memcpy(row->data(), current.record->data(), row->format->length);
            set_columns(transaction, relation, row, c.values);
            RecordAccess written;
            written.relation = relation;
            written.record = row;
            if (c.change == Change::store)
                REC_store(context(), &written, transaction);
            else
                REC_modify(context(), &current, &written, transaction);
        });
        EPOOL_delete_pool(context(), pool);
        if (transaction != db()->system_transaction) {
            if (error)
                rollback(transaction);
            else
                commit(transaction);
        }
        return error;
    }

    void rollback(TransactionRecord* transaction) {
        open_.erase(std::remove(open_.begin(), open_.end(), transaction), open_.end());
        TRN_rollback(context(), transaction, false);
    }

    SystemRowServices saved_;
};

class SystemRowCases : public SystemRowsTest, public ::testing::WithParamInterface<Case> {};

// Each change posts exactly its work and demands exactly its checks, in
// order; a refused change leaves the row as it was and posts nothing.
TEST_P(SystemRowCases, ChangeHasItsEffects) {
    const Case& c = GetParam();
    for (const auto& [relation, columns] : c.setup)
        store_row(relation, columns);
    Seen::clear();
    const QEL_STATUS error = change(c);
    EXPECT_EQ(error, c.code);
    EXPECT_EQ(Seen::work, c.work);
    EXPECT_EQ(Seen::demands, c.demands);
    if (c.code == qel_random) {
        char expected[256] = {};
        if (vtd__find_message(nullptr, kErrsFacility, kSysrowSystemRelationMessage, sizeof expected, expected,
                              nullptr) <= 0)
            std::snprintf(expected, sizeof expected, "error code %d", kSysrowSystemRelationMessage);
        EXPECT_EQ(status()[2], STATUS_ARG_STRING);
        EXPECT_STREQ(reinterpret_cast<const char*>(status()[3]), expected);
    }
    if (c.code != 0) {
        EXPECT_EQ(count(system(c.relation), c.where), 1) << "the refused change left the row";
    } else if (c.change == Change::erase) {
        EXPECT_EQ(count(system(c.relation), c.where), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(EachRelation, SystemRowCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A refused privilege check fails the change before anything is written
// or posted after it.
TEST_F(SystemRowsTest, ARefusedCheckFailsTheChangeAndPostsNothingAfterIt) {
    Case c{"TriggerStored",
           {},
           Change::store,
           "RDB$TRIGGERS",
           {"RDB$TRIGGER_NAME", "TR9"},
           {{"RDB$TRIGGER_NAME", s_("TR9")}, {"RDB$RELATION_NAME", s_("T1")}},
           0,
           {},
           {}};
    Seen::refused_mask = kControl;
    EXPECT_EQ(change(c), qel_no_priv);
    EXPECT_EQ(Seen::demands, (std::vector<Demand>{{kControl, "TABLE", "T1"}}));
    EXPECT_TRUE(Seen::work.empty());
    EXPECT_EQ(count(system("RDB$TRIGGERS"), {"RDB$TRIGGER_NAME", "TR9"}), 0);
}

// Stored rows of the relations that carry a system flag get 0 for a null
// one; a flag given stays, and other relations' rows are left null.
TEST_F(SystemRowsTest, AStoredRowsNullSystemFlagBecomesZero) {
    struct FlagCase {
        const char* relation;
        const char* key;
        std::map<std::string, Column> values;
        const char* flag;  // as read back
    };
    const FlagCase cases[] = {
        {"RDB$FIELDS", "RDB$FIELD_NAME", {{"RDB$FIELD_NAME", s_("D7")}}, "0"},
        {"RDB$RELATION_FIELDS", "RDB$FIELD_NAME", {{"RDB$FIELD_NAME", s_("C7")}, {"RDB$RELATION_NAME", s_("T1")}}, "0"},
        {"RDB$RELATIONS", "RDB$RELATION_NAME", {{"RDB$RELATION_NAME", s_("T7")}}, "0"},
        {"RDB$PROCEDURES", "RDB$PROCEDURE_NAME", {{"RDB$PROCEDURE_NAME", s_("P7")}}, "0"},
        {"RDB$RELATIONS", "RDB$RELATION_NAME", {{"RDB$RELATION_NAME", s_("T8")}, {"RDB$SYSTEM_FLAG", 1}}, "1"},
        {"RDB$GENERATORS", "RDB$GENERATOR_NAME", {{"RDB$GENERATOR_NAME", s_("G7")}}, ""},
        {"RDB$TRIGGERS", "RDB$TRIGGER_NAME", {{"RDB$TRIGGER_NAME", s_("TR7")}, {"RDB$RELATION_NAME", s_("T1")}}, ""},
    };
    for (const FlagCase& f : cases) {
        const std::string key = std::get<std::string>(f.values.at(f.key));
        SCOPED_TRACE(std::string(f.relation) + " " + key);
        Case c{"flag", {}, Change::store, f.relation, {}, f.values, 0, {}, {}};
        ASSERT_EQ(change(c), 0);
        RelationBlock* relation = system(f.relation);
        TransactionRecord* reader = begin();
        BlockPool* pool = EPOOL_create_pool(context());
        RecordAccess access;
        ASSERT_TRUE(find(relation, {f.key, key}, reader, pool, &access));
        EXPECT_EQ(text(relation, access.record, "RDB$SYSTEM_FLAG"), f.flag);
        EPOOL_delete_pool(context(), pool);
        commit(reader);
    }
}

// An erased privilege that carried a grant option revokes, after the row
// is gone, what its user granted on the strength of it; one without a
// grant option revokes nothing.
TEST_F(SystemRowsTest, AnErasedGrantOptionRevokesWhatItsUserGranted) {
    store_row("RDB$USER_PRIVILEGES", {{"RDB$USER", s_("BOB")},
                                      {"RDB$GRANTOR", s_("ALICE")},
                                      {"RDB$RELATION_NAME", s_("T1")},
                                      {"RDB$PRIVILEGE", s_("S")},
                                      {"RDB$GRANT_OPTION", 1}});
    store_row("RDB$USER_PRIVILEGES", {{"RDB$USER", s_("CAROL")},
                                      {"RDB$GRANTOR", s_("ALICE")},
                                      {"RDB$RELATION_NAME", s_("T1")},
                                      {"RDB$PRIVILEGE", s_("S")},
                                      {"RDB$GRANT_OPTION", 0}});
    Seen::clear();
    Case c{"revoke", {}, Change::erase, "RDB$USER_PRIVILEGES", {"RDB$USER", "CAROL"}, {}, 0, {}, {}};
    EXPECT_EQ(change(c), 0);
    EXPECT_TRUE(Seen::revoked.empty());
    c.where = {"RDB$USER", "BOB"};
    EXPECT_EQ(change(c), 0);
    EXPECT_EQ(Seen::revoked, (std::vector<std::string>{"T1 BOB S"}));
}

// A domain's change and erase touch the relations that use it: the old
// and the new name of a rename, the name of an erase.
TEST_F(SystemRowsTest, ADomainChangeTouchesItsUsers) {
    store_row("RDB$FIELDS", {{"RDB$FIELD_NAME", s_("D1")}});
    Seen::clear();
    Case rename{"rename", {}, Change::modify, "RDB$FIELDS", {"RDB$FIELD_NAME", "D1"}, {{"RDB$FIELD_NAME", s_("D2")}}, 0,
                {},       {}};
    EXPECT_EQ(change(rename), 0);
    EXPECT_EQ(Seen::touched, (std::vector<std::string>{"D1", "D2"}));
    EXPECT_EQ(Seen::demands, (std::vector<Demand>{{kControl, "DATABASE", ""}}));
    Seen::clear();
    Case erase{"erase", {}, Change::erase, "RDB$FIELDS", {"RDB$FIELD_NAME", "D2"}, {}, 0, {}, {}};
    EXPECT_EQ(change(erase), 0);
    EXPECT_EQ(Seen::touched, (std::vector<std::string>{"D2"}));
}

// Without installed routines nothing is checked or posted, and the
// catalogue's own relations are still refused.
TEST_F(SystemRowsTest, WithoutServicesOnlyTheRefusalsRemain) {
    SYSROW_install(nullptr);
    store_row("RDB$RELATIONS", {{"RDB$RELATION_NAME", s_("RDB$FIELDS")}, {"RDB$RELATION_ID", 2}});
    store_row("RDB$RELATIONS", {{"RDB$RELATION_NAME", s_("T1")}, {"RDB$RELATION_ID", 140}});
    Case c{"erase", {}, Change::erase, "RDB$RELATIONS", {"RDB$RELATION_NAME", "RDB$FIELDS"}, {}, 0, {}, {}};
    EXPECT_EQ(change(c), qel_random);
    c.where = {"RDB$RELATION_NAME", "T1"};
    EXPECT_EQ(change(c), 0);
    EXPECT_TRUE(Seen::work.empty());
    EXPECT_TRUE(Seen::demands.empty());
}

// Through the executor: a client request erasing a catalogue relation's
// row fails with the engine's message and the row stays; a user
// relation's row goes, posting its drop.
TEST_F(SystemRowsTest, AClientRequestCannotDropACatalogueRelation) {
    store_row("RDB$RELATIONS", {{"RDB$RELATION_NAME", s_("RDB$FIELDS")}, {"RDB$RELATION_ID", 2}});
    store_row("RDB$RELATIONS", {{"RDB$RELATION_NAME", s_("T5")}, {"RDB$RELATION_ID", 150}});
    auto erase = [&](std::string_view name) {
        const Bytes blr = Bytes{blr_version5, blr_for, blr_rse, 1, blr_relation} + name_of("RDB$RELATIONS") +
                          Bytes{0, blr_boolean, blr_eql} + field_of(0, "RDB$RELATION_NAME") +
                          Bytes{blr_literal, blr_text2, 3, 0, static_cast<uint8_t>(name.size()), 0} +
                          Bytes(name.begin(), name.end()) + Bytes{blr_end, blr_erase, 0, blr_eoc};
        KEX_REQ* request = compile(blr);
        TransactionRecord* transaction = begin();
        const QEL_STATUS error = error_of([&] { EXE_start(context(), request, transaction); });
        if (error)
            rollback(transaction);
        else
            commit(transaction);
        return error;
    };
    Seen::clear();
    EXPECT_EQ(erase("RDB$FIELDS"), qel_random);
    EXPECT_EQ(count(system("RDB$RELATIONS"), {"RDB$RELATION_NAME", "RDB$FIELDS"}), 1);
    EXPECT_TRUE(Seen::work.empty());
    EXPECT_EQ(erase("T5"), 0);
    EXPECT_EQ(count(system("RDB$RELATIONS"), {"RDB$RELATION_NAME", "T5"}), 0);
    EXPECT_NE(std::find(Seen::work.begin(), Seen::work.end(), Work{WORK_DELETE_RELATION, "T5", 150}), Seen::work.end());
}

// The catalogue's checks: a relation's and a procedure's under their own
// security class, the database's under none, each named with its kind.
struct AccessSeen {
    static inline std::vector<std::tuple<int, std::string, std::string>> demands;
    static inline std::vector<std::string> classes;
    static SecurityClass* lookup(EngineContext*, const char* name) {
        classes.emplace_back(name ? name : "-");
        return nullptr;
    }
    static void demand(EngineContext*, const SecurityClass*, RelationBlock*, const char*, const char*, uint16_t mask,
                       const char* kind, const char* name) {
        demands.emplace_back(mask, kind, name);
    }
};

TEST_F(SystemRowsTest, TheCatalogueChecksEachObjectUnderItsOwnClass) {
    define_relation({.name = "T1", .id = 140, .fields = {"ID"}});
    store_row("RDB$RELATIONS", {{"RDB$RELATION_NAME", s_("RDB$PAGES")}, {"RDB$RELATION_ID", 0}});
    SystemRowServices services = SYSROW_installed();
    services.demand_access = nullptr;
    services.relation_id = nullptr;
    SYSROW_install(&services);
    META_install_system_row_services();
    const EngineServices saved = ENGSVC_installed();
    EngineServices checks = saved;
    checks.lookup_security_class = &AccessSeen::lookup;
    checks.demand_access = &AccessSeen::demand;
    ENGSVC_install(&checks);
    auto restore = make_scope_guard([&] { ENGSVC_install(&saved); });
    AccessSeen::demands.clear();
    AccessSeen::classes.clear();

    Case index{"index",
               {},
               Change::store,
               "RDB$INDICES",
               {},
               {{"RDB$INDEX_NAME", s_("IDX1")}, {"RDB$RELATION_NAME", s_("T1")}},
               0,
               {},
               {}};
    EXPECT_EQ(change(index), 0);
    Case domain{"domain", {}, Change::store, "RDB$FIELDS", {}, {{"RDB$FIELD_NAME", s_("D1")}}, 0, {}, {}};
    EXPECT_EQ(change(domain), 0);
    Case column{"column",
                {{"RDB$RELATION_FIELDS", {}}},
                Change::store,
                "RDB$RELATION_FIELDS",
                {},
                {{"RDB$FIELD_NAME", s_("C1")}, {"RDB$RELATION_NAME", s_("T1")}},
                0,
                {},
                {}};
    EXPECT_EQ(change(column), 0);
    Case erase{"erase", {}, Change::erase, "RDB$RELATION_FIELDS", {"RDB$FIELD_NAME", "C1"}, {}, 0, {}, {}};
    EXPECT_EQ(change(erase), 0);
    EXPECT_EQ(AccessSeen::demands, (std::vector<std::tuple<int, std::string, std::string>>{{kControl, "TABLE", "T1"},
                                                                                           {kControl, "DATABASE", ""},
                                                                                           {kControl, "TABLE", "T1"},
                                                                                           {kControl, "TABLE", "T1"}}));
    const std::string t1_class =
        META_find_relation(context(), "T1")->security_class ? META_find_relation(context(), "T1")->security_class : "-";
    EXPECT_EQ(AccessSeen::classes, (std::vector<std::string>{t1_class, "-", t1_class, t1_class}));
    // The relation's id came from the metadata cache.
    EXPECT_NE(std::find(Seen::work.begin(), Seen::work.end(), Work{WORK_DELETE_COLUMN, "C1", 140}), Seen::work.end());
    META_uninstall_system_row_services();
}

}  // namespace
