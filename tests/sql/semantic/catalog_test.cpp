// catalog_test.cpp: the catalogue lookups over a database made through
// the API: relations with their columns, the cache and its invalidation
// across attachments, failures that are not "not found", names too long
// for the catalogue, character sets and domains.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/errors/exceptions.h"
#include "engine/data/values/data_types.h"
#include "qvapi.h"
#include "sql/base/api_calls.h"
#include "sql/base/node_make.h"
#include "sql/base/records.h"
#include "sql/base/sql_strings.h"
#include "sql/semantic/catalog.h"
#include "tests/sql/database_fixture.h"
#include "tests/support/status_codes.h"

namespace Kolvane {
namespace {

using test::ColumnDef;
using test::Dyn;
using test::dyn_create_procedure;
using test::dyn_create_table;
using test::dyn_drop_table;

class SqlCatalog : public test::SqlDatabaseTest {
protected:
    SqlCatalog() {
        ddl(dyn_create_table("ITEMS", {{"ID", blr_long, 0, 0, true},
                                       {"LABEL", blr_varying, 20},
                                       {"PRICE", blr_long, 0, -2},
                                       {"CODE", blr_text, 3}}));
        statement_ = statement_on(db_);
    }

    // The codes a lookup threw, or empty when it returned.
    template <typename Lookup>
    std::vector<QEL_STATUS> thrown(Lookup lookup) {
        std::memset(status_, 0, sizeof status_);
        try {
            lookup();
        } catch (const status_exception&) {
            return test::status_codes(status_);
        }
        return {};
    }

