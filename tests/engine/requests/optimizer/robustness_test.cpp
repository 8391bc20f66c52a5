// robustness_test.cpp: requests that parse, however they were bent, come out
// of the optimizer as record sources or as a posted error: never a crash, a
// bugcheck or memory misused (the sanitizers watch).
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/engine/requests/optimizer/optimizer_fixture.h"

using namespace Kolvane;
using namespace Kolvane::test::optz;

namespace {

class OptimizerRobustness : public OptimizerTest {};

TEST_F(OptimizerRobustness, BentRequestsCompileOrFailCleanly) {
    const std::vector<Column> columns = {integer_column("A"), integer_column("B"), char_column("N", 10)};
    RelationBlock* t = relation(130, "T", columns, 5);
    RelationBlock* u = relation(131, "U", columns, 9);
    index(t, "TA", {0});
    index(t, "TAB", {0, 1});
    index(t, "TN", {2});
    index(u, "UA", {0}, IDXF_UNIQUE);
    index(u, "UB", {1}, IDXF_DESCENDING);
    const Bytes t_a = fid(0, 0), u_a = fid(1, 0);
    const std::vector<Bytes> seeds = {
        for_loop(rse({{130, 0}, {131, 1}},
                     where(both(eql(t_a, fid(1, 1)), either(eql(fid(0, 1), literal(3)),
                                                          binary(blr_starting, fid(0, 2), text("x"))))))),
        for_loop(rse({{130, 0}, {131, 1}}, join({where(eql(t_a, u_a)), {blr_sort, 2, blr_ascending}, t_a,
                                                 {blr_descending}, fid(1, 1), {blr_project, 1}, fid(0, 1)}))),
        for_loop(join({{blr_rse, 2}, rid(130, 0), rid(131, 1), {blr_join_type, blr_left, blr_boolean}, eql(t_a, u_a),
                       {blr_end}})),
        for_loop(join({{blr_rse, 1, blr_aggregate, 2, blr_rse, 1}, rid(130, 0), {blr_end, blr_group_by, 1},
                       fid(0, 1), {blr_map, 2, 0, 0, 0}, fid(0, 1), {1, 0, blr_agg_max}, t_a,
                       {blr_sort, 1, blr_ascending}, fid(2, 0), {blr_end}})),
        for_loop(join({{blr_rse, 1, blr_union, 2, 2}, rse({{130, 0}}, where(eql(t_a, literal(1)))),
                       {blr_map, 1, 0, 0, 0}, t_a, rse({{131, 1}}), {blr_map, 1, 0, 0, 0}, u_a, {blr_end}})),
        for_loop(rse({{130, 0}}, join({where(join({{blr_between}, t_a, literal(1), literal(9)})), {blr_first},
                                       literal(3)}))),
        for_loop(rse({{130, 0}, {131, 1}, {130, 2}}, where(both(eql(t_a, u_a), eql(fid(2, 1), fid(1, 1)))))),
    };
    for (const Bytes& seed : seeds)
        ASSERT_EQ(compile_error(seed), 0);
    std::mt19937 random(7);
    for (int round = 0; round < 4000; ++round) {
        Bytes bytes = seeds[static_cast<size_t>(round) % seeds.size()];
        const int edits = 1 + static_cast<int>(random() % 3);
        for (int e = 0; e < edits; ++e) {
            const size_t at = random() % bytes.size();
            switch (random() % 3) {
            case 0:
                bytes[at] = static_cast<uint8_t>(random());
                break;
            case 1:
                bytes[at] = static_cast<uint8_t>(bytes[at] ^ (1u << (random() % 8)));
                break;
            default:
                bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes[(at + 3) % bytes.size()]);
                break;
            }
        }
        const QEL_STATUS code = compile_error(bytes);
        ASSERT_NE(code, qel_bug_check) << "round " << round;
    }
}

}  // namespace
