// view_test.cpp: views run end to end over the record-changes database (T
// and LOG): views over a join, over one table with and without a boolean,
// and over another view, read and updated through requests; views that
// cannot be updated; a check option's trigger; and a view's own store
// triggers around the store of its base table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <tuple>
#include <string>
#include <string_view>
#include <vector>

#include "engine/requests/compiler/compiler_pass1.h"
#include "engine/requests/executor/executor.h"
#include "engine/storage/versions/version_data.h"
#include "tests/engine/requests/executor/record_changes_fixture.h"

namespace {

using namespace Kolvane;
namespace t = Kolvane::test::changes;
using t::Blr;
using t::LogRow;
using t::TRow;
using t::operator+;

// The views, as the metadata cache leaves them once loaded (their BLR is
// what a view definition stores; context 0 is the view itself):
//   V_T    (140)  ID, AMOUNT, CHECKED of T (context 1)
//   V_POS  (141)  the same where AMOUNT > 0
//   V_JOIN (142)  T.ID, T.AMOUNT, LOG.KIND of T (1) and LOG (2) where
//                 T.ID = LOG.OLD_ID
//   V_OVER (143)  ID, AMOUNT, CHECKED of V_T (context 1)
// Each has a format of three INTEGER fields at 4, 8 and 12 (16 bytes).
struct ViewField {
    // The field's position in ViewDefinition::fields, not this name, gives its ID in the view.
    const char* name;
    // Context of the base table or view inside the definition's BLR; load_relation turns it into a
    // stream number.
    uint8_t context;
    // ID of the field in its base relation. It differs from the ID in the view where the base has
    // fields between: AMOUNT is 2 in T but 1 in V_T.
    uint16_t base_id;
};
// What ViewCatalogue needs to answer for one view. The rse holds the bare selection, and
// load_relation adds the version and end bytes around it before parsing.
struct ViewDefinition {
    uint16_t id;
    const char* name;
    Blr rse;
    std::vector<ViewField> fields;
};

// The catalogue looks among the views before the tables, so these IDs must differ from those of T
// and LOG, or a view would hide a table.
constexpr uint16_t kViewT = 140;
constexpr uint16_t kViewPositive = 141;
constexpr uint16_t kViewJoin = 142;
constexpr uint16_t kViewOver = 143;

std::vector<ViewDefinition> view_definitions() {
    // Shared by V_T and V_POS, which select the same three fields of T. The base IDs are 0, 2 and
    // 3 because T has another field at 1.
    const std::vector<ViewField> t_fields = {{"ID", 1, 0}, {"AMOUNT", 1, 2}, {"CHECKED", 1, 3}};
    // V_OVER has V_T as its base, so its base IDs are V_T's own positions 0, 1 and 2 and not the
    // IDs in T. V_JOIN is the one definition with a second context, and its KIND comes from there.
    return {
        {kViewT, "V_T", t::blr_over("T", 1), t_fields},
        {kViewPositive, "V_POS", t::blr_over("T", 1, Blr{blr_gtr} + t::blr_fld(1, "AMOUNT") + t::blr_int(0)),
         t_fields},
        {kViewJoin, "V_JOIN",
         Blr{blr_rse, 2, blr_relation} + t::blr_name("T") + Blr{1, blr_relation} + t::blr_name("LOG") +
             Blr{2, blr_boolean, blr_eql} + t::blr_fld(1, "ID") + t::blr_fld(2, "OLD_ID") + Blr{blr_end},
         {{"ID", 1, 0}, {"AMOUNT", 1, 2}, {"KIND", 2, 0}}},
        {kViewOver, "V_OVER", t::blr_over("V_T", 1), {{"ID", 1, 0}, {"AMOUNT", 1, 1}, {"CHECKED", 1, 2}}},
    };
}

// T and LOG as the record-changes catalogue has them, and the views.
class ViewCatalogue : public CatalogueReader {
public:
    ViewCatalogue() : views_(view_definitions()) {}

