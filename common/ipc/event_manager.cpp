// event_manager.cpp: the event manager over the shared event table: mapping
// the table and following its growth, the table mutex with the repair of an
// abandoned holder's queue operation, allocation with growth, sessions,
// requests and interests, posting, waking other processes through their
// signal events, and the watcher thread that delivers.
//
// Invariants:
//  1. Every change of the table is made holding the table mutex, and every
//     pointer into the table is taken after the last acquire or allocation
//     (both may move the view); offsets are what survives a release.
//  2. The holder word names the holding process while the mutex is held and
//     is 0 otherwise; finding it set (or the mutex abandoned) on acquire
//     means the last holder died, and its one queue operation is repaired.
//  3. The watcher takes its wake-up generation while it holds the table,
//     before it delivers, so that a wake-up posted meanwhile is not lost.
//  4. A session with its being-delivered flag set is freed only by the
//     watcher delivering it (event_table.h, invariant 6); the sessions set
//     below holds exactly this process's open sessions.
//  5. Tokens (routines, arguments) are looked up and released only by the
//     process that made them; the blocks of another process are deleted only
//     once that process is dead.
// A request goes: EVT_queue_interest -> satisfied (a post, or at once) ->
// deleted by the watcher just before its routine runs (deliver); or deleted
// by EVT_cancel_interest, EVT_close_session or the deletion of its process.
#include "common/ipc/event_manager.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "common/process/cleanups.h"
#include "common/config/config.h"
#include "common/config/host_process.h"
#include "common/process/named_mutex.h"
#include "common/process/process_signals.h"
#include "common/threads/scheduler.h"
#include "common/errors/server_log.h"
#include "common/process/shared_region.h"
#include "common/errors/status_vector.h"
#include "common/threads/thread_support.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/token.h"