    SqlStatement* statement_ = nullptr;
};

TEST_F(SqlCatalog, RelationCarriesItsColumnsInPositionOrder) {
    SqlRelation* relation = CATALOG_relation(statement_, "ITEMS");
    ASSERT_NE(relation, nullptr);
    EXPECT_EQ(relation->name->view(), "ITEMS");
    EXPECT_GT(relation->id, 0);
    EXPECT_EQ(relation->dbkey_length, 8);
    EXPECT_EQ(relation->flags & (SQL_REL_VIEW | SQL_REL_NEW), 0);
    struct Want {
        const char* name;
        uint16_t dtype;
        uint16_t length;
        int16_t scale;
        bool nullable;
    } const want[] = {
        {"ID", DT_INTEGER, 4, 0, false},
        {"LABEL", DT_VARCHAR, 22, 0, true},
        {"PRICE", DT_INTEGER, 4, -2, true},
        {"CODE", DT_CHAR, 3, 0, true},
    };
    const SqlField* field = relation->fields;
    for (const Want& w : want) {
        ASSERT_NE(field, nullptr) << w.name;
        EXPECT_EQ(field->name->view(), w.name);
        EXPECT_EQ(field->relation, relation);
        EXPECT_EQ(field->dtype, w.dtype) << w.name;
        EXPECT_EQ(field->length, w.length) << w.name;
        EXPECT_EQ(field->scale, w.scale) << w.name;
        EXPECT_EQ((field->flags & SQL_FIELD_NULLABLE) != 0, w.nullable) << w.name;
        field = field->next;
    }
    EXPECT_EQ(field, nullptr);
}

TEST_F(SqlCatalog, SecondLookupIsServedFromTheCache) {
    SqlRelation* first = CATALOG_relation(statement_, "ITEMS");
    ASSERT_NE(first, nullptr);
    const uint64_t requests = CATALOG_requests_started();
    // Another statement on the same database finds the same record.
    SqlStatement* other = statement_on(db_);
    EXPECT_EQ(CATALOG_relation(other, "ITEMS"), first);
    EXPECT_EQ(CATALOG_relation(statement_, "ITEMS"), first);
    EXPECT_EQ(CATALOG_requests_started(), requests);
}

TEST_F(SqlCatalog, UnknownRelationIsNullAndNotCached) {
    EXPECT_EQ(CATALOG_relation(statement_, "NO_SUCH"), nullptr);
    const uint64_t requests = CATALOG_requests_started();
    EXPECT_EQ(CATALOG_relation(statement_, "NO_SUCH"), nullptr);
    EXPECT_GT(CATALOG_requests_started(), requests);
}

TEST_F(SqlCatalog, DropInAnotherAttachmentIsSeenOnTheNextLookup) {
    ASSERT_NE(CATALOG_relation(statement_, "ITEMS"), nullptr);
    qel_db_handle second = attach(kDatabaseFile);
    ASSERT_NE(second, 0u);
    SqlStatement* dropper = statement_on(second);
    ASSERT_NE(CATALOG_relation(dropper, "ITEMS"), nullptr);
    // Our open transaction keeps ITEMS in use: drop it from a fresh one.
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    for (SqlStatement* s : {statement_, dropper}) {
        ASSERT_EQ(qel_commit_transaction(local, &s->transaction), 0) << local[1];
    }
    ddl(second, dyn_drop_table("ITEMS"));
    CATALOG_forget_relation(dropper, "ITEMS");

    statement_->transaction = start(db_);
    const uint64_t requests = CATALOG_requests_started();
    EXPECT_EQ(CATALOG_relation(statement_, "ITEMS"), nullptr);
    EXPECT_GT(CATALOG_requests_started(), requests);
}

// Answers every catalogue receive with a lock conflict.
QEL_LONG conflicting_receive(QEL_STATUS* status, qel_req_handle*, uint16_t, uint16_t, void*, uint16_t) {
    status[0] = STATUS_ARG_CODE;
    status[1] = qel_lock_conflict;
    status[2] = STATUS_ARG_END;
    return qel_lock_conflict;
}

// Lets the first receives through, then answers one with a lock conflict.
int g_receives_before_conflict = 0;
QEL_LONG late_conflicting_receive(QEL_STATUS* status, qel_req_handle* request, uint16_t type, uint16_t length,
                                  void* message, uint16_t level) {
    if (g_receives_before_conflict-- > 0)
        return qel_receive(status, request, type, length, message, level);
    return conflicting_receive(status, request, type, length, message, level);
}

TEST_F(SqlCatalog, FailureMidLookupCachesNoPartialRecord) {
    // The relation's row arrives, then its column request fails midway.
    for (int passed : {1, 2, 3}) {
        SqlCatalogApi api{};
        api.receive = late_conflicting_receive;
        g_receives_before_conflict = passed;
        const SqlCatalogApi old = CATALOG_install_api(api);
        const std::vector<QEL_STATUS> codes = thrown([&] { CATALOG_relation(statement_, "ITEMS"); });
        CATALOG_install_api(old);
        EXPECT_EQ(codes, std::vector<QEL_STATUS>{qel_lock_conflict}) << passed;
    }
    SqlRelation* relation = CATALOG_relation(statement_, "ITEMS");
    ASSERT_NE(relation, nullptr);
    int columns = 0;
    for (const SqlField* field = relation->fields; field; field = field->next)
        ++columns;
    EXPECT_EQ(columns, 4);
}

TEST_F(SqlCatalog, FailedRequestIsRaisedNotTakenForNotFound) {
    SqlCatalogApi api{};
    api.receive = conflicting_receive;
    const SqlCatalogApi old = CATALOG_install_api(api);
    const std::vector<QEL_STATUS> codes = thrown([&] { CATALOG_relation(statement_, "ITEMS"); });
    const std::vector<QEL_STATUS> intl = thrown([&] { CATALOG_character_set(statement_, "NONE"); });
    CATALOG_install_api(old);
    EXPECT_EQ(codes, std::vector<QEL_STATUS>{qel_lock_conflict});
    EXPECT_EQ(intl, std::vector<QEL_STATUS>{qel_lock_conflict});
    // Nothing was cached by the failed lookup: the next one reads and finds it.
    EXPECT_NE(CATALOG_relation(statement_, "ITEMS"), nullptr);
}

TEST_F(SqlCatalog, NameLongerThanTheCatalogueHoldsMatchesNothing) {
    const std::string longest(31, 'L');
    ddl(dyn_create_table(longest, {{"X", blr_long, 0, 0, false}}));
    statement_->transaction = start(db_);
    SqlRelation* relation = CATALOG_relation(statement_, longest);
    ASSERT_NE(relation, nullptr);
    EXPECT_EQ(relation->name->view(), longest);
    const uint64_t requests = CATALOG_requests_started();
    for (const std::string& name : {longest + "X", longest + "L", std::string(64, 'L')}) {
        EXPECT_EQ(CATALOG_relation(statement_, name), nullptr) << name;
        EXPECT_EQ(CATALOG_procedure(statement_, name), nullptr) << name;
        EXPECT_EQ(CATALOG_character_set(statement_, name), nullptr) << name;
    }
    EXPECT_EQ(CATALOG_requests_started(), requests);
}

TEST_F(SqlCatalog, CharacterSetsAndCollationsAreCachedByKind) {
    SqlIntlSymbol* octets = CATALOG_character_set(statement_, "OCTETS");
    ASSERT_NE(octets, nullptr);
    EXPECT_EQ(octets->kind, SqlIntlKind::character_set);
    EXPECT_EQ(octets->charset_id, CS_OCTETS);
    EXPECT_EQ(octets->text_type, octets->collation_id * 256 + CS_OCTETS);
    EXPECT_EQ(octets->bytes_per_character, 1);
    const uint64_t requests = CATALOG_requests_started();
    EXPECT_EQ(CATALOG_character_set(statement_, "OCTETS"), octets);
    EXPECT_EQ(CATALOG_requests_started(), requests);
    // A collation of the same name is another kind: read, not the set.
    SqlIntlSymbol* collation = CATALOG_collation(statement_, "OCTETS");
    ASSERT_NE(collation, nullptr);
    EXPECT_EQ(collation->kind, SqlIntlKind::collation);
    EXPECT_GT(CATALOG_requests_started(), requests);
    EXPECT_EQ(CATALOG_character_set(statement_, "NO_SUCH_SET"), nullptr);
    EXPECT_EQ(CATALOG_bytes_per_character(statement_, CS_OCTETS), 1);
    EXPECT_EQ(CATALOG_bytes_per_character(statement_, 250), 0);
}

TEST_F(SqlCatalog, CharacterSetAliasGivesTheSetWithItsDefaultCollation) {
    struct Case {
        const char* name;
        uint16_t charset_id;
        uint16_t bytes_per_character;
    } const cases[] = {
        {"UNICODE_FSS", CS_UNICODE_FSS, 3}, {"UTF_FSS", CS_UNICODE_FSS, 3},
        {"SQL_TEXT", CS_UNICODE_FSS, 3},    {"ASCII7", CS_ASCII, 1},
        {"BINARY", CS_OCTETS, 1},
    };
    for (const Case& c : cases) {
        SqlIntlSymbol* set = CATALOG_character_set(statement_, c.name);
        ASSERT_NE(set, nullptr) << c.name;
        EXPECT_EQ(set->name->view(), c.name);
        EXPECT_EQ(set->charset_id, c.charset_id) << c.name;
        EXPECT_EQ(set->collation_id, 0) << c.name;  // the default collation of each of these
        EXPECT_EQ(set->text_type, c.charset_id) << c.name;
        EXPECT_EQ(set->bytes_per_character, c.bytes_per_character) << c.name;
    }
    // An alias is a character set name, not a collation's.
    EXPECT_EQ(CATALOG_collation(statement_, "UTF_FSS"), nullptr);
}

TEST_F(SqlCatalog, ProcedureParametersAscendByNumber) {
    ddl(dyn_create_procedure("PAY", {{"B", 0, 1, blr_short}, {"A", 0, 0, blr_long}, {"TOTAL", 1, 0, blr_int64}}));
    ddl(dyn_create_procedure("NOTHING", {}));
    statement_->transaction = start(db_);
    SqlProcedure* pay = CATALOG_procedure(statement_, "PAY");
    ASSERT_NE(pay, nullptr);
    EXPECT_EQ(pay->input_count, 2);
    EXPECT_EQ(pay->output_count, 1);
    ASSERT_NE(pay->inputs, nullptr);
    ASSERT_NE(pay->inputs->next, nullptr);
    EXPECT_EQ(pay->inputs->name->view(), "A");
    EXPECT_EQ(pay->inputs->dtype, DT_INTEGER);
    EXPECT_EQ(pay->inputs->next->name->view(), "B");
    EXPECT_EQ(pay->inputs->next->id, 1);
    EXPECT_EQ(pay->inputs->next->procedure, pay);
    ASSERT_NE(pay->outputs, nullptr);
    EXPECT_EQ(pay->outputs->name->view(), "TOTAL");
    EXPECT_EQ(pay->outputs->dtype, DT_BIGINT);
    EXPECT_EQ(pay->outputs->next, nullptr);

    SqlProcedure* nothing = CATALOG_procedure(statement_, "NOTHING");
    ASSERT_NE(nothing, nullptr);
    EXPECT_EQ(nothing->input_count + nothing->output_count, 0);
    EXPECT_EQ(nothing->inputs, nullptr);
    EXPECT_EQ(nothing->outputs, nullptr);

    const uint64_t requests = CATALOG_requests_started();
    EXPECT_EQ(CATALOG_procedure(statement_, "PAY"), pay);
    EXPECT_EQ(CATALOG_requests_started(), requests);
    // Forgotten, it is read again.
    CATALOG_forget_procedure(statement_, "PAY");
    SqlProcedure* again = CATALOG_procedure(statement_, "PAY");
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, pay);
    EXPECT_GT(CATALOG_requests_started(), requests);
    // The fresh record is the cached one now, past the dropped homonym.
    const uint64_t reread = CATALOG_requests_started();
    EXPECT_EQ(CATALOG_procedure(statement_, "PAY"), again);
    EXPECT_EQ(CATALOG_requests_started(), reread);
    EXPECT_EQ(CATALOG_procedure(statement_, "NO_SUCH"), nullptr);
}

TEST_F(SqlCatalog, RelationOfTheOpenTransactionIsSeenOnlyByDependentDefinitions) {
    // FRESH is made in the statement's own transaction, not committed.
    ASSERT_EQ(try_ddl(db_, &statement_->transaction, dyn_create_table("FRESH", {{"X", blr_long}})), 0) << ddl_text();
    EXPECT_EQ(CATALOG_relation(statement_, "FRESH"), nullptr);
    statement_->ddl_node = NODE_new(SqlNodeKind::node_create_view, 5);
    SqlRelation* fresh = CATALOG_relation(statement_, "FRESH");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->flags & SQL_REL_NEW, SQL_REL_NEW);
    EXPECT_EQ(fresh->symbol, nullptr);
    ASSERT_NE(fresh->fields, nullptr);
    EXPECT_EQ(fresh->fields->name->view(), "X");
    // Not cached: a later plain statement still does not find it.
    const uint64_t requests = CATALOG_requests_started();
    statement_->ddl_node = nullptr;
    EXPECT_EQ(CATALOG_relation(statement_, "FRESH"), nullptr);
    EXPECT_GT(CATALOG_requests_started(), requests);
}