    bool relation_id_by_name(EngineContext* context, std::string_view name, uint16_t* id) const override {
        // Views are tried first, and a name that matches none of them falls through to the tables'
        // catalogue. The lookup by ID below follows the same order.
        for (const ViewDefinition& view : views_)
            if (name == view.name) {
                *id = view.id;
                return true;
            }
        return tables_.relation_id_by_name(context, name, id);
    }
    bool relation_name_by_id(EngineContext* context, uint16_t id, std::string* name) const override {
        if (const ViewDefinition* view = find(id)) {
            *name = view->name;
            return true;
        }
        return tables_.relation_name_by_id(context, id, name);
    }
    // A view's definition parsed bound to the view, and its fields' base
    // fields on the streams of that parse.
    void load_relation(EngineContext* context, RelationBlock* relation) const override {
        // A null result means that the ID is no view's, and the tables' catalogue loads the
        // relation instead.
        const ViewDefinition* view = find(relation->id);
        if (!view) {
            tables_.load_relation(context, relation);
            return;
        }
        // The parse is given a pointer into these bytes, so they are kept as long as the
        // catalogue. A deque lets more views be loaded without moving the byte strings already
        // kept, as growing a vector could.
        const Blr& blr = kept_.emplace_back(Blr{blr_version5} + view->rse + Blr{blr_eoc});
        ParseScratch* scratch = nullptr;
        // The parse also hands back its scratch, whose slots map the contexts of the BLR to
        // streams. The base fields below can be built only while those slots exist.
        relation->view_rse = BLRP_parse_bound(context, relation, blr.data(), blr.size(), nullptr, &scratch, false, 0,
                                              META_name_resolver());
        for (uint16_t id = 0; id < view->fields.size(); ++id) {
            const ViewField& field = view->fields[id];
            FieldBlock* block = META_make_field(context, relation, id, field.name);
            // For KIND in V_JOIN the context is 2, so the node names field 0 on the stream that
            // the parse gave to LOG.
            block->base_field = BLRP_make_field_node(context, scratch->slots[field.context].stream, field.base_id);
        }
        // The slots go first, because their address is read from the scratch released next.
        BlockPool::release(scratch->slots);
        BlockPool::release(scratch);
    }

    const std::vector<ViewDefinition>& views() const { return views_; }

private:
    // Returns null for an ID that belongs to no view; the callers take that as the sign to ask the
    // tables' catalogue. The pointer stays valid because views_ is not changed after construction.
    const ViewDefinition* find(uint16_t id) const {
        for (const ViewDefinition& view : views_)
            if (view.id == id)
                return &view;
        return nullptr;
    }

    std::vector<ViewDefinition> views_;
    // Answers for T and LOG, and for any other name or ID that is not a view's.
    t::ChangesCatalogue tables_;
    // Mutable because load_relation is const but has to keep the BLR it assembles. Each load of a
    // view adds an entry.
    mutable std::deque<Blr> kept_;
};

// One row of a view: its three fields (null as -1).
using ViewRow = std::vector<int32_t>;

// Sets up the four views over a database of T and LOG and gives the tests helpers that read,
// store, modify and erase through a relation's name. Each helper writes BLR, compiles it through
// world and runs it under the caller's transaction, so a test sees its own uncommitted changes.
// Triggers are bound per test and released in the destructor.
class Views : public ::testing::Test {
protected:
    // The members are initialised before this body runs, so world already has a context to make
    // the relation blocks in.
    Views() {
        for (size_t i = 0; i < 3; ++i) {
            fields_[i] = CONV_describe(DT_INTEGER, 4, nullptr);
            // In a format the address is an offset into the record, not a pointer: 4, 8 and 12 for
            // the three fields. The last one ends at 16, the length given to the format below.
            fields_[i].address = reinterpret_cast<uint8_t*>(4 + 4 * i);
        }
        format_ = RecordFormat{16, 3, 1, fields_};
        // The array is indexed by format number. Slot 0 stays null, and a count of 2 covers slots
        // 0 and 1.
        formats_[1] = &format_;
        // The four views share one format because each has three INTEGER fields. The blocks hold
        // pointers into this fixture, so its format members must outlive their use.
        for (const ViewDefinition& view : catalogue_.views()) {
            RelationBlock* relation = META_relation_block(context(), view.id);
            relation->formats = formats_;
            relation->format_count = 2;
            relation->current_format_number = 1;
            relation->current_format = &format_;
        }
        META_install_catalogue_reader(&catalogue_);
    }
    // Runs before the members are destroyed, while world can still supply the context. It frees
    // the six trigger lists of the four views and leaves those bound to T alone.
    ~Views() override {
        context()->request = nullptr;
        for (uint16_t id : {kViewT, kViewPositive, kViewJoin, kViewOver}) {
            RelationBlock* relation = META_relation_block(context(), id);
            for (TriggerList** list : {&relation->pre_store, &relation->post_store, &relation->pre_modify,
                                       &relation->post_modify, &relation->pre_erase, &relation->post_erase})
                META_free_triggers(context(), list);
        }
    }

    EngineContext* context() { return world.context(); }
    QEL_STATUS* status() { return world.status(); }
    RelationBlock* view(uint16_t id) { return META_relation_block(context(), id); }