namespace Kolvane {

namespace {


// Queue heads and links, as offsets within their blocks.
constexpr uint32_t kHeaderEvents = offsetof(EventTable, evh_events);
constexpr uint32_t kHeaderProcesses = offsetof(EventTable, evh_processes);
constexpr uint32_t kProcessLink = offsetof(EventProcessBlock, prb_processes);
constexpr uint32_t kProcessSessions = offsetof(EventProcessBlock, prb_sessions);
constexpr uint32_t kSessionLink = offsetof(EventSessionBlock, ses_sessions);
constexpr uint32_t kSessionRequests = offsetof(EventSessionBlock, ses_requests);
constexpr uint32_t kRequestLink = offsetof(EventRequestBlock, req_requests);
constexpr uint32_t kEventLink = offsetof(EventBlock, evnt_events);
constexpr uint32_t kEventInterests = offsetof(EventBlock, evnt_interests);
constexpr uint32_t kInterestLink = offsetof(EventInterestBlock, rint_interests);

// Closing a session that is being delivered: the rounds and their length
// (EVT_set_close_wait).
std::atomic<int> close_rounds{EVT_default_close_wait.rounds};
std::atomic<uint32_t> close_round_ms{EVT_default_close_wait.round_ms};
// How long the end of the watcher is awaited.
constexpr int64_t kWatcherEndMs = 15000;

constexpr const char* kSpaceText = "Event table space exhausted";
constexpr const char* kMalformedText = "malformed event parameter block";
constexpr const char* kSessionText = "invalid event session";
constexpr const char* kNameText = "event name too long";
constexpr const char* kTooLongText = "event parameter block too long";
constexpr const char* kThreadText = "cannot start thread";

// The process's view.  base and length change only under the table mutex
// (the holder follows or makes growth); so do process, sessions and closing.
struct EventState {
    std::mutex map_lock;  // mapping and unmapping
    std::atomic<bool> mapped{false};
    SharedRegion region;
    NamedMutex mutex;
    bool mutex_failed = false;
    bool format_failed = false;
    uint8_t* base = nullptr;
    uint32_t length = 0;
    uint32_t pid = 0;
    uint32_t process = 0;               // this process's block, 0 none
    std::set<uint32_t> sessions;        // this process's open sessions
    std::set<uint32_t> closing;         // sessions whose close is waiting
    plat::SyncObject* wakeup = nullptr; // this process's signal-1200 event
    plat::Token wakeup_token = plat::kNullToken;
    plat::ThreadHandle watcher;
    std::atomic<uint32_t> watcher_id{0};
    std::atomic<bool> watcher_stop{false};
};

EventState& state() {
    // Never destroyed: exit cleanups and late threads may still reach it.
    static EventState* instance = new EventState;
    return *instance;
}

thread_local bool t_holding = false;
// On the watcher: the session whose routine is running.
thread_local uint32_t t_delivering = 0;

uint8_t* B() { return state().base; }
EventTable* H() { return EVT_header(state().base); }
template <typename T>
T* at(uint32_t offset) {
    return EVT_at<T>(state().base, offset);
}
OffsetQueue* link_at(uint32_t offset) { return at<OffsetQueue>(offset); }

// ---- errors ----

void set_success(QEL_STATUS* status) {
    status[0] = STATUS_ARG_CODE;
    status[1] = 0;
    status[2] = STATUS_ARG_END;
}

void set_error(QEL_STATUS* status, QEL_STATUS code, const char* text) {
    status[0] = STATUS_ARG_CODE;
    status[1] = code;
    status[2] = STATUS_ARG_STRING;
    status[3] = STATUS_word(text);
    status[4] = STATUS_ARG_END;
}

[[noreturn]] void EVT_fatal(const char* text, int code) {
    vtd__write_log("EVENT: %s error, status = %d", text, code);
    std::fprintf(stderr, "EVENT: %s error, status = %d\n", text, code);
    std::fflush(stderr);
    plat::process::exit(1);
}

void punt(const char* text) {
    std::printf("(EVENT) punt: global region corrupt -- %s\n", text);
    std::fflush(stdout);
}

// ---- the table mutex ----

// Takes the table.  A table that another process has grown is mapped anew
// before anything is read past the old view.  -> false with the status set
// (the table not held) when that mapping fails.
bool acquire_table(QEL_STATUS* status) {
    EventState& s = state();
    if (SYNC_named_mutex_lock(&s.mutex) != 0)
        EVT_fatal("mutex lock", errno);
    t_holding = true;
    const bool abandoned = s.mutex.abandoned;
    const uint32_t length = H()->evh_length;
    if (length > s.length) {
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        void* view = SYNC_remap_shared_file(local, &s.region, length, false);
        if (!view) {
            t_holding = false;
            SYNC_named_mutex_unlock(&s.mutex);
            if (status)
                std::memcpy(status, local, sizeof local);
            return false;
        }
        s.base = static_cast<uint8_t*>(view);
        s.length = length;
    }
    EventTable* header = H();
    const uint32_t prior = header->evh_current_process;
    header->evh_current_process = s.process ? s.process : EVT_HOLDER_NO_PROCESS;
    if (prior != 0 || abandoned)
        EVT_repair_queue(B());
    return true;
}

void EVT_release_table() {
    EventState& s = state();
    H()->evh_current_process = 0;
    t_holding = false;
    if (SYNC_named_mutex_unlock(&s.mutex) != 0)
        EVT_fatal("mutex lock", errno);
}

// Acquires, trying again while this process cannot follow the table's
// growth (for steps that must take the table back).
void acquire_table_again() {
    while (!acquire_table(nullptr))
        plat::sleep_ms(100);
}

// The event table's routines for its holds (process/named_mutex.h).
struct EventTableMutex {
    static bool acquire(QEL_STATUS* status) { return acquire_table(status); }
    static void acquire_again() { acquire_table_again(); }
    static bool holding() { return t_holding; }
    static void release() { EVT_release_table(); }
};
using TableHold = TableMutexHold<EventTableMutex>;

// Sleeps outside the engine scheduler.
void sleep_outside_engine(uint32_t milliseconds) {
    const bool in_engine = SCH_thread_holds_engine();
    if (in_engine)
        SCH_release_engine();
    plat::sleep_ms(milliseconds);
    if (in_engine)
        SCH_acquire_engine();
}

// ---- allocation ----

// Maps the table longer by enough steps of 32768 bytes for `size`.
bool grow(uint32_t size) {
    EventState& s = state();
    const uint64_t old_length = H()->evh_length;
    const uint64_t steps = (static_cast<uint64_t>(size) + EVT_TABLE_GROWTH - 1) / EVT_TABLE_GROWTH;
    const uint64_t new_length = old_length + (steps ? steps : 1) * EVT_TABLE_GROWTH;
    if (new_length > EVT_MAX_TABLE_LENGTH)
        return false;
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    void* view = SYNC_remap_shared_file(local, &s.region, static_cast<int64_t>(new_length), true);
    if (!view)
        return false;
    s.base = static_cast<uint8_t*>(view);
    s.length = static_cast<uint32_t>(new_length);
    if (const char* problem = EVT_extend_table(B(), static_cast<uint32_t>(new_length)))
        punt(problem);
    return true;
}

// A zeroed block of the type, the table grown when nothing fits (unless
// no_growth).  -> 0 with the status set when there is no room.
uint32_t alloc_global(uint8_t type, uint32_t size, bool no_growth, QEL_STATUS* status) {
    uint32_t block = EVT_allocate_block(B(), type, size);
    if (!block && !no_growth && grow(size))
        block = EVT_allocate_block(B(), type, size);
    if (!block) {
        vtd__write_log("alloc_global: Event table space exhausted");
        if (status)
            set_error(status, qel_random, kSpaceText);
    }
    return block;
}

void free_global(uint32_t block) {
    if (const char* problem = EVT_free_block(B(), block))
        punt(problem);
}

// ---- events ----

uint32_t find_event(uint32_t parent, const uint8_t* name, uint32_t length) {
    for (uint32_t link = link_at(kHeaderEvents)->srq_forward; link != kHeaderEvents;
         link = link_at(link)->srq_forward) {
        const EventBlock* event = EVT_at<EventBlock>(B(), link - kEventLink);
        if (event->evnt_parent == parent && event->evnt_length == length &&
            (length == 0 || std::memcmp(EVT_name_of(event), name, length) == 0))
            return link - kEventLink;
    }
    return 0;
}

uint32_t make_event(uint32_t parent, const uint8_t* name, uint32_t length, QEL_STATUS* status) {
    const uint32_t offset = alloc_global(EVT_TYPE_EVENT, EVT_event_block_size(length), false, status);
    if (!offset)
        return 0;
    EventBlock* event = at<EventBlock>(offset);
    EVT_queue_init(B(), offset + kEventLink);
    EVT_queue_init(B(), offset + kEventInterests);
    event->evnt_parent = parent;
    event->evnt_length = static_cast<uint16_t>(length);
    if (length)
        std::memcpy(EVT_name_of(event), name, length);
    EVT_queue_insert(B(), kHeaderEvents, offset + kEventLink);
    if (parent)
        ++at<EventBlock>(parent)->evnt_count;
    return offset;
}

// Frees an event; a child counts its parent down, and the parent goes with
// its last child.  -> true when the parent went too.
bool delete_event(uint32_t offset) {
    const uint32_t parent = at<EventBlock>(offset)->evnt_parent;
    EVT_queue_remove(B(), offset + kEventLink);
    free_global(offset);
    if (parent) {
        EventBlock* block = at<EventBlock>(parent);
        if (--block->evnt_count <= 0) {
            EVT_queue_remove(B(), parent + kEventLink);
            free_global(parent);
            return true;
        }
    }
    return false;
}

// Frees an event that is left without use: a child without interests (->
// true when its parent went with it), a parent without children.
bool drop_if_unused(uint32_t offset) {
    EventBlock* event = at<EventBlock>(offset);
    if (!EVT_queue_empty(B(), offset + kEventInterests))
        return false;
    if (event->evnt_parent)
        return delete_event(offset);
    if (event->evnt_count <= 0) {
        EVT_queue_remove(B(), offset + kEventLink);
        free_global(offset);
    }
    return false;
}

// ---- requests and sessions ----

// The session's kept interest on the event, 0 when none; with take it is
// also unlinked from the kept list.
uint32_t kept_interest(uint32_t session, uint32_t event, bool take) {
    uint32_t prior = 0;
    for (uint32_t interest = at<EventSessionBlock>(session)->ses_interests; interest;
         interest = at<EventInterestBlock>(interest)->rint_next) {
        if (at<EventInterestBlock>(interest)->rint_event == event) {
            if (take) {
                const uint32_t next = at<EventInterestBlock>(interest)->rint_next;
                if (prior)
                    at<EventInterestBlock>(prior)->rint_next = next;
                else
                    at<EventSessionBlock>(session)->ses_interests = next;
                at<EventInterestBlock>(interest)->rint_next = 0;
            }
            return interest;
        }
        prior = interest;
    }
    return 0;
}

// Unlinks and frees a request.  Each of its interests is offered to
// drop(interest, item), which frees it and answers true, or answers false
// to have it go to the session's kept list.  ours: the request's tokens are
// this process's and are released.
template <typename Drop>
void free_request(uint32_t request, bool ours, Drop drop) {
    EventRequestBlock* block = at<EventRequestBlock>(request);
    const uint32_t session = block->req_session;
    uint32_t interest = block->req_interests;
    block->req_interests = 0;
    while (interest) {
        EventInterestBlock* item = at<EventInterestBlock>(interest);
        const uint32_t next = item->rint_next;
        item->rint_request = 0;
        if (!drop(interest, item)) {
            item->rint_next = at<EventSessionBlock>(session)->ses_interests;
            at<EventSessionBlock>(session)->ses_interests = interest;
        }
        interest = next;
    }
    block = at<EventRequestBlock>(request);
    EVT_queue_remove(B(), request + kRequestLink);
    if (ours) {
        plat::token_release(block->req_ast);
        plat::token_release(block->req_ast_arg);
    }
    free_global(request);
}

// Deletes a request: each interest goes to the session's kept list when the
// session keeps none on that event yet, else it is freed.  ours: the tokens
// are this process's and are released.
void delete_request(uint32_t request, bool ours) {
    const uint32_t session = at<EventRequestBlock>(request)->req_session;
    free_request(request, ours, [session](uint32_t interest, const EventInterestBlock* item) {
        if (!kept_interest(session, item->rint_event, false))
            return false;
        EVT_queue_remove(B(), interest + kInterestLink);
        free_global(interest);
        return true;
    });
}

// Deletes every request of the session and frees its kept interests, with
// the events left without interests.
void empty_session(uint32_t session, bool ours) {
    const uint32_t head = session + kSessionRequests;
    while (!EVT_queue_empty(B(), head))
        delete_request(link_at(head)->srq_forward - kRequestLink, ours);
    uint32_t interest = at<EventSessionBlock>(session)->ses_interests;
    at<EventSessionBlock>(session)->ses_interests = 0;
    while (interest) {
        const uint32_t next = at<EventInterestBlock>(interest)->rint_next;
        const uint32_t event = at<EventInterestBlock>(interest)->rint_event;
        EVT_queue_remove(B(), interest + kInterestLink);
        free_global(interest);
        drop_if_unused(event);
        interest = next;
    }
}

// Takes back a request that could not be completed: the interests this
// call allocated (made) are freed with the events they leave unused, those
// it took from the session's kept list go back there.  -> true when a
// parent event went with its last child.
bool undo_request(uint32_t request, const std::vector<uint32_t>& made) {
    bool parent_gone = false;
    free_request(request, true, [&](uint32_t interest, const EventInterestBlock* item) {
        if (std::find(made.begin(), made.end(), interest) == made.end())
            return false;
        const uint32_t event = item->rint_event;
        EVT_queue_remove(B(), interest + kInterestLink);
        free_global(interest);
        parent_gone = drop_if_unused(event) || parent_gone;
        return true;
    });
    return parent_gone;
}

void free_session(uint32_t session) {
    EVT_queue_remove(B(), session + kSessionLink);
    free_global(session);
    state().sessions.erase(session);
}

// While another thread delivers the session, waits (bounded) for that
// delivery to end, the table released around each pause.
void await_delivery_end(TableHold& hold, uint32_t session) {
    if (t_delivering == session || !(at<EventSessionBlock>(session)->ses_flags & EVT_SESSION_DELIVERING))
        return;
    const int rounds = close_rounds.load();
    const uint32_t round_ms = close_round_ms.load();
    for (int round = 0; round < rounds; ++round) {
        hold.release();
        sleep_outside_engine(round_ms);
        hold.acquire_again();
        if (!(at<EventSessionBlock>(session)->ses_flags & EVT_SESSION_DELIVERING))
            break;
    }
}

// Deletes a session.  A session being delivered is only emptied and marked
// closed, and its watcher frees it, unless force: then it is freed whatever
// its flags say (its process is gone or going).
void delete_session(uint32_t session, bool ours, bool force) {
    empty_session(session, ours);
    EventSessionBlock* block = at<EventSessionBlock>(session);
    if (!force && (block->ses_flags & EVT_SESSION_DELIVERING)) {
        block->ses_flags |= EVT_SESSION_CLOSED;
        return;
    }
    free_session(session);
}

// Deletes a process block with its sessions.  ours: this process's own
// block (its watcher has ended or is the caller).
void delete_process(uint32_t process, bool ours) {
    const uint32_t head = process + kProcessSessions;
    while (!EVT_queue_empty(B(), head))
        delete_session(link_at(head)->srq_forward - kSessionLink, ours, true);
    EVT_queue_remove(B(), process + kProcessLink);
    free_global(process);
    if (ours) {
        state().process = 0;
        H()->evh_current_process = EVT_HOLDER_NO_PROCESS;
    }
}

// Deletes the blocks of processes that have ended, and any block left under
// this process's id by an earlier mapping.
void purge_dead_processes() {
    EventState& s = state();
    uint32_t link = link_at(kHeaderProcesses)->srq_forward;
    while (link != kHeaderProcesses) {
        const uint32_t next = link_at(link)->srq_forward;
        const uint32_t process = link - kProcessLink;
        const uint32_t pid = at<EventProcessBlock>(process)->prb_process_id;
        if (process != s.process && (pid == s.pid || !HOST_process_exists(pid))) {
            delete_process(process, false);
            // The deletion may have moved the queue around the next link.
            link = link_at(kHeaderProcesses)->srq_forward;
            continue;
        }
        link = next;
    }
}

int watcher_main(void*);

// This process's block and watcher.  Called with the table held.
bool make_process_block(QEL_STATUS* status) {
    EventState& s = state();
    const uint32_t offset = alloc_global(EVT_TYPE_PROCESS, sizeof(EventProcessBlock), false, status);
    if (!offset)
        return false;
    EventProcessBlock* block = at<EventProcessBlock>(offset);
    EVT_queue_init(B(), offset + kProcessLink);
    EVT_queue_init(B(), offset + kProcessSessions);
    block->prb_process_id = s.pid;
    block->prb_event.ewk_process = s.pid;
    block->prb_event.ewk_number = EVT_wakeup_signal;
    block->prb_event.ewk_handle = s.wakeup_token;
    EVT_queue_insert(B(), kHeaderProcesses, offset + kProcessLink);
    s.process = offset;
    H()->evh_current_process = offset;
    purge_dead_processes();

    s.watcher_stop.store(false);
    if (THR_spawn(watcher_main, nullptr, 3, 0, &s.watcher) != 0) {
        delete_process(offset, true);
        s.watcher.reset();
        set_error(status, qel_bug_check, kThreadText);
        return false;
    }
    s.watcher_id.store(plat::thread_id(s.watcher));
    return true;
}

// ---- waking ----

void post_wakeup(uint32_t pid) {
    EventState& s = state();
    if (pid == s.pid) {
        plat::OsError error;
        plat::set_event(s.wakeup, &error);
        return;
    }
    SYNC_post_process_signal(pid, EVT_wakeup_signal, nullptr);
}

// Wakes a process: marks it woken and signals its event with the table
// released; the table is held again on return.
void wake_process(TableHold& hold, uint32_t process) {
    EventProcessBlock* block = at<EventProcessBlock>(process);
    block->prb_flags = static_cast<uint16_t>((block->prb_flags & ~EVT_PROCESS_WAKE) | EVT_PROCESS_WOKEN);
    ++block->prb_event.ewk_count;
    const uint32_t pid = block->prb_process_id;
    hold.release();
    post_wakeup(pid);
    hold.acquire_again();
}

// ---- delivery ----

// A request of the session with a satisfied interest, 0 when none.
uint32_t satisfied_request(uint32_t session) {
    const uint32_t head = session + kSessionRequests;
    for (uint32_t link = link_at(head)->srq_forward; link != head; link = link_at(link)->srq_forward) {
        const uint32_t request = link - kRequestLink;
        for (uint32_t interest = at<EventRequestBlock>(request)->req_interests; interest;
             interest = at<EventInterestBlock>(interest)->rint_next) {
            const EventInterestBlock* item = at<EventInterestBlock>(interest);
            if (at<EventBlock>(item->rint_event)->evnt_count >= item->rint_count)
                return request;
        }
    }
    return 0;
}

std::vector<uint8_t> result_block(uint32_t request) {
    std::vector<uint8_t> result;
    result.reserve(512);
    result.push_back(1);
    for (uint32_t interest = at<EventRequestBlock>(request)->req_interests; interest;
         interest = at<EventInterestBlock>(interest)->rint_next) {
        const EventBlock* event = at<EventBlock>(at<EventInterestBlock>(interest)->rint_event);
        const uint8_t* name = EVT_name_of(event);
        result.push_back(static_cast<uint8_t>(event->evnt_length));
        result.insert(result.end(), name, name + event->evnt_length);
        uint8_t count[4];
        EVT_put_count(count, static_cast<int32_t>(static_cast<uint32_t>(event->evnt_count) + 1u));
        result.insert(result.end(), count, count + 4);
    }
    return result;
}

// Runs the routines of this process's satisfied requests, session by
// session.  -> false when the watcher is to end (the table is not held).
bool deliver() {
    EventState& s = state();
    TableHold hold;
    hold.acquire_again();
    if (!s.process)
        return true;
    EventProcessBlock* process = at<EventProcessBlock>(s.process);
    process->prb_flags &= static_cast<uint16_t>(~EVT_PROCESS_WOKEN);
    const uint32_t head = s.process + kProcessSessions;
    uint32_t link = link_at(head)->srq_forward;
    while (link != head) {
        const uint32_t session = link - kSessionLink;
        at<EventSessionBlock>(session)->ses_flags |= EVT_SESSION_DELIVERING;
        t_delivering = session;
        while (const uint32_t request = satisfied_request(session)) {
            const std::vector<uint8_t> result = result_block(request);
            const EventRequestBlock* block = at<EventRequestBlock>(request);
            auto routine = plat::token_lookup_routine<EventDeliveryRoutine>(block->req_ast);
            void* argument = plat::token_lookup(block->req_ast_arg);
            delete_request(request, true);
            hold.release();
            if (routine)
                routine(argument, static_cast<uint16_t>(result.size()), result.data());
            if (s.watcher_stop.load()) {
                // The process is detaching: the table is no longer ours to touch.
                t_delivering = 0;
                return false;
            }
            hold.acquire_again();
        }
        t_delivering = 0;
        EventSessionBlock* block = at<EventSessionBlock>(session);
        block->ses_flags &= static_cast<uint16_t>(~EVT_SESSION_DELIVERING);
        link = block->ses_sessions.srq_forward;
        if (block->ses_flags & EVT_SESSION_CLOSED)
            free_session(session);
    }
    return true;
}

int watcher_main(void*) {
    EventState& s = state();
    for (;;) {
        if (s.watcher_stop.load())
            return 0;
        uint32_t generation = 0;
        {
            TableHold hold;
            if (!hold.acquire(nullptr)) {
                plat::sleep_ms(100);
                continue;
            }
            if (!s.process)
                return 0;
            EventProcessBlock* process = at<EventProcessBlock>(s.process);
            process->prb_flags &= static_cast<uint16_t>(~EVT_PROCESS_WAKE);
            if (process->prb_flags & EVT_PROCESS_EXIT) {
                process->prb_flags &= static_cast<uint16_t>(~EVT_PROCESS_EXIT);
                hold.release();
                plat::OsError error;
                plat::set_event(s.wakeup, &error);  // the acknowledgement
                return 0;
            }
            generation = plat::event_generation(s.wakeup);
        }
        if (!deliver() || s.watcher_stop.load())
            return 0;
        plat::OsError error;
        plat::wait_generation(1, &s.wakeup, &generation, plat::kWaitForever, &error);
    }
}

// ---- mapping ----

void init_table(void* argument, SharedRegion* region, bool initialiser) {
    EventState& s = *static_cast<EventState*>(argument);
    s.mutex_failed = SYNC_named_mutex_init(&s.mutex, EVENT_TABLE_FILE) != 0;
    if (initialiser)
        s.format_failed = !EVT_format_table(region->view, static_cast<uint32_t>(region->length));
}

void close_wakeup(EventState& s) {
    plat::token_release(s.wakeup_token);
    s.wakeup_token = plat::kNullToken;
    plat::close_object(s.wakeup);
    s.wakeup = nullptr;
}

void detach_locked(EventState& s) {
    if (!s.mapped.load())
        return;
    const bool on_watcher = s.watcher && plat::current_thread_id() == s.watcher_id.load();
    if (s.watcher) {
        if (!t_holding) {
            TableHold hold;
            if (hold.acquire(nullptr) && s.process)
                at<EventProcessBlock>(s.process)->prb_flags |= EVT_PROCESS_EXIT;
        }
        s.watcher_stop.store(true);
        plat::OsError error;
        plat::set_event(s.wakeup, &error);
        if (!on_watcher && !plat::wait_thread(s.watcher, kWatcherEndMs)) {
            // Its routine does not return: leave the table as it is rather
            // than pull it from under the watcher.
            vtd__write_log("event manager: the watcher thread did not end");
            return;
        }
    }
    {
        // Taken here unless this thread holds the table already (an exit
        // while it held it).
        TableHold hold;
        if ((t_holding || hold.acquire(nullptr)) && s.process)
            delete_process(s.process, true);
    }
    s.sessions.clear();
    s.closing.clear();
    s.watcher.reset();
    s.watcher_id.store(0);
    SYNC_named_mutex_close(&s.mutex);
    SYNC_unmap_shared_file(nullptr, &s.region, 0);
    close_wakeup(s);
    s.base = nullptr;
    s.length = 0;
    s.process = 0;
    t_holding = false;
    s.mapped.store(false);
}

void exit_cleanup(void*) {
    EventState& s = state();
    std::lock_guard<std::mutex> guard(s.map_lock);
    detach_locked(s);
}

// Maps the table when this process has not yet.  -> false with the status set.
bool map_table(QEL_STATUS* status) {
    EventState& s = state();
    std::lock_guard<std::mutex> guard(s.map_lock);
    if (s.mapped.load())
        return true;
    s.pid = static_cast<uint32_t>(::getpid());
    int64_t size = CONF_read_event_mem_size();
    const int64_t least = EVT_HEADER_SIZE + sizeof(EventFreeBlock);
    if (size < least)
        size = least;
    if (size > EVT_MAX_TABLE_LENGTH)
        size = EVT_MAX_TABLE_LENGTH;
    size = (size + 3) & ~int64_t{3};

    s.wakeup = SYNC_process_signal_event(true, true, s.pid, EVT_wakeup_signal);
    if (!s.wakeup) {
        SYNC_os_call_status(status, "CreateEvent", errno);
        return false;
    }
    s.wakeup_token = plat::token_register(s.wakeup);
    s.mutex_failed = false;
    s.format_failed = false;
    void* view = SYNC_map_shared_file(status, EVENT_TABLE_FILE, init_table, &s, size, &s.region);
    if (!view || s.mutex_failed || s.format_failed) {
        const int error = errno;
        if (view)
            SYNC_unmap_shared_file(nullptr, &s.region, 0);
        SYNC_named_mutex_close(&s.mutex);
        close_wakeup(s);
        if (view)
            SYNC_os_call_status(status, s.mutex_failed ? "CreateMutex" : "CreateFileMapping", error);
        return false;
    }
    s.base = static_cast<uint8_t*>(view);
    s.length = static_cast<uint32_t>(s.region.length);
    s.process = 0;
    s.watcher_stop.store(false);
    vtd__add_cleanup(exit_cleanup, nullptr);
    s.mapped.store(true);
    return true;
}

// Whether a session id is an open session of this process.  Table held.
bool session_open(uint32_t session) {
    EventState& s = state();
    return s.sessions.count(session) && !s.closing.count(session) &&
           !(at<EventSessionBlock>(session)->ses_flags & EVT_SESSION_CLOSED);
}

bool names_fit(uint64_t parent_length, const char* parent) {
    return parent_length <= EVT_MAX_NAME && (parent_length == 0 || parent);
}

// ---- the steps of queueing an interest ----

// What a request for interests checks before it takes the table: the
// parameter block parses into *items, the names fit, the result block
// would fit, the table is mapped.  -> false with the status set.
bool interest_arguments_ok(const uint8_t* block, size_t block_length, uint32_t parent_length, const char* parent,
                           std::vector<EventItem>* items, QEL_STATUS* status) {
    if (!EVT_parse_event_block(block, block_length, items)) {
        set_error(status, qel_random, kMalformedText);
        return false;
    }
    if (!names_fit(parent_length, parent)) {
        set_error(status, qel_random, kNameText);
        return false;
    }
    if (EVT_result_length(*items) > EVT_MAX_RESULT) {
        set_error(status, qel_random, kTooLongText);
        return false;
    }
    if (!state().mapped.load()) {
        set_error(status, qel_random, kSessionText);
        return false;
    }
    return true;
}

// A request block of the session with its delivery routine, on the
// session's queue and without interests yet.  -> 0 with the status set when
// there is no room.
uint32_t make_request(uint32_t session, EventDeliveryRoutine routine, void* argument, QEL_STATUS* status) {
    const uint32_t request = alloc_global(EVT_TYPE_REQUEST, sizeof(EventRequestBlock), false, status);
    if (!request)
        return 0;
    EventRequestBlock* r = at<EventRequestBlock>(request);
    EVT_queue_init(B(), request + kRequestLink);
    r->req_process = state().process;
    r->req_session = session;
    r->req_ast = plat::token_register_routine(routine);
    r->req_ast_arg = plat::token_register(argument);
    EVT_queue_insert(B(), session + kSessionRequests, request + kRequestLink);
    return request;
}

// Gives the request one interest per item, in item order: the session's
// kept interest on the event when it has one, else a new one (the event
// made when missing).  *satisfied: some event already reached its item's
// count.  -> false with the status set when there is no room; then what
// this call made is taken back, the request included.
bool attach_interests(uint32_t session, uint32_t parent_event, uint32_t request, const std::vector<EventItem>& items,
                      bool* satisfied, QEL_STATUS* status) {
    uint32_t last = 0;           // the request's last interest so far
    std::vector<uint32_t> made;  // interests allocated by this call
    for (const EventItem& item : items) {
        uint32_t event = find_event(parent_event, item.name, item.length);
        if (!event)
            event = make_event(parent_event, item.name, item.length, status);
        uint32_t interest = event ? kept_interest(session, event, true) : 0;
        if (event && !interest) {
            interest = alloc_global(EVT_TYPE_INTEREST, sizeof(EventInterestBlock), false, status);
            if (interest) {
                EVT_queue_init(B(), interest + kInterestLink);
                at<EventInterestBlock>(interest)->rint_event = event;
                EVT_queue_insert(B(), event + kEventInterests, interest + kInterestLink);
                made.push_back(interest);
            }
        }
        if (!interest) {
            bool parent_gone = event && drop_if_unused(event);
            parent_gone = undo_request(request, made) || parent_gone;
            if (!parent_gone)
                drop_if_unused(parent_event);
            return false;
        }
        EventInterestBlock* entry = at<EventInterestBlock>(interest);
        entry->rint_request = request;
        entry->rint_count = item.count;
        entry->rint_next = 0;
        if (last)
            at<EventInterestBlock>(last)->rint_next = interest;
        else
            at<EventRequestBlock>(request)->req_interests = interest;
        last = interest;
        if (at<EventBlock>(event)->evnt_count >= item.count)
            *satisfied = true;
    }
    return true;
}

}  // namespace

// ---- entries ----

void* EVT_attach_table(QEL_STATUS* status) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    if (!status)
        status = local;
    set_success(status);
    if (!map_table(status))
        return nullptr;
    return state().base;
}

