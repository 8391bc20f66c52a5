// blr_parser_test.cpp: the BLR parser over a small catalogue of names: every
// verb code accepted or refused, the kinds of version 4 and version 5, the
// node shapes of the edge cases, the errors with their offsets, and every
// truncated prefix of a request.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/errors/exceptions.h"
#include "common/memory/memory_pool.h"
#include "engine/data/values/data_types.h"
#include "engine/data/values/value_descriptor.h"
#include "engine/requests/blr/blr_parser.h"
#include "tests/engine/storage_harness.h"

using namespace Kolvane;

namespace {

// A relation EMP (id 130; fields ID 0, NAME 1), generator G, exceptions E1
// and E2, a procedure P of one input and one output, function F, index IDX.
class TestNames : public BlrNameResolver {
public:
    TestNames() {
        relation_.id = 130;
        relation_.name = const_cast<char*>("EMP");
        relation_.name_length = 3;
        relation_.flags = REL_scanned;
        procedure_.id = 7;
        procedure_.name = "P";
        procedure_.inputs = 1;
        procedure_.outputs = 1;
        procedure_.input_format = &format_;
        procedure_.output_format = &format_;
        format_.count = 2;
    }
    RelationBlock* find_relation(EngineContext*, std::string_view name) const override {
        return name == "EMP" ? &relation_ : nullptr;
    }
    RelationBlock* find_relation_by_id(EngineContext*, uint16_t id) const override {
        return id == 130 ? &relation_ : nullptr;
    }
    int find_field_id(EngineContext*, RelationBlock*, std::string_view name) const override {
        return name == "ID" ? 0 : name == "NAME" ? 1 : -1;
    }
    const BlrProcedure* find_procedure(EngineContext*, std::string_view name) const override {
        return name == "P" ? &procedure_ : nullptr;
    }
    const BlrProcedure* find_procedure_by_id(EngineContext*, uint16_t id) const override {
        return id == 7 ? &procedure_ : nullptr;
    }
    int find_procedure_output(EngineContext*, const BlrProcedure*, std::string_view name) const override {
        return name == "OUT" ? 0 : -1;
    }
    void* find_function(EngineContext*, std::string_view name, bool* has_entry) const override {
        *has_entry = true;
        return name == "F" ? const_cast<char*>("function F") : nullptr;
    }
    int find_generator(EngineContext*, std::string_view name) const override { return name == "G" ? 3 : -1; }
    int find_exception(EngineContext*, std::string_view name) const override {
        return name == "E1" ? 1 : name == "E2" ? 2 : -1;
    }
    int find_index(EngineContext*, RelationBlock*, std::string_view name) const override {
        return name == "IDX" ? 0 : -1;
    }

    mutable RelationBlock relation_;
    BlrProcedure procedure_;
    RecordFormat format_;
};

class BlrParser : public ::testing::Test {
protected:
    BlrParser() : harness_(test::StorageHarness::Options{.create = false, .enter_engine = false}) {}

    // Parses exactly these bytes (a vector of their size).
    ParseScratch* parse(const std::vector<uint8_t>& blr, bool internal = false) {
        bytes_ = blr;
        return BLRP_parse_request(harness_.context(), bytes_.data(), bytes_.size(), internal, &names_);
    }
    // -> the primary code (0 when the parse succeeded).
    QEL_STATUS error_of(const std::vector<uint8_t>& blr) {
        return harness_.error_of([&] { parse(blr); });
    }
    const QEL_STATUS* status() { return harness_.status(); }
    // The vector as words up to its terminator.
    std::vector<QEL_STATUS> words() {
        std::vector<QEL_STATUS> result;
        for (int i = 0; i + 1 < QEL_STATUS_LENGTH && status()[i] != 0; i += 2) {
            result.push_back(status()[i]);
            // texts are compared separately
            result.push_back(status()[i] == STATUS_ARG_STRING ? -2 : status()[i + 1]);
        }
        return result;
    }
    std::string string_at(int index) { return reinterpret_cast<const char*>(status()[index]); }

