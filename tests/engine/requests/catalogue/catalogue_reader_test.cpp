// catalogue_reader_test.cpp: the numbered internal requests (compiled once
// per database, reused from the cache) and the metadata cache's relations,
// fields and formats read through them from rows the tests store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/requests/catalogue/internal_requests.h"
#include "engine/requests/catalogue/procedure_cache.h"
#include "tests/engine/requests/executor/catalogue_fixture.h"

namespace {

using namespace Kolvane;
using namespace Kolvane::test;

// Drives the path from an internal request number to cached metadata: rows are stored in the
// catalogue, an InternalQuery or a META_ lookup runs the numbered request over them, and the
// relation blocks and formats that result are checked. The fixture's slot() and pool_count() look
// beneath the lookups, at the cached request and at the number of pools, which is how a test tells
// reuse from a second compilation. Tests that need a second relation give it this id plus one.
constexpr uint16_t kItems = 140;

class CatalogueReaderTest : public CatalogueTest {
protected:
    // Takes the distance between the first and end pointers of the database's pool vector. An
    // equal count before and after a query is the evidence that nothing was compiled in between.
    // The const_cast is there because this method is const while db() is called on a non-const
    // harness.
    size_t pool_count() const {
        const DatabaseRecord* database = const_cast<TransactionHarness&>(harness_).db();
        return static_cast<size_t>(database->pools.end - database->pools.first);
    }
    // Looks into the internal-request cache without running anything: null until the number is
    // first used, and the same pointer afterwards.
    KEX_REQ* slot(InternalRequest number) {
        return CMP_cached_slot(context(), static_cast<uint16_t>(number), RequestCacheKind::internal);
    }
    // Erases the RDB$RELATIONS row of an id, as a DROP of another
    // attachment would.
    void erase_relation_row(uint16_t id) {
        // Message 0 holds one long of scale 0, the id. The loop walks RDB$RELATIONS as context 0
        // where RDB$RELATION_ID equals that parameter and erases what it delivers, so an id
        // without a row erases nothing.
        KEX_REQ* request = compile(
            Bytes{blr_version5, blr_begin, blr_message, 0, 1, 0, blr_long, 0, blr_receive, 0, blr_for, blr_rse, 1,
                  blr_relation} +
            name_of("RDB$RELATIONS") + Bytes{0, blr_boolean, blr_eql} + field_of(0, "RDB$RELATION_ID") +
            parameter_of(0, 0) + Bytes{blr_end, blr_erase, 0, blr_end, blr_eoc});
        TransactionRecord* writer = begin();
        run_with(request, writer, {id});
        // Committed before the method returns, so the caller's next lookup meets a finished
        // deletion and not a pending one.
        commit(writer);
    }
};

// Follows one request from an empty slot through a first lookup that fills it to a second that
// finds the same pointer, then takes another request through an early exit and a nested use.
TEST_F(CatalogueReaderTest, EachRequestCompilesOnceAndIsReusedFromTheCache) {
    EXPECT_EQ(slot(InternalRequest::relation_by_name), nullptr);
    EXPECT_EQ(META_find_relation(context(), "NOWHERE"), nullptr);
    KEX_REQ* compiled = slot(InternalRequest::relation_by_name);
    ASSERT_NE(compiled, nullptr) << "kept even though the name has no row";
    // Either flag left set would mark the cached request as still in use, so a lookup has to clear
    // both on its way out.
    EXPECT_FALSE(compiled->flags & (REQF_ACTIVE | kRequestReserved)) << "idle again";

    // Taken after the first lookup, because that one compiles the request and may add a pool. Only
    // the second has to leave the count unchanged.
    const size_t pools = pool_count();
    EXPECT_EQ(META_find_relation(context(), "ELSEWHERE"), nullptr);
    EXPECT_EQ(slot(InternalRequest::relation_by_name), compiled);
    EXPECT_EQ(pool_count(), pools) << "nothing compiled the second time";

    // A query left after its first row is unwound and handed out again.
    define_relation({.name = "ITEMS", .id = kItems, .fields = {"ID", "QTY"}});
    define_relation({.name = "PARTS", .id = kItems + 1, .fields = {"ID"}});
    {
        // The enclosing block ends the query's life on its first row, without a next() that
        // returns false, so the flags checked after the block depend on what the destructor does.
        InternalQuery query(context(), InternalRequest::relation_by_id);
        query.set_number(0, kItems);
        ASSERT_TRUE(query.next());
        EXPECT_EQ(query.text(0), "ITEMS");
    }
    KEX_REQ* by_id = slot(InternalRequest::relation_by_id);
    ASSERT_NE(by_id, nullptr);
    EXPECT_FALSE(by_id->flags & (REQF_ACTIVE | kRequestReserved));
    // Two nested uses: the request and its level-1 instance.
    InternalQuery outer(context(), InternalRequest::relation_by_id);
    outer.set_number(0, kItems);
    ASSERT_TRUE(outer.next());
    InternalQuery inner(context(), InternalRequest::relation_by_id);
    inner.set_number(0, kItems + 1);
    ASSERT_TRUE(inner.next());
    // The outer query holds the cached request itself and the inner one an instance of it, since
    // one request cannot stand on two rows at once. Each has its own parameter: 140 for the outer
    // and 141 for the inner, which reads PARTS while the outer is still open.
    EXPECT_EQ(outer.request(), by_id);
    EXPECT_EQ(inner.request()->level, 1);
    EXPECT_EQ(inner.text(0), "PARTS");
    // Each id matches one row, so the second next() reports the end. The destructors then run in
    // reverse order of declaration, inner before outer.
    EXPECT_FALSE(inner.next());
    EXPECT_FALSE(outer.next());
}

// A catalogue read runs its request for the asking attachment and in the
// system transaction, and gives back both: the request is owned by no
// attachment once the read ends, and the context keeps the transaction it
// had (a client request's, whose later steps still need it).
TEST_F(CatalogueReaderTest, AReadGivesTheRequestAndTheContextsTransactionBack) {
    define_relation({.name = "ITEMS", .id = kItems, .fields = {"ID", "QTY"}});
    // Serves only as a pointer to compare with: the query has to leave this transaction in the
    // context, whatever it runs under itself.
    TransactionRecord* client = begin();
    struct Case {
        const char* what;
        bool to_the_end;
    };
    // The two cases leave the query by different routes, one after next() has returned false and
    // one through the destructor with a row still current. Both must end in the same state, so the
    // checks after the block are shared.
    for (const Case& c : {Case{"read to its end", true}, Case{"left after its first row", false}}) {
        SCOPED_TRACE(c.what);
        context()->transaction = client;
        {
            InternalQuery query(context(), InternalRequest::relation_by_id);
            query.set_number(0, kItems);
            ASSERT_TRUE(query.next());
            EXPECT_EQ(query.request()->attachment, context()->attachment);
            // Checked while the row is still current: the context must have its transaction back
            // by the time next() returns, not just when the query is destroyed.
            EXPECT_EQ(context()->transaction, client);
            if (c.to_the_end) {
                EXPECT_FALSE(query.next());
            }
            EXPECT_EQ(context()->transaction, client);
        }
        KEX_REQ* cached = slot(InternalRequest::relation_by_id);
        ASSERT_NE(cached, nullptr);
        EXPECT_EQ(cached->attachment, nullptr);
        EXPECT_EQ(context()->transaction, client);
    }
}

// A client request whose walk fails, stalls or ends gives the context's
// transaction back as its caller had it.
TEST_F(CatalogueReaderTest, ARequestsWalkGivesTheCallersTransactionBack) {
    define_relation({.name = "ITEMS", .id = kItems, .fields = {"ID", "QTY"}});
    // Receives (ID, divisor), stores ITEMS (ID, 100 / divisor).
    KEX_REQ* request = compile(Bytes{blr_version5, blr_begin, blr_message, 0, 2, 0, blr_long, 0, blr_long, 0,
                                     blr_receive, 0, blr_store, blr_relation} +
                               name_of("ITEMS") + Bytes{0, blr_begin} + assignment(parameter_of(0, 0), field_of(0, "ID")) +
                               assignment(Bytes{blr_divide} + long_literal(100) + parameter_of(0, 1), field_of(0, "QTY")) +
                               Bytes{blr_end, blr_end, blr_eoc});
    // Two transactions make a mix-up visible: the request runs under writer while the context
    // holds caller, so a walk that left its own transaction behind would show writer.
    TransactionRecord* writer = begin();
    TransactionRecord* caller = begin();
    struct Case {
        const char* what;
        int32_t divisor;
        QEL_STATUS error;
    };
    // Divisor 4 stores (1, 100 / 4) = (1, 25). Divisor 0 makes the division fail while QTY is
    // being computed, so the walk is left through an error instead of a normal return.
    for (const Case& c : {Case{"a run to its end", 4, 0}, Case{"a run that fails", 0, qel_arith_except}}) {
        SCOPED_TRACE(c.what);
        context()->transaction = caller;
        // Starting runs the request only as far as its receive, where it waits for message 0.
        // send() supplies the message and drives the rest, which is why the division error comes
        // out of send().
        EXE_start(context(), request, writer);
        EXPECT_EQ(context()->transaction, caller) << "stalled at its receive";
        EXPECT_EQ(error_of([&] { send(request, 0, {1, c.divisor}); }), c.error);
        EXPECT_EQ(context()->transaction, caller);
        // Needed after success and failure alike, so that the next pass can start the same
        // compiled request again.
        EXE_unwind(context(), request);
    }
    commit(writer);
    // One row, although the request ran twice with ID 1: the failed division left nothing for the
    // writer to commit.
    EXPECT_EQ(rows_of("ITEMS", {"ID", "QTY"}), (std::vector<std::vector<int32_t>>{{1, 25}}));
}

TEST_F(CatalogueReaderTest, EveryNumberedRequestCompilesIntoItsSlotOnce) {
    const InternalRequest numbers[] = {
        InternalRequest::field_id,          InternalRequest::relation_by_name,  InternalRequest::record_format,
        InternalRequest::load_relation,     InternalRequest::index_name,        InternalRequest::bind_trigger,
        InternalRequest::trigger_exists,    InternalRequest::trigger_message,   InternalRequest::generator_by_name,
        InternalRequest::relation_by_id,    InternalRequest::procedure_by_name, InternalRequest::procedure_by_id,
        InternalRequest::procedure_parameters, InternalRequest::load_procedure, InternalRequest::exception_by_number,
        InternalRequest::find_exception,    InternalRequest::domain_users,      InternalRequest::blob_filter,
        InternalRequest::index_by_name,     InternalRequest::constraint_of_index, InternalRequest::trigger_by_name,
        InternalRequest::constraint_of_trigger, InternalRequest::referential_action, InternalRequest::generator_name,
        InternalRequest::relation_default_class,
    };
    for (InternalRequest number : numbers) {
        const std::span<const uint8_t> blr = META_internal_request_blr(number);
        // Fatal on failure, because the next line reads the first byte. That byte is blr_version4,
        // unlike the blr_version5 of the requests these tests put together by hand.
        ASSERT_GT(blr.size(), 2u);
        EXPECT_EQ(blr[0], blr_version4) << static_cast<int>(number);
        EXPECT_EQ(slot(number), nullptr);
        // Round 0 compiles the request and may add a pool; round 1 must find it in the slot and
        // leave the count alone. No parameters are set, as no row is expected whatever their
        // values.
        for (int round = 0; round < 2; ++round) {
            const size_t pools = pool_count();
            {
                InternalQuery query(context(), number);
                EXPECT_FALSE(query.next()) << "an empty catalogue has no row for request " << static_cast<int>(number);
            }
            ASSERT_NE(slot(number), nullptr) << static_cast<int>(number);
            if (round == 1) {
                EXPECT_EQ(pool_count(), pools) << "request " << static_cast<int>(number) << " compiled again";
            }
        }
    }
}

TEST_F(CatalogueReaderTest, ALookupByNameOrIdReadsTheCatalogueRows) {
    define_relation({.name = "ITEMS", .id = kItems, .fields = {"ID", "QTY"}});
    RelationBlock* items = META_find_relation(context(), "ITEMS");
    ASSERT_NE(items, nullptr);
    EXPECT_EQ(items->id, kItems);
    EXPECT_EQ(std::string(items->name, items->name_length), "ITEMS");
    EXPECT_FALSE(items->flags & REL_existence_unconfirmed);
    // Name and id lead to the same block pointer. An id without a row, here 145, gives null.
    EXPECT_EQ(META_find_relation_by_id(context(), kItems, false), items);
    EXPECT_EQ(META_find_relation_by_id(context(), kItems + 5, false), nullptr);
    // RDB$RELATION_FIELDS answers for fields not yet in the cache.
    RelationBlock* fresh = META_relation_block(context(), kItems);
    // Field ids count from 0, so QTY is 1 and 0 is a valid answer. That is why the value for an
    // unknown field is -1.
    EXPECT_EQ(META_find_field_id(context(), fresh, "QTY"), 1);
    EXPECT_EQ(META_find_field_id(context(), fresh, "NOPE"), -1);
}

TEST_F(CatalogueReaderTest, ANameLongerThanItsColumnFindsNothingRatherThanAnotherName) {
    // At 31 letters the name still finds its row. One more makes 32, and cutting that back to 31
    // would match this very row, so the lookup must answer null. Three trailing blanks make it
    // longer still, yet they are ignored.
    const std::string longest(31, 'L');
    define_relation({.name = longest, .id = kItems, .fields = {"ID"}});
    ASSERT_NE(META_find_relation(context(), longest), nullptr);
    EXPECT_EQ(META_find_relation(context(), longest + "X"), nullptr);
    EXPECT_EQ(META_find_relation(context(), longest + "   "), META_find_relation(context(), longest))
        << "trailing blanks do not count";
    EXPECT_EQ(META_find_procedure(context(), std::string(40, 'P'), false), nullptr);
}

TEST_F(CatalogueReaderTest, AUserRelationIsLoadedWithItsFieldsAndFormats) {
    define_relation({.name = "ITEMS", .id = kItems, .fields = {"ID", "QTY"}, .format = 1});
    RelationBlock* items = META_find_relation(context(), "ITEMS");
    ASSERT_NE(items, nullptr);
    // The lookup gives the block, and this call fills in the fields and sets REL_scanned, so it
    // has to come before anything reads items->fields.
    META_load_relation(context(), items);
    ASSERT_TRUE(items->flags & REL_scanned);
    ASSERT_EQ(items->field_count, 2);
    EXPECT_EQ(std::string(items->fields[0]->name), "ID");
    EXPECT_EQ(std::string(items->fields[1]->name), "QTY");
    EXPECT_EQ(items->current_format_number, 1);
    RecordFormat* format = META_latest_format(context(), items);
    EXPECT_EQ(format->count, 2);
    // Two 4-byte integers take 8 bytes and the record needs 4 more besides: 4 + 2 * 4 = 12. A
    // three-field format comes to 4 + 3 * 4 = 16 by the same sum.
    EXPECT_EQ(format->length, 12);
    EXPECT_EQ(format->fields[1].dtype, DT_INTEGER);

    // Rows go in and come back through client requests over the loaded
    // definition.
    KEX_REQ* store = compile(Bytes{blr_version5, blr_begin, blr_message, 0, 2, 0, blr_long, 0, blr_long, 0,
                                   blr_receive, 0, blr_store, blr_relation} +
                             name_of("ITEMS") + Bytes{0, blr_begin} +
                             assignment(parameter_of(0, 0), field_of(0, "ID")) +
                             assignment(parameter_of(0, 1), field_of(0, "QTY")) + Bytes{blr_end, blr_end, blr_eoc});
    TransactionRecord* writer = begin();
    run_with(store, writer, {1, 10});
    run_with(store, writer, {2, 20});
    commit(writer);
    EXPECT_EQ(rows_of("ITEMS", {"ID", "QTY"}), (std::vector<std::vector<int32_t>>{{1, 10}, {2, 20}}));
}

TEST_F(CatalogueReaderTest, AFormatAddedLaterIsFoundByNumber) {
    define_relation({.name = "ITEMS", .id = kItems, .fields = {"ID", "QTY"}, .format = 1});
    RelationBlock* items = META_find_relation(context(), "ITEMS");
    ASSERT_NE(items, nullptr);
    // Format 1 is read before the row of format 2 exists, so the later lookup has to find a number
    // that was not there when the relation was first used.
    EXPECT_EQ(META_record_format(context(), items, 1)->count, 2);
    store_format(kItems, 2, 3);
    RecordFormat* second = META_record_format(context(), items, 2);
    EXPECT_EQ(second->count, 3);
    EXPECT_EQ(second->length, 16);
    EXPECT_EQ(second->version, 2);
    EXPECT_EQ(META_record_format(context(), items, 1)->count, 2) << "the older format stays";
    // The result for an unknown number is still a valid pointer, so a caller tells a missing
    // format by its count of 0 and not by null.
    EXPECT_EQ(META_record_format(context(), items, 7)->count, 0) << "no row: an empty format";
}

TEST_F(CatalogueReaderTest, ARelationDroppedByAnotherAttachmentIsFoundGone) {
    define_relation({.name = "ITEMS", .id = kItems, .fields = {"ID"}});
    RelationBlock* items = META_find_relation(context(), "ITEMS");
    ASSERT_NE(items, nullptr);
    META_load_relation(context(), items);
    // The row goes while the cached block still looks valid. Nothing in the block changes until
    // the lock request that follows puts it in doubt.
    erase_relation_row(kItems);
    // The other attachment's DROP asks for the existence lock: the holder
    // gives it up and the block waits for confirmation.
    META_relation_existence_blocked(items);
    EXPECT_TRUE(items->flags & REL_existence_unconfirmed);
    // This lookup does the confirming: the cached name is in doubt, the catalogue has no row for
    // it, and so the block is marked deleted and null comes back. REL_deleted can therefore be
    // checked only after it.
    EXPECT_EQ(META_find_relation(context(), "ITEMS"), nullptr);
    EXPECT_TRUE(items->flags & REL_deleted);
    EXPECT_EQ(META_find_relation_by_id(context(), kItems, false), nullptr);
    // The last argument decides whether a deleted block is handed out: false hides it, true
    // returns the same pointer as before.
    EXPECT_EQ(META_find_relation_by_id(context(), kItems, true), items);

    // A new relation of the same name is a new block, loaded afresh.
    define_relation({.name = "ITEMS", .id = kItems + 1, .fields = {"ID", "QTY"}});
    RelationBlock* again = META_find_relation(context(), "ITEMS");
    ASSERT_NE(again, nullptr);
    // The id 141 and the two fields can only come from the new row, since the dropped relation had
    // id 140 and one field.
    EXPECT_EQ(again->id, kItems + 1);
    META_load_relation(context(), again);
    EXPECT_EQ(again->field_count, 2);
}

}  // namespace