uint32_t EVT_open_session(QEL_STATUS* status) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    if (!status)
        status = local;
    set_success(status);
    if (!map_table(status))
        return 0;
    EventState& s = state();
    TableHold hold;
    if (!hold.acquire(status))
        return 0;
    if (!s.process && !make_process_block(status))
        return 0;
    const uint32_t offset = alloc_global(EVT_TYPE_SESSION, sizeof(EventSessionBlock), false, status);
    if (!offset)
        return 0;
    EVT_queue_init(B(), offset + kSessionLink);
    EVT_queue_init(B(), offset + kSessionRequests);
    at<EventSessionBlock>(offset)->ses_process = s.process;
    EVT_queue_insert(B(), s.process + kProcessSessions, offset + kSessionLink);
    s.sessions.insert(offset);
    return offset;
}

uint32_t EVT_queue_interest(QEL_STATUS* status, uint32_t session, uint32_t parent_length, const char* parent,
                            size_t block_length, const uint8_t* block, EventDeliveryRoutine routine, void* argument) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    if (!status)
        status = local;
    set_success(status);
    std::vector<EventItem> items;
    if (!interest_arguments_ok(block, block_length, parent_length, parent, &items, status))
        return 0;
    TableHold hold;
    if (!hold.acquire(status))
        return 0;
    if (!session_open(session)) {
        set_error(status, qel_random, kSessionText);
        return 0;
    }
    const auto* parent_name = reinterpret_cast<const uint8_t*>(parent);
    uint32_t parent_event = find_event(0, parent_name, parent_length);
    if (!parent_event && !(parent_event = make_event(0, parent_name, parent_length, status)))
        return 0;
    const uint32_t request = make_request(session, routine, argument, status);
    if (!request) {
        drop_if_unused(parent_event);
        return 0;
    }
    bool satisfied = false;
    if (!attach_interests(session, parent_event, request, items, &satisfied, status))
        return 0;
    // The id is given out only now, so that a call that fails takes nothing.
    EventTable* header = H();
    if (++header->evh_request_id == 0)
        header->evh_request_id = 1;
    const uint32_t id = header->evh_request_id;
    at<EventRequestBlock>(request)->req_request_id = id;
    if (satisfied)
        wake_process(hold, state().process);
    return id;
}