    test::StorageHarness harness_;
    TestNames names_;
    std::vector<uint8_t> bytes_;
};

// Operands that make a valid request of each accepted verb (with blr_eoc
// after them); written from the verbs' operand lists.
const std::vector<uint8_t> kRse = {blr_rse, 1, blr_rid, 130, 0, 0, blr_end};

std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST_F(BlrParser, EveryVerbCodeIsAcceptedOrRefusedAsTheVerbListSays) {
    // Codes refused wherever they stand, and codes that are clauses only.
    const std::set<int> refused = {0,   16,  32,  33,  46,  64,  66,  81,  82,  89,  90,  91,  92,  97,  98,  99,
                                   109, 110, 111, 112, 113, 114, 115, 116, 117, 118, 121, 122, 123, 132, 133, 136,
                                   137, 138, 148, 149, 153, 156, 157, 165, 166, 167, 168, 169, 170, 171, 172, 173,
                                   175, 178, 179, 182, 68,  69,  70,  71,  72,  73,  77,  80,  139, 140, 141, 142,
                                   143, 144, 145};
    for (int code = 0; code < 256; ++code) {
        // Filler operands: whatever the verb reads of them, a refusal is at offset 1.
        const std::vector<uint8_t> blr = {blr_version5, static_cast<uint8_t>(code), 0, 0, 0, 0, 0, 0, 0, 0};
        error_of(blr);
        const bool refused_here = status()[1] == qel_invalid_blr && status()[3] == 1 && status()[5] == qel_syntaxerr;
        const bool expect_refused = code >= 183 || code == 255 || refused.count(code);
        EXPECT_EQ(refused_here, expect_refused) << "code " << code;
        if (expect_refused && refused_here) {
            EXPECT_EQ(status()[11], code);
            if (code >= 183) {
                EXPECT_EQ(string_at(7), "invalid BLR code");
            }
        }
    }
}

TEST_F(BlrParser, VersionFourAndFiveKinds) {
    struct Case {
        std::vector<uint8_t> body;  // the verb and its operands
        int32_t kind4;
        int32_t kind5;
    };
    const std::vector<uint8_t> two_values = {blr_null, blr_null};
    const Case cases[] = {
        {join({{blr_add}, two_values}), 21, 143},
        {join({{blr_subtract}, two_values}), 50, 144},
        {join({{blr_multiply}, two_values}), 39, 145},
        {join({{blr_divide}, two_values}), 29, 146},
        {join({{blr_average}, kRse, {blr_null}}), 24, 151},
        {join({{blr_total}, kRse, {blr_null}}), 51, 154},
        {{blr_agg_total, blr_null}, 77, 147},
        {{blr_agg_average, blr_null}, 78, 148},
        {{blr_agg_total_distinct, blr_null}, 81, 149},
        {{blr_agg_average_distinct, blr_null}, 82, 150},
        {{blr_gen_id, 1, 'G', blr_null}, 44, 152},
        {{blr_set_generator, 1, 'G', blr_null}, 132, 153},
        // The same in both versions.
        {join({{blr_maximum}, kRse, {blr_null}}), 37, 37},
        {join({{blr_concatenate}, two_values}), 25, 25},
        {{blr_eql, blr_null, blr_null}, 53, 53},
        {{blr_gtr, blr_null, blr_null}, 56, 56},
        {{blr_geq, blr_null, blr_null}, 55, 55},
        {{blr_current_time}, 141, 141},
        {{blr_current_timestamp}, 142, 142},
        {{blr_agg_count_distinct, blr_null}, 80, 80},
        {{blr_ansi_like, blr_null, blr_null, blr_null}, 61, 61},
        {{blr_post_with_argument, blr_null, blr_null}, 20, 20},
        {{blr_post, blr_null}, 20, 20},
        {{blr_execute_varchar, blr_null}, 157, 157},
        {{blr_name_savepoint, 2, 'S', '1'}, 4, 4},
        {{blr_rollback_to_savepoint, 2, 'S', '1'}, 5, 5},
        {{blr_start_savepoint}, 113, 113},
        {{blr_extract, 2, blr_null}, 139, 139},
        {{blr_current_role}, 155, 155},
        {{blr_internal_info, blr_null}, 158, 158},
        {join({{blr_exists}, kRse}), 134, 134},
        {join({{blr_for}, kRse, {blr_begin, blr_end}}), 7, 7},
        {{blr_fetch, blr_rid, 130, 0, 0, blr_null, blr_begin, blr_end}, 7, 7},
    };
    for (const Case& c : cases) {
        for (const int version : {4, 5}) {
            std::vector<uint8_t> blr = join({{static_cast<uint8_t>(version)}, c.body, {blr_eoc}});
            ParseScratch* scratch = nullptr;
            ASSERT_EQ(harness_.error_of([&] { scratch = parse(blr); }), 0) << int(c.body[0]) << " v" << version;
            EXPECT_EQ(scratch->root->kind, version == 4 ? c.kind4 : c.kind5) << int(c.body[0]) << " v" << version;
        }
    }
}

TEST_F(BlrParser, EndOfListIsNoStatement) {
    // 255 cannot begin a statement.
    EXPECT_EQ(error_of({5, 255, 76}), qel_invalid_blr);
    EXPECT_EQ(status()[3], 1);
    EXPECT_EQ(status()[5], qel_syntaxerr);
    EXPECT_EQ(status()[11], 255);

    // if without else: the 255 is consumed and the node has two sub-nodes.
    ParseScratch* scratch = parse({5, blr_if, blr_eql, blr_null, blr_null, blr_begin, 255, 255, 76});
    EXPECT_EQ(scratch->root->kind, node_if);
    EXPECT_EQ(scratch->root->count, 2);
    EXPECT_EQ(scratch->root->node(2), nullptr);
    scratch = parse({5, blr_if, blr_eql, blr_null, blr_null, blr_begin, 255, blr_begin, 255, 76});
    EXPECT_EQ(scratch->root->count, 3);
    EXPECT_EQ(scratch->root->node(2)->kind, node_list);
    EXPECT_EQ(scratch->root->node(0)->flags & kNodeComparison, kNodeComparison);
}

TEST_F(BlrParser, DoubleLiteralIsTheNumbersText) {
    ParseScratch* scratch = parse({5, blr_literal, blr_double, 3, 0, '1', '.', '5', 76});
    const auto* d = scratch->root->descriptor();
    EXPECT_EQ(scratch->root->kind, node_literal);
    EXPECT_EQ(d->dtype, DT_INTEGER);
    EXPECT_EQ(d->length, 4);
    EXPECT_EQ(d->scale, -1);
    EXPECT_EQ(CONV_load<int32_t>(d->address), 15);

    scratch = parse({5, blr_literal, blr_double, 5, 0, '2', 'E', '1', '0', '0', 76});
    d = scratch->root->descriptor();
    EXPECT_EQ(d->dtype, DT_DOUBLE);
    EXPECT_DOUBLE_EQ(CONV_load<double>(d->address), 2e100);

    scratch = parse({5, blr_literal, blr_long, 0xFE, 0x39, 0x30, 0, 0, 76});
    d = scratch->root->descriptor();
    EXPECT_EQ(d->dtype, DT_INTEGER);
    EXPECT_EQ(d->scale, -2);
    EXPECT_EQ(CONV_load<int32_t>(d->address), 12345);
}

TEST_F(BlrParser, MessagesAndParameters) {
    // smallint then integer: offsets 0 and 4, length 8; text 3 then double: 0 and 8.
    ParseScratch* scratch =
        parse({5, blr_begin, blr_message, 0, 2, 0, blr_short, 0, blr_long, 0, blr_message, 1, 2, 0, blr_text, 3, 0,
               blr_double, 255, 76});
    ASSERT_NE(scratch->slots[0].message, nullptr);
    const auto* first = static_cast<const RecordFormat*>(scratch->slots[0].message->object(1));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first->fields[1].address), 4u);
    EXPECT_EQ(first->length, 8);
    const auto* second = static_cast<const RecordFormat*>(scratch->slots[1].message->object(1));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(second->fields[1].address), 8u);
    EXPECT_EQ(second->fields[0].sub_type, CS_ATTACHMENT);
    EXPECT_EQ(second->count, 2);
    EXPECT_EQ(scratch->highest_message, 1);

    // parameter2 whose null-flag field equals the field count: bad parameter
    // number at the offset of the word's last byte.
    const std::vector<uint8_t> bad = {5, blr_begin, blr_message, 0, 2, 0, blr_long, 0, blr_short, 0, blr_send, 0,
                                      blr_assignment, blr_parameter2, 0, 0, 0, 2, 0, blr_variable, 0, 0, 255, 76};
    EXPECT_EQ(error_of(bad), qel_invalid_blr);
    EXPECT_EQ(words(), (std::vector<QEL_STATUS>{1, qel_invalid_blr, 4, 18, 1, qel_badparnum}));
    EXPECT_EQ(qel_badparnum, 335544429);

    // An undeclared message.
    EXPECT_EQ(error_of({5, blr_send, 3, blr_begin, 255, 76}), qel_invalid_blr);
    EXPECT_EQ(status()[5], qel_badmsgnum);

    // A varying of 65535 characters does not fit a descriptor.
    EXPECT_EQ(error_of({5, blr_message, 0, 1, 0, blr_varying, 0xFF, 0xFF, 76}), qel_invalid_blr);
    EXPECT_EQ(status()[5], qel_imp_exc);
    // A message longer than 65535 bytes.
    EXPECT_EQ(error_of({5, blr_message, 0, 2, 0, blr_text, 0x00, 0x80, blr_text, 0x00, 0x80, 76}), qel_imp_exc);
    EXPECT_EQ(status()[3], qel_blktoobig);
    // An unknown data type.
    EXPECT_EQ(error_of({5, blr_message, 0, 1, 0, 99, 76}), qel_invalid_blr);
    EXPECT_EQ(status()[5], qel_datnotsup);
}