    // Every row of the view, by its first field, its three fields read.
    std::vector<ViewRow> read_view(std::string_view name, const std::vector<std::string_view>& fields,
                                   TransactionRecord* transaction) {
        // Message 0 has seven parameters: a short that tells whether a row follows, then a long
        // and a short null flag for each of three fields. The caller must pass at least three
        // field names, since the loop below reads fields[0] to fields[2].
        Blr b{blr_version5, blr_begin, blr_message, 0, 7, 0, blr_short, 0};
        for (int i = 0; i < 3; ++i)
            b = b + Blr{blr_long, 0, blr_short, 0};
        b = b + Blr{blr_for} + t::blr_over(name, 0) + Blr{blr_send, 0, blr_begin} +
            t::blr_assign(t::blr_short_int(1), t::blr_param(0, 0));
        // Field i goes to parameter 1 + 2i and its null flag to 2 + 2i, so the third field uses 5
        // and 6.
        for (uint8_t i = 0; i < 3; ++i)
            b = b + t::blr_assign(t::blr_fld(0, fields[i]),
                                  t::blr_param2(0, static_cast<uint8_t>(1 + 2 * i), static_cast<uint8_t>(2 + 2 * i)));
        // After the last row the request sends the message once more with parameter 0 set to 0.
        // The receive loop ends on that, and an empty view sends this message alone.
        b = b + Blr{blr_end, blr_send, 0} + t::blr_assign(t::blr_short_int(0), t::blr_param(0, 0)) +
            Blr{blr_end, blr_eoc};
        KEX_REQ* request = world.compile(b);
        const RecordFormat* format = t::ChangesWorld::format_of(request, 0);
        std::vector<uint8_t> message(format->length);
        EXE_start(context(), request, transaction);
        std::vector<ViewRow> found;
        for (;;) {
            EXE_receive(context(), request, 0, format->length, message.data());
            if (!get<int16_t>(message, format, 0))
                break;
            ViewRow row;
            // A null becomes -1, so a stored -1 could not be told from it; the rows read here
            // should avoid that value.
            for (int i = 0; i < 3; ++i)
                row.push_back(get<int16_t>(message, format, 2 + 2 * i) ? -1 : get<int32_t>(message, format, 1 + 2 * i));
            found.push_back(row);
        }
        // Sorting frees the expected lists from the order in which a join or scan delivers the
        // rows.
        std::sort(found.begin(), found.end());
        return found;
    }

    // Stores {ID, AMOUNT, third} into the view (or table).
    void store_into(std::string_view name, TransactionRecord* transaction, int32_t id, int32_t amount,
                    int32_t checked, std::string_view third = "CHECKED") {
        // The message has three longs and no null flags, so this helper cannot store a null. The
        // third field is named by the caller because V_JOIN has KIND where the other relations
        // used here have CHECKED.
        Blr b{blr_version5, blr_begin, blr_message, 0, 3, 0, blr_long, 0, blr_long, 0, blr_long, 0,
              blr_receive, 0, blr_store, blr_relation};
        b = b + t::blr_name(name) + Blr{0, blr_begin} + t::blr_assign(t::blr_param(0, 0), t::blr_fld(0, "ID")) +
            t::blr_assign(t::blr_param(0, 1), t::blr_fld(0, "AMOUNT")) +
            t::blr_assign(t::blr_param(0, 2), t::blr_fld(0, third)) + Blr{blr_end, blr_end, blr_eoc};
        run_with(b, transaction, {id, amount, checked});
    }
    // The row of the view with that ID gets AMOUNT amount.
    void modify_through(std::string_view name, TransactionRecord* transaction, int32_t id, int32_t amount) {
        // Context 0 is the row found and context 1 its new version. AMOUNT alone is assigned, and
        // the tests expect the other fields to keep their values. If no row has the ID, the loop
        // body does not run and nothing is reported.
        Blr b{blr_version5, blr_begin, blr_message, 0, 2, 0, blr_long, 0, blr_long, 0, blr_receive, 0, blr_for};
        b = b + t::blr_over(name, 0, Blr{blr_eql} + t::blr_fld(0, "ID") + t::blr_param(0, 0)) +
            Blr{blr_modify, 0, 1} + t::blr_assign(t::blr_param(0, 1), t::blr_fld(1, "AMOUNT")) +
            Blr{blr_end, blr_eoc};
        run_with(b, transaction, {id, amount});
    }
    // The row of the view with that ID is erased.
    void erase_through(std::string_view name, TransactionRecord* transaction, int32_t id) {
        // The ID arrives as the single parameter and selects the row, which is then erased through
        // context 0. As with a modify, an ID that is not in the view changes nothing.
        Blr b{blr_version5, blr_begin, blr_message, 0, 1, 0, blr_long, 0, blr_receive, 0, blr_for};
        b = b + t::blr_over(name, 0, Blr{blr_eql} + t::blr_fld(0, "ID") + t::blr_param(0, 0)) + Blr{blr_erase, 0} +
            Blr{blr_end, blr_eoc};
        run_with(b, transaction, {id});
    }
    // A LOG row {KIND, OLD_ID}.
    void store_log(TransactionRecord* transaction, int32_t kind, int32_t old_id) {
        // Stores straight into LOG to give V_JOIN rows to match. Fields other than KIND and OLD_ID
        // are not assigned.
        Blr b{blr_version5, blr_begin, blr_message, 0, 2, 0, blr_long, 0, blr_long, 0, blr_receive, 0,
              blr_store, blr_relation};
        b = b + t::blr_name("LOG") + Blr{0, blr_begin} + t::blr_assign(t::blr_param(0, 0), t::blr_fld(0, "KIND")) +
            t::blr_assign(t::blr_param(0, 1), t::blr_fld(0, "OLD_ID")) + Blr{blr_end, blr_end, blr_eoc};
        run_with(b, transaction, {kind, old_id});
    }

