// dispatch_calls_test.cpp: the status vector of a call, the first real
// error across implementations, and the scheduler bracket when a call is
// made from inside the scheduler.
#include "dispatch/handles/dispatch_calls.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/config/config.h"
#include "common/threads/scheduler.h"

namespace Kolvane {
namespace {

std::vector<QEL_STATUS> words(const QEL_STATUS* vector, int count) { return {vector, vector + count}; }

TEST(DispatchCalls, TheFirstErrorThatIsNotUnavailableIsKept) {
    struct Case {
        std::vector<QEL_STATUS> answers;  // in the order the implementations give them
        QEL_STATUS seen;                  // the caller's primary code afterwards
    };
    const Case cases[] = {
        {{qel_unavailable, qel_unavailable}, qel_unavailable},
        {{qel_unavailable, qel_lock_timeout, qel_unavailable, qel_obj_in_use}, qel_lock_timeout},
        {{qel_lock_timeout, qel_obj_in_use}, qel_lock_timeout},
        {{qel_lock_timeout, 0}, 0},
        {{qel_unavailable, 0}, 0},
    };
    for (const Case& c : cases) {
        QEL_STATUS caller[QEL_STATUS_LENGTH] = {};
        FirstErrorVector vectors(caller);
        for (QEL_STATUS code : c.answers) {
            QEL_STATUS* vector = vectors.next();
            DISP_post_code(vector, code);
            vectors.answered(code);
            if (!code)
                vectors.succeeded();
        }
        EXPECT_EQ(words(caller, 3), (std::vector<QEL_STATUS>{1, c.seen, 0})) << c.answers.size();
    }
}

TEST(DispatchCalls, ASuccessKeepsOnlyWarnings) {
    QEL_STATUS warned[QEL_STATUS_LENGTH] = {1, 0, STATUS_ARG_WARNING, qel_shutwarn, 0};
    DISP_keep_warnings(warned);
    EXPECT_EQ(words(warned, 5), (std::vector<QEL_STATUS>{1, 0, STATUS_ARG_WARNING, qel_shutwarn, 0}));
    QEL_STATUS other[QEL_STATUS_LENGTH] = {1, 0, STATUS_ARG_STRING, 7, 0};
    DISP_keep_warnings(other);
    EXPECT_EQ(words(other, 3), (std::vector<QEL_STATUS>{1, 0, 0}));

    // Without a vector the code is still returned.
    EXPECT_EQ(DISP_post_code(nullptr, qel_virmemexh), qel_virmemexh);
    DispatchStatus local(nullptr);
    EXPECT_EQ(words(local.get(), 3), (std::vector<QEL_STATUS>{1, 0, 0}));
}

TEST(DispatchCalls, ACallFromInsideTheSchedulerDoesNotEnterItAgain) {
    // The scheduler's thread records read the configuration; its defaults
    // serve here.
    CONF_set_file_optional(true);
    {
        DispatchEntry outer;
        EXPECT_TRUE(SCH_thread_holds_engine());
        {
            DispatchEntry inner;  // would wait for itself if it entered
            EXPECT_TRUE(SCH_thread_holds_engine());
        }
        // The inner bracket did not leave what it did not enter.
        EXPECT_TRUE(SCH_thread_holds_engine());
        QEL_STATUS vector[QEL_STATUS_LENGTH] = {1, qel_open_trans, 0};
        EXPECT_EQ(outer.leave_and_return(vector), qel_open_trans);
        EXPECT_FALSE(SCH_thread_holds_engine());
    }
    EXPECT_FALSE(SCH_thread_holds_engine());
    DISP_enter();
    EXPECT_TRUE(SCH_thread_holds_engine());
    QEL_STATUS vector[QEL_STATUS_LENGTH] = {1, qel_lock_timeout, 0};
    EXPECT_EQ(DISP_leave_and_return(vector), qel_lock_timeout);
    EXPECT_FALSE(SCH_thread_holds_engine());
}

}  // namespace
}  // namespace Kolvane