void EVT_cancel_interest(uint32_t request_id) {
    EventState& s = state();
    TableHold hold;
    if (!s.mapped.load() || request_id == 0 || !hold.acquire(nullptr))
        return;
    if (s.process) {
        const uint32_t head = s.process + kProcessSessions;
        for (uint32_t link = link_at(head)->srq_forward; link != head; link = link_at(link)->srq_forward) {
            const uint32_t requests = link - kSessionLink + kSessionRequests;
            for (uint32_t r = link_at(requests)->srq_forward; r != requests; r = link_at(r)->srq_forward) {
                if (at<EventRequestBlock>(r - kRequestLink)->req_request_id == request_id) {
                    delete_request(r - kRequestLink, true);
                    return;
                }
            }
        }
    }
}

EventCloseWait EVT_set_close_wait(EventCloseWait wait) {
    const EventCloseWait before{close_rounds.load(), close_round_ms.load()};
    close_rounds.store(wait.rounds < 0 ? 0 : wait.rounds);
    close_round_ms.store(wait.round_ms);
    return before;
}

void EVT_close_session(uint32_t session) {
    EventState& s = state();
    TableHold hold;
    if (!s.mapped.load() || !hold.acquire(nullptr))
        return;
    if (!session_open(session))
        return;
    s.closing.insert(session);
    await_delivery_end(hold, session);
    delete_session(session, true, false);
    s.closing.erase(session);
}

