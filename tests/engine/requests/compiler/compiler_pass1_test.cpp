// compiler_pass1_test.cpp: the first pass over requests parsed against a
// small catalogue: defaults and validations of stores and modifies, the
// access items and resources a request collects, computed fields, variant
// sub-queries, flattened record selections, view db-keys, the refusals,
// and the rules of tree copying.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "engine/requests/blr/blr_parser.h"
#include "engine/requests/compiler/compiler_pass1.h"
#include "engine/shared/objects/metadata_records.h"
#include "tests/engine/storage_harness.h"

using namespace Kolvane;

namespace {

using Blr = std::vector<uint8_t>;

// Brace lists of opcodes and the results of the helpers below can be mixed as parts, since each
// brace list turns into a Blr of its own. The bytes are appended in argument order and no
// separators are added.
Blr join(std::initializer_list<Blr> parts) {
    Blr all;
    for (const Blr& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}
// A long with scale 0 whose operand takes four bytes, low byte first. Only the first of them comes
// from value, so the helper covers 0 to 255 and has no negative numbers.
Blr literal(uint8_t value) {
    return {blr_literal, blr_long, 0, value, 0, 0, 0};
}
// The field id is a two-byte word, low byte first, with the high byte fixed at 0. Here the context
// comes before the id, while rid has them the other way round.
Blr fid(uint8_t context, uint8_t id) {
    return {blr_fid, context, id, 0};
}
// The relation id is written as a word and the context follows it, so rid(kEmp, 1) gives blr_rid,
// 130, 0, 1. Swapping the two arguments still compiles, as both are single bytes.
Blr rid(uint8_t id, uint8_t context) {
    return {blr_rid, id, 0, context};
}
// for (rse over the sources [where boolean]) statement
Blr for_each(std::initializer_list<Blr> sources, const Blr& boolean, const Blr& statement) {
    Blr blr = {blr_for, blr_rse, static_cast<uint8_t>(sources.size())};
    for (const Blr& source : sources)
        blr.insert(blr.end(), source.begin(), source.end());
    // An empty boolean leaves the clause out altogether; tests pass {} for a selection without a
    // condition.
    if (!boolean.empty()) {
        blr.push_back(blr_boolean);
        blr.insert(blr.end(), boolean.begin(), boolean.end());
    }
    // This closes the record selection. Without it the parser would take the first byte of the
    // statement for another clause of the selection.
    blr.push_back(blr_end);
    blr.insert(blr.end(), statement.begin(), statement.end());
    return blr;
}
// The parse helper wraps its argument with this, so the tests hand over bare statements without
// version byte or end mark.
Blr request(const Blr& statement) {
    return join({{blr_version5}, statement, {blr_eoc}});
}
// An empty block, for loops and stores whose body does not matter, so that it adds nothing to the
// expected trees and access lists.
const Blr kNothing = {blr_begin, blr_end};

// The ids stay below 256 because rid takes the relation id as one byte.
constexpr uint16_t kEmp = 130;
constexpr uint16_t kDept = 131;
constexpr uint16_t kView = 132;

// EMP (130): ID 0 (missing value -1), NAME 1 (default 7, a domain check
// that VALUE is not missing), SALARY 2 (checked > 0), BONUS 3 (computed
// SALARY * 2), LOOP 4 (computed from itself).  DEPT (131): ID 0, BOSS 1
// (checked to be the ID of some EMP).  V (132): a view.  Procedure P (7):
// one input, one output; its body reads DEPT, and EMP through V.
class Catalogue : public BlrNameResolver {
public:
    // Relations, fields and the procedure point at one another inside this object. It therefore
    // has to stay where it was built; the pointers in a copy would still lead to the first one.
    Catalogue() {
        define(&emp_, kEmp, "EMP", "C_EMP", emp_fields_, emp_vector_, {"ID", "NAME", "SALARY", "BONUS", "LOOP"});
        define(&dept_, kDept, "DEPT", "C_DEPT", dept_fields_, dept_vector_, {"ID", "BOSS"});
        define(&view_, kView, "V", "C_V", view_fields_, view_vector_, {"ID"});
        procedure_.id = 7;
        procedure_.name = "P";
        procedure_.block = &procedure_block_;
        procedure_.inputs = 1;
        procedure_.outputs = 1;
        procedure_.input_format = &format_;
        procedure_.output_format = &format_;
        procedure_.security_class = "C_P";
        // The procedure carries the access list of its body: body_[0] for DEPT, then body_[1] for
        // EMP, which names the view it is reached through. The pass has to take these over into a
        // request that calls P.
        procedure_.access = &body_[0];
        format_.count = 2;
        body_[0] = AccessItem{&body_[1], "C_DEPT", nullptr, nullptr, nullptr, "DEPT", kObjectTable, kAccessRead};
        body_[1] = AccessItem{nullptr, "C_EMP", &view_, nullptr, nullptr, "EMP", kObjectTable, kAccessRead};
    }
    // An unknown id gives null. The tests also compare the pointers returned here with those in
    // the slots and resources, so the same block has to come back for an id each time.
    RelationBlock* find_relation_by_id(EngineContext*, uint16_t id) const override {
        return id == kEmp ? &emp_ : id == kDept ? &dept_ : id == kView ? &view_ : nullptr;
    }
    const BlrProcedure* find_procedure(EngineContext*, std::string_view name) const override {
        return name == "P" ? &procedure_ : nullptr;
    }
    const BlrProcedure* find_procedure_by_id(EngineContext*, uint16_t id) const override {
        return id == 7 ? &procedure_ : nullptr;
    }
    // Output numbers start at 0, so a name that is not found has to be -1.
    int find_procedure_output(EngineContext*, const BlrProcedure*, std::string_view name) const override {
        return name == "OUT" ? 0 : -1;
    }

    // The resolver's lookup is const but returns pointers that can be written through, hence
    // mutable.
    mutable RelationBlock emp_, dept_, view_;
    FieldBlock emp_fields_[5], dept_fields_[2], view_fields_[1];
    FieldBlock* emp_vector_[5];
    FieldBlock* dept_vector_[2];
    FieldBlock* view_vector_[1];
    BlrProcedure procedure_;
    // Its value is never read. Only its address counts, as an identity that the resource test
    // finds again in the request.
    int procedure_block_ = 0;
    RecordFormat format_;
    AccessItem body_[2];

private:
    // N is deduced from both arrays, so the field count cannot differ from their size. The name
    // list is not tied to N: it has to hold exactly N names, as a longer one would write past the
    // arrays and a shorter one would leave vector entries unset.
    template <size_t N>
    static void define(RelationBlock* relation, uint16_t id, const char* name, const char* security_class,
                       FieldBlock (&fields)[N], FieldBlock* (&vector)[N], std::initializer_list<const char*> names) {
        relation->id = id;
        relation->name = const_cast<char*>(name);
        relation->name_length = static_cast<uint16_t>(std::string_view(name).size());
        relation->flags = REL_scanned;
        relation->security_class = security_class;
        relation->fields = vector;
        relation->field_count = N;
        size_t i = 0;
        for (const char* field_name : names) {
            fields[i].name = field_name;
            // The security class of a field is its own name, which is why column items in the
            // expected lists read like "COLUMN SALARY 0x800 SALARY".
            fields[i].security_class = field_name;
            vector[i] = &fields[i];
            ++i;
        }
    }
};

class CompilerPass1 : public ::testing::Test {
protected:
    // The body runs after the members are constructed, so expression can already use names_ as
    // resolver and kept_ as storage. The definitions are parsed anew for each test, since the test
    // framework builds a fresh fixture every time.
    CompilerPass1() : harness_(test::StorageHarness::Options{.create = false, .enter_engine = false}) {
        FieldBlock* emp = names_.emp_fields_;
        emp[0].missing_value = expression(&names_.emp_, literal(255));
        emp[1].default_value = expression(&names_.emp_, literal(7));
        // The field in this check is a placeholder with id 0. The flag set on the next line marks
        // it as VALUE, and copying the check for a field puts that field's id in its place.
        emp[1].validation2 = expression(&names_.emp_, join({{blr_not, blr_missing}, fid(0, 0)}));
        // The path runs from the negation to the missing test and on to its operand.
        emp[1].validation2->node(0)->node(0)->flags |= kNodeFieldValue;  // VALUE
        emp[2].validation = expression(&names_.emp_, join({{blr_gtr}, fid(0, 2), literal(0)}));
        emp[3].computed = expression(&names_.emp_, join({{blr_multiply}, fid(0, 2), literal(2)}));
        // Parsing merely records a reference to field 4, so a field that refers to itself can be
        // defined here. Trouble arises when the pass replaces the field by its expression.
        emp[4].computed = expression(&names_.emp_, join({{blr_add}, fid(0, 4), literal(1)}));
        // Context 0 is the DEPT record under check and context 1 the EMP of the sub-query, so the
        // condition reads EMP.ID = DEPT.BOSS.
        names_.dept_fields_[1].validation =
            expression(&names_.dept_, join({{blr_any, blr_rse, 1}, rid(kEmp, 1), {blr_boolean, blr_eql},
                                            fid(1, 0), fid(0, 1), {blr_end}}));
        // The view's selection puts EMP in context 1. The base field on the next line uses the
        // same context, and the pass turns it into a real stream through the stream map of the
        // view.
        names_.view_.view_rse = expression(&names_.emp_, join({{blr_rse, 1}, rid(kEmp, 1), {blr_end}}));
        names_.view_fields_[0].base_field = BLRP_make_field_node(context(), 1, 0);  // EMP.ID of context 1
    }

    EngineContext* context() { return harness_.context(); }

    // An expression bound to the relation (its context 0).
    TreeNode* expression(RelationBlock* relation, const Blr& body) {
        // The bytes are kept until the fixture goes, so anything in the tree that points into them
        // stays valid. A deque does not move its elements when it grows.
        const Blr& blr = kept_.emplace_back(join({{blr_version5}, body, {blr_eoc}}));
        TreeNode* root = nullptr;
        const QEL_STATUS code = harness_.error_of([&] {
            // error_of turns a posted error into a code. In that case the assignment does not
            // happen and root stays null, next to the test failure noted below.
            root = BLRP_parse_bound(context(), relation, blr.data(), blr.size(), nullptr, nullptr, false, 0, &names_);
        });
        EXPECT_EQ(code, 0);
        return root;
    }
    // Null after a parse error, which is also recorded as a failure. Callers check for null before
    // they touch the scratch record.
    ParseScratch* parse(const Blr& statement) {
        const Blr& blr = kept_.emplace_back(request(statement));
        ParseScratch* scratch = nullptr;
        EXPECT_EQ(harness_.error_of([&] {
            scratch = BLRP_parse_request(context(), blr.data(), blr.size(), false, &names_);
        }), 0);
        return scratch;
    }
    // Parses and runs the pass.  -> the scratch record, root replaced.
    ParseScratch* compile(const Blr& statement) {
        ParseScratch* scratch = parse(statement);
        if (!scratch)
            return nullptr;
        // ASSERT macros need a function that returns void, so a failed pass is recorded with its
        // code and the scratch record is still returned. Its root is then the parsed tree, not the
        // pass's result.
        EXPECT_EQ(pass1(scratch), 0) << status()[1];
        return scratch;
    }
    QEL_STATUS pass1(ParseScratch* scratch) {
        // The pass may return another node than it was given, so its result has to be stored back
        // as the root.
        return harness_.error_of([&] { scratch->root = CMP_pass1(context(), scratch, scratch->root, nullptr, 0, false); });
    }
    // -> the primary code the pass posts over the statement.
    QEL_STATUS error_of(const Blr& statement) {
        ParseScratch* scratch = parse(statement);
        // A parse error gives -1, which cannot be mistaken for the 0 of a pass that succeeded.
        return scratch ? pass1(scratch) : -1;
    }
    const QEL_STATUS* status() { return harness_.status(); }

    // "KIND NAME MASK class [proc=P] [view=V]" per access item, in order.
    static std::vector<std::string> access_of(const ParseScratch* scratch) {
        // The text keeps the order of the list, so comparing whole vectors checks the order of the
        // items as well as their content.
        std::vector<std::string> items;
        for (const AccessItem* item = scratch->access; item; item = item->next) {
            // The largest mask expected in these tests, 0x2000, takes six characters and a
            // terminator. A text too long for the buffer would be cut short.
            char mask[8];
            std::snprintf(mask, sizeof mask, "%#x", item->mask);
            std::string text = std::string(item->object_kind) + " " + item->object_name + " " + mask + " " +
                               (item->security_class ? item->security_class : "-");
            if (item->procedure_name)
                text += std::string(" proc=") + item->procedure_name;
            if (item->view)
                text += std::string(" view=") + item->view->name;
            items.push_back(text);
        }
        return items;
    }
    // The kind is tested first because the two numbers mean stream and field id only in a field
    // node. A failed ASSERT leaves this helper alone; the calling test carries on.
    static void expect_field(const TreeNode* node, intptr_t stream, intptr_t id) {
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(node->kind, node_field);
        EXPECT_EQ(node->number(0), stream);
        EXPECT_EQ(node->number(1), id);
    }

    // Members are destroyed in reverse order, so the harness, whose context the trees were built
    // with, outlives the catalogue that points to them.
    test::StorageHarness harness_;
    Catalogue names_;
    std::deque<Blr> kept_;
};

// ---------------------------------------------------------------------------
// Stores and modifies

TEST_F(CompilerPass1, StoreGetsDefaultsInFrontAndValidations) {
    // for (DEPT) store EMP (context 1, stream 1): ID = 1
    ParseScratch* scratch = compile(
        for_each({rid(kDept, 0)}, {}, join({{blr_store}, rid(kEmp, 1), {blr_assignment}, literal(1), fid(1, 0)})));
    ASSERT_NE(scratch, nullptr);
    // A loop node has its record selection as node 0 and its statement as node 1.
    TreeNode* store = scratch->root->node(1);
    ASSERT_EQ(store->kind, node_store);
    EXPECT_TRUE(scratch->slots[1].stream_flags & kStreamStore);

    // NAME's default, then the request's own assignment.
    TreeNode* statement = store->node(kStoreStatement);
    ASSERT_EQ(statement->kind, node_list);
    // NAME is the one EMP field with a default, so the list has one added assignment and then the
    // statement of the request. In this order a value the request assigns replaces the default.
    ASSERT_EQ(statement->count, 2);
    EXPECT_EQ(statement->node(0)->kind, node_assignment);
    EXPECT_EQ(statement->node(0)->node(0), names_.emp_fields_[1].default_value);  // a literal is shared
    expect_field(statement->node(0)->node(1), 1, 1);
    expect_field(statement->node(1)->node(1), 1, 0);

    // In field order: NAME's domain check (VALUE is NAME), SALARY's check.
    ASSERT_GE(store->count, kStoreValidation + 1);
    // The slot is read only after the count shows that the node is long enough to have it.
    TreeNode* checks = store->node(kStoreValidation);
    ASSERT_NE(checks, nullptr);
    ASSERT_EQ(checks->kind, node_list);
    // Two of the five fields have a check: NAME through validation2 and SALARY through validation.
    ASSERT_EQ(checks->count, 2);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(checks->node(i)->kind, node_validate);
    TreeNode* value = checks->node(0)->node(kValidateExpression)->node(0)->node(0);
    // The definition says field 0 of context 0. The copy says field 1 of stream 1: the stream of
    // the stored record and the field that the check belongs to.
    expect_field(value, 1, 1);
    // The definition is shared by whatever uses the relation, so writing a stream number into it
    // would spoil the next use.
    EXPECT_NE(value, names_.emp_fields_[1].validation2->node(0)->node(0));  // a copy
    expect_field(checks->node(0)->node(kValidateField), 1, 1);
    EXPECT_EQ(checks->node(1)->node(kValidateExpression)->kind, node_gtr);
    expect_field(checks->node(1)->node(kValidateExpression)->node(0), 1, 2);
    expect_field(checks->node(1)->node(kValidateField), 1, 2);

    // The target field ID has a missing value: the assignment carries it.
    EXPECT_EQ(statement->node(1)->count, 3);
    // The assignment has grown by a third argument that points to the catalogue's own tree, not to
    // a copy.
    EXPECT_EQ(statement->node(1)->node(kAssignmentTargetMissing), names_.emp_fields_[0].missing_value);
}

// DEPT has a validation but no defaults, so no list is put around the statement and the very same
// node remains.
TEST_F(CompilerPass1, StoreWithoutDefaultsKeepsItsStatement) {
    const Blr statement = {blr_begin, blr_end};
    ParseScratch* scratch = parse(join({{blr_store}, rid(kDept, 0), statement}));
    ASSERT_NE(scratch, nullptr);
    // The pointer is taken before the pass, since the pass replaces the root.
    TreeNode* own = scratch->root->node(kStoreStatement);
    ASSERT_EQ(pass1(scratch), 0);
    EXPECT_EQ(scratch->root->node(kStoreStatement), own);
}

TEST_F(CompilerPass1, ValidationWithASubQueryGetsStreamsOfItsOwn) {
    // store DEPT (stream 0): the check on BOSS reads EMP in a sub-query.
    ParseScratch* scratch = compile(join({{blr_store}, rid(kDept, 0), kNothing}));
    ASSERT_NE(scratch, nullptr);
    TreeNode* check = scratch->root->node(kStoreValidation)->node(0);
    EXPECT_EQ(check->node(kValidateExpression)->kind, node_any);
    TreeNode* sub = check->node(kValidateExpression)->node(0);
    ASSERT_EQ(sub->kind, node_rse);
    TreeNode* source = sub->node(kRseStreams);
    // The store occupies stream 0, so the sub-query gets 1 and the counter moves to 2. The
    // definition happens to use context 1 as well; the copy test further down has numbers that
    // differ and so shows the renumbering.
    EXPECT_EQ(source->number(0), 1);  // the next free stream of the request
    EXPECT_EQ(scratch->next_stream, 2);
    EXPECT_EQ(scratch->slots[1].relation, &names_.emp_);
    EXPECT_TRUE(scratch->slots[1].stream_flags & kStreamNoDbkey);
    TreeNode* equal = sub->node(kRseBoolean);
    expect_field(equal->node(0), 1, 0);  // EMP.ID of the sub-query
    expect_field(equal->node(1), 0, 1);  // BOSS of the stored record
    // The selection reads BOSS from the stream outside it, so its result can change with the outer
    // record.
    EXPECT_TRUE(sub->flags & kNodeVariant);
    // The definitions themselves are untouched.
    const TreeNode* stored = names_.dept_fields_[1].validation->node(0);
    // Source and outer reference still have the contexts of the definition, 1 and 0.
    EXPECT_EQ(stored->node(kRseStreams)->number(0), 1);
    EXPECT_EQ(stored->node(kRseBoolean)->node(1)->number(0), 0);
}

// In a modify, stream 0 is the record as read and stream 1 the new version. Assignments and checks
// refer to the new version.
TEST_F(CompilerPass1, ModifyGetsValidationsAndNoUpdateAccessInsideThem) {
    // for (EMP) modify 0 as 1: SALARY = 5
    ParseScratch* scratch = compile(
        for_each({rid(kEmp, 0)}, {}, join({{blr_modify, 0, 1, blr_assignment}, literal(5), fid(1, 2)})));
    ASSERT_NE(scratch, nullptr);
    TreeNode* modify = scratch->root->node(1);
    ASSERT_EQ(modify->kind, node_modify);
    ASSERT_GE(modify->count, kModifyValidation + 1);
    TreeNode* checks = modify->node(kModifyValidation);
    ASSERT_NE(checks, nullptr);
    // The statement assigns SALARY alone, yet the check of NAME is attached too: validations do
    // not depend on which fields are assigned.
    ASSERT_EQ(checks->count, 2);
    expect_field(checks->node(0)->node(kValidateField), 1, 1);
    expect_field(checks->node(1)->node(kValidateExpression)->node(0), 1, 2);
    EXPECT_TRUE(scratch->slots[1].stream_flags & kStreamModify);
    // The checks read NAME and SALARY of the new record: no access of
    // theirs; only what the statement changes needs update.
    EXPECT_EQ(access_of(scratch), (std::vector<std::string>{"TABLE EMP 0x800 C_EMP", "COLUMN SALARY 0x800 SALARY"}));
}

TEST_F(CompilerPass1, EachUpdateNotesItsTableAccess) {
    struct Case {
        const char* what;
        Blr statement;
        std::vector<std::string> access;
    };
    // The comparison is there to read NAME; its outcome does not matter.
    const Blr where_name = join({{blr_eql}, fid(0, 1), {blr_null}});
    // The masks are 0x1 for reading, 0x200 for storing and 0x400 for erasing. In the second case
    // the loop's read items come first and the erase adds an EMP item of its own behind them.
    const Case cases[] = {
        {"erase", for_each({rid(kEmp, 0)}, {}, {blr_erase, 0}), {"TABLE EMP 0x400 C_EMP"}},
        {"erase after a read",
         for_each({rid(kEmp, 0)}, where_name, {blr_erase, 0}),
         {"TABLE EMP 0x1 C_EMP", "COLUMN NAME 0x1 NAME", "TABLE EMP 0x400 C_EMP"}},
        {"store", join({{blr_store}, rid(kDept, 0), kNothing}),
         // the check on BOSS reads it, and EMP in its sub-query
         {"TABLE DEPT 0x200 C_DEPT", "TABLE EMP 0x1 C_EMP", "COLUMN ID 0x1 ID", "COLUMN BOSS 0x200 BOSS"}},
        {"read", for_each({rid(kEmp, 0)}, where_name, kNothing), {"TABLE EMP 0x1 C_EMP", "COLUMN NAME 0x1 NAME"}},
    };
    for (const Case& c : cases) {
        ParseScratch* scratch = compile(c.statement);
        ASSERT_NE(scratch, nullptr) << c.what;
        EXPECT_EQ(access_of(scratch), c.access) << c.what;
    }
}

TEST_F(CompilerPass1, AssignmentTargetsThatCannotBeWritten) {
    struct Case {
        const char* what;
        Blr target;
        QEL_STATUS code;
    };
    // A code of 0 means that the pass accepts the target. Field 3 is BONUS, which is computed and
    // has no stored place to write to.
    const Case cases[] = {
        {"stored field", fid(0, 0), 0},
        {"null", {blr_null}, qel_read_only_field},
        {"literal", literal(3), qel_read_only_field},
        {"computed field", fid(0, 3), qel_read_only_field},
    };
    for (const Case& c : cases) {
        const Blr statement = for_each({rid(kEmp, 0)}, {}, join({{blr_assignment}, literal(1), c.target}));
        EXPECT_EQ(error_of(statement), c.code) << c.what;
    }
    // A variable is a target too.
    EXPECT_EQ(error_of({blr_begin, blr_declare, 0, 0, blr_long, 0, blr_assignment, blr_literal, blr_long, 0, 1, 0, 0,
                        0, blr_variable, 0, 0, blr_end}),
              0);
}

TEST_F(CompilerPass1, UpdatesOfStreamsWithoutARelationAreRefused) {
    // A procedure's stream cannot be erased or modified.
    const Blr procedure = {blr_procedure, 1, 'P', 0, 1, 0, blr_null};
    EXPECT_EQ(error_of(for_each({procedure}, {}, {blr_erase, 0})), qel_read_only_rel);
    EXPECT_EQ(error_of(for_each({procedure}, {}, {blr_modify, 0, 1, blr_begin, blr_end})), qel_read_only_rel);
    // Nor can one be stored into.
    EXPECT_EQ(error_of(join({{blr_store, blr_procedure, 1, 'P', 0, 1, 0, blr_null}, kNothing})), qel_read_only_rel);
}

TEST_F(CompilerPass1, AViewIsReadThroughItsBaseTableOnANewStream) {
    // for (V as stream 0 where V.ID = 1)
    ParseScratch* scratch = compile(for_each({rid(kView, 0)}, join({{blr_eql}, fid(0, 0), literal(1)}), kNothing));
    ASSERT_NE(scratch, nullptr);
    const TreeNode* selection = scratch->root->node(0);
    // The count is still 1: the base table takes the place of the view instead of being added
    // beside it.
    ASSERT_EQ(selection->number(kRseCount), 1);
    const TreeNode* source = selection->node(kRseStreams);
    ASSERT_EQ(source->kind, node_relation);
    EXPECT_EQ(source->arguments[1].object, &names_.emp_);
    // The exact number is left open. It must differ from 0, which remains the stream of the view
    // itself.
    const intptr_t base = source->number(0);
    EXPECT_NE(base, 0);
    ASSERT_NE(scratch->slots[0].stream_map, nullptr);
    // The map is indexed by the view's contexts: entry 0 is the view's own stream and entry 1 the
    // stream that its context 1 became.
    EXPECT_EQ(scratch->slots[0].stream_map[0], 0);
    EXPECT_EQ(scratch->slots[0].stream_map[1], base) << "the view's context 1";
    // The slot of the base table remembers the view and the view's stream.
    EXPECT_EQ(scratch->slots[base].view, &names_.view_);
    EXPECT_EQ(scratch->slots[base].view_stream, 0);
    // The view's column reads its base column on the base stream.
    expect_field(selection->node(kRseBoolean)->node(0), base, 0);
    // Both levels need access: the view and its column as such, and the base table and column
    // marked with the view they are reached through.
    EXPECT_EQ(access_of(scratch), (std::vector<std::string>{"TABLE V 0x1 C_V", "COLUMN ID 0x1 ID",
                                                            "TABLE EMP 0x1 C_EMP view=V", "COLUMN ID 0x1 ID view=V"}));
}

TEST_F(CompilerPass1, AStoreIntoAViewOverOneTableIsAStoreIntoTheTable) {
    // store V (stream 0): V.ID = 1
    ParseScratch* scratch = compile(join({{blr_store}, rid(kView, 0), {blr_assignment}, literal(1), fid(0, 0)}));
    ASSERT_NE(scratch, nullptr);
    const TreeNode* store = scratch->root;
    ASSERT_EQ(store->kind, node_store);
    const TreeNode* target = store->node(kStoreRelation);
    EXPECT_EQ(target->arguments[1].object, &names_.emp_);
    // The store now targets the stream of the base table, while the request named stream 0.
    const intptr_t base = target->number(0);
    EXPECT_NE(base, 0);
    EXPECT_TRUE(scratch->slots[base].stream_flags & kStreamStore);
    EXPECT_FALSE(scratch->slots[0].stream_flags & kStreamViewUpdate) << "the store itself moved to the table";
    EXPECT_EQ(store->node(kStoreSubStore), nullptr);
    // EMP's default and validations, the request's assignment on EMP.
    const TreeNode* statement = store->node(kStoreStatement);
    ASSERT_EQ(statement->kind, node_list);
    // As with a direct store into EMP, there is one default, for NAME, and one statement of the
    // request. V.ID has become EMP.ID on the base stream.
    ASSERT_EQ(statement->count, 2);
    expect_field(statement->node(0)->node(1), base, 1);
    expect_field(statement->node(1)->node(1), base, 0);
    EXPECT_NE(store->node(kStoreValidation), nullptr);
    const std::vector<std::string> access = access_of(scratch);
    EXPECT_NE(std::find(access.begin(), access.end(), "TABLE V 0x200 C_V"), access.end());
    // The table item combines 0x200 for storing and 0x1 for reading. The two items are searched
    // for, so other items and the order do not affect the test.
    EXPECT_NE(std::find(access.begin(), access.end(), "TABLE EMP 0x201 C_EMP view=V"), access.end());
}

TEST_F(CompilerPass1, UpdatesOfAViewOverAJoinWithoutTriggersAreReadOnly) {
    // The join replaces the view's selection for this test alone, as the next test gets a new
    // catalogue.
    names_.view_.view_rse =
        expression(&names_.emp_, join({{blr_rse, 2}, rid(kEmp, 1), rid(kDept, 2), {blr_end}}));
    // One store, one modify and one erase. With two tables below the view there is no single table
    // that the update could move to.
    const Blr updates[] = {
        join({{blr_store}, rid(kView, 0), {blr_assignment}, literal(1), fid(0, 0)}),
        for_each({rid(kView, 0)}, {}, join({{blr_modify, 0, 1, blr_assignment}, literal(5), fid(1, 0)})),
        for_each({rid(kView, 0)}, {}, {blr_erase, 0}),
    };
    for (const Blr& update : updates) {
        EXPECT_EQ(error_of(update), qel_read_only_view);
        // The code sits in element 1 of the status vector. Its argument follows as a type in
        // element 2 and a pointer to the text in element 3.
        EXPECT_EQ(status()[2], STATUS_ARG_STRING);
        EXPECT_STREQ(reinterpret_cast<const char*>(status()[3]), "V");
    }
    // Reading it is fine: both tables on streams of their own.
    ParseScratch* scratch = compile(for_each({rid(kView, 0)}, {}, kNothing));
    ASSERT_NE(scratch, nullptr);
    EXPECT_EQ(scratch->root->node(0)->number(kRseCount), 2);
}

// ---------------------------------------------------------------------------
// Fields, sub-queries and record selections

TEST_F(CompilerPass1, ComputedFieldIsReplacedByItsExpressionOnTheStream) {
    // for (DEPT, EMP as stream 1 where BONUS = null)
    ParseScratch* scratch =
        compile(for_each({rid(kDept, 0), rid(kEmp, 1)}, join({{blr_eql}, fid(1, 3), {blr_null}}), kNothing));
    ASSERT_NE(scratch, nullptr);
    // DEPT takes stream 0 so that EMP gets stream 1. The expression was defined on context 0, and
    // had EMP been stream 0 too, an expression left without renumbering would look correct.
    TreeNode* value = scratch->root->node(0)->node(kRseBoolean)->node(0);
    ASSERT_EQ(value->kind, node_multiply2);
    expect_field(value->node(0), 1, 2);
    // Reading a computed field needs read access to that field and to the stored field its
    // expression uses.
    EXPECT_EQ(access_of(scratch), (std::vector<std::string>{"TABLE EMP 0x1 C_EMP", "COLUMN BONUS 0x1 BONUS",
                                                            "COLUMN SALARY 0x1 SALARY"}));
}

TEST_F(CompilerPass1, ComputedFieldThatReachesItselfIsAnError) {
    // LOOP is LOOP + 1, so replacing it by its expression would never end. The pass has to notice
    // this and post an error.
    EXPECT_EQ(error_of(for_each({rid(kEmp, 0)}, join({{blr_eql}, fid(0, 4), {blr_null}}), kNothing)), qel_imp_exc);
}

TEST_F(CompilerPass1, SubQueryOverAnOuterStreamIsVariant) {
    struct Case {
        const char* what;
        Blr inner_value;  // compared with the sub-query's EMP.ID
        bool variant;
    };
    // A sub-query is variant when it reads a stream outside itself, be it a field or the db-key. A
    // literal and a field of its own EMP, here SALARY, do not make it so.
    const Case cases[] = {
        {"outer field", fid(0, 0), true},
        {"outer db-key", {blr_dbkey, 0}, true},
        {"literal", literal(4), false},
        {"own field", fid(1, 2), false},
    };
    for (const Case& c : cases) {
        // for (DEPT where any (EMP as 1 where EMP.ID = value))
        const Blr any = join({{blr_any, blr_rse, 1}, rid(kEmp, 1), {blr_boolean, blr_eql}, fid(1, 0), c.inner_value,
                              {blr_end}});
        ParseScratch* scratch = compile(for_each({rid(kDept, 0)}, any, kNothing));
        ASSERT_NE(scratch, nullptr) << c.what;
        const TreeNode* outer = scratch->root->node(0);
        EXPECT_TRUE(outer->flags & kNodeVariant) << c.what;  // the outermost always is
        const TreeNode* inner = outer->node(kRseBoolean)->node(0);
        EXPECT_EQ((inner->flags & kNodeVariant) != 0, c.variant) << c.what;
        // The stream inside the sub-query is marked as having no usable db-key, while the outer
        // stream keeps its own.
        EXPECT_TRUE(scratch->slots[1].stream_flags & kStreamNoDbkey) << c.what;
        EXPECT_FALSE(scratch->slots[0].stream_flags & kStreamNoDbkey) << c.what;
    }
}

TEST_F(CompilerPass1, StreamsReadInsideAnAggregateNeedReadAccess) {
    // for (aggregate as 1 (EMP as 0) map 0 = count)
    ParseScratch* scratch = compile(for_each(
        {join({{blr_aggregate, 1, blr_rse, 1}, rid(kEmp, 0), {blr_end, blr_group_by, 0, blr_map, 1, 0, 0, 0,
                                                                blr_agg_count}})},
        {}, kNothing));
    ASSERT_NE(scratch, nullptr);
    // Stream numbers differ from context numbers here: the aggregate has context 1 but stream 0,
    // and EMP has context 0 but stream 1.
    EXPECT_TRUE(scratch->slots[0].stream_flags & kStreamNoDbkey);  // the aggregate's
    EXPECT_TRUE(scratch->slots[1].stream_flags & kStreamNoDbkey);  // EMP's
    // Counting reads no column, yet the table still needs read access.
    EXPECT_EQ(access_of(scratch), (std::vector<std::string>{"TABLE EMP 0x1 C_EMP"}));
}

TEST_F(CompilerPass1, NestedRecordSelectionIsFlattenedUnlessItJoins) {
    const Blr plain = join({{blr_rs_stream, 1}, rid(kDept, 1), {blr_boolean, blr_eql}, fid(1, 0), fid(0, 0),
                            {blr_end}});
    ParseScratch* scratch = compile(for_each({rid(kEmp, 0), plain}, join({{blr_eql}, fid(0, 1), {blr_null}}),
                                             kNothing));
    ASSERT_NE(scratch, nullptr);
    const TreeNode* rse = scratch->root->node(0);
    // DEPT has moved up beside EMP, so the outer selection has two plain relations and no nested
    // selection.
    ASSERT_EQ(rse->number(kRseCount), 2);
    EXPECT_EQ(rse->node(kRseStreams)->kind, node_relation);
    EXPECT_EQ(rse->node(kRseStreams + 1)->kind, node_relation);
    EXPECT_EQ(rse->node(kRseStreams + 1)->number(0), 1);
    // The nested boolean first, then the selection's own.
    const TreeNode* boolean = rse->node(kRseBoolean);
    // Both conditions have to hold, so they are joined with an and: DEPT.ID = EMP.ID from the
    // nested selection, then the comparison of NAME.
    ASSERT_EQ(boolean->kind, node_and);
    expect_field(boolean->node(0)->node(0), 1, 0);
    expect_field(boolean->node(1)->node(0), 0, 1);

    const Blr joined = join({{blr_rs_stream, 2}, rid(kDept, 1), rid(kDept, 2), {blr_join_type, blr_left,
                                                                                 blr_boolean, blr_eql},
                             fid(1, 0), fid(2, 1), {blr_end}});
    scratch = compile(for_each({rid(kEmp, 0), joined}, {}, kNothing));
    ASSERT_NE(scratch, nullptr);
    rse = scratch->root->node(0);
    ASSERT_EQ(rse->number(kRseCount), 2);
    // An outer join has to stay a unit. Merged into the selection around it, its condition would
    // filter records that the join must still return without a partner.
    EXPECT_EQ(rse->node(kRseStreams + 1)->kind, node_rse);
    // The join's condition stays inside the nested selection, and the outer one had none.
    EXPECT_EQ(rse->node(kRseBoolean), nullptr);
}

// ---------------------------------------------------------------------------
// Resources and procedures

TEST_F(CompilerPass1, EachRelationIsOneResource) {
    // EMP twice, DEPT directly and in a union, a store into EMP.
    const Blr union_of_dept = join({{blr_union, 4, 1, blr_rse, 1}, rid(kDept, 5), {blr_end, blr_map, 1, 0, 0, 0},
                                    fid(5, 0)});
    ParseScratch* scratch = compile(for_each({rid(kEmp, 0), rid(kEmp, 1), rid(kDept, 2), union_of_dept}, {},
                                             join({{blr_store}, rid(kEmp, 3), kNothing})));
    ASSERT_NE(scratch, nullptr);
    // EMP is used three times and DEPT twice, which must leave two entries.
    std::vector<uint16_t> ids;
    for (const ResourceItem* item = scratch->resources; item; item = item->next) {
        EXPECT_EQ(item->kind, ResourceKind::relation);
        EXPECT_EQ(item->relation, names_.find_relation_by_id(context(), item->id));
        ids.push_back(item->id);
    }
    // The order of the resource list is not under test, so the ids are sorted before the
    // comparison.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<uint16_t>{kEmp, kDept}));
}

TEST_F(CompilerPass1, ProceduresNeedExecuteAndWhatTheirBodyNeeds) {
    // Execute access on P comes first, then the items of its body. The DEPT item gets the name of
    // the procedure, while the EMP item, which already names a view, has only that.
    const std::vector<std::string> expected = {"PROCEDURE P 0x2000 C_P", "TABLE DEPT 0x1 C_DEPT proc=P",
                                               "TABLE EMP 0x1 C_EMP view=V"};
    // P is called once as a statement with an output variable and once as a record source. Both
    // must lead to the same items.
    const Blr calls[] = {
        {blr_begin, blr_declare, 0, 0, blr_long, 0, blr_exec_proc, 1, 'P', 1, 0, blr_null, 1, 0, blr_variable, 0,
         0, blr_end},
        for_each({{blr_procedure, 1, 'P', 0, 1, 0, blr_null}}, {}, kNothing),
    };
    for (const Blr& call : calls) {
        ParseScratch* scratch = compile(call);
        ASSERT_NE(scratch, nullptr);
        EXPECT_EQ(access_of(scratch), expected);
        ASSERT_NE(scratch->resources, nullptr);
        EXPECT_EQ(scratch->resources->kind, ResourceKind::procedure);
        EXPECT_EQ(scratch->resources->id, 7);
        EXPECT_EQ(scratch->resources->procedure, static_cast<void*>(&names_.procedure_block_));
        // The procedure is the only resource. DEPT and EMP, which its body reads, are not entered
        // for the caller.
        EXPECT_EQ(scratch->resources->next, nullptr);
    }
}

// ---------------------------------------------------------------------------
// View db-keys

TEST_F(CompilerPass1, ViewDbkeyIsTheBaseKeysLastFirst) {
    // The empty request serves only to get a scratch record; the streams and maps are then set up
    // by hand.
    ParseScratch* scratch = parse(kNothing);
    ASSERT_NE(scratch, nullptr);
    // View stream 1 over EMP 2, a nested view 3 (over EMP 5 and DEPT 6,
    // which is read in a sub-query) and DEPT 4.
    auto stream = [&](uint32_t number, RelationBlock* relation) {
        CMP_stream_slot(context(), scratch, number)->relation = relation;
    };
    stream(1, &names_.view_);
    stream(2, &names_.emp_);
    stream(3, &names_.view_);
    stream(4, &names_.dept_);
    stream(5, &names_.emp_);
    stream(6, &names_.dept_);
    // DEPT 6 has no db-key to offer, so it must be missing from the key of the outer view.
    CMP_stream_slot(context(), scratch, 6)->stream_flags |= kStreamNoDbkey;
    uint8_t* outer = CMP_new_stream_map(context(), scratch, 1);
    // A new map starts with the stream itself in entry 0 and is attached to the slot of that
    // stream.
    EXPECT_EQ(outer[0], 1);
    EXPECT_EQ(scratch->slots[1].stream_map, outer);
    outer[1] = 2;
    outer[2] = 3;
    outer[3] = 4;
    uint8_t* inner = CMP_new_stream_map(context(), scratch, 3);
    inner[1] = 5;
    inner[2] = 6;

    for (const int32_t kind : {node_dbkey, node_record_version}) {
        TreeNode* key = BLRP_make_node(context(), 1);
        key->kind = kind;
        // Argument 0 holds a stream number and not an operand tree, so the count stays 0.
        key->count = 0;
        key->number(0) = 1;
        TreeNode* result = nullptr;
        ASSERT_EQ(harness_.error_of([&] { result = CMP_pass1(context(), scratch, key, nullptr, 0, false); }), 0);
        // concatenate(4, concatenate(5, 2))
        ASSERT_EQ(result->kind, node_concatenate);
        EXPECT_EQ(result->node(0)->kind, kind);
        EXPECT_EQ(result->node(0)->number(0), 4);
        ASSERT_EQ(result->node(1)->kind, node_concatenate);
        EXPECT_EQ(result->node(1)->node(0)->number(0), 5);
        EXPECT_EQ(result->node(1)->node(1)->number(0), 2);
        EXPECT_EQ(result->node(1)->node(1)->kind, kind);
    }

    // When every base stream is read in a sub-query, the key is marked unusable.
    for (uint32_t s : {2u, 4u, 5u})
        CMP_stream_slot(context(), scratch, s)->stream_flags |= kStreamNoDbkey;
    TreeNode* key = BLRP_make_node(context(), 1);
    key->kind = node_dbkey;
    key->count = 0;
    key->number(0) = 1;
    TreeNode* result = CMP_pass1(context(), scratch, key, nullptr, 0, false);
    // With nothing to concatenate, the node keeps its kind and the view's stream, and the flag
    // tells later steps about it.
    EXPECT_EQ(result->kind, node_dbkey);
    EXPECT_EQ(result->number(0), 1);
    EXPECT_TRUE(result->flags & kNodeViewDbkey);

    // A stream without a map keeps its key.
    key->number(0) = 2;
    EXPECT_EQ(CMP_pass1(context(), scratch, key, nullptr, 0, false), key);
}

// ---------------------------------------------------------------------------
// Copying

TEST_F(CompilerPass1, CopyTreeSharesRemapsAndRenumbers) {
    // A request with a message (for a parameter) and EMP as stream 0.
    ParseScratch* scratch = parse({blr_begin, blr_message, 0, 1, 0, blr_long, 0, blr_declare, 0, 0, blr_long, 0,
                                   blr_end});
    ASSERT_NE(scratch, nullptr);
    EngineContext* ctx = context();
    // Entry 0 is 9, a number that no tree here uses, so a stream that went through the map can be
    // told from one that was merely copied.
    uint8_t map[kStreamMapSize] = {};
    map[0] = 9;

    // Literals and variables are shared.
    TreeNode* number = names_.emp_fields_[1].default_value;
    EXPECT_EQ(CMP_copy_tree(ctx, scratch, number, map, 0, false), number);
    TreeNode* variable = BLRP_make_node(ctx, 2);
    variable->kind = node_variable;
    variable->count = 0;
    EXPECT_EQ(CMP_copy_tree(ctx, scratch, variable, map, 0, false), variable);

    // A parameter is copied, but shared when remapping.
    TreeNode* parameter = BLRP_make_node(ctx, 4);
    parameter->kind = node_parameter;
    parameter->count = 0;
    // The parameter refers to its message by pointer. The copy has to keep that pointer, since the
    // message belongs to the request and is not copied.
    parameter->node(2) = scratch->slots[0].message;
    parameter->number(3) = 0;
    TreeNode* copied = CMP_copy_tree(ctx, scratch, parameter, map, 0, false);
    EXPECT_NE(copied, parameter);
    EXPECT_EQ(copied->node(2), parameter->node(2));
    EXPECT_EQ(CMP_copy_tree(ctx, scratch, parameter, map, 0, true), parameter);

    // Fields go through the map; VALUE takes the position's field.
    TreeNode* field = BLRP_make_field_node(ctx, 0, 2);
    field->node(2) = number;
    TreeNode* copy = CMP_copy_tree(ctx, scratch, field, map, 0, false);
    EXPECT_NE(copy, field);
    expect_field(copy, 9, 2);
    EXPECT_EQ(copy->node(2), number);  // the default-value tree stays
    TreeNode* value = BLRP_make_field_node(ctx, 0, 0);
    value->flags |= kNodeFieldValue;
    expect_field(CMP_copy_tree(ctx, scratch, value, map, 4, false), 9, 3);
    expect_field(CMP_copy_tree(ctx, scratch, value, map, 0, false), 9, 0);

    // Operators copy their operands; other arguments come along.
    TreeNode* sum = BLRP_make_node(ctx, 2);
    sum->kind = node_add;
    sum->node(0) = field;
    sum->node(1) = number;
    TreeNode* sum_copy = CMP_copy_tree(ctx, scratch, sum, map, 0, false);
    EXPECT_NE(sum_copy, sum);
    EXPECT_EQ(sum_copy->kind, node_add);
    expect_field(sum_copy->node(0), 9, 2);
    // Sharing applies within a copied tree too: the field operand is new and the literal is the
    // same node as before.
    EXPECT_EQ(sum_copy->node(1), number);

    // A record selection: its relation takes the next free stream, which the
    // map records; its boolean finds it there.
    TreeNode* rse = names_.dept_fields_[1].validation->node(0);
    // The number is read before the copy, because copying the record source advances the counter.
    const uint16_t next = scratch->next_stream;
    TreeNode* rse_copy = CMP_copy_tree(ctx, scratch, rse, map, 0, false);
    const TreeNode* relation = rse_copy->node(kRseStreams);
    EXPECT_NE(relation, rse->node(kRseStreams));
    EXPECT_EQ(relation->number(0), next);
    // The copy writes into the caller's map. The source was context 1 in the definition, so entry
    // 1 now leads to the new stream.
    EXPECT_EQ(map[1], next);
    EXPECT_EQ(scratch->next_stream, next + 1);
    EXPECT_EQ(scratch->slots[next].relation, &names_.emp_);
    // The 9 is what the map holds for stream 0.
    EXPECT_EQ(scratch->slots[next].view_stream, 9);
    // This works only if the sources are copied before the boolean; otherwise entry 1 of the map
    // would still be 0 when the condition is renumbered.
    expect_field(rse_copy->node(kRseBoolean)->node(0), next, 0);
    expect_field(rse_copy->node(kRseBoolean)->node(1), 9, 1);

    // Without a map a record source cannot be copied: an internal error.
    EXPECT_EQ(harness_.error_of([&] { CMP_copy_tree(ctx, scratch, rse, nullptr, 0, false); }), qel_bug_check);
}

TEST_F(CompilerPass1, CopiesRunOutOfStreamsWithAnError) {
    ParseScratch* scratch = parse(kNothing);
    ASSERT_NE(scratch, nullptr);
    // Streams are numbered from 0, so with the counter at the limit no number is left. The
    // selection has a single source, and that one already has to fail.
    scratch->next_stream = kBlrMaxStreams;
    uint8_t map[kStreamMapSize] = {};
    TreeNode* rse = names_.dept_fields_[1].validation->node(0);
    EXPECT_EQ(harness_.error_of([&] { CMP_copy_tree(context(), scratch, rse, map, 0, false); }),
              qel_too_many_contexts);
}

}  // namespace