TEST_F(SqlCatalog, FunctionArgumentsLeaveOutTheReturnValue) {
    // ROUND_IT(INTEGER by reference, VARCHAR(20) by descriptor) returns the
    // third argument, a DOUBLE.
    auto argument = [](Dyn& dyn, int position, int mechanism, int type, int length) -> Dyn& {
        return dyn.number(vtd__dyn_def_function_arg, position, 4)
            .number(vtd__dyn_func_mechanism, mechanism, 4)
            .number(vtd__dyn_fld_type, type, 4)
            .number(vtd__dyn_fld_length, length, 4);
    };
    Dyn dyn;
    dyn.begin()
        .verb(vtd__dyn_def_function, "ROUND_IT")
        .text(vtd__dyn_func_module_name, "udf_lib")
        .text(vtd__dyn_func_entry_point, "round")
        .number(vtd__dyn_func_return_argument, 3);
    argument(dyn, 1, 1, blr_long, 4).end();
    argument(dyn, 2, 2, blr_varying, 20).number(vtd__dyn_fld_character_set, 3).end();
    argument(dyn, 3, 0, blr_double, 8).end();
    ddl(dyn.end().end());
    statement_->transaction = start(db_);
    SqlFunction* function = CATALOG_function(statement_, "ROUND_IT");
    ASSERT_NE(function, nullptr);
    EXPECT_EQ(function->return_dtype, DT_DOUBLE);
    EXPECT_EQ(function->return_length, 8);
    ASSERT_NE(function->arguments, nullptr);
    ASSERT_EQ(function->arguments->count, 2);
    const ValueDescriptor& first = function->arguments->children()[0].node->descriptor;
    const ValueDescriptor& second = function->arguments->children()[1].node->descriptor;
    EXPECT_EQ(first.dtype, DT_INTEGER);
    EXPECT_EQ(first.flags & SQL_DESC_NULLABLE, 0);
    EXPECT_EQ(second.dtype, DT_VARCHAR);
    EXPECT_EQ(second.length, 22);
    EXPECT_EQ(second.sub_type, 3);
    EXPECT_EQ(second.flags & SQL_DESC_NULLABLE, SQL_DESC_NULLABLE);
    const uint64_t requests = CATALOG_requests_started();
    EXPECT_EQ(CATALOG_function(statement_, "ROUND_IT"), function);
    EXPECT_EQ(CATALOG_requests_started(), requests);
    EXPECT_EQ(CATALOG_function(statement_, "NO_SUCH"), nullptr);

    // An on-disk structure before 8 gives the return value alone.
    qel_db_handle older = attach(kDatabaseFile);
    SqlStatement* old = statement_on(older);
    old->database->flags |= SQL_DB_OLD_STRUCTURE;
    SqlFunction* old_function = CATALOG_function(old, "ROUND_IT");
    ASSERT_NE(old_function, nullptr);
    EXPECT_NE(old_function, function);
    EXPECT_EQ(old_function->return_dtype, DT_DOUBLE);
    EXPECT_EQ(old_function->return_length, 8);
    EXPECT_EQ(old_function->arguments, nullptr);
}