TEST_F(BlrParser, VersionErrors) {
    EXPECT_EQ(error_of({3, blr_begin, 255, 76}), qel_invalid_blr);
    EXPECT_EQ(words(), (std::vector<QEL_STATUS>{1, qel_invalid_blr, 4, 0, 1, qel_wroblrver, 4, 4, 4, 3}));
    EXPECT_EQ(qel_wroblrver, 335544412);
    EXPECT_EQ(error_of({5, blr_begin, 255, 77}), qel_invalid_blr);
    EXPECT_EQ(string_at(7), "end_of_command");
    EXPECT_EQ(status()[3], 3);
    EXPECT_EQ(error_of({}), qel_invalid_blr);
    EXPECT_EQ(string_at(7), "more BLR");
}

TEST_F(BlrParser, ContextsAndStreams) {
    EXPECT_EQ(error_of(join({{5, blr_for, blr_rse, 2, blr_rid, 130, 0, 4, blr_rid, 130, 0, 4, 255}, {blr_begin, 255, 76}})),
              qel_invalid_blr);
    EXPECT_EQ(status()[5], qel_ctxinuse);
    EXPECT_EQ(status()[3], 11);
    EXPECT_EQ(error_of({5, blr_erase, 9, 76}), qel_invalid_blr);
    EXPECT_EQ(status()[5], qel_ctxnotdef);

    // 256 record sources parse; a 257th is too many (before its context
    // byte is even read).
    for (const int count : {256, 257}) {
        std::vector<uint8_t> blr = {5, blr_begin};
        for (int i = 0; i < count; ++i) {
            const std::vector<uint8_t> store = {blr_store, blr_rid, 130, 0, static_cast<uint8_t>(i % 256), blr_begin,
                                                255};
            blr.insert(blr.end(), store.begin(), store.end());
        }
        blr.insert(blr.end(), {255, 76});
        if (count == 256) {
            ParseScratch* scratch = nullptr;
            ASSERT_EQ(harness_.error_of([&] { scratch = parse(blr); }), 0);
            EXPECT_EQ(scratch->next_stream, 256);
        } else {
            EXPECT_EQ(error_of(blr), qel_too_many_contexts);
        }
    }

    // modify: a second stream over the old stream's relation.
    ParseScratch* scratch =
        parse({5, blr_for, blr_rse, 1, blr_relation, 3, 'E', 'M', 'P', 2, 255, blr_modify, 2, 3, blr_assignment,
               blr_field, 2, 4, 'N', 'A', 'M', 'E', blr_field, 3, 2, 'I', 'D', 76});
    TreeNode* modify = scratch->root->node(1);
    EXPECT_EQ(modify->kind, node_modify);
    EXPECT_EQ(modify->number(4), 0);
    EXPECT_EQ(modify->number(5), 1);
    EXPECT_EQ(scratch->slots[1].relation, &names_.relation_);
    TreeNode* target = modify->node(0)->node(1);
    EXPECT_EQ(target->number(0), 1);
    EXPECT_EQ(target->number(1), 0);
}

