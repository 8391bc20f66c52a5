// system_triggers_test.cpp: the system triggers compiled from the trigger
// table when a request first names their relation, and what each of them
// does to a change of the catalogue.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/requests/compiler/system_triggers.h"
#include "engine/requests/compiler/trigger_lists.h"
#include "engine/requests/metadata/system_trigger_blr.h"
#include "tests/engine/requests/executor/catalogue_fixture.h"

namespace {

using namespace Kolvane;
using namespace Kolvane::test;

// ---- BLR of the test requests ----

Bytes text_of(std::string_view value) {
    Bytes b{blr_literal, blr_text2, 3, 0, static_cast<uint8_t>(value.size()), 0};
    b.insert(b.end(), value.begin(), value.end());
    return b;
}
Bytes relation_of(std::string_view relation, uint8_t context) {
    return Bytes{blr_relation} + name_of(relation) + Bytes{context};
}
Bytes eql(const Bytes& a, const Bytes& b) { return Bytes{blr_eql} + a + b; }
// A column value of a test change: a text or a number.
struct Value {
    std::string column;
    Bytes value;
};
Value t(std::string column, std::string_view value) { return {std::move(column), text_of(value)}; }
Value n(std::string column, int32_t value) { return {std::move(column), long_literal(value)}; }

Bytes assignments(uint8_t context, const std::vector<Value>& values) {
    Bytes b{blr_begin};
    for (const Value& v : values)
        b = b + assignment(v.value, field_of(context, v.column));
    return b + Bytes{blr_end};
}
// The rows of relation whose column equals the value (context 0).
Bytes rows_where(std::string_view relation, const Value& where) {
    return Bytes{blr_rse, 1} + relation_of(relation, 0) + Bytes{blr_boolean} +
           eql(field_of(0, where.column), where.value) + Bytes{blr_end};
}

class SystemTriggersTest : public CatalogueTest {
protected:
    SystemTriggersTest() {
        for (const SystemRelation& table : SYSMETA_relations())
            if (RelationBlock* relation = db()->relations->relations[table.id]; relation && !relation->pointer_pages)
                DPG_create_relation_pages(context(), relation);
        META_install_system_triggers();
    }
    ~SystemTriggersTest() override { META_uninstall_system_triggers(); }

    // Runs one statement (without messages) in a transaction of its own,
    // committed either way -> the error, 0 for none.
    QEL_STATUS execute(const Bytes& statement) {
        KEX_REQ* request = nullptr;
        if (const QEL_STATUS error =
                error_of([&] { request = compile(Bytes{blr_version5} + statement + Bytes{blr_eoc}); }))
            return error;
        TransactionRecord* writer = begin();
        const QEL_STATUS error = error_of([&] { EXE_start(context(), request, writer); });
        commit(writer);
        return error;
    }
    QEL_STATUS store(std::string_view relation, const std::vector<Value>& values) {
        return execute(Bytes{blr_store} + relation_of(relation, 0) + assignments(0, values));
    }
    QEL_STATUS modify(std::string_view relation, const Value& where, const std::vector<Value>& values) {
        return execute(Bytes{blr_for} + rows_where(relation, where) + Bytes{blr_modify, 0, 1} +
                       assignments(1, values));
    }
    QEL_STATUS erase(std::string_view relation, const Value& where) {
        return execute(Bytes{blr_for} + rows_where(relation, where) + Bytes{blr_erase, 0});
    }

    // The values of an integer column of the rows where another column has
    // a value.
    std::vector<int32_t> numbers(std::string_view relation, const Value& where, const std::string& column) {
        KEX_REQ* request = compile(Bytes{blr_version5, blr_begin, blr_message, 0, 2, 0, blr_long, 0, blr_long, 0,
                                         blr_for} +
                                   rows_where(relation, where) + Bytes{blr_send, 0, blr_begin} +
                                   assignment(long_literal(1), parameter_of(0, 0)) +
                                   assignment(field_of(0, column), parameter_of(0, 1)) +
                                   Bytes{blr_end, blr_send, 0} + assignment(long_literal(0), parameter_of(0, 0)) +
                                   Bytes{blr_end, blr_eoc});
        TransactionRecord* reader = begin();
        EXE_start(context(), request, reader);
        std::vector<int32_t> values;
        for (std::vector<int32_t> m = receive(request, 0); !m.empty() && m[0]; m = receive(request, 0))
            values.push_back(m[1]);
        commit(reader);
        return values;
    }
    // The status code behind integ_fail in the thread's vector (the
    // trigger's message), 0 when there is none.
    QEL_STATUS message_code() {
        const QEL_STATUS* s = status();
        for (int i = 0; i + 1 < QEL_STATUS_LENGTH && s[i]; i += 2)
            if (s[i] == STATUS_ARG_CODE && s[i + 1] != qel_integ_fail)
                return s[i + 1];
        return 0;
    }
};

TEST_F(SystemTriggersTest, GeneratorsAreNumberedFromOneByTheirPreStoreTrigger) {
    ASSERT_EQ(store("RDB$GENERATORS", {t("RDB$GENERATOR_NAME", "GEN_A"), n("RDB$SYSTEM_FLAG", 0)}), 0);
    ASSERT_EQ(store("RDB$GENERATORS", {t("RDB$GENERATOR_NAME", "GEN_B"), n("RDB$GENERATOR_ID", 77)}), 0);
    EXPECT_EQ(numbers("RDB$GENERATORS", t("RDB$GENERATOR_NAME", "GEN_A"), "RDB$GENERATOR_ID"),
              std::vector<int32_t>{1});
    EXPECT_EQ(numbers("RDB$GENERATORS", t("RDB$GENERATOR_NAME", "GEN_B"), "RDB$GENERATOR_ID"),
              std::vector<int32_t>{2})
        << "the trigger gives the id whatever the store wrote";
    RelationBlock* generators = system("RDB$GENERATORS");
    EXPECT_FALSE(generators->flags & REL_system_triggers) << "loaded at the first request";
    ASSERT_NE(generators->pre_store, nullptr);
    ASSERT_EQ(generators->pre_store->count, 1u);
    const TriggerEntry& entry = generators->pre_store->entries[0];
    EXPECT_EQ(entry.name->view(), "RDB$TRIGGER_6");
    EXPECT_EQ(entry.system, 1);
    ASSERT_NE(entry.request, nullptr);
    EXPECT_TRUE(entry.request->flags & kRequestSystemTrigger);
}

}  // namespace
