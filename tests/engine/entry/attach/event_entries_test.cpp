// event_entries_test.cpp: event interest through the entries: the
// attachment's session opened on first use, a malformed block refused with
// the event manager's own error, and a cancel of an interest.
#include "engine/entry/attach/event_entries.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/engine/entry/attach/attach_fixture.h"

namespace Kolvane {
namespace {

using test::Dpb;

class EventEntries : public test::AttachTest {};

void ignore_delivery(void*, uint16_t, const uint8_t*) {}

TEST_F(EventEntries, InterestIsQueuedInTheAttachmentsSessionAndCancelled) {
    EngineHandle db = 0;
    ASSERT_EQ(create("a.kdb", Dpb().sysdba(), &db), 0) << status_text();
    AttachmentRecord* attachment = ENG_handle_object<AttachmentRecord>(db, EngineHandleKind::attachment);
    EXPECT_EQ(attachment->event_session, 0u);

    const std::vector<uint8_t> events = {1, 1, 'E', 0, 0, 0, 0};
    uint32_t id = 0;
    ASSERT_EQ(ENG_que_events(status(), db, &id, static_cast<uint16_t>(events.size()), events.data(), &ignore_delivery,
                             nullptr),
              0)
        << status_text();
    EXPECT_NE(id, 0u);
    const uint32_t session = attachment->event_session;
    EXPECT_NE(session, 0u);

    // A name that runs past the block: the manager's refusal is the call's.
    const std::vector<uint8_t> malformed = {1, 5, 'A', 'B'};
    uint32_t none = 0;
    EXPECT_NE(ENG_que_events(status(), db, &none, static_cast<uint16_t>(malformed.size()), malformed.data(),
                             &ignore_delivery, nullptr),
              0);
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(attachment->event_session, session) << "one session for the attachment";

    EXPECT_EQ(ENG_cancel_events(status(), db, &id), 0);
    EXPECT_EQ(ENG_cancel_events(status(), db, &id), 0) << "a cancelled interest is ignored";
    EXPECT_EQ(ENG_cancel_events(status(), 0x77, &id), qel_bad_db_handle);
    ENG_close_event_session(attachment);
    EXPECT_EQ(attachment->event_session, 0u);
    EXPECT_EQ(detach(&db), 0);
}

}  // namespace
}  // namespace Kolvane