TEST_F(SqlCatalog, StatementsOfOneAttachmentShareItsKeptRequestsSafely) {
    // Two threads look a domain up through the database's one kept request
    // at the same time, each on a statement and transaction of its own.
    SqlStatement* statements[2] = {statement_, statement_on(db_)};
    std::atomic<int> wrong{0};
    auto work = [&](SqlStatement* statement) {
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        SqlCallContext call(local);
        for (int round = 0; round < 40; ++round) {
            SqlField field{};
            try {
                if (!CATALOG_domain(statement, &field, "RDB$RELATION_NAME") || field.dtype != DT_CHAR)
                    ++wrong;
            } catch (const status_exception&) {
                ++wrong;
            }
        }
    };
    std::thread other(work, statements[1]);
    work(statements[0]);
    other.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(SqlCatalog, ViewRelationIsFoundByRelationOrContextNameThroughNestedViews) {
    // OUTER_V reads INNER_V as O; INNER_V reads ITEMS as I.
    ddl(test::dyn_create_view("INNER_V", "ITEMS", "I", {"ID", "LABEL"}));
    ddl(test::dyn_create_view("OUTER_V", "INNER_V", "O", {"ID"}));
    statement_->transaction = start(db_);
    SqlRelation* items = CATALOG_relation(statement_, "ITEMS");
    SqlRelation* inner = CATALOG_relation(statement_, "INNER_V");
    ASSERT_NE(items, nullptr);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->flags & SQL_REL_VIEW, SQL_REL_VIEW);
    struct Case {
        const char* view;
        const char* name;
        SqlRelation* want;
    } const cases[] = {
        {"INNER_V", "ITEMS", items},     {"INNER_V", "I", items},     {"OUTER_V", "O", inner},
        {"OUTER_V", "INNER_V", inner},   {"OUTER_V", "I", items},     {"OUTER_V", "ITEMS", items},
        {"OUTER_V", "NO_SUCH", nullptr}, {"ITEMS", "ITEMS", nullptr}, {"NO_SUCH", "ITEMS", nullptr},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CATALOG_view_relation(statement_, c.view, c.name, 0), c.want) << c.view << " " << c.name;
}

TEST_F(SqlCatalog, KeptRequestsEndWithTheirAttachment) {
    // The dispatcher frees a database's requests when it ends, before it
    // runs the layer's cleanup: the kept ones are gone then, and the
    // cleanup must not release their values again (the release of a value
    // handed out anew would end another caller's request).
    ASSERT_NE(CATALOG_relation(statement_, "ITEMS"), nullptr);
    std::vector<qel_req_handle> kept;
    for (qel_req_handle request : statement_->database->requests) {
        if (request)
            kept.push_back(request);
    }
    ASSERT_EQ(kept.size(), 2u);  // the relation and its columns
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    ASSERT_EQ(qel_commit_transaction(local, &statement_->transaction), 0);
    const uint64_t ignored = SQL_ignored_failures(SqlIgnoredCall::release_request);
    EXPECT_EQ(detach(variable(db_)), 0);
    EXPECT_EQ(SQL_ignored_failures(SqlIgnoredCall::release_request), ignored);
    for (qel_req_handle request : kept) {
        EXPECT_EQ(qel_release_request(local, &request), qel_bad_req_handle);
    }
}

