// catalog_test.cpp: the catalogue lookups over a database made through
// the API: relations with their columns, the cache and its invalidation
// across attachments, failures that are not "not found", names too long
// for the catalogue, character sets and domains.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/errors/exceptions.h"
#include "engine/data/values/data_types.h"
#include "qvapi.h"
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

// Every test starts with an ITEMS table, because gtest constructs a new fixture object for each
// one. The four columns cover varying and fixed text, a plain integer and a scaled one, so length,
// scale and nullability can each be told apart in the records that a lookup builds.
class SqlCatalog : public test::SqlDatabaseTest {
protected:
    SqlCatalog() {
        // ITEMS is defined before the statement is made, so the statement's transaction can see
        // it. The fifth member of a column, true for ID alone, makes it NOT NULL; the columns that
        // leave it out come back nullable.
        ddl(dyn_create_table("ITEMS", {{"ID", blr_long, 0, 0, true},
                                       {"LABEL", blr_varying, 20},
                                       {"PRICE", blr_long, 0, -2},
                                       {"CODE", blr_text, 3}}));
        statement_ = statement_on(db_);
    }

    // The codes a lookup threw, or empty when it returned.
    template <typename Lookup>
    std::vector<QEL_STATUS> thrown(Lookup lookup) {
        // The codes are read from status_, not from the exception, so it is cleared first.
        // Otherwise codes left by an earlier failure could pass for those of this lookup.
        std::memset(status_, 0, sizeof status_);
        try {
            lookup();
        } catch (const status_exception&) {
            return test::status_codes(status_);
        }
        return {};
    }

    // Tests that define something after the constructor give this statement a new transaction
    // before they look it up.
    SqlStatement* statement_ = nullptr;
};