QEL_STATUS EVT_post_event(QEL_STATUS* status, uint32_t parent_length, const char* parent, uint32_t name_length,
                          const char* name, int32_t count) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    if (!status)
        status = local;
    set_success(status);
    if (!names_fit(parent_length, parent) || !names_fit(name_length, name)) {
        set_error(status, qel_random, kNameText);
        return status[1];
    }
    TableHold hold;
    if (!map_table(status) || !hold.acquire(status))
        return status[1];
    const uint32_t parent_event = find_event(0, reinterpret_cast<const uint8_t*>(parent), parent_length);
    const uint32_t event =
        parent_event ? find_event(parent_event, reinterpret_cast<const uint8_t*>(name), name_length) : 0;
    if (event) {
        EventBlock* block = at<EventBlock>(event);
        block->evnt_count = static_cast<int32_t>(static_cast<uint32_t>(block->evnt_count) + static_cast<uint32_t>(count));
        const int32_t now = block->evnt_count;
        const uint32_t head = event + kEventInterests;
        for (uint32_t link = link_at(head)->srq_forward; link != head; link = link_at(link)->srq_forward) {
            const EventInterestBlock* interest = at<EventInterestBlock>(link - kInterestLink);
            if (interest->rint_request && interest->rint_count <= now) {
                const uint32_t process = at<EventRequestBlock>(interest->rint_request)->req_process;
                at<EventProcessBlock>(process)->prb_flags |= EVT_PROCESS_WAKE;
            }
        }
    }
    return 0;
}

