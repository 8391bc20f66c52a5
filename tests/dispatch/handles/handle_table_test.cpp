// handle_table_test.cpp: handle values, their kinds and generations, and
// the refusal of stale and forged values.
#include "dispatch/handles/handle_table.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace Kolvane {
namespace {

TEST(HandleTable, AValueNamesOneLiveRecordOfItsKindOnly) {
    const uint32_t before = DISP_handle_count();
    const uint32_t database = DISP_new_handle(1, DispatchKind::database);
    const uint32_t request = DISP_new_handle(1, DispatchKind::request);
    ASSERT_NE(database, 0u);
    ASSERT_NE(request, 0u);
    EXPECT_NE(database, request);
    EXPECT_EQ(DISP_handle_count(), before + 2);

    DispatchHandle* record = DISP_handle(database, DispatchKind::database);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->type, DispatchKind::database);
    EXPECT_EQ(record->implementation, 1);
    EXPECT_EQ(record->implementation_handle, 0u);
    EXPECT_EQ(DISP_handle(database, DispatchKind::request), nullptr);
    EXPECT_EQ(DISP_handle(request, DispatchKind::database), nullptr);
    EXPECT_EQ(DISP_handle_kind(request), DispatchKind::request);

    DISP_free_handle(database);
    DISP_free_handle(request);
    EXPECT_EQ(DISP_handle(database, DispatchKind::database), nullptr);
    EXPECT_EQ(DISP_handle_kind(database), DispatchKind::none);
    EXPECT_EQ(DISP_handle_count(), before);
    // A second free of the same value changes nothing.
    DISP_free_handle(database);
    EXPECT_EQ(DISP_handle_count(), before);
}

TEST(HandleTable, AReusedSlotRefusesTheValuesItHadBefore) {
    // Free and make many times: each freed value stays refused even when
    // its slot serves a new handle.
    std::vector<uint32_t> freed;
    for (int round = 0; round < 3000; ++round) {
        const uint32_t value = DISP_new_handle(1, DispatchKind::transaction);
        ASSERT_NE(value, 0u);
        DISP_free_handle(value);
        freed.push_back(value);
    }
    const uint32_t live = DISP_new_handle(1, DispatchKind::transaction);
    std::set<uint32_t> distinct(freed.begin(), freed.end());
    distinct.erase(live);
    for (uint32_t value : distinct)
        EXPECT_EQ(DISP_handle(value, DispatchKind::transaction), nullptr) << value;
    EXPECT_NE(DISP_handle(live, DispatchKind::transaction), nullptr);
    DISP_free_handle(live);
}

TEST(HandleTable, ForgedValuesAreRefusedWithoutReadingOutsideTheTable) {
    const uint32_t live = DISP_new_handle(1, DispatchKind::blob);
    for (uint32_t value : {0u, 1u, 0xFFFFFFFFu, kHandleIndexMask, live ^ (1u << kHandleIndexBits), live + 1,
                           live & kHandleIndexMask, 0x80000000u | 12345u}) {
        if (value == live)
            continue;
        EXPECT_EQ(DISP_handle(value, DispatchKind::blob), nullptr) << value;
        EXPECT_EQ(DISP_handle_kind(value), DispatchKind::none) << value;
        DISP_free_handle(value);  // ignored
    }
    EXPECT_NE(DISP_handle(live, DispatchKind::blob), nullptr);
    DISP_free_handle(live);
}

TEST(HandleTable, EachKindHasItsCode) {
    const std::pair<DispatchKind, QEL_STATUS> cases[] = {
        {DispatchKind::database, 335544324}, {DispatchKind::transaction, 335544332}, {DispatchKind::request, 335544327},
        {DispatchKind::blob, 335544328},     {DispatchKind::statement, 335544485},   {DispatchKind::service, 335544559},
    };
    for (const auto& [kind, code] : cases)
        EXPECT_EQ(DISP_kind_code(kind), code) << static_cast<int>(kind);
}

TEST(HandleTable, ASubTransactionIsFoundAlongTheChain) {
    const uint32_t first_db = DISP_new_handle(1, DispatchKind::database);
    const uint32_t second_db = DISP_new_handle(1, DispatchKind::database);
    const uint32_t head = DISP_new_handle(1, DispatchKind::transaction);
    const uint32_t tail = DISP_new_handle(1, DispatchKind::transaction);
    DISP_handle(head, DispatchKind::transaction)->parent = first_db;
    DISP_handle(head, DispatchKind::transaction)->next = tail;
    DISP_handle(tail, DispatchKind::transaction)->parent = second_db;
    EXPECT_EQ(DISP_find_sub_transaction(first_db, head), head);
    EXPECT_EQ(DISP_find_sub_transaction(second_db, head), tail);
    EXPECT_EQ(DISP_find_sub_transaction(second_db, tail), tail);
    EXPECT_EQ(DISP_find_sub_transaction(first_db, tail), 0u);
    // A chain that runs into a freed handle ends there.
    DISP_free_handle(tail);
    EXPECT_EQ(DISP_find_sub_transaction(second_db, head), 0u);
    // A chain that loops back on itself ends too.
    DISP_handle(head, DispatchKind::transaction)->next = head;
    EXPECT_EQ(DISP_find_sub_transaction(second_db, head), 0u);
    for (uint32_t value : {first_db, second_db, head})
        DISP_free_handle(value);
}

}  // namespace
}  // namespace Kolvane