TEST_F(BlrParser, RecordSelections) {
    // An outer join of three streams is refused; of two with a boolean accepted.
    EXPECT_EQ(error_of({5, blr_for, blr_rse, 3, blr_rid, 130, 0, 0, blr_rid, 130, 0, 1, blr_rid, 130, 0, 2,
                        blr_join_type, blr_left, blr_boolean, blr_eql, blr_null, blr_null, 255, blr_begin, 255, 76}),
              qel_invalid_blr);
    EXPECT_EQ(string_at(7), "record selection expression clause");
    ParseScratch* scratch = parse({5, blr_for, blr_rse, 2, blr_rid, 130, 0, 0, blr_rid, 130, 0, 1, blr_join_type,
                                   blr_left, blr_boolean, blr_eql, blr_null, blr_null, blr_rse_lock, blr_sort, 1,
                                   blr_nulls_flag, blr_descending, blr_null, 255, blr_begin, 255, 76});
    TreeNode* rse = scratch->root->node(0);
    EXPECT_EQ(rse->number(kRseJoinType), blr_left);
    EXPECT_EQ(rse->number(kRseFlags), kRseFlagLock);
    TreeNode* sort = rse->node(kRseSort);
    EXPECT_EQ(sort->kind, node_sort);
    EXPECT_EQ(sort->number(1), 1);  // descending
    EXPECT_EQ(sort->number(2), 1);  // nulls first

    EXPECT_EQ(error_of({5, blr_for, blr_rse, 1, blr_rid, 130, 0, 0, blr_join_type, 4, 255, blr_begin, 255, 76}),
              qel_invalid_blr);
    EXPECT_EQ(string_at(7), "join type clause");
    EXPECT_EQ(error_of({5, blr_any, blr_rs_stream, 1, blr_rid, 130, 0, 0, 255, 76}), qel_invalid_blr);
    EXPECT_EQ(string_at(7), "RSE");  // any wants an RSE; rs_stream is a TABLE
    EXPECT_EQ(error_of({5, blr_any, blr_rse, 1, blr_rs_stream, 1, blr_rid, 130, 0, 0, blr_first, blr_null, 255, 255,
                        76}),
              qel_invalid_blr);
    EXPECT_EQ(string_at(7), "rse stream clause");
    EXPECT_EQ(error_of({5, blr_select, blr_send, 0, blr_begin, 255, 255, 76}), qel_invalid_blr);
    EXPECT_EQ(string_at(7), "blr_receive");

    // singular gives the inner selection flagged.
    scratch = parse(join({{5, blr_any, blr_singular}, kRse, {76}}));
    EXPECT_EQ(scratch->root->node(0)->kind, node_rse);
    EXPECT_EQ(scratch->root->node(0)->flags & kNodeSingular, kNodeSingular);

    // group_by of no keys leaves the aggregate's grouping empty.
    scratch = parse(join({{5, blr_for, blr_rse, 1, blr_aggregate, 1},
                          kRse,
                          {blr_group_by, 0, blr_map, 1, 0, 0, 0, blr_agg_count, 255, blr_begin, 255, 76}}));
    TreeNode* aggregate = scratch->root->node(0)->node(kRseStreams);
    EXPECT_EQ(aggregate->kind, node_aggregate);
    EXPECT_EQ(aggregate->node(2), nullptr);
    EXPECT_EQ(aggregate->node(3)->kind, node_map);

    // A plan names an index of the relation.
    scratch = parse({5, blr_for, blr_rse, 1, blr_rid, 130, 0, 0, blr_plan, blr_retrieve, blr_rid, 130, 0, 0,
                     blr_indices, 1, 3, 'I', 'D', 'X', 255, blr_begin, 255, 76});
    EXPECT_EQ(scratch->root->node(0)->node(kRsePlan)->kind, node_retrieve);
    EXPECT_EQ(error_of({5, blr_for, blr_rse, 1, blr_rid, 130, 0, 0, blr_plan, blr_retrieve, blr_rid, 130, 0, 0,
                        blr_navigational, 2, 'N', 'O', 255, blr_begin, 255, 76}),
              qel_invalid_blr);
    EXPECT_EQ(status()[5], qel_indexname);
}