void EVT_deliver_pending() {
    TableHold hold;
    if (!state().mapped.load() || !hold.acquire(nullptr))
        return;
    for (;;) {
        uint32_t marked = 0;
        for (uint32_t link = link_at(kHeaderProcesses)->srq_forward; link != kHeaderProcesses;
             link = link_at(link)->srq_forward) {
            if (at<EventProcessBlock>(link - kProcessLink)->prb_flags & EVT_PROCESS_WAKE) {
                marked = link - kProcessLink;
                break;
            }
        }
        if (!marked)
            break;
        wake_process(hold, marked);
    }
}

void EVT_detach_table() {
    EventState& s = state();
    bool was_mapped;
    {
        std::lock_guard<std::mutex> guard(s.map_lock);
        was_mapped = s.mapped.load();
        detach_locked(s);
    }
    if (was_mapped && !s.mapped.load())
        vtd__remove_cleanup(exit_cleanup, nullptr);
}

std::vector<uint8_t> EVT_table_copy_for_tests() {
    EventState& s = state();
    TableHold hold;
    if (!s.mapped.load() || !hold.acquire(nullptr))
        return {};
    std::vector<uint8_t> copy(B(), B() + H()->evh_length);
    EVT_header(static_cast<void*>(copy.data()))->evh_current_process = 0;
    return copy;
}

std::string EVT_check_for_tests() {
    const std::vector<uint8_t> copy = EVT_table_copy_for_tests();
    if (copy.empty())
        return "not mapped";
    return EVT_check_table(copy.data());
}

uint32_t EVT_mapped_length_for_tests() { return state().length; }

uint32_t EVT_process_block_for_tests() { return state().process; }

}  // namespace Kolvane
