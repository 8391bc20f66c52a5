// referential_actions_test.cpp: the action trigger bodies byte for byte, for
// one and two key pairs, each event and action.

#include "engine/entry/ddl/referential_actions.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "include/qvapi.h"

namespace Kolvane {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes field(uint8_t context, std::string_view name) {
    Bytes b{blr_field, context, static_cast<uint8_t>(name.size())};
    return b + Bytes(name.begin(), name.end());
}

// for (rse 1, relation CHILD 2, boolean ...)
Bytes selection(const Bytes& condition) {
    return Bytes{blr_for, blr_rse, 1, blr_relation, 5, 'C', 'H', 'I', 'L', 'D', 2, blr_boolean} + condition +
           Bytes{blr_end};
}

const ReferentialKey kOnePair{"CHILD", {"P"}, {"ID"}, {}};
const ReferentialKey kTwoPairs{"CHILD", {"A", "B"}, {"X", "Y"}, {}};

TEST(ActionTriggerBody, TypesFollowTheEvent) {
    EXPECT_EQ(DYN_action_trigger_type(ReferentialEvent::update), 4);
    EXPECT_EQ(DYN_action_trigger_type(ReferentialEvent::erase), 6);
}

TEST(ActionTriggerBody, DeleteCascadeErasesTheMatchingRows) {
    const Bytes match = Bytes{blr_eql} + field(2, "P") + field(0, "ID");
    EXPECT_EQ(DYN_action_trigger_blr(ReferentialEvent::erase, ReferentialAction::cascade, kOnePair),
              (Bytes{blr_version5} + selection(match) + Bytes{blr_erase, 2, blr_eoc}));

    // Two pairs: a right-nested conjunction, pair by pair in key order.
    const Bytes match2 = Bytes{blr_and, blr_eql} + field(2, "A") + field(0, "X") + Bytes{blr_eql} + field(2, "B") +
                         field(0, "Y");
    EXPECT_EQ(DYN_action_trigger_blr(ReferentialEvent::erase, ReferentialAction::cascade, kTwoPairs),
              (Bytes{blr_version5} + selection(match2) + Bytes{blr_erase, 2, blr_eoc}));
}

TEST(ActionTriggerBody, UpdateCascadeCopiesTheNewKeyWhenItChanged) {
    const Bytes changed = Bytes{blr_or, blr_neq} + field(0, "X") + field(1, "X") + Bytes{blr_neq} + field(0, "Y") +
                          field(1, "Y");
    const Bytes match = Bytes{blr_and, blr_eql} + field(2, "A") + field(0, "X") + Bytes{blr_eql} + field(2, "B") +
                        field(0, "Y");
    const Bytes assignments = Bytes{blr_assignment} + field(1, "X") + field(3, "A") + Bytes{blr_assignment} +
                              field(1, "Y") + field(3, "B");
    EXPECT_EQ(DYN_action_trigger_blr(ReferentialEvent::update, ReferentialAction::cascade, kTwoPairs),
              (Bytes{blr_version5, blr_if} + changed + Bytes{blr_begin, blr_begin} + selection(match) +
               Bytes{blr_modify, 2, 3, blr_begin} + assignments + Bytes{blr_end, blr_end, blr_end, blr_end, blr_eoc}));
}

TEST(ActionTriggerBody, SetNullAndSetDefaultAssignEachForeignColumn) {
    const Bytes match = Bytes{blr_eql} + field(2, "P") + field(0, "ID");
    const Bytes to_null = Bytes{blr_modify, 2, 3, blr_begin, blr_assignment, blr_null} + field(3, "P") + Bytes{blr_end};
    EXPECT_EQ(DYN_action_trigger_blr(ReferentialEvent::erase, ReferentialAction::set_null, kOnePair),
              (Bytes{blr_version5} + selection(match) + to_null + Bytes{blr_eoc}));
    EXPECT_EQ(DYN_action_trigger_blr(ReferentialEvent::update, ReferentialAction::set_null, kOnePair),
              (Bytes{blr_version5, blr_if, blr_neq} + field(0, "ID") + field(1, "ID") + Bytes{blr_begin, blr_begin} +
               selection(match) + to_null + Bytes{blr_end, blr_end, blr_end, blr_eoc}));

    // A default is copied as given; a column without one gets null.
    ReferentialKey key = kTwoPairs;
    const Bytes seven{blr_literal, blr_long, 0, 7, 0, 0, 0};
    key.defaults = {seven, {}};
    const Bytes match2 = Bytes{blr_and, blr_eql} + field(2, "A") + field(0, "X") + Bytes{blr_eql} + field(2, "B") +
                         field(0, "Y");
    EXPECT_EQ(DYN_action_trigger_blr(ReferentialEvent::erase, ReferentialAction::set_default, key),
              (Bytes{blr_version5} + selection(match2) + Bytes{blr_modify, 2, 3, blr_begin, blr_assignment} + seven +
               field(3, "A") + Bytes{blr_assignment, blr_null} + field(3, "B") + Bytes{blr_end, blr_eoc}));
}

}  // namespace
}  // namespace Kolvane