TEST_F(BlrParser, NamesResolvedOrRefused) {
    struct Case {
        std::vector<uint8_t> blr;
        QEL_STATUS specific;
        std::string first_text;
    };
    const Case cases[] = {
        {{5, blr_for, blr_rse, 1, blr_relation, 2, 'N', 'O', 0, 255, blr_begin, 255, 76}, qel_relnotdef, "NO"},
        {{5, blr_for, blr_rse, 1, blr_rid, 9, 0, 0, 255, blr_begin, 255, 76}, qel_relnotdef, "id 9"},
        {{5, blr_for, blr_rse, 1, blr_rid, 130, 0, 0, 255, blr_assignment, blr_field, 0, 1, 'X', blr_null, 76},
         qel_fldnotdef, "X"},
        {{5, blr_gen_id, 1, 'H', blr_null, 76}, qel_gennotdef, "H"},
        {{5, blr_function, 1, 'Q', 0, 76}, qel_funnotdef, "Q"},
        {{5, blr_exec_proc, 1, 'Q', 0, 0, 0, 0, 76}, qel_prcnotdef, "Q"},
        {{5, blr_execute_procedure_id, 8, 0, 0, 0, 0, 0, 76}, qel_prcnotdef, "id 8"},
        {{5, blr_exec_proc, 1, 'P', 2, 0, blr_null, blr_null, 1, 0, blr_null, 76}, qel_prcmismat, "P"},
        {{5, blr_abort, blr_exception, 1, 'X', 76}, qel_xcpnotdef, "X"},
        {{5, blr_abort, blr_vtd_code, 4, 'd', 'e', 'a', 'd', 76}, qel_codnotdef, "dead"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(c.blr), qel_invalid_blr) << c.first_text;
        EXPECT_EQ(status()[5], c.specific) << c.first_text;
        EXPECT_EQ(string_at(7), c.first_text);
    }
    // The missing field names its relation; a function's offset is its name's.
    error_of(cases[2].blr);
    EXPECT_EQ(string_at(9), "EMP");
    error_of(cases[4].blr);
    EXPECT_EQ(status()[3], 2);

    // Status-code names match whole, case-blind.
    ParseScratch* scratch = parse({5, blr_abort, blr_vtd_code, 8, 'D', 'e', 'a', 'd', 'l', 'o', 'c', 'k', 76});
    EXPECT_EQ(scratch->root->kind, node_abort);
    // A name longer than 31 characters is refused.
    std::vector<uint8_t> long_name = {5, blr_gen_id, 32};
    long_name.insert(long_name.end(), 32, 'G');
    long_name.insert(long_name.end(), {blr_null, 76});
    EXPECT_EQ(error_of(long_name), qel_invalid_blr);
    EXPECT_EQ(string_at(7), "name");
    EXPECT_EQ(status()[11], 32);
}