TEST_F(SqlCatalog, RelationCarriesItsColumnsInPositionOrder) {
    SqlRelation* relation = CATALOG_relation(statement_, "ITEMS");
    ASSERT_NE(relation, nullptr);
    EXPECT_EQ(relation->name->view(), "ITEMS");
    EXPECT_GT(relation->id, 0);
    EXPECT_EQ(relation->dbkey_length, 8);
    EXPECT_EQ(relation->flags & (SQL_REL_VIEW | SQL_REL_NEW), 0);
    // What the lookup should report, which is not always what was declared: LABEL is declared with
    // 20 characters but has length 22, since a VARCHAR length includes the two bytes of its count.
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
    // The columns are a linked list walked in step with the table of wants. The null assertion in
    // the loop stops the test before a short list is dereferenced, and the null check after it
    // catches a list that is too long.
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

// Two things together prove a cache hit: the same record address comes back, and the count of
// started catalogue requests stands still.
TEST_F(SqlCatalog, SecondLookupIsServedFromTheCache) {
    SqlRelation* first = CATALOG_relation(statement_, "ITEMS");
    ASSERT_NE(first, nullptr);
    // Taken after the first lookup, so that the requests which filled the cache are not counted.
    const uint64_t requests = CATALOG_requests_started();
    // Another statement on the same database finds the same record.
    SqlStatement* other = statement_on(db_);
    EXPECT_EQ(CATALOG_relation(other, "ITEMS"), first);
    EXPECT_EQ(CATALOG_relation(statement_, "ITEMS"), first);
    EXPECT_EQ(CATALOG_requests_started(), requests);
}

// A miss has to go back to the catalogue each time. If the null were remembered, a relation
// created later under that name would stay hidden.
TEST_F(SqlCatalog, UnknownRelationIsNullAndNotCached) {
    EXPECT_EQ(CATALOG_relation(statement_, "NO_SUCH"), nullptr);
    const uint64_t requests = CATALOG_requests_started();
    EXPECT_EQ(CATALOG_relation(statement_, "NO_SUCH"), nullptr);
    // Only growth is checked, so the test does not depend on how many requests one lookup takes.
    EXPECT_GT(CATALOG_requests_started(), requests);
}

TEST_F(SqlCatalog, DropInAnotherAttachmentIsSeenOnTheNextLookup) {
    // This puts ITEMS in the first attachment's cache. Without it the null at the end would be an
    // ordinary miss and say nothing about invalidation.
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
    // The relation is forgotten through the second attachment only. statement_ belongs to the
    // first, which still has to notice that its own cached record is stale.
    CATALOG_forget_relation(dropper, "ITEMS");

    // The old transaction was committed above, and this one starts after the drop, so the
    // catalogue it reads no longer has ITEMS.
    statement_->transaction = start(db_);
    const uint64_t requests = CATALOG_requests_started();
    EXPECT_EQ(CATALOG_relation(statement_, "ITEMS"), nullptr);
    EXPECT_GT(CATALOG_requests_started(), requests);
}

// Answers every catalogue receive with a lock conflict.
QEL_LONG conflicting_receive(QEL_STATUS* status, qel_req_handle*, uint16_t, uint16_t, void*, uint16_t) {
    // One code and the end marker, so the codes read back are exactly the lock conflict. The
    // function returns the code as well, so the call also fails by its result.
    status[0] = STATUS_ARG_CODE;
    status[1] = qel_lock_conflict;
    status[2] = STATUS_ARG_END;
    return qel_lock_conflict;
}

// Lets the first receives through, then answers one with a lock conflict.
int g_receives_before_conflict = 0;
// Forwards to the real receive while the counter is positive.
QEL_LONG late_conflicting_receive(QEL_STATUS* status, qel_req_handle* request, uint16_t type, uint16_t length,
                                  void* message, uint16_t level) {
    // The test comes before the decrement. Starting from 1, the first call passes and leaves 0,
    // the second fails and leaves -1, and every later call fails too until the counter is set
    // again.
    if (g_receives_before_conflict-- > 0)
        return qel_receive(status, request, type, length, message, level);
    return conflicting_receive(status, request, type, length, message, level);
}

// Breaks the lookup after one, two and three receives, then checks that an undisturbed lookup
// still gets the whole relation.
TEST_F(SqlCatalog, FailureMidLookupCachesNoPartialRecord) {
    // The relation's row arrives, then its column request fails midway.
    for (int passed : {1, 2, 3}) {
        SqlCatalogApi api{};
        api.receive = late_conflicting_receive;
        // Set again on each round, because the round before left the counter negative.
        g_receives_before_conflict = passed;
        const SqlCatalogApi old = CATALOG_install_api(api);
        // thrown() catches the status exception, so control comes back here and the previous
        // receive can be restored.
        const std::vector<QEL_STATUS> codes = thrown([&] { CATALOG_relation(statement_, "ITEMS"); });
        // The old table must be back in place before the last lookup, which needs receives that
        // work.
        CATALOG_install_api(old);
        EXPECT_EQ(codes, std::vector<QEL_STATUS>{qel_lock_conflict}) << passed;
    }
    // A record cached by one of the failed rounds would be returned here with fewer than the four
    // columns of ITEMS.
    SqlRelation* relation = CATALOG_relation(statement_, "ITEMS");
    ASSERT_NE(relation, nullptr);
    int columns = 0;
    for (const SqlField* field = relation->fields; field; field = field->next)
        ++columns;
    EXPECT_EQ(columns, 4);
}

// An error while reading must not look like an absent name. Had either lookup returned null
// instead of throwing, its vector of codes would be empty and the comparison would fail.
TEST_F(SqlCatalog, FailedRequestIsRaisedNotTakenForNotFound) {
    SqlCatalogApi api{};
    api.receive = conflicting_receive;
    const SqlCatalogApi old = CATALOG_install_api(api);
    const std::vector<QEL_STATUS> codes = thrown([&] { CATALOG_relation(statement_, "ITEMS"); });
    // The same rule is checked on the character set path while the failing receive is still
    // installed.
    const std::vector<QEL_STATUS> intl = thrown([&] { CATALOG_character_set(statement_, "NONE"); });
    CATALOG_install_api(old);
    EXPECT_EQ(codes, std::vector<QEL_STATUS>{qel_lock_conflict});
    EXPECT_EQ(intl, std::vector<QEL_STATUS>{qel_lock_conflict});
    // Nothing was cached by the failed lookup: the next one reads and finds it.
    EXPECT_NE(CATALOG_relation(statement_, "ITEMS"), nullptr);
}

TEST_F(SqlCatalog, NameLongerThanTheCatalogueHoldsMatchesNothing) {
    // 31 characters is the longest name that is expected to be found; the names tried below have
    // 32 and 64.
    const std::string longest(31, 'L');
    ddl(dyn_create_table(longest, {{"X", blr_long, 0, 0, false}}));
    // The table was created after the constructor made the statement's transaction, so a later one
    // is needed to see it.
    statement_->transaction = start(db_);
    SqlRelation* relation = CATALOG_relation(statement_, longest);
    ASSERT_NE(relation, nullptr);
    EXPECT_EQ(relation->name->view(), longest);
    const uint64_t requests = CATALOG_requests_started();
    // Each of these begins with the 31 letters of the existing table. A lookup that cut the name
    // to fit would find that table instead of nothing.
    for (const std::string& name : {longest + "X", longest + "L", std::string(64, 'L')}) {
        EXPECT_EQ(CATALOG_relation(statement_, name), nullptr) << name;
        EXPECT_EQ(CATALOG_procedure(statement_, name), nullptr) << name;
        EXPECT_EQ(CATALOG_character_set(statement_, name), nullptr) << name;
    }
    // An unchanged count shows that the long names were turned away before any request was
    // started.
    EXPECT_EQ(CATALOG_requests_started(), requests);
}

TEST_F(SqlCatalog, CharacterSetsAndCollationsAreCachedByKind) {
    SqlIntlSymbol* octets = CATALOG_character_set(statement_, "OCTETS");
    ASSERT_NE(octets, nullptr);
    EXPECT_EQ(octets->kind, SqlIntlKind::character_set);
    EXPECT_EQ(octets->charset_id, CS_OCTETS);
    // The text type packs two ids into one number, the collation above the low byte and the
    // character set in it. Collation 2 of character set 3, for example, would give 2 * 256 + 3 =
    // 515.
    EXPECT_EQ(octets->text_type, octets->collation_id * 256 + CS_OCTETS);
    EXPECT_EQ(octets->bytes_per_character, 1);
    const uint64_t requests = CATALOG_requests_started();
    EXPECT_EQ(CATALOG_character_set(statement_, "OCTETS"), octets);
    EXPECT_EQ(CATALOG_requests_started(), requests);
    // A collation of the same name is another kind: read, not the set.
    SqlIntlSymbol* collation = CATALOG_collation(statement_, "OCTETS");
    ASSERT_NE(collation, nullptr);
    EXPECT_EQ(collation->kind, SqlIntlKind::collation);
    // Growth shows the collation was read from the catalogue and not answered by the cached
    // character set of that name.
    EXPECT_GT(CATALOG_requests_started(), requests);
    EXPECT_EQ(CATALOG_character_set(statement_, "NO_SUCH_SET"), nullptr);
    EXPECT_EQ(CATALOG_bytes_per_character(statement_, CS_OCTETS), 1);
    // For an id that names no character set the answer is 0, not an exception.
    EXPECT_EQ(CATALOG_bytes_per_character(statement_, 250), 0);
}

TEST_F(SqlCatalog, ProcedureParametersAscendByNumber) {
    // B is listed before A but carries number 1 against A's 0, so a list kept in order of
    // definition would fail. TOTAL also has number 0: outputs are numbered apart from inputs.
    ddl(dyn_create_procedure("PAY", {{"B", 0, 1, blr_short}, {"A", 0, 0, blr_long}, {"TOTAL", 1, 0, blr_int64}}));
    ddl(dyn_create_procedure("NOTHING", {}));
    statement_->transaction = start(db_);
    SqlProcedure* pay = CATALOG_procedure(statement_, "PAY");
    ASSERT_NE(pay, nullptr);
    EXPECT_EQ(pay->input_count, 2);
    EXPECT_EQ(pay->output_count, 1);
    // These assertions end the test if the list is too short, before the lines below follow the
    // pointers.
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
    // A procedure without parameters is still found. Its counts are zero and its lists null, which
    // differs from the null record of an unknown name.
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
    // A different address shows that a new record was built and the forgotten one not handed out
    // again.
    EXPECT_NE(again, pay);
    EXPECT_GT(CATALOG_requests_started(), requests);
    // The fresh record is the cached one now, past the dropped homonym.
    const uint64_t reread = CATALOG_requests_started();
    EXPECT_EQ(CATALOG_procedure(statement_, "PAY"), again);
    EXPECT_EQ(CATALOG_requests_started(), reread);
    EXPECT_EQ(CATALOG_procedure(statement_, "NO_SUCH"), nullptr);
}

// Looks up one uncommitted table three times, changing only whether the statement is defining
// something: first not, then a view, then not again.
TEST_F(SqlCatalog, RelationOfTheOpenTransactionIsSeenOnlyByDependentDefinitions) {
    // FRESH is made in the statement's own transaction, not committed.
    ASSERT_EQ(try_ddl(db_, &statement_->transaction, dyn_create_table("FRESH", {{"X", blr_long}})), 0) << ddl_text();
    EXPECT_EQ(CATALOG_relation(statement_, "FRESH"), nullptr);
    // The pending view definition is what lets the lookup see the relation; nothing else changes
    // between the two calls.
    statement_->ddl_node = NODE_new(SqlNodeKind::node_create_view, 5);
    SqlRelation* fresh = CATALOG_relation(statement_, "FRESH");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->flags & SQL_REL_NEW, SQL_REL_NEW);
    // The record has no symbol, in keeping with its not being entered in the cache.
    EXPECT_EQ(fresh->symbol, nullptr);
    ASSERT_NE(fresh->fields, nullptr);
    EXPECT_EQ(fresh->fields->name->view(), "X");
    // Not cached: a later plain statement still does not find it.
    const uint64_t requests = CATALOG_requests_started();
    // With the definition taken away the lookup must miss again, and by asking the catalogue. A
    // cached FRESH would be returned here.
    statement_->ddl_node = nullptr;
    EXPECT_EQ(CATALOG_relation(statement_, "FRESH"), nullptr);
    EXPECT_GT(CATALOG_requests_started(), requests);
}