TEST(SqlCatalogNames, TrimAndFieldTypes) {
    EXPECT_EQ(CATALOG_trim_name("ITEMS   ", 8), 5u);
    EXPECT_EQ(CATALOG_trim_name("    ", 4), 0u);
    struct Case {
        int16_t code;
        uint16_t length;
        uint16_t dtype;
        uint16_t want_length;
    } const cases[] = {
        {blr_text, 10, DT_CHAR, 10},    {blr_varying, 10, DT_VARCHAR, 12}, {261, 0, DT_BLOB, 8},
        {blr_short, 0, DT_SMALLINT, 2}, {blr_int64, 0, DT_BIGINT, 8},      {blr_timestamp, 0, DT_TIMESTAMP, 8},
        {blr_sql_date, 0, DT_DATE, 4},  {blr_double, 0, DT_DOUBLE, 8},     {blr_cstring, 9, DT_CSTRING, 0},
    };
    for (const Case& c : cases) {
        SqlField field{};
        CATALOG_set_field_type(&field, c.code, c.length);
        EXPECT_EQ(field.dtype, c.dtype) << c.code;
        EXPECT_EQ(field.length, c.want_length) << c.code;
    }
}

TEST_F(SqlCatalog, DomainFillsTheField) {
    SqlRelation* relation = CATALOG_relation(statement_, "ITEMS");
    ASSERT_NE(relation, nullptr);
    // The domain made for LABEL is named by the column's source; look it up
    // through the name the catalogue gave it.
    SqlField field{};
    EXPECT_FALSE(CATALOG_domain(statement_, &field, "NO_SUCH_DOMAIN"));
    EXPECT_TRUE(CATALOG_domain(statement_, &field, "RDB$RELATION_NAME"));
    EXPECT_EQ(field.dtype, DT_CHAR);
    EXPECT_GT(field.length, 0);
}

}  // namespace
}  // namespace Kolvane

namespace Kolvane {
namespace {

using test::ColumnDef;
using test::Dyn;
using test::dyn_create_table;

// The lookups that data definition uses, over a catalogue made for them.
class SqlCatalogDefinitions : public test::SqlDatabaseTest {
protected:
    static inline const std::vector<uint8_t> kSeven = {blr_version5, blr_literal, blr_long, 0, 7, 0, 0, 0, blr_eoc};
    static inline const std::vector<uint8_t> kNine = {blr_version5, blr_literal, blr_long, 0, 9, 0, 0, 0, blr_eoc};

    SqlCatalogDefinitions() {
        // D_SEVEN has a default, D_PLAIN none; DEFS has a column of each,
        // one with its own default over D_SEVEN's and one with its own only.
        Dyn domains;
        domains.begin()
            .verb(vtd__dyn_def_global_fld, "D_SEVEN")
            .number(vtd__dyn_fld_type, blr_long)
            .number(vtd__dyn_fld_length, 4)
            .blob(vtd__dyn_fld_default_value, kSeven)
            .end()
            .verb(vtd__dyn_def_global_fld, "D_PLAIN")
            .number(vtd__dyn_fld_type, blr_long)
            .number(vtd__dyn_fld_length, 4)
            .end()
            .end();
        ddl(domains);
        Dyn table;
        table.begin().verb(vtd__dyn_def_rel, "DEFS").number(vtd__dyn_rel_sql_protection, 1);
        auto column = [&](const char* name, const char* domain, int position, const std::vector<uint8_t>* own) {
            table.verb(vtd__dyn_def_local_fld, name)
                .verb(vtd__dyn_fld_source, domain)
                .number(vtd__dyn_fld_position, static_cast<uint32_t>(position));
            if (own)
                table.blob(vtd__dyn_fld_default_value, *own);
            table.end();
        };
        column("INHERITED", "D_SEVEN", 0, nullptr);
        column("OVERRIDDEN", "D_SEVEN", 1, &kNine);
        column("OWN", "D_PLAIN", 2, &kNine);
        column("NONE_AT_ALL", "D_PLAIN", 3, nullptr);
        ddl(table.end().end());
    }

