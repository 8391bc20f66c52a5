// define_triggers_test.cpp: trigger and trigger-message verbs: the rows
// they store, generated names, messages defined inside a trigger, and the
// engine's own system triggers.
#include "engine/entry/ddl/define_triggers.h"

#include "tests/engine/entry/ddl/define_objects_fixture.h"

namespace Kolvane::test {
namespace {

class DefineTriggersTest : public DefineObjectsTest {
protected:
    Rows trigger(std::string_view name) {
        return select("RDB$TRIGGERS",
                      {"RDB$RELATION_NAME", "RDB$TRIGGER_TYPE", "RDB$TRIGGER_SEQUENCE", "RDB$TRIGGER_INACTIVE",
                       "RDB$SYSTEM_FLAG", "RDB$FLAGS"},
                      "RDB$TRIGGER_NAME", name);
    }
};

const std::vector<uint8_t> kTriggerBlr = {blr_version5, blr_begin, blr_end, blr_eoc};

TEST_F(DefineTriggersTest, StoresTheRowWithItsMessages) {
    Dyn dyn;
    dyn.begin()
        .verb(vtd__dyn_def_trigger, "TRG  ")
        .verb(vtd__dyn_rel_name, "T")
        .number(vtd__dyn_trg_type, 1)
        .blob(vtd__dyn_trg_blr, kTriggerBlr)
        .text(vtd__dyn_trg_source, "begin end")
        .code(vtd__dyn_sql_object)
        // Messages inside the trigger take its name.
        .number(vtd__dyn_def_trigger_msg, 1)
        .text(vtd__dyn_trg_msg, "first")
        .end()
        .number(vtd__dyn_def_trigger_msg, 2)
        .text(vtd__dyn_trg_msg, std::string(78, 'm'))
        .end()
        .end()
        .end();
    ASSERT_EQ(ddl(dyn), 0) << status_text();
    // Sequence and inactive default to 0; the SQL clause sets flag 0x01.
    EXPECT_EQ(trigger("TRG"), (Rows{{"T", "1", "0", "0", kNull, "1"}}));
    EXPECT_EQ(select("RDB$TRIGGER_MESSAGES", {"RDB$MESSAGE_NUMBER"}, "RDB$TRIGGER_NAME", "TRG"), (Rows{{"1"}, {"2"}}));
    EXPECT_EQ(texts("RDB$TRIGGER_MESSAGES", "RDB$TRIGGER_NAME", "TRG", "RDB$MESSAGE"),
              (std::vector<std::optional<std::string>>{"first", std::string(78, 'm')}));
    EXPECT_EQ(blob("RDB$TRIGGERS", "RDB$TRIGGER_NAME", "TRG", "RDB$TRIGGER_BLR"), kTriggerBlr);
    EXPECT_EQ(blob("RDB$TRIGGERS", "RDB$TRIGGER_NAME", "TRG", "RDB$TRIGGER_SOURCE"),
              (std::vector<uint8_t>{'b', 'e', 'g', 'i', 'n', ' ', 'e', 'n', 'd'}));
}

TEST_F(DefineTriggersTest, InsideATableWithAGeneratedName) {
    // A trigger inside the table's verb takes the table as its relation; an
    // empty name is generated.
    Dyn dyn;
    dyn.verb(vtd__dyn_def_rel, "T")
        .verb(vtd__dyn_def_sql_fld, "A")
        .number(vtd__dyn_fld_type, 8)
        .end()
        .verb(vtd__dyn_def_trigger, "  ")
        .number(vtd__dyn_trg_type, 2)
        .number(vtd__dyn_trg_sequence, 5)
        .number(vtd__dyn_trg_inactive, 1)
        .end()
        .end();
    ASSERT_EQ(ddl(dyn), 0) << status_text();
    const Rows rows = select("RDB$TRIGGERS", {"RDB$TRIGGER_NAME"}, "RDB$RELATION_NAME", "T");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].rfind("CHECK_", 0), 0u) << rows[0][0];
    EXPECT_EQ(trigger(rows[0][0]), (Rows{{"T", "2", "5", "1", kNull, "0"}}));
}