    // A trigger request compiled from BLR bound to the relation (contexts
    // 0 OLD, 1 NEW), bound to one of its lists.
    void bind_trigger(RelationBlock* relation, TriggerList** list, const Blr& blr, const char* name) {
        EngineContext* c = context();
        // The BLR is compiled against the relation passed in, so for a view its OLD and NEW
        // contexts have the view's fields, not those of the base table.
        KEX_REQ* request = t::compile_trigger_request(c, relation, blr, name);
        META_insert_trigger(c, list, relation, request, {}, name, 0, 0);
    }

    // Builds expected rows from {ID, AMOUNT, CHECKED}; the remaining members of TRow keep their
    // defaults, which is what the stored rows are compared with.
    static std::vector<TRow> t_rows(std::vector<std::tuple<int32_t, int32_t, int32_t>> rows) {
        std::vector<TRow> result;
        for (const auto& [id, amount, checked] : rows)
            result.push_back(TRow{.id = id, .amount = amount, .checked = checked});
        return result;
    }

    // Declared first so that it outlives the database, which it describes.
    ViewCatalogue catalogue_;
    // format_ refers to this array and the views' relation blocks refer to format_, so neither may
    // be moved or replaced while a test runs.
    ValueDescriptor fields_[3];
    RecordFormat format_;
    RecordFormat* formats_[2] = {};
    // Declared last and so destroyed first, while the catalogue and the formats its relation
    // blocks point to still exist.
    t::ChangesWorld world{false};

private:
    template <typename T>
    static T get(std::vector<uint8_t>& message, const RecordFormat* format, int field) {
        // Copying the bytes avoids reading through a pointer that may not be aligned for the type.
        // T has to match the size of the parameter: int16_t for flags, int32_t for values.
        T value{};
        std::memcpy(&value, t::ChangesWorld::at(message, format, field), sizeof value);
        return value;
    }
    // Runs a request that opens with a receive of message 0. Value i is copied to parameter i as
    // four bytes, so it suits messages made of longs without null flags, and there must be no more
    // values than parameters.
    void run_with(const Blr& blr, TransactionRecord* transaction, const std::vector<int32_t>& values) {
        KEX_REQ* request = world.compile(blr);
        const RecordFormat* format = t::ChangesWorld::format_of(request, 0);
        std::vector<uint8_t> message(format->length);
        for (size_t i = 0; i < values.size(); ++i)
            std::memcpy(t::ChangesWorld::at(message, format, static_cast<int>(i)), &values[i], 4);
        EXE_start(context(), request, transaction);
        // The change stands after the receive in the BLR, so it can happen only once this message
        // is sent. An error raised by it comes out of this call, after EXE_start has returned.
        EXE_send(context(), request, 0, format->length, message.data());
    }
};

std::string text_argument(const QEL_STATUS* vector, int index) {
    // The arguments are pairs of type and value that begin at element 2: argument 0 is elements 2
    // and 3, argument 1 elements 4 and 5. A pair of another type yields a fixed text, so its value
    // is not followed as a pointer.
    const QEL_STATUS* argument = vector + 2 + 2 * index;
    if (argument[0] != STATUS_ARG_STRING)
        return "(not a string)";
    return reinterpret_cast<const char*>(argument[1]);
}

TEST_F(Views, ViewsReadTheRowsTheirDefinitionsSelect) {
    TransactionRecord* writer = world.start();
    world.store_rows(writer, {{.id = 1, .amount = 10, .checked = 1},
                              {.id = 2, .amount = -20, .checked = 2},
                              {.id = 3, .amount = 30, .checked = 3}});
    // The join keeps two rows: KIND 7 meets ID 1 and KIND 8 meets ID 3. KIND 9 refers to ID 5,
    // which T lacks, and the row with ID 2 has no LOG row.
    store_log(writer, 7, 1);
    store_log(writer, 8, 3);
    store_log(writer, 9, 5);
    struct Case {
        const char* view;
        std::vector<std::string_view> fields;
        std::vector<ViewRow> expected;
    };
    const Case cases[] = {
        {"V_T", {"ID", "AMOUNT", "CHECKED"}, {{1, 10, 1}, {2, -20, 2}, {3, 30, 3}}},
        {"V_POS", {"ID", "AMOUNT", "CHECKED"}, {{1, 10, 1}, {3, 30, 3}}},
        {"V_JOIN", {"ID", "AMOUNT", "KIND"}, {{1, 10, 7}, {3, 30, 8}}},
        {"V_OVER", {"ID", "AMOUNT", "CHECKED"}, {{1, 10, 1}, {2, -20, 2}, {3, 30, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.view);
        // The reading transaction is the one that stored the rows and has not committed yet, so
        // the views must show its own changes.
        EXPECT_EQ(read_view(c.view, c.fields, writer), c.expected);
    }
    world.commit(writer);
}

TEST_F(Views, TheDbkeyOfAViewOverAJoinIsTheBaseKeysTheSecondTablesFirst) {
    // The request sends the view's key as a text of 16 bytes, room for one 8-byte key from each of
    // the two base tables.
    KEX_REQ* request = world.compile(Blr{blr_version5, blr_begin, blr_message, 0, 1, 0, blr_text, 16, 0, blr_for} +
                                     t::blr_over("V_JOIN", 0) +
                                     Blr{blr_send, 0, blr_assignment, blr_dbkey, 0, blr_parameter, 0, 0, 0} +
                                     Blr{blr_end, blr_eoc});
    // Searches the compiled tree depth first for a concatenation and returns the first one met.
    // Absent children are passed over, and a tree without such a node gives null, which the
    // assertion below catches.
    std::function<TreeNode*(TreeNode*)> find = [&](TreeNode* node) -> TreeNode* {
        if (!node)
            return nullptr;
        if (node->kind == node_concatenate)
            return node;
        for (int i = 0; i < node->count; ++i)
            if (TreeNode* found = find(node->node(i)))
                return found;
        return nullptr;
    };
    TreeNode* key = find(request->top_node);
    ASSERT_NE(key, nullptr);
    // A key node holds a stream number, and the request's record access for that stream names the
    // relation. This shows which table each half of the key comes from.
    auto relation_of = [&](const TreeNode* dbkey) -> RelationBlock* {
        EXPECT_EQ(dbkey->kind, node_dbkey);
        return request->record_access(static_cast<uint32_t>(dbkey->number(0)))->relation;
    };
    // The view names T first and LOG second, yet LOG's key is the left half. Swapping the halves
    // would keep the length and change which table each one refers to.
    EXPECT_EQ(relation_of(key->node(0)), world.log());
    EXPECT_EQ(relation_of(key->node(1)), world.t());

    // It runs: two keys of 8 bytes each, neither empty.
    TransactionRecord* writer = world.start();
    // One T row and one LOG row that matches it give the view a single row. The request sends no
    // closing message, so it is received from once.
    world.store_rows(writer, {{.id = 1}});
    store_log(writer, 7, 1);
    const RecordFormat* format = t::ChangesWorld::format_of(request, 0);
    std::vector<uint8_t> message(format->length);
    EXE_start(context(), request, writer);
    EXE_receive(context(), request, 0, format->length, message.data());
    ASSERT_EQ(format->length, 16);
    // Each half is tested separately, because a test of the whole text would pass with one key
    // left empty.
    EXPECT_TRUE(std::any_of(message.begin(), message.begin() + 8, [](uint8_t b) { return b != 0; }));
    EXPECT_TRUE(std::any_of(message.begin() + 8, message.end(), [](uint8_t b) { return b != 0; }));
    world.commit(writer);
}

TEST_F(Views, UpdatesThroughAViewOverOneTableChangeTheTable) {
    // Through a view, one with a boolean, and a view over that view.
    for (const char* view : {"V_T", "V_POS", "V_OVER"}) {
        SCOPED_TRACE(view);
        // Each view gets a transaction that is rolled back at the end of its turn, so the next
        // view starts again from an empty T.
        TransactionRecord* writer = world.start();
        world.store_rows(writer, {{.id = 1, .amount = 10}, {.id = 2, .amount = 20}});
        store_into(view, writer, 3, 30, 3);
        EXPECT_EQ(world.rows(writer), t_rows({{1, 10, 1}, {2, 20, 1}, {3, 30, 3}}));
        // The new amount stays above 0, so the row is still inside V_POS and the same steps serve
        // all three views.
        modify_through(view, writer, 1, 11);
        EXPECT_EQ(world.rows(writer), t_rows({{1, 11, 1}, {2, 20, 1}, {3, 30, 3}}));
        erase_through(view, writer, 2);
        EXPECT_EQ(world.rows(writer), t_rows({{1, 11, 1}, {3, 30, 3}}));
        // The table's own validation holds through the view.
        EXPECT_EQ(world.error_of([&] { store_into(view, writer, 4, 40, 0); }), qel_not_valid);
        // The error names the field that failed T's validation, and the status vector still holds
        // it from the call above.
        EXPECT_EQ(text_argument(status(), 0), "CHECKED");
        // The refused row with ID 4 must leave nothing behind; rows 1 and 3 remain.
        EXPECT_EQ(world.rows(writer).size(), 2u);
        world.rollback(writer);
    }
}

TEST_F(Views, AViewThatMapsOntoNoSingleTableIsUpdatedOnlyByItsTriggers) {
    TransactionRecord* writer = world.start();
    world.store_rows(writer, {{.id = 1, .amount = 10}});
    store_log(writer, 7, 1);
    // The same three changes run twice: first without triggers, where each must fail, and then
    // with triggers, where each must succeed.
    const std::function<void()> updates[] = {
        [&] { store_into("V_JOIN", writer, 2, 20, 7, "KIND"); },
        [&] { modify_through("V_JOIN", writer, 1, 11); },
        [&] { erase_through("V_JOIN", writer, 1); },
    };
    for (const auto& update : updates) {
        EXPECT_EQ(world.error_of(update), qel_read_only_view);
        // The error carries the name of the view, not that of either base table.
        EXPECT_EQ(text_argument(status(), 0), "V_JOIN");
    }
    EXPECT_EQ(world.rows(writer), t_rows({{1, 10, 1}}));

    // With triggers for the change, the triggers alone do it: the view's
    // record (NEW for a store, OLD built from the base rows for a modify
    // and an erase) goes to them, and nothing else is changed.
    // (A LOG row with OLD_ID 1 would join the view's row again, so the
    // triggers leave OLD_ID empty and log the old ID as OLD_AMOUNT.)
    auto join_trigger = [](int32_t kind) {
        Blr b{blr_version5, blr_begin, blr_store, blr_relation};
        // Contexts 0 and 1 are OLD and NEW, so the LOG row takes context 2. A store has no OLD and
        // an erase no NEW, which is why those fields are expected to be null in the log below.
        b = b + t::blr_name("LOG") + Blr{2, blr_begin} + t::blr_assign(t::blr_int(kind), t::blr_fld(2, "KIND")) +
            t::blr_assign(t::blr_fld(1, "ID"), t::blr_fld(2, "NEW_ID")) +
            t::blr_assign(t::blr_fld(0, "ID"), t::blr_fld(2, "OLD_AMOUNT")) +
            t::blr_assign(t::blr_fld(1, "AMOUNT"), t::blr_fld(2, "NEW_AMOUNT")) + Blr{blr_end};
        return b + Blr{blr_end, blr_eoc};
    };
    RelationBlock* v = view(kViewJoin);
    // The store and modify triggers run before the change and the erase trigger after it, so a
    // trigger on either side is enough to make the view accept that change.
    bind_trigger(v, &v->pre_store, join_trigger(41), "J_STORE");
    bind_trigger(v, &v->pre_modify, join_trigger(42), "J_MODIFY");
    bind_trigger(v, &v->post_erase, join_trigger(43), "J_ERASE");
    for (const auto& update : updates)
        EXPECT_EQ(world.error_of(update), 0) << status()[1];
    EXPECT_EQ(world.last_request()->run_time.records_deleted, 1) << "the view's change is counted";
    const std::vector<LogRow> logged = world.log_rows(writer);
    // One row was stored at the start and each of the three changes adds one. The comparison below
    // therefore skips the first.
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_EQ(std::vector<LogRow>(logged.begin() + 1, logged.end()),
              (std::vector<LogRow>{{41, std::nullopt, 2, std::nullopt, 20},
                                   {42, std::nullopt, 1, 1, 11},
                                   {43, std::nullopt, std::nullopt, 1, std::nullopt}}));
    // T still has its row unchanged: the erase was counted for the view, but no base row was
    // removed.
    EXPECT_EQ(world.rows(writer), t_rows({{1, 10, 1}}));
    world.commit(writer);
}

TEST_F(Views, ACheckOptionRefusesARowOutsideTheViewAndTakesOneInside) {
    // The check option's triggers before a store and a modify:
    // NEW.AMOUNT > 0, else check_constraint.
    const Blr check = Blr{blr_version5, blr_if, blr_gtr} + t::blr_fld(1, "AMOUNT") + t::blr_int(0) +
                      Blr{blr_begin, blr_end, blr_abort, blr_vtd_code} + t::blr_name("check_constraint") +
                      Blr{blr_eoc};
    // Both lists need the trigger, since a store and a modify could each put a row outside the
    // view's condition.
    RelationBlock* v = view(kViewPositive);
    bind_trigger(v, &v->pre_store, check, "CHECK_1");
    bind_trigger(v, &v->pre_modify, check, "CHECK_2");
    TransactionRecord* writer = world.start();
    // An amount of -5 fails the test NEW.AMOUNT > 0, and T must stay empty. The transaction
    // remains usable, as the next store shows.
    EXPECT_EQ(world.error_of([&] { store_into("V_POS", writer, 1, -5, 1); }), qel_check_constraint);
    EXPECT_TRUE(world.rows(writer).empty());
    store_into("V_POS", writer, 2, 5, 1);
    EXPECT_EQ(world.rows(writer), t_rows({{2, 5, 1}}));

    // Without the trigger before a modify, the amount -1 would reach T and the row would drop out
    // of the view. The old amount 5 must still be there.
    EXPECT_EQ(world.error_of([&] { modify_through("V_POS", writer, 2, -1); }), qel_check_constraint);
    EXPECT_EQ(world.rows(writer), t_rows({{2, 5, 1}}));
    modify_through("V_POS", writer, 2, 6);
    EXPECT_EQ(world.rows(writer), t_rows({{2, 6, 1}}));
    EXPECT_EQ(read_view("V_POS", {"ID", "AMOUNT", "CHECKED"}, writer), (std::vector<ViewRow>{{2, 6, 1}}));
    world.commit(writer);
}

TEST_F(Views, ChangesThroughAViewRunItsTriggersAroundTheTablesChangeAndCountOnce) {
    RelationBlock* v = view(kViewT);
    // The number given to logging_trigger becomes the KIND of the LOG row it writes. The view's
    // triggers get two-digit numbers and the table's single digits, so the log shows whose trigger
    // ran and when.
    bind_trigger(v, &v->pre_store, t::ChangesWorld::logging_trigger(11), "V_PRE");
    bind_trigger(v, &v->post_store, t::ChangesWorld::logging_trigger(12), "V_POST");
    world.bind_trigger(&world.t()->pre_store, t::ChangesWorld::logging_trigger(1), "T_PRE");
    world.bind_trigger(&world.t()->post_store, t::ChangesWorld::logging_trigger(2), "T_POST");
    TransactionRecord* writer = world.start();
    // Expected order: the view's trigger before (11), the table's before and after (1, 2), then
    // the view's after (12). The table's whole change is nested inside the view's.
    store_into("V_T", writer, 4, 40, 1);
    const std::vector<LogRow> expected = {
        {11, std::nullopt, 4, std::nullopt, 40},
        {1, std::nullopt, 4, std::nullopt, 40},
        {2, std::nullopt, 4, std::nullopt, 40},
        {12, std::nullopt, 4, std::nullopt, 40},
    };
    const KEX_REQ* request = world.last_request();
    // The change passes through both the view and T but counts as one insert and one affected row
    // for the request. The attachment's count for T further down is also 1.
    EXPECT_EQ(request->run_time.records_inserted, 1);
    EXPECT_EQ(request->run_time.records_affected, 1);
    EXPECT_EQ(world.log_rows(writer), expected);
    EXPECT_EQ(world.rows(writer), t_rows({{4, 40, 1}}));
    EXPECT_EQ(REC_operation_count(context()->attachment, kRecCountInsert, t::kChangesT), 1);

    // A modify through the view: the same order, the old and the new
    // records of both.
    bind_trigger(v, &v->pre_modify, t::ChangesWorld::logging_trigger(21), "V_PRE_MODIFY");
    bind_trigger(v, &v->post_modify, t::ChangesWorld::logging_trigger(22), "V_POST_MODIFY");
    world.bind_trigger(&world.t()->pre_modify, t::ChangesWorld::logging_trigger(3), "T_PRE_MODIFY");
    world.bind_trigger(&world.t()->post_modify, t::ChangesWorld::logging_trigger(4), "T_POST_MODIFY");
    modify_through("V_T", writer, 4, 41);
    EXPECT_EQ(world.last_request()->run_time.records_updated, 1);
    EXPECT_EQ(REC_operation_count(context()->attachment, kRecCountUpdate, t::kChangesT), 1);
    const std::vector<LogRow> logged = world.log_rows(writer);
    // Four rows from the store and four from the modify. Those of the modify begin at index 4.
    ASSERT_EQ(logged.size(), 8u);
    const std::vector<LogRow> modified(logged.begin() + 4, logged.end());
    EXPECT_EQ(modified, (std::vector<LogRow>{{21, 4, 4, 40, 41}, {3, 4, 4, 40, 41}, {4, 4, 4, 40, 41},
                                             {22, 4, 4, 40, 41}}));
    EXPECT_EQ(world.rows(writer), t_rows({{4, 41, 1}}));

    // And an erase.
    bind_trigger(v, &v->pre_erase, t::ChangesWorld::logging_trigger(31), "V_PRE_ERASE");
    bind_trigger(v, &v->post_erase, t::ChangesWorld::logging_trigger(32), "V_POST_ERASE");
    world.bind_trigger(&world.t()->pre_erase, t::ChangesWorld::logging_trigger(5), "T_PRE_ERASE");
    world.bind_trigger(&world.t()->post_erase, t::ChangesWorld::logging_trigger(6), "T_POST_ERASE");
    // Storing straight into T bypasses the view's triggers, so this adds two LOG rows and not
    // four: 8 become 10.
    store_into("T", writer, 9, 90, 1);  // T's store triggers log twice
    erase_through("V_T", writer, 9);
    EXPECT_EQ(world.last_request()->run_time.records_deleted, 1);
    EXPECT_EQ(REC_operation_count(context()->attachment, kRecCountDelete, t::kChangesT), 1);
    const std::vector<LogRow> all = world.log_rows(writer);
    // The erase adds four to those 10, so its rows are the ones from index 10 on. They carry the
    // old ID and amount, with nulls for the new ones.
    ASSERT_EQ(all.size(), 14u);
    EXPECT_EQ(std::vector<LogRow>(all.begin() + 10, all.end()),
              (std::vector<LogRow>{{31, 9, std::nullopt, 90, std::nullopt},
                                   {5, 9, std::nullopt, 90, std::nullopt},
                                   {6, 9, std::nullopt, 90, std::nullopt},
                                   {32, 9, std::nullopt, 90, std::nullopt}}));
    EXPECT_EQ(world.rows(writer), t_rows({{4, 41, 1}}));

    // A failing view trigger after the table's store undoes it.
    bind_trigger(v, &v->post_store, Blr{blr_version5, blr_leave, 3, blr_eoc}, "V_REFUSE");
    // When the view's trigger fails, T already has the new row and the earlier triggers have
    // written to LOG. All of it must be undone, so T keeps its one row and LOG stays at 14.
    EXPECT_EQ(world.error_of([&] { store_into("V_T", writer, 5, 50, 1); }), qel_integ_fail);
    EXPECT_EQ(world.rows(writer), t_rows({{4, 41, 1}}));
    EXPECT_EQ(world.log_rows(writer).size(), 14u);
    world.commit(writer);
}

TEST_F(Views, ChangesThroughAViewOverAViewWithTriggersRunTheInnerViewsTriggers) {
    // The triggers are bound to V_T, while the changes below name V_OVER. Neither V_OVER nor T has
    // triggers in this test, so a LOG row proves that the change passed through the inner view.
    RelationBlock* inner = view(kViewT);
    bind_trigger(inner, &inner->pre_store, t::ChangesWorld::logging_trigger(11), "INNER_STORE");
    bind_trigger(inner, &inner->pre_modify, t::ChangesWorld::logging_trigger(21), "INNER_MODIFY");
    bind_trigger(inner, &inner->pre_erase, t::ChangesWorld::logging_trigger(31), "INNER_ERASE");
    TransactionRecord* writer = world.start();
    store_into("V_OVER", writer, 5, 50, 1);
    modify_through("V_OVER", writer, 5, 51);
    EXPECT_EQ(world.rows(writer), t_rows({{5, 51, 1}}));
    erase_through("V_OVER", writer, 5);
    EXPECT_TRUE(world.rows(writer).empty());
    // One row per change, since one trigger is bound for each kind. The erase logs 51 as the old
    // amount, the value left by the modify, and not the 50 first stored.
    EXPECT_EQ(world.log_rows(writer), (std::vector<LogRow>{{11, std::nullopt, 5, std::nullopt, 50},
                                                           {21, 5, 5, 50, 51},
                                                           {31, 5, std::nullopt, 51, std::nullopt}}));
    world.commit(writer);
}

}  // namespace