    std::vector<uint8_t> bytes(const uint8_t* buffer, const SqlDefaultBlr& got) {
        return std::vector<uint8_t>(buffer, buffer + got.length);
    }
};

TEST_F(SqlCatalogDefinitions, ColumnDefaultIsItsOwnElseItsDomains) {
    SqlStatement* statement = statement_on(db_);
    statement->database->dialect = 3;
    const std::vector<uint8_t> none = {blr_version5, 76};
    struct Case {
        const char* relation;
        std::string column;
        bool has_default;
        std::vector<uint8_t> blr;
    } const cases[] = {
        {"DEFS", "INHERITED", true, kSeven},
        {"DEFS", "OVERRIDDEN", true, kNine},
        {"DEFS", "OWN", true, kNine},
        {"DEFS", "NONE_AT_ALL", false, none},
        {"DEFS", "NO_SUCH", false, none},
        {"NO_SUCH", "OWN", false, none},
        {"DEFS", std::string(32, 'O'), false, none},
    };
    for (const Case& c : cases) {
        uint8_t buffer[64];
        std::memset(buffer, 0xEE, sizeof buffer);
        const SqlDefaultBlr got = CATALOG_column_default(statement, c.relation, c.column, buffer, sizeof buffer);
        EXPECT_EQ(got.has_default, c.has_default) << c.column;
        EXPECT_EQ(bytes(buffer, got), c.blr) << c.column;
        EXPECT_EQ(buffer[got.length], 0) << c.column;
    }
    uint8_t buffer[64];
    const SqlDefaultBlr seven = CATALOG_domain_default(statement, "D_SEVEN", buffer, sizeof buffer);
    EXPECT_TRUE(seven.has_default);
    EXPECT_EQ(bytes(buffer, seven), kSeven);
    const SqlDefaultBlr plain = CATALOG_domain_default(statement, "D_PLAIN", buffer, sizeof buffer);
    EXPECT_FALSE(plain.has_default);
    EXPECT_EQ(bytes(buffer, plain), none);
    // A dialect 1 database writes the version 4 BLR of no default.
    statement->database->dialect = 1;
    EXPECT_EQ(bytes(buffer, CATALOG_domain_default(statement, "D_PLAIN", buffer, sizeof buffer)),
              (std::vector<uint8_t>{blr_version4, 76}));
}

TEST_F(SqlCatalogDefinitions, DefaultLongerThanTheBufferIsRefusedNotCut) {
    SqlStatement* statement = statement_on(db_);
    // Exactly fitting (with its NUL) is read whole; one byte less is refused.
    std::vector<uint8_t> buffer(kSeven.size() + 1);
    const SqlDefaultBlr fits =
        CATALOG_column_default(statement, "DEFS", "INHERITED", buffer.data(), static_cast<uint16_t>(buffer.size()));
    EXPECT_EQ(bytes(buffer.data(), fits), kSeven);
    QEL_STATUS* status = status_;
    std::memset(status, 0, sizeof status_);
    bool refused = false;
    try {
        CATALOG_column_default(statement, "DEFS", "INHERITED", buffer.data(), static_cast<uint16_t>(kSeven.size()));
    } catch (const status_exception&) {
        refused = true;
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(test::status_codes(status), (std::vector<QEL_STATUS>{qel_dsql_error, qel_sqlerr, qel_dsql_datatype_err,
                                                                   qel_imp_exc, qel_field_name}));
}

// Answers every blob read with a lock conflict.
QEL_LONG conflicting_segment(QEL_STATUS* status, qel_blob_handle*, uint16_t*, uint16_t, char*) {
    status[0] = STATUS_ARG_CODE;
    status[1] = qel_lock_conflict;
    status[2] = STATUS_ARG_END;
    return qel_lock_conflict;
}

TEST_F(SqlCatalogDefinitions, FailedBlobReadIsRaised) {
    SqlStatement* statement = statement_on(db_);
    SqlCatalogApi api{};
    api.get_segment = conflicting_segment;
    const SqlCatalogApi old = CATALOG_install_api(api);
    uint8_t buffer[64];
    std::memset(status_, 0, sizeof status_);
    bool raised = false;
    try {
        CATALOG_domain_default(statement, "D_SEVEN", buffer, sizeof buffer);
    } catch (const status_exception&) {
        raised = true;
    }
    CATALOG_install_api(old);
    EXPECT_TRUE(raised);
    EXPECT_EQ(test::status_codes(status_), std::vector<QEL_STATUS>{qel_lock_conflict});
    // The blob was closed: the next read works.
    EXPECT_TRUE(CATALOG_domain_default(statement, "D_SEVEN", buffer, sizeof buffer).has_default);
}

TEST_F(SqlCatalogDefinitions, FailedRequestOfEachLookupIsRaisedNotTakenForNone) {
    SqlStatement* statement = statement_on(db_);
    uint8_t buffer[64];
    int16_t number = 0;
    SqlField field{};
    const std::vector<std::pair<const char*, std::function<void()>>> lookups = {
        {"column default", [&] { CATALOG_column_default(statement, "DEFS", "OWN", buffer, sizeof buffer); }},
        {"domain default", [&] { CATALOG_domain_default(statement, "D_SEVEN", buffer, sizeof buffer); }},
        {"primary key", [&] { CATALOG_primary_key(statement, "DEFS"); }},
        {"trigger relation", [&] { CATALOG_trigger_relation(statement, "ANY", &number); }},
        {"type value", [&] { CATALOG_type_value(statement, "LONG", "RDB$FIELD_TYPE", &number); }},
        {"dimensions", [&] { CATALOG_array_dimensions(statement, "D_PLAIN", &field); }},
    };
    SqlCatalogApi api{};
    api.receive = [](QEL_STATUS* status, qel_req_handle*, uint16_t, uint16_t, void*, uint16_t) -> QEL_LONG {
        status[0] = STATUS_ARG_CODE;
        status[1] = qel_lock_conflict;
        status[2] = STATUS_ARG_END;
        return qel_lock_conflict;
    };
    const SqlCatalogApi old = CATALOG_install_api(api);
    for (const auto& [what, lookup] : lookups) {
        std::memset(status_, 0, sizeof status_);
        bool raised = false;
        try {
            lookup();
        } catch (const status_exception&) {
            raised = true;
        }
        EXPECT_TRUE(raised) << what;
        EXPECT_EQ(test::status_codes(status_), std::vector<QEL_STATUS>{qel_lock_conflict}) << what;
    }
    CATALOG_install_api(old);
    // Each request was unwound: the lookups answer again.
    EXPECT_TRUE(CATALOG_domain_default(statement, "D_SEVEN", buffer, sizeof buffer).has_default);
    EXPECT_TRUE(CATALOG_type_value(statement, "LONG", "RDB$FIELD_TYPE", &number));
    EXPECT_EQ(statement->database->flags & SQL_DB_NO_ARRAY_DIMENSIONS, 0);
}

TEST_F(SqlCatalogDefinitions, PrimaryKeyColumnsComeInKeyOrder) {
    ddl(dyn_create_table("KEYS", {{"A", blr_long, 0, 0, true}, {"B", blr_long, 0, 0, true}, {"C", blr_long}}));
    ddl(Dyn()
            .verb(vtd__dyn_rel_constraint, "PK_KEYS")
            .verb(vtd__dyn_def_primary_key, "")
            .verb(vtd__dyn_rel_name, "KEYS")
            .number(vtd__dyn_idx_unique, 1)
            .verb(vtd__dyn_fld_name, "B")
            .verb(vtd__dyn_fld_name, "A")
            .end());
    SqlStatement* statement = statement_on(db_);
    SqlNode* key = CATALOG_primary_key(statement, "KEYS");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->kind, SqlNodeKind::node_list);
    std::vector<std::string> names;
    for (const SqlChild& child : key->slots()) {
        EXPECT_EQ(child.node->kind, SqlNodeKind::node_field_name);
        EXPECT_EQ(child.node->children()[0].type, SqlChildType::empty);
        names.emplace_back(child.node->children()[1].string->view());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(CATALOG_primary_key(statement, "DEFS"), nullptr);
    EXPECT_EQ(CATALOG_primary_key(statement, "NO_SUCH"), nullptr);
}

TEST_F(SqlCatalogDefinitions, TriggerRelationAndTypeValues) {
    ddl(Dyn()
            .begin()
            .verb(vtd__dyn_def_trigger, "DEFS_BI")
            .verb(vtd__dyn_rel_name, "DEFS")
            .number(vtd__dyn_trg_type, 1)
            .blob(vtd__dyn_trg_blr, {blr_version5, blr_begin, blr_end, blr_eoc})
            .end()
            .end());
    SqlStatement* statement = statement_on(db_);
    int16_t type = -1;
    SqlString* relation = CATALOG_trigger_relation(statement, "DEFS_BI", &type);
    ASSERT_NE(relation, nullptr);
    EXPECT_EQ(relation->view(), "DEFS");
    EXPECT_EQ(type, 1);
    EXPECT_EQ(CATALOG_trigger_relation(statement, "NO_SUCH", &type), nullptr);

    struct Case {
        const char* type_name;
        const char* field_name;
        bool found;
        int16_t value;
    } const cases[] = {
        {"VARYING", "RDB$FIELD_TYPE", true, 37},
        {"LONG", "RDB$FIELD_TYPE", true, 8},
        {"LONG", "RDB$NO_SUCH_FIELD", false, 0},
        {"NO_SUCH_TYPE", "RDB$FIELD_TYPE", false, 0},
    };
    for (const Case& c : cases) {
        int16_t value = 0;
        EXPECT_EQ(CATALOG_type_value(statement, c.type_name, c.field_name, &value), c.found) << c.type_name;
        EXPECT_EQ(value, c.value) << c.type_name;
    }
}

// GRID (ID INTEGER NOT NULL, NUMS INTEGER[1:10, 0:4], V VECTOR) where the
// domain VECTOR is SMALLINT[3].
Dyn grid_table() {
    Dyn dyn;
    dyn.begin()
        .verb(vtd__dyn_def_global_fld, "VECTOR")
        .number(vtd__dyn_fld_type, blr_short)
        .number(vtd__dyn_fld_length, 2)
        .number(vtd__dyn_fld_dimensions, 1)
        .number(vtd__dyn_def_dimension, 0)
        .number(vtd__dyn_dim_upper, 3)
        .end()
        .end()
        .verb(vtd__dyn_def_rel, "GRID")
        .number(vtd__dyn_rel_sql_protection, 1)
        .verb(vtd__dyn_def_sql_fld, "ID")
        .number(vtd__dyn_fld_type, blr_long)
        .number(vtd__dyn_fld_position, 0)
        .code(vtd__dyn_fld_not_null)
        .end()
        .verb(vtd__dyn_def_sql_fld, "NUMS")
        .number(vtd__dyn_fld_type, blr_long)
        .number(vtd__dyn_fld_position, 1)
        .number(vtd__dyn_fld_dimensions, 2)
        .number(vtd__dyn_def_dimension, 0)
        .number(vtd__dyn_dim_lower, 1)
        .number(vtd__dyn_dim_upper, 10)
        .end()
        .number(vtd__dyn_def_dimension, 1)
        .number(vtd__dyn_dim_upper, 4)
        .end()
        .end()
        .verb(vtd__dyn_def_local_fld, "V")
        .verb(vtd__dyn_fld_source, "VECTOR")
        .number(vtd__dyn_fld_position, 2)
        .end()
        .end()
        .end();
    return dyn;
}

struct WantColumn {
    const char* name;
    uint16_t dtype;
    uint16_t element_dtype;
    int16_t dimensions;
    bool nullable;
};

void expect_columns(const SqlRelation* relation, const std::vector<WantColumn>& want) {
    const SqlField* field = relation->fields;
    for (const WantColumn& w : want) {
        ASSERT_NE(field, nullptr) << w.name;
        EXPECT_EQ(field->name->view(), w.name);
        EXPECT_EQ(field->dtype, w.dtype) << w.name;
        EXPECT_EQ(field->element_dtype, w.element_dtype) << w.name;
        EXPECT_EQ(field->dimensions, w.dimensions) << w.name;
        if (w.dimensions) {
            EXPECT_EQ(field->length, 8) << w.name;
        }
        EXPECT_EQ((field->flags & SQL_FIELD_NULLABLE) != 0, w.nullable) << w.name;
        field = field->next;
    }
    EXPECT_EQ(field, nullptr);
}

TEST_F(SqlCatalogDefinitions, ArrayColumnsUnderBothColumnRequests) {
    ddl(grid_table());
    SqlStatement* statement = statement_on(db_);
    SqlRelation* grid = CATALOG_relation(statement, "GRID");
    ASSERT_NE(grid, nullptr);
    expect_columns(grid, {{"ID", DT_INTEGER, 0, 0, false},
                          {"NUMS", DT_ARRAY, DT_INTEGER, 2, true},
                          {"V", DT_ARRAY, DT_SMALLINT, 1, true}});

    // An on-disk structure before 8: the older request, which knows no null
    // flags, and the dimensions read from each column's domain.
    qel_db_handle second = attach(kDatabaseFile);
    SqlStatement* old = statement_on(second);
    ASSERT_NE(old->database, statement->database);
    old->database->flags |= SQL_DB_OLD_STRUCTURE;
    SqlRelation* old_grid = CATALOG_relation(old, "GRID");
    ASSERT_NE(old_grid, nullptr);
    expect_columns(old_grid, {{"ID", DT_INTEGER, 0, 0, true},
                              {"NUMS", DT_ARRAY, DT_INTEGER, 2, true},
                              {"V", DT_ARRAY, DT_SMALLINT, 1, true}});

    // The dimensions lookup alone, by domain.
    SqlField field{};
    CATALOG_set_field_type(&field, blr_short, 2);
    CATALOG_array_dimensions(statement, "VECTOR", &field);
    EXPECT_EQ(field.dtype, DT_ARRAY);
    EXPECT_EQ(field.element_dtype, DT_SMALLINT);
    EXPECT_EQ(field.dimensions, 1);
    SqlField plain{};
    CATALOG_set_field_type(&plain, blr_long, 4);
    for (const char* domain : {"D_PLAIN", "NO_SUCH"}) {
        CATALOG_array_dimensions(statement, domain, &plain);
        EXPECT_EQ(plain.dtype, DT_INTEGER) << domain;
        EXPECT_EQ(plain.dimensions, 0) << domain;
    }
}

// Refuses every compile.
QEL_LONG refused_compile(QEL_STATUS* status, qel_db_handle*, qel_req_handle*, uint16_t, const char*) {
    status[0] = STATUS_ARG_CODE;
    status[1] = qel_bad_db_handle;
    status[2] = STATUS_ARG_END;
    return qel_bad_db_handle;
}

QEL_LONG conflicting_dimensions_receive(QEL_STATUS* status, qel_req_handle*, uint16_t, uint16_t, void*, uint16_t) {
    status[0] = STATUS_ARG_CODE;
    status[1] = qel_lock_conflict;
    status[2] = STATUS_ARG_END;
    return qel_lock_conflict;
}

TEST_F(SqlCatalogDefinitions, DimensionsThatCannotBeAskedAreNotAskedAgain) {
    ddl(grid_table());
    SqlStatement* statement = statement_on(db_);
    // A request that fails while running is the caller's failure, and the
    // database is asked again next time.
    SqlCatalogApi api{};
    api.receive = conflicting_dimensions_receive;
    SqlCatalogApi old = CATALOG_install_api(api);
    SqlField field{};
    CATALOG_set_field_type(&field, blr_short, 2);
    std::memset(status_, 0, sizeof status_);
    bool raised = false;
    try {
        CATALOG_array_dimensions(statement, "VECTOR", &field);
    } catch (const status_exception&) {
        raised = true;
    }
    CATALOG_install_api(old);
    EXPECT_TRUE(raised);
    EXPECT_EQ(test::status_codes(status_), std::vector<QEL_STATUS>{qel_lock_conflict});
    EXPECT_EQ(statement->database->flags & SQL_DB_NO_ARRAY_DIMENSIONS, 0);
    EXPECT_EQ(field.dtype, DT_SMALLINT);

    // On a database whose catalogue cannot compile the request (fresh
    // record, nothing compiled yet), the lookup gives up for good.
    qel_db_handle second = attach(kDatabaseFile);
    SqlStatement* other = statement_on(second);
    api = SqlCatalogApi{};
    api.compile_request = refused_compile;
    old = CATALOG_install_api(api);
    CATALOG_array_dimensions(other, "VECTOR", &field);
    CATALOG_install_api(old);
    EXPECT_EQ(other->database->flags & SQL_DB_NO_ARRAY_DIMENSIONS, SQL_DB_NO_ARRAY_DIMENSIONS);
    EXPECT_EQ(field.dtype, DT_SMALLINT);
    const uint64_t requests = CATALOG_requests_started();
    CATALOG_array_dimensions(other, "VECTOR", &field);
    EXPECT_EQ(CATALOG_requests_started(), requests);
    EXPECT_EQ(field.dtype, DT_SMALLINT);
    // The first database still reads them.
    CATALOG_array_dimensions(statement, "VECTOR", &field);
    EXPECT_EQ(field.dtype, DT_ARRAY);
}

}  // namespace
}  // namespace Kolvane
