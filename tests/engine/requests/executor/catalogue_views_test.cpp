// catalogue_views_test.cpp: views defined only by their catalogue rows
// (RDB$RELATIONS with the view BLR, RDB$RUNTIME, RDB$RELATION_FIELDS and
// RDB$VIEW_RELATIONS), loaded through the internal requests and then read
// and updated by client requests; views whose definition cannot be read.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/engine/requests/executor/catalogue_fixture.h"

namespace {

using namespace Kolvane;
using namespace Kolvane::test;

using Rows = std::vector<std::vector<int32_t>>;

constexpr uint16_t kItems = 140;
constexpr uint16_t kOrders = 141;
// The views' ids lie apart from those of the tables; the unreadable views of the last test use 160
// to 162.
constexpr uint16_t kViewItems = 150;
constexpr uint16_t kViewBig = 151;
constexpr uint16_t kViewOrders = 152;
constexpr uint16_t kViewOver = 153;

// Builds a selection over one relation as context 1, the number that the views' columns and
// context rows refer to. An empty boolean leaves the clause out, so every row is selected. The
// result carries no version byte and no blr_eoc.
Bytes rse_over(std::string_view relation, const Bytes& boolean = {}) {
    Bytes b = Bytes{blr_rse, 1, blr_relation} + name_of(relation) + Bytes{1};
    if (!boolean.empty())
        b = b + Bytes{blr_boolean} + boolean;
    return b + Bytes{blr_end};
}

// ITEMS (ID, QTY, PRICE) and ORDERS (ITEM_ID, AMOUNT), and the views
//   V_ITEMS  ID, QTY of ITEMS and TOTAL computed as QTY * PRICE
//   V_BIG    ID, QTY of ITEMS where QTY > 5
//   V_ORDERS ID of ITEMS (context 1), AMOUNT of ORDERS (context 2) where
//            ITEMS.ID = ORDERS.ITEM_ID
//   V_OVER   ID, QTY of V_BIG (a view over a view)
class CatalogueViewsTest : public CatalogueTest {
protected:
    // ITEM_ID is field 0 and AMOUNT field 1 of ORDERS; the load test relies on these positions.
    void define_tables() {
        define_relation({.name = "ITEMS", .id = kItems, .fields = {"ID", "QTY", "PRICE"}});
        define_relation({.name = "ORDERS", .id = kOrders, .fields = {"ITEM_ID", "AMOUNT"}});
    }
    void define_views() {
        // TOTAL has no base field. Its expression is a piece of BLR of its own, with version and
        // end mark, and reads the base table's fields through context 1.
        define_view({.name = "V_ITEMS",
                     .id = kViewItems,
                     .blr = rse_over("ITEMS"),
                     .columns = {{.name = "ID", .context = 1, .base = "ID"},
                                 {.name = "QTY", .context = 1, .base = "QTY"},
                                 {.name = "TOTAL",
                                  .computed = Bytes{blr_version5, blr_multiply} + field_of(1, "QTY") +
                                              field_of(1, "PRICE") + Bytes{blr_eoc}}},
                     .contexts = {{1, "ITEMS", "I"}}});
        // The boolean names the base table's field by context 1, not the view's column. A QTY of
        // exactly 5 is left out.
        define_view({.name = "V_BIG",
                     .id = kViewBig,
                     .blr = rse_over("ITEMS", Bytes{blr_gtr} + field_of(1, "QTY") + long_literal(5)),
                     .columns = {{.name = "ID", .context = 1, .base = "ID"},
                                 {.name = "QTY", .context = 1, .base = "QTY"}},
                     .contexts = {{1, "ITEMS", "I"}}});
        // The contexts' rows are stored out of order: they load sorted.
        define_view({.name = "V_ORDERS",
                     .id = kViewOrders,
                     .blr = Bytes{blr_rse, 2, blr_relation} + name_of("ITEMS") + Bytes{1, blr_relation} +
                            name_of("ORDERS") + Bytes{2, blr_boolean, blr_eql} + field_of(1, "ID") +
                            field_of(2, "ITEM_ID") + Bytes{blr_end},
                     .columns = {{.name = "ID", .context = 1, .base = "ID"},
                                 {.name = "AMOUNT", .context = 2, .base = "AMOUNT"}},
                     .contexts = {{2, "ORDERS", "O"}, {1, "ITEMS", "I"}}});
        // Context 1 is itself a view here, so a request on V_OVER has to be taken through V_BIG
        // down to ITEMS, and the condition of V_BIG applies to it too.
        define_view({.name = "V_OVER",
                     .id = kViewOver,
                     .blr = rse_over("V_BIG"),
                     .columns = {{.name = "ID", .context = 1, .base = "ID"},
                                 {.name = "QTY", .context = 1, .base = "QTY"}},
                     .contexts = {{1, "V_BIG", "B"}}});
    }