TEST_F(DefineTriggersTest, MessageVerbsOutsideATrigger) {
    Dyn trigger;
    trigger.verb(vtd__dyn_def_trigger, "TRG").verb(vtd__dyn_rel_name, "T").number(vtd__dyn_trg_type, 1).end();
    ASSERT_EQ(ddl(trigger), 0) << status_text();

    Dyn named;
    named.number(vtd__dyn_def_trigger_msg, 7).verb(vtd__dyn_trg_name, "TRG").text(vtd__dyn_trg_msg, "seven").end();
    ASSERT_EQ(ddl(named), 0) << status_text();
    EXPECT_EQ(select("RDB$TRIGGER_MESSAGES", {"RDB$MESSAGE_NUMBER", "RDB$MESSAGE"}, "RDB$TRIGGER_NAME", "TRG"),
              (Rows{{"7", "seven"}}));

    // 81 bytes do not fit the message; a clause the verb does not read is 2.
    Dyn long_text;
    long_text.number(vtd__dyn_def_trigger_msg, 8).verb(vtd__dyn_trg_name, "TRG");
    long_text.text(vtd__dyn_trg_msg, std::string(81, 'x')).end();
    EXPECT_EQ(ddl(long_text), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(kDdlStringTooLong)) << status_text();
    Dyn other;
    other.number(vtd__dyn_def_trigger_msg, 9).verb(vtd__dyn_rel_name, "T").end();
    EXPECT_EQ(ddl(other), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(kDdlUnsupported)) << status_text();
    EXPECT_EQ(select("RDB$TRIGGER_MESSAGES", {"RDB$MESSAGE_NUMBER"}, "RDB$TRIGGER_NAME", "TRG").size(), 1u);
}

TEST_F(DefineTriggersTest, FailedStoreCarriesItsCause) {
    Dyn trigger;
    trigger.verb(vtd__dyn_def_trigger, "TRG").verb(vtd__dyn_rel_name, "T").number(vtd__dyn_trg_type, 1).end();
    ASSERT_EQ(ddl(trigger), 0) << status_text();
    // The same name again breaks the unique index of trigger names.
    EXPECT_EQ(ddl(trigger), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(31)) << status_text();
    const std::vector<QEL_STATUS> codes = status_codes();
    ASSERT_GE(codes.size(), 3u);
    EXPECT_EQ(codes[2], qel_no_dup) << status_text();
}

TEST_F(DefineTriggersTest, FailingMessageInsideATriggerReportsItsOwnMessage) {
    // 80 bytes pass the verb's buffer but not the 78 characters the column
    // holds: the message's store fails, and its message, not the
    // trigger's, is reported, with the truncation as the cause.
    Dyn dyn;
    dyn.verb(vtd__dyn_def_trigger, "TRG")
        .verb(vtd__dyn_rel_name, "T")
        .number(vtd__dyn_trg_type, 1)
        .number(vtd__dyn_def_trigger_msg, 1)
        .text(vtd__dyn_trg_msg, std::string(80, 'm'))
        .end()
        .end();
    EXPECT_EQ(ddl(dyn), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(33)) << status_text();
    EXPECT_EQ(status_codes().at(2), qel_arith_except) << status_text();
    EXPECT_TRUE(trigger("TRG").empty());
}

// The engine's trigger of a referential action: flags 0x02, the engine's
// BLR in place of the client's, only on the table and type it names.
class SystemTriggerTest : public DefineTriggersTest {
protected:
    QEL_STATUS create_system(const Dyn& verb, const EngineTriggerBody& body, std::string* name) {
        return run_verb(verb, [&](const DdlVerbContext& context) { *name = DYN_create_trigger(context, &body); });
    }
};

TEST_F(SystemTriggerTest, StoresTheEngineBody) {
    const std::vector<uint8_t> engine_blr = {blr_version5, blr_begin, blr_begin, blr_end, blr_end, blr_eoc};
    const EngineTriggerBody body{"P", 6, engine_blr};
    as_user("JOE");
    Dyn verb;
    verb.string("").verb(vtd__dyn_rel_name, "P").number(vtd__dyn_trg_type, 6);
    verb.blob(vtd__dyn_trg_blr, kTriggerBlr).end();
    std::string name;
    ASSERT_EQ(create_system(verb, body, &name), 0) << status_text();
    EXPECT_EQ(name.rfind("CHECK_", 0), 0u) << name;
    EXPECT_EQ(trigger(name), (Rows{{"P", "6", "0", "0", kNull, "2"}}));
    // The stored BLR is the engine's, not the client's.
    EXPECT_EQ(blob("RDB$TRIGGERS", "RDB$TRIGGER_NAME", name, "RDB$TRIGGER_BLR"), engine_blr);
}

TEST_F(SystemTriggerTest, AnotherTableOrTypeIsRefused) {
    const EngineTriggerBody body{"P", 6, kTriggerBlr};
    struct Case {
        const char* relation;
        uint32_t type;
    };
    for (const Case& c : {Case{"Q", 6}, Case{"P", 4}, Case{"", 6}}) {
        Dyn verb;
        verb.string("ACT");
        if (*c.relation)
            verb.verb(vtd__dyn_rel_name, c.relation);
        verb.number(vtd__dyn_trg_type, c.type).end();
        std::string name;
        EXPECT_EQ(create_system(verb, body, &name), qel_no_meta_update) << c.relation << " " << c.type;
        EXPECT_TRUE(ddl_failed_with(kDdlUnsupported)) << status_text();
    }
    EXPECT_TRUE(trigger("ACT").empty());
}

}  // namespace
}  // namespace Kolvane::test