TEST_F(SqlCatalog, FunctionArgumentsLeaveOutTheReturnValue) {
    // ROUND_IT(INTEGER by reference, VARCHAR(20) by descriptor) returns the
    // third argument, a DOUBLE.
    auto argument = [](Dyn& dyn, int position, int mechanism, int type, int length) -> Dyn& {
        // The clause is left open on return, so the caller can add to it before calling end(). The
        // second argument uses this to state its character set.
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
    // Each argument has closed its own clause, which leaves two levels to end here: the function
    // definition and the outer begin.
    ddl(dyn.end().end());
    statement_->transaction = start(db_);
    SqlFunction* function = CATALOG_function(statement_, "ROUND_IT");
    ASSERT_NE(function, nullptr);
    // Type and length come from argument 3, named above as the return argument. It is then missing
    // from the list, which is why three definitions give a count of 2.
    EXPECT_EQ(function->return_dtype, DT_DOUBLE);
    EXPECT_EQ(function->return_length, 8);
    ASSERT_NE(function->arguments, nullptr);
    ASSERT_EQ(function->arguments->count, 2);
    const ValueDescriptor& first = function->arguments->children()[0].node->descriptor;
    const ValueDescriptor& second = function->arguments->children()[1].node->descriptor;
    EXPECT_EQ(first.dtype, DT_INTEGER);
    // Nullability follows how the argument is passed: the one by reference is not nullable, while
    // the one by descriptor is.
    EXPECT_EQ(first.flags & SQL_DESC_NULLABLE, 0);
    EXPECT_EQ(second.dtype, DT_VARCHAR);
    EXPECT_EQ(second.length, 22);
    // The character set given in the definition arrives as the descriptor's sub-type.
    EXPECT_EQ(second.sub_type, 3);
    EXPECT_EQ(second.flags & SQL_DESC_NULLABLE, SQL_DESC_NULLABLE);
    const uint64_t requests = CATALOG_requests_started();
    EXPECT_EQ(CATALOG_function(statement_, "ROUND_IT"), function);
    EXPECT_EQ(CATALOG_requests_started(), requests);
    EXPECT_EQ(CATALOG_function(statement_, "NO_SUCH"), nullptr);
}

TEST_F(SqlCatalog, StatementsOfOneAttachmentShareItsKeptRequestsSafely) {
    // Two threads look a domain up through the database's one kept request
    // at the same time, each on a statement and transaction of its own.
    SqlStatement* statements[2] = {statement_, statement_on(db_)};
    std::atomic<int> wrong{0};
    auto work = [&](SqlStatement* statement) {
        // Each thread has its own status vector and call context, made on the thread that uses
        // them, so the two do not share a place for errors.
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        SqlCallContext call(local);
        for (int round = 0; round < 40; ++round) {
            // A new zeroed field every round, so a type left by the round before cannot satisfy
            // the check.
            SqlField field{};
            try {
                if (!CATALOG_domain(statement, &field, "RDB$RELATION_NAME") || field.dtype != DT_CHAR)
                    ++wrong;
            } catch (const status_exception&) {
                // Counted, not passed on: an exception that left the thread's function would end
                // the whole process.
                ++wrong;
            }
        }
    };
    std::thread other(work, statements[1]);
    work(statements[0]);
    // The join must come before the counter is read, and before the locals that the thread holds
    // by reference go out of scope.
    other.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A plain TEST without the fixture, since both functions work on their arguments alone and need no
// database.
TEST(SqlCatalogNames, TrimAndFieldTypes) {
    EXPECT_EQ(CATALOG_trim_name("ITEMS   ", 8), 5u);
    EXPECT_EQ(CATALOG_trim_name("    ", 4), 0u);
    // For CHAR the given length is kept, and VARCHAR adds two bytes, 10 becoming 12. The types of
    // fixed size are given 0 and must supply their own length; the CSTRING row expects 0 although
    // 9 is passed.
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
        // Starts from zero, so whatever length is found was set by this call.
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
    // A missing domain is reported by returning false, without an exception, and the same field
    // can then be used for the next lookup.
    EXPECT_FALSE(CATALOG_domain(statement_, &field, "NO_SUCH_DOMAIN"));
    // This is one of the system's own domains, so the test does not have to define it.
    EXPECT_TRUE(CATALOG_domain(statement_, &field, "RDB$RELATION_NAME"));
    EXPECT_EQ(field.dtype, DT_CHAR);
    EXPECT_GT(field.length, 0);
}

}  // namespace
}  // namespace Kolvane