    // Stores one row of values for the named fields, committed.
    QEL_STATUS store(std::string_view relation, const std::vector<std::string>& fields,
                     const std::vector<int32_t>& values) {
        // The message gets one long for each field, and parameter i goes to fields[i]. The names
        // and values must therefore have the same order and number.
        Bytes b = Bytes{blr_version5, blr_begin, blr_message, 0} + word_of(static_cast<int>(fields.size()));
        for (size_t i = 0; i < fields.size(); ++i)
            b = b + Bytes{blr_long, 0};
        b = b + Bytes{blr_receive, 0, blr_store, blr_relation} + name_of(relation) + Bytes{0, blr_begin};
        for (size_t i = 0; i < fields.size(); ++i)
            b = b + assignment(parameter_of(0, static_cast<int>(i)), field_of(0, fields[i]));
        // The first blr_end closes the block of assignments, the second the block opened at the
        // start of the request.
        return run(b + Bytes{blr_end, blr_end, blr_eoc}, values);
    }
    // The row with that ID gets the field's value.
    QEL_STATUS modify(std::string_view relation, int32_t id, std::string_view field, int32_t value) {
        // Parameter 0 picks the row by ID and parameter 1 is the new value. If no row matches, the
        // loop body does not run and the result is still 0, so callers check the table as well as
        // the code.
        const Bytes b = Bytes{blr_version5, blr_begin, blr_message, 0, 2, 0, blr_long, 0, blr_long, 0, blr_receive,
                              0, blr_for, blr_rse, 1, blr_relation} +
                        name_of(relation) + Bytes{0, blr_boolean, blr_eql} + field_of(0, "ID") +
                        parameter_of(0, 0) + Bytes{blr_end, blr_modify, 0, 1} +
                        assignment(parameter_of(0, 1), field_of(1, field)) + Bytes{blr_end, blr_eoc};
        return run(b, {id, value});
    }
    QEL_STATUS erase(std::string_view relation, int32_t id) {
        // The message holds only the ID. The relation named must have a column ID, be it a table
        // or a view.
        const Bytes b = Bytes{blr_version5, blr_begin, blr_message, 0, 1, 0, blr_long, 0, blr_receive, 0, blr_for,
                              blr_rse, 1, blr_relation} +
                        name_of(relation) + Bytes{0, blr_boolean, blr_eql} + field_of(0, "ID") +
                        parameter_of(0, 0) + Bytes{blr_end, blr_erase, 0, blr_end, blr_eoc};
        return run(b, {id});
    }