TEST_F(BlrParser, BackupToolGetsAWarningForAMissingField) {
    harness_.attachment()->flags |= ATT_backup;
    ParseScratch* scratch = nullptr;
    ASSERT_EQ(harness_.error_of([&] {
        scratch = parse({5, blr_for, blr_rse, 1, blr_rid, 130, 0, 0, 255, blr_assignment, blr_field, 0, 1, 'X',
                         blr_null, 76});
    }), 0);
    EXPECT_EQ(scratch->root->node(1)->node(0)->number(1), -1);
    EXPECT_EQ(status()[2], STATUS_ARG_WARNING);
    harness_.attachment()->flags &= ~ATT_backup;
}

TEST_F(BlrParser, DependenciesOfAnErrorHandler) {
    // Conditions {SQL code -803, exception E1, exception E2}.
    ParseScratch* scratch = parse({5, blr_block, blr_begin, 255, blr_error_handler, 3, 0, blr_sql_code, 0xDD, 0xFC,
                                   blr_exception, 2, 'E', '1', blr_exception, 2, 'E', '2', blr_begin, 255, 255, 76});
    std::vector<intptr_t> exceptions;
    for (StackNode* n = scratch->dependencies; n; n = n->next) {
        auto* dependency = static_cast<TreeNode*>(n->object);
        EXPECT_EQ(dependency->number(1), kDependencyException);
        exceptions.push_back(dependency->number(0));
    }
    EXPECT_EQ(exceptions, (std::vector<intptr_t>{2, 1}));
    TreeNode* handler = scratch->root->node(1)->node(0);
    EXPECT_EQ(handler->kind, node_error_handler);
}