    // The rows sorted.
    Rows sorted(std::string_view relation, const std::vector<std::string>& fields) {
        // Rows are ordered by their first column, then the next, so the expectations do not depend
        // on the order in which a join or a table delivers them.
        Rows rows = rows_of(relation, fields);
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    // Whether one string argument of the status vector is the text.
    bool status_names(std::string_view text) {
        // Walks pairs of argument kind and value up to a kind of 0. The whole string has to equal
        // the text; a part of it does not count.
        for (int i = 0; i + 1 < QEL_STATUS_LENGTH && status()[i]; i += 2)
            if (status()[i] == STATUS_ARG_STRING && reinterpret_cast<const char*>(status()[i + 1]) == text)
                return true;
        return false;
    }

private:
    // Compiles and runs the request in a transaction of its own, committed
    // when it succeeds.
    QEL_STATUS run(const Bytes& blr, const std::vector<int32_t>& values) {
        TransactionRecord* writer = begin();
        // The compile sits inside the guarded call, so a view refused while the request is
        // compiled comes back as a code, just like an error at run time.
        const QEL_STATUS code = error_of([&] { run_with(compile(blr), writer, values); });
        if (code == 0)
            commit(writer);
        return code;
    }
};

TEST_F(CatalogueViewsTest, AViewLoadsItsSelectionContextsAndBaseFields) {
    define_tables();
    define_views();
    RelationBlock* view = META_find_relation(context(), "V_ORDERS");
    ASSERT_NE(view, nullptr);
    // The selection, contexts and base fields are filled in by the load, so it has to come before
    // the checks below.
    META_load_relation(context(), view);
    ASSERT_NE(view->view_rse, nullptr);
    EXPECT_EQ(view->view_rse->kind, node_rse);

    std::vector<std::tuple<int, std::string, std::string>> contexts;
    // The contexts form a linked list. It is read in list order and not sorted, so the comparison
    // also proves the order: 1 before 2, although the rows were stored as 2, 1.
    for (const ViewContext* c = view->view_contexts; c; c = c->next)
        contexts.emplace_back(c->context, c->relation_name->text(), c->context_name->text());
    EXPECT_EQ(contexts, (std::vector<std::tuple<int, std::string, std::string>>{{1, "ITEMS", "I"},
                                                                                 {2, "ORDERS", "O"}}));

    // ID is field 0 of ITEMS' stream, AMOUNT field 1 of ORDERS' stream.
    const FieldBlock* id = META_field_of_relation(view, 0);
    const FieldBlock* amount = META_field_of_relation(view, 1);
    // Stops the test before the lines below follow a null pointer, for the fields as well as for
    // their base fields.
    ASSERT_TRUE(id && id->base_field && amount && amount->base_field);
    EXPECT_EQ(id->base_field->kind, node_field);
    // In a field node number(0) is the stream and number(1) the field's position in its relation.
    // AMOUNT is the second field of ORDERS, hence 1.
    EXPECT_EQ(id->base_field->number(1), 0);
    EXPECT_EQ(amount->base_field->number(1), 1);
    EXPECT_NE(id->base_field->number(0), amount->base_field->number(0)) << "two streams";
    // A column taken from a base field has no expression; the two are alternatives.
    EXPECT_EQ(id->computed, nullptr);

    // A table is no view.
    RelationBlock* items = META_find_relation(context(), "ITEMS");
    // The table is loaded too, so the null pointers below say that it is no view and not merely
    // that nothing has been read yet.
    META_load_relation(context(), items);
    EXPECT_EQ(items->view_rse, nullptr);
    EXPECT_EQ(items->view_contexts, nullptr);
}

TEST_F(CatalogueViewsTest, ViewsReadTheRowsTheirDefinitionsSelect) {
    define_tables();
    define_views();
    // The totals follow from these rows: 2 * 10 = 20, 7 * 3 = 21 and 9 * 1 = 9. Only the
    // quantities 7 and 9 pass the condition of V_BIG.
    for (const std::vector<int32_t>& row : Rows{{1, 2, 10}, {2, 7, 3}, {3, 9, 1}})
        ASSERT_EQ(store("ITEMS", {"ID", "QTY", "PRICE"}, row), 0) << status()[1];
    // Item 1 has one order and item 3 two, which makes three joined rows. Item 2 has no order and
    // order 400 names an item that does not exist, so neither shows up in V_ORDERS.
    for (const std::vector<int32_t>& row : Rows{{1, 100}, {3, 300}, {3, 301}, {4, 400}})
        ASSERT_EQ(store("ORDERS", {"ITEM_ID", "AMOUNT"}, row), 0) << status()[1];
    struct Case {
        const char* view;
        std::vector<std::string> fields;
        Rows expected;
    };
    const Case cases[] = {
        {"V_ITEMS", {"ID", "QTY", "TOTAL"}, {{1, 2, 20}, {2, 7, 21}, {3, 9, 9}}},
        {"V_BIG", {"ID", "QTY"}, {{2, 7}, {3, 9}}},
        {"V_ORDERS", {"ID", "AMOUNT"}, {{1, 100}, {3, 300}, {3, 301}}},
        {"V_OVER", {"ID", "QTY"}, {{2, 7}, {3, 9}}},
    };
    // V_OVER adds no condition of its own, so it must return the same rows as V_BIG.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.view);
        EXPECT_EQ(sorted(c.view, c.fields), c.expected);
    }
}

TEST_F(CatalogueViewsTest, UpdatesThroughAViewOverOneTableChangeTheTable) {
    define_tables();
    define_views();
    ASSERT_EQ(store("ITEMS", {"ID", "QTY", "PRICE"}, {1, 2, 10}), 0) << status()[1];
    // Each pass stores, changes and erases the row with ID 5 and leaves ITEMS as it found it, so
    // the next view starts from {1, 2} again.
    for (const char* view : {"V_ITEMS", "V_BIG", "V_OVER"}) {
        SCOPED_TRACE(view);
        // The quantity 6, and the 8 it is changed to, both lie above 5. With a smaller one the row
        // would drop out of V_BIG and V_OVER, and the modify or erase after it would find nothing.
        ASSERT_EQ(store(view, {"ID", "QTY"}, {5, 6}), 0) << status()[1];
        EXPECT_EQ(sorted("ITEMS", {"ID", "QTY"}), (Rows{{1, 2}, {5, 6}}));
        ASSERT_EQ(modify(view, 5, "QTY", 8), 0) << status()[1];
        EXPECT_EQ(sorted("ITEMS", {"ID", "QTY"}), (Rows{{1, 2}, {5, 8}}));
        ASSERT_EQ(erase(view, 5), 0) << status()[1];
        EXPECT_EQ(sorted("ITEMS", {"ID", "QTY"}), (Rows{{1, 2}}));
    }
    // A row outside V_BIG's selection is not reached through it.
    ASSERT_EQ(modify("V_BIG", 1, "QTY", 50), 0) << status()[1];
    EXPECT_EQ(sorted("ITEMS", {"ID", "QTY"}), (Rows{{1, 2}}));
}

TEST_F(CatalogueViewsTest, AViewOverAJoinRefusesUpdates) {
    define_tables();
    define_views();
    ASSERT_EQ(store("ITEMS", {"ID", "QTY", "PRICE"}, {1, 2, 10}), 0) << status()[1];
    ASSERT_EQ(store("ORDERS", {"ITEM_ID", "AMOUNT"}, {1, 100}), 0) << status()[1];
    // Kept as functions so that each update runs inside the loop, where the status vector can be
    // looked at before the next request overwrites it.
    const std::function<QEL_STATUS()> updates[] = {
        [&] { return store("V_ORDERS", {"ID", "AMOUNT"}, {2, 200}); },
        [&] { return modify("V_ORDERS", 1, "AMOUNT", 101); },
        [&] { return erase("V_ORDERS", 1); },
    };
    for (const auto& update : updates) {
        EXPECT_EQ(update(), qel_read_only_view);
        // Reads the status that the update just above left, so no other request may come between
        // the two lines.
        EXPECT_TRUE(status_names("V_ORDERS"));
    }
    // The refused updates would have shown as a row with 200, an amount of 101 or a missing row.
    // Reading the view itself must still work.
    EXPECT_EQ(sorted("ITEMS", {"ID", "QTY"}), (Rows{{1, 2}}));
    EXPECT_EQ(sorted("ORDERS", {"ITEM_ID", "AMOUNT"}), (Rows{{1, 100}}));
    EXPECT_EQ(sorted("V_ORDERS", {"ID", "AMOUNT"}), (Rows{{1, 100}}));
}

TEST_F(CatalogueViewsTest, AViewWhoseDefinitionCannotBeReadIsRefusedByNameAndTheRestWorks) {
    define_tables();
    define_views();
    struct Case {
        const char* name;
        uint16_t id;
        Bytes blr;
        std::string base;
    };
    // Each case spoils one thing: the byte 250 in place of a relation in the selection, a table
    // that does not exist, and a base field that ITEMS lacks under a sound selection.
    const Case cases[] = {
        {"V_SYNTAX", 160, Bytes{blr_rse, 1, 250, blr_end}, "ID"},
        {"V_NO_TABLE", 161, rse_over("NO_SUCH_TABLE"), "ID"},
        {"V_NO_FIELD", 162, rse_over("ITEMS"), "NO_SUCH_FIELD"},
    };
    // Stored before any of the spoiled views is defined; this row serves as the check that the
    // rest still works.
    ASSERT_EQ(store("ITEMS", {"ID", "QTY", "PRICE"}, {1, 2, 10}), 0) << status()[1];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        define_view({.name = c.name,
                     .id = c.id,
                     .blr = c.blr,
                     .columns = {{.name = "ID", .context = 1, .base = c.base}},
                     .contexts = {{1, "ITEMS", "I"}}});
        // status_names compares whole strings, so the text is built with the quotes, for example
        // view "V_SYNTAX".
        const std::string named = std::string("view \"") + c.name + "\"";
        // Refused each time it is named; it stays unloaded.
        for (int attempt = 0; attempt < 2; ++attempt) {
            // The second attempt must fail like the first, with the name again: a failed load may
            // not leave a half filled block that the next request takes as loaded.
            EXPECT_NE(store(c.name, {"ID"}, {9}), 0);
            EXPECT_TRUE(status_names(named)) << "the error names the view";
        }
        // The block is fetched by id and exists although its load failed. Without REL_scanned the
        // next request that names the view tries the load again.
        RelationBlock* view = META_relation_block(context(), c.id);
        EXPECT_FALSE(view->flags & REL_scanned);
        EXPECT_EQ(view->view_rse, nullptr);
        // The tables and the sound views work as before.
        EXPECT_EQ(sorted("ITEMS", {"ID", "QTY"}), (Rows{{1, 2}}));
        // V_ITEMS still computes its column from the row stored at the start: 2 * 10 = 20.
        EXPECT_EQ(sorted("V_ITEMS", {"ID", "TOTAL"}), (Rows{{1, 20}}));
    }
}

}  // namespace