// After a block's statement only error handlers stand: any other verb
// there is refused at its own offset, with its byte.
TEST_F(BlrParser, BlockHandlersAreErrorHandlersOnly) {
    const std::vector<uint8_t> handler = {blr_error_handler, 1, 0, blr_default_code, blr_begin, 255};
    struct Case {
        const char* name;
        std::vector<uint8_t> handlers;  // what follows the block's statement, up to its 255
        QEL_STATUS offset;              // of the refused verb; 0: accepted
    };
    const Case cases[] = {
        {"no handler", {}, 0},
        {"two handlers", join({handler, handler}), 0},
        {"an assignment", {blr_assignment, blr_null, blr_null}, 4},
        {"a second statement", {blr_begin, 255}, 4},
        {"a statement after a handler", join({handler, {blr_leave, 1}}), 10},
        {"a value", {blr_null}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> blr = join({{5, blr_block, blr_begin, 255}, c.handlers, {255, 76}});
        if (c.offset == 0) {
            ParseScratch* scratch = nullptr;
            ASSERT_EQ(harness_.error_of([&] { scratch = parse(blr); }), 0);
            TreeNode* list = scratch->root->node(1);
            for (int i = 0; i < list->count; ++i)
                EXPECT_EQ(list->node(i)->kind, node_error_handler);
            continue;
        }
        EXPECT_EQ(error_of(blr), qel_invalid_blr);
        EXPECT_EQ(status()[3], c.offset);
        EXPECT_EQ(status()[5], qel_syntaxerr);
        EXPECT_EQ(string_at(7), "blr_error_handler");
        EXPECT_EQ(status()[9], c.offset);
        EXPECT_EQ(status()[11], blr[static_cast<size_t>(c.offset)]);
    }
}

// The node step, the word reader and the error routine on a scratch record
// of the caller's: one node at the cursor, the cursor left behind it; a
// refusal leaves the cursor at the offending byte.
TEST_F(BlrParser, NodeStepWordAndErrorRoutines) {
    ParseScratch scratch;
    auto over = [&](const std::vector<uint8_t>& bytes) {
        bytes_ = bytes;
        scratch = ParseScratch{};
        scratch.start = scratch.cursor = bytes_.data();
        scratch.end = bytes_.data() + bytes_.size();
        scratch.resolver = &names_;
        BLRP_scratch_slot(harness_.context(), &scratch, kScratchInitialSlots - 1);
    };
    // Version 5 kinds unless the record says version 4.
    over({blr_add, blr_null, blr_literal, blr_short, 0, 7, 0, blr_eoc});
    TreeNode* node = BLRP_parse_node(harness_.context(), &scratch, BlrClass::value);
    EXPECT_EQ(node->kind, node_add2);
    EXPECT_EQ(node->node(1)->kind, node_literal);
    EXPECT_EQ(scratch.cursor, bytes_.data() + 7);
    over({blr_add, blr_null, blr_null});
    scratch.flags |= kScratchVersion4;
    EXPECT_EQ(BLRP_parse_node(harness_.context(), &scratch, BlrClass::any)->kind, node_add);

    // A verb of another class than expected.
    over({blr_null, blr_eql, blr_null, blr_null});
    scratch.cursor = bytes_.data() + 1;
    EXPECT_EQ(harness_.error_of([&] { BLRP_parse_node(harness_.context(), &scratch, BlrClass::statement); }),
              qel_invalid_blr);
    EXPECT_EQ(words(), (std::vector<QEL_STATUS>{1, qel_invalid_blr, 4, 1, 1, qel_syntaxerr, 2, -2, 4, 1, 4, blr_eql}));
    EXPECT_EQ(string_at(7), "statement");
    EXPECT_EQ(scratch.cursor, bytes_.data() + 1);

    // Words low byte first; a word cut short.
    over({0x34, 0x12, 0xFF, 0xFF, 0x01});
    EXPECT_EQ(BLRP_read_word(&scratch), 0x1234);
    EXPECT_EQ(BLRP_read_word(&scratch), 0xFFFF);
    EXPECT_EQ(harness_.error_of([&] { BLRP_read_word(&scratch); }), qel_invalid_blr);
    EXPECT_EQ(string_at(7), "more BLR");
    EXPECT_EQ(status()[3], 5);

    // An error names the byte read last and carries the code's arguments.
    over({blr_gen_id, 1, 'H'});
    BLRP_read_word(&scratch);
    EXPECT_EQ(harness_.error_of([&] { BLRP_error(&scratch, qel_gennotdef, STATUS_ARG_STRING, STATUS_word("H")); }),
              qel_invalid_blr);
    EXPECT_EQ(words(), (std::vector<QEL_STATUS>{1, qel_invalid_blr, 4, 1, 1, qel_gennotdef, 2, -2}));
    EXPECT_EQ(string_at(7), "H");
    EXPECT_EQ(scratch.cursor, bytes_.data() + 1);
}

TEST_F(BlrParser, ProceduresAndTheirMessages) {
    ParseScratch* scratch = parse({5, blr_begin, blr_message, 0, 1, 0, blr_long, 0, blr_declare, 0, 0, blr_long, 0,
                                   blr_exec_proc, 1, 'P', 1, 0, blr_null, 1, 0, blr_variable, 0, 0, 255, 76});
    TreeNode* call = scratch->root->node(2);
    EXPECT_EQ(call->kind, node_exec_proc);
    EXPECT_EQ(call->node(1)->number(0), 2);  // input message: highest + 1, at least 2
    EXPECT_EQ(call->node(3)->number(0), 3);
    TreeNode* input = call->node(0)->node(0);
    EXPECT_EQ(input->kind, node_assignment);
    EXPECT_EQ(input->node(1)->kind, node_parameter);
    EXPECT_EQ(input->node(1)->number(3), 0);
    EXPECT_EQ(input->node(1)->node(0)->number(3), 1);
    TreeNode* output = call->node(2)->node(0);
    EXPECT_EQ(output->node(0)->kind, node_parameter);
    EXPECT_EQ(output->node(1)->kind, node_variable);
    EXPECT_EQ(call->object(4), names_.procedure_.block);

    // A procedure stream: its output parameters are its fields.
    scratch = parse({5, blr_for, blr_rse, 1, blr_procedure, 1, 'P', 0, 1, 0, blr_null, 255, blr_assignment,
                     blr_field, 0, 3, 'O', 'U', 'T', blr_null, 76});
    EXPECT_EQ(scratch->root->node(0)->node(kRseStreams)->kind, node_procedure);
    EXPECT_EQ(scratch->root->node(1)->node(0)->number(1), 0);
    EXPECT_EQ(error_of({5, blr_for, blr_rse, 1, blr_pid, 7, 0, 0, 0, 0, 255, blr_begin, 255, 76}), qel_invalid_blr);
    EXPECT_EQ(status()[5], qel_prcmismat);
}

TEST_F(BlrParser, EveryTruncatedPrefixFailsCleanly) {
    const std::vector<uint8_t> request = {
        5, blr_begin, blr_message, 0, 2, 0, blr_long, 0, blr_varying, 10, 0, blr_declare, 0, 0, blr_int64, 2,
        blr_receive, 0, blr_for, blr_rse, 1, blr_relation, 3, 'E', 'M', 'P', 0, blr_boolean, blr_and,
        blr_eql, blr_field, 0, 2, 'I', 'D', blr_parameter, 0, 0, 0, blr_like, blr_field, 0, 4, 'N', 'A', 'M', 'E',
        blr_literal, blr_text2, 3, 0, 3, 0, 'A', 'B', '%', blr_sort, 1, blr_ascending, blr_fid, 0, 1, 0, 255,
        blr_if, blr_missing, blr_variable, 0, 0, blr_assignment, blr_literal, blr_double, 3, 0, '1', '.', '5',
        blr_variable, 0, 0, 255, blr_end, 76};
    ASSERT_EQ(harness_.error_of([&] { parse(request); }), 0) << words()[3] << " " << words()[5];
    for (size_t length = 0; length < request.size(); ++length) {
        const std::vector<uint8_t> prefix(request.begin(), request.begin() + static_cast<long>(length));
        EXPECT_EQ(error_of(prefix), qel_invalid_blr) << length;
    }
}

TEST_F(BlrParser, NestingHasALimit) {
    std::vector<uint8_t> blr = {5};
    blr.insert(blr.end(), 5000, blr_not);
    blr.insert(blr.end(), {blr_eql, blr_null, blr_null, 76});
    EXPECT_EQ(error_of(blr), qel_invalid_blr);
    EXPECT_EQ(status()[5], qel_imp_exc);
}

TEST_F(BlrParser, BoundParseBindsTheRelationsContexts) {
    ParseScratch* scratch = nullptr;
    const std::vector<uint8_t> trigger = {5, blr_assignment, blr_field, 0, 2, 'I', 'D', blr_field, 1, 2, 'I', 'D', 76};
    TreeNode* root = nullptr;
    ASSERT_EQ(harness_.error_of([&] {
        root = BLRP_parse_bound(harness_.context(), &names_.relation_, trigger.data(), trigger.size(), nullptr,
                                &scratch, true, 0, &names_);
    }), 0);
    EXPECT_EQ(root->node(0)->number(0), 0);
    EXPECT_EQ(root->node(1)->number(0), 1);
    EXPECT_EQ(scratch->next_stream, 2);
    const std::vector<uint8_t> bad = {3, blr_null, 76};
    EXPECT_EQ(harness_.error_of([&] {
        BLRP_parse_bound(harness_.context(), &names_.relation_, bad.data(), bad.size(), nullptr, nullptr, false, 0,
                         &names_);
    }), qel_metadata_corrupt);
    EXPECT_EQ(status()[3], qel_wroblrver);
}

}  // namespace
