// scheduler.cpp: the engine scheduler (see scheduler.h for its invariants):
// the ring and its hand-over, the single-thread shortcuts, yield and inactive
// waits, validation and AST delivery control.
#include "common/threads/scheduler.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include "common/memory/prefetch.h"
#include "common/threads/priority_thread.h"
#include "common/threads/thread_support.h"
#include "platform/thread.h"
#include "qvapi.h"

namespace Kolvane {


namespace {


alignas(64) std::atomic<SchedulerBlock*> ast_block{nullptr};

std::atomic<bool> enabled{false};
std::atomic<bool> multi_threaded{false};
std::atomic<bool> lock_initialised{false};

// The single-thread shortcuts: the one thread that has used the engine, and
// whether it is inside a shortcut now (seq_cst against multi_threaded: either
// the shortcut sees the flag, or the thread that set it sees the shortcut and
// waits for its end).
std::atomic<uint32_t> solo_thread{0};
std::atomic<bool> in_shortcut{false};

// How long a thread that waits for the engine spins before it sleeps
// (nanoseconds; tests change it).  A hand-over to a spinning thread costs a
// cache-line transfer; one to a sleeping thread costs a wake-up and a
// context switch (about 5 us on an idle host, 5-40 us on a busy one), which
// is longer than a whole queue of short turns.  So while the engine's
// holders run, the bound is well above a wake-up: a thread woken from its
// sleep holds the engine by then, and the threads queued behind it are
// still spinning, so one late thread does not put the queue to sleep behind
// it.  A holder that leaves the engine for I/O outlasts the bound, and the
// waiters sleep.
std::atomic<int64_t> spin_limit_ns{kSchedulerSpinDefaultNs};

// The calling thread's own bound for its waits for the engine, in place of
// spin_limit_ns (negative: none; see SCH_set_thread_spin).
thread_local int64_t thread_spin_ns = -1;

// A spinning thread that finds this much time gone between two looks at the
// clock (a microsecond or two apart while it runs) has lost its processor
// for longer than a short-lived thread keeps one:
// the host runs more threads than it has processors.  There a spinner is
// often off its processor just when the engine reaches it, and the engine
// then stands still for the rest of the host's time slice (milliseconds),
// while a sleeper that the hand-over wakes runs within microseconds.  So
// for kCrowdedHoldNs after such a loss, waiters sleep at once.  A single
// loss is not enough: a short-lived thread (the cache writer, a host
// daemon) takes a processor now and then on an idle host too, and a queue
// put to sleep for it would pay a wake-up per turn for nothing.  Two losses
// within kLossPairNs are.
constexpr int64_t kLostProcessorNs = 200000;
constexpr int64_t kLossPairNs = 5000000;
constexpr int64_t kCrowdedHoldNs = 200000000;

// How long a taker of the scheduler's lock spins before it sleeps: the
// sections it guards are a few pointer moves.
constexpr int64_t kLockSpinNs = 10000;

// The CPU's spin-wait hint: lets the sibling hyper-thread run and keeps the
// spinning core from flooding the line it watches.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

int64_t clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Written when a spinner loses its processor, read when a wait begins: a
// line of its own, away from the ring's.
struct alignas(64) HostState {
    std::atomic<int64_t> crowded_until_ns{0};
    std::atomic<int64_t> last_loss_ns{0};
};
constinit HostState host_state;

bool host_crowded(int64_t now) { return now < host_state.crowded_until_ns.load(std::memory_order_relaxed); }

// Counts of the slow paths (see SchedulerCounts), on a line of their own;
// the hand-over counts live with the ring, which their writers own already.
struct alignas(64) SlowCounts {
    std::atomic<uint64_t> sleeps{0};
    std::atomic<uint64_t> wakes{0};
    std::atomic<uint64_t> wake_latency_ns{0};
    std::atomic<uint64_t> lost_processor{0};
};
constinit SlowCounts slow_counts;

// Whether the host has taken the processor from the calling thread for
// another of its threads since the last time this was asked.  A gap in a
// spin that it cannot account for is the host's own (a virtual processor
// put aside by its hypervisor, an interrupt): sleeping does not help there.
// A thread's first question only takes the count.
constexpr uint64_t kSwitchesUnknown = ~uint64_t{0};
thread_local uint64_t switches_seen = kSwitchesUnknown;

bool lost_processor_to_a_thread() {
    const uint64_t switches = plat::involuntary_switches();
    const bool lost = switches_seen != kSwitchesUnknown && switches != switches_seen;
    switches_seen = switches;
    return lost;
}

// A queued waiter whose bound has passed while the engine kept moving
// from thread to thread spins on for another bound, up to this many in all.
constexpr int kSpinMovingRounds = 10;

// Spins, only pausing, until done() holds or the bound (`limit`, 0: the
// waiters' bound) has passed.  -> done().  With a progress count (one that
// every hand-over moves), a bound that ends while the count has moved since
// the last look starts another, up to kSpinMovingRounds: a waiter queued
// behind threads whose turns go on does not fall asleep.  Without it, one
// thread woken from its sleep made those behind it run out of their bound
// too, each of them then woken in its turn, and the queue stayed asleep with
// it.  On a crowded host (see kLostProcessorNs) it does not spin at all, and
// a spinner that finds it lost its processor soon after another loss marks
// the host crowded and stops.
template <typename Done>
bool spin_until(Done done, const std::atomic<uint64_t>* progress = nullptr, int64_t limit = 0) {
    const int64_t bound =
        limit <= 0 && thread_spin_ns >= 0 ? thread_spin_ns : spin_limit_ns.load(std::memory_order_relaxed);
    if (bound <= 0)
        return done();
    if (limit <= 0 || limit > bound)
        limit = bound;
    int64_t start = clock_ns();
    if (host_crowded(start))
        return done();
    int64_t last_look = start;
    int bounds = 1;
    uint64_t seen = progress ? progress->load(std::memory_order_relaxed) : 0;
    for (uint32_t round = 1;; ++round) {
        if (done())
            return true;
        // The clock is read every 32 rounds: a pause is some tens of
        // nanoseconds, the clock about as much.
        if ((round & 31) == 0) {
            const int64_t now = clock_ns();
            if (now - last_look >= kLostProcessorNs && lost_processor_to_a_thread()) {
                slow_counts.lost_processor.fetch_add(1, std::memory_order_relaxed);
                const int64_t last_loss = host_state.last_loss_ns.exchange(now, std::memory_order_relaxed);
                if (now - last_loss < kLossPairNs) {
                    host_state.crowded_until_ns.store(now + kCrowdedHoldNs, std::memory_order_relaxed);
                    return done();
                }
            }
            last_look = now;
            if (now - start >= limit) {
                const uint64_t moved = progress ? progress->load(std::memory_order_relaxed) : seen;
                if (moved == seen || bounds >= kSpinMovingRounds)
                    return done();
                seen = moved;
                ++bounds;
                start = now;
            }
        }
        spin_pause();
    }
}

// The scheduler's critical section: a word that is 0 (free), 1 (held) or 2
// (held, and a thread may sleep on it).  A taker spins briefly (not at all
// on a crowded host), then marks the word 2 and sleeps on it; a release that
// finds 2 wakes one sleeper.  The sections it guards are a few pointer
// moves, so a taker rarely sleeps.
class SchedulerMutex {
public:
    void lock() {
        uint32_t expected = 0;
        if (word_.compare_exchange_strong(expected, 1, std::memory_order_acquire))
            return;
        if (spin_until(
                [this] {
                    uint32_t free = 0;
                    return word_.load(std::memory_order_relaxed) == 0 &&
                           word_.compare_exchange_strong(free, 1, std::memory_order_acquire);
                },
                nullptr, kLockSpinNs))
            return;
        while (word_.exchange(2, std::memory_order_acquire) != 0)
            plat::wait_on_word(&word_, 2);
    }
    void unlock() {
        if (word_.exchange(0, std::memory_order_release) == 2)
            plat::wake_word(&word_, false);
    }

private:
    std::atomic<uint32_t> word_{0};
};

// What every release and entry writes shares one cache line, apart from the
// flags that waiters only read: the scheduler's lock, the ring's head (read
// without the lock by the holder tests), the free blocks through their next
// links (under the lock or in a shortcut) and the count of lock
// acquisitions.  A release then costs the transfer of this line and of the
// next holder's block, and nothing else.  Constant-initialised with a
// trivial destructor: it serves exit cleanups that run after static
// destruction.
struct alignas(64) RingState {
    SchedulerMutex mutex;
    std::atomic<SchedulerBlock*> head{nullptr};
    SchedulerBlock* free_blocks = nullptr;
    std::atomic<uint64_t> lock_count{0};
    // Hand-overs, and those to a block whose owner slept (under the lock).
    std::atomic<uint64_t> grants{0};
    std::atomic<uint64_t> grants_to_sleeping{0};
};
constinit RingState ring_state;
std::atomic<SchedulerBlock*>& ring = ring_state.head;
SchedulerBlock*& free_blocks = ring_state.free_blocks;
std::atomic<uint64_t>& lock_count = ring_state.lock_count;

SchedulerMutex& scheduler_mutex() { return ring_state.mutex; }

// The block that the calling thread left parked in the ring at its last
// release (see park_and_hand_over), or null.  Only a hint: the block is the
// thread's own only while it is still parked with the thread's id.
thread_local SchedulerBlock* own_parked_block = nullptr;

[[noreturn]] void scheduler_fatal(const char* what, int status) {
    vtd__write_log("SCH: %s error, status = %d", what, status);
    std::fprintf(stderr, "SCH: %s error, status = %d\n", what, status);
    std::abort();
}

void mark_uninitialised(void*) { lock_initialised.store(false); }

void initialise_lock() {
    if (lock_initialised.load())
        return;
    static std::once_flag cleanup_once;
    std::call_once(cleanup_once, [] { vtd__add_cleanup(mark_uninitialised, nullptr); });
    lock_initialised.store(true);
}

// Wake-ups of sleeping blocks owed by the thread that holds the lock, made
// once it has left it, so that the woken thread does not find it taken.  A
// wake-up that reaches a block whose owner has given it back meanwhile only
// makes a sleeper on that block look again (blocks are never freed).
constexpr int kMaxOwedWakes = 8;
thread_local SchedulerBlock* owed_wakes[kMaxOwedWakes];
thread_local int owed_wake_count = 0;

void wake_block(SchedulerBlock* block) { plat::wake_word(&block->event.count, false); }

void make_owed_wakes() {
    for (int i = 0; i < owed_wake_count; ++i)
        wake_block(owed_wakes[i]);
    owed_wake_count = 0;
}

// The scheduler's critical section, held for the object's lifetime but for
// the waits inside (unlock / lock).
class SchedulerLock {
public:
    SchedulerLock() {
        initialise_lock();
        lock();
    }
    ~SchedulerLock() {
        if (held_)
            unlock();
    }
    SchedulerLock(const SchedulerLock&) = delete;
    SchedulerLock& operator=(const SchedulerLock&) = delete;

    void lock() {
        scheduler_mutex().lock();
        held_ = true;
        // Counted by the holder of the lock alone: no read-modify-write.
        lock_count.store(lock_count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    void unlock() {
        held_ = false;
        scheduler_mutex().unlock();
        make_owed_wakes();
    }

private:
    bool held_ = false;
};

void punt() {
    if (std::getenv("QEL_PUNT"))
        std::abort();
}

// Makes the process multi-threaded for good and waits until the solo thread
// is out of any shortcut, so that its changes are seen under the lock.
void become_multi_threaded() {
    multi_threaded.store(true);
    while (in_shortcut.load())
        spin_pause();
}

// Whether the caller is (or now becomes) the one thread of the shortcuts.
bool is_solo_thread(uint32_t me) {
    uint32_t solo = solo_thread.load();
    if (solo == me)
        return true;
    return solo == 0 && solo_thread.compare_exchange_strong(solo, me);
}

// A block off the free list, or a new one; lock held.
SchedulerBlock* take_block(uint32_t thread_id) {
    SchedulerBlock* block = free_blocks;
    if (block) {
        free_blocks = block->next;
    } else {
        void* memory = nullptr;
        try {
            memory = vtd__alloc(sizeof(SchedulerBlock) + alignof(SchedulerBlock));
        } catch (const std::bad_alloc&) {
            scheduler_fatal("Out of memory", ENOMEM);
        }
        // Blocks are never freed, so the allocation's start need not be kept.
        const auto address = reinterpret_cast<uintptr_t>(memory);
        const uintptr_t aligned = (address + alignof(SchedulerBlock) - 1) & ~(uintptr_t{alignof(SchedulerBlock)} - 1);
        block = new (reinterpret_cast<void*>(aligned)) SchedulerBlock{};
        if (!SYNC_event_init_local(&block->event, 0))
            scheduler_fatal("Out of memory", ENOMEM);
    }
    block->next = block->prior = block;
    block->thread_id.store(thread_id, std::memory_order_relaxed);
    block->ast_inhibit_count = 0;
    block->flags = 0;
    block->parked = false;
    block->granted.store(false, std::memory_order_relaxed);
    block->sleeping.store(0, std::memory_order_relaxed);
    block->woken_at_ns.store(0, std::memory_order_relaxed);
    return block;
}

void free_block(SchedulerBlock* block) {
    block->parked = false;
    block->next = free_blocks;
    free_blocks = block;
}

// Links block in just before other in next order; lock held.
void link_before(SchedulerBlock* block, SchedulerBlock* other) {
    block->next = other;
    block->prior = other->prior;
    other->prior->next = block;
    other->prior = block;
}

void unlink(SchedulerBlock* block) {
    block->prior->next = block->next;
    block->next->prior = block->prior;
    block->next = block->prior = block;
}

bool ast_running() {
    SchedulerBlock* ast = ast_block.load(std::memory_order_relaxed);
    return ast && (ast->flags & SCH_flag_ast_running);
}

bool holds_engine(uint32_t me) {
    SchedulerBlock* head = ring.load();
    return head && head->thread_id.load(std::memory_order_relaxed) == me;
}

// Counts the block's event up; an owner that sleeps on it is woken once the
// lock is left.  The count moves before the sleeping mark is read, and a
// sleeper marks itself before it reads the count: one of them sees the
// other.  Lock held.
void signal_block(SchedulerBlock* block) {
    SYNC_event_signal(&block->event);
    if (block->sleeping.load()) {
        block->woken_at_ns.store(clock_ns(), std::memory_order_relaxed);
        if (owed_wake_count == kMaxOwedWakes)
            wake_block(block);
        else
            owed_wakes[owed_wake_count++] = block;
    }
}

// Sleeps, with the lock left, while the block's event count is `seen`.  The
// sleeping mark is set first (see signal_block), so a signal after it wakes
// the sleep; a wake-up that leaves the count as it was is not a signal, and
// the sleep goes on.  Scheduler events are this process's own and have no
// counterpart, so the count is the block's own.
void sleep_on_block(SchedulerBlock* block, int32_t seen) {
    std::atomic_ref<int32_t> count(block->event.count);
    block->sleeping.store(1);
    slow_counts.sleeps.fetch_add(1, std::memory_order_relaxed);
    while (count.load() == seen)
        plat::wait_on_word(&block->event.count, static_cast<uint32_t>(seen));
    block->sleeping.store(0, std::memory_order_relaxed);
    const int64_t woken_at = block->woken_at_ns.exchange(0, std::memory_order_relaxed);
    if (woken_at != 0) {
        const int64_t latency = clock_ns() - woken_at;
        slow_counts.wakes.fetch_add(1, std::memory_order_relaxed);
        slow_counts.wake_latency_ns.fetch_add(static_cast<uint64_t>(latency > 0 ? latency : 0),
                                              std::memory_order_relaxed);
    }
}

// Waits on a block's event until ready() holds; lock held on entry and on
// return.  It spins on the event's count first (see spin_until), then
// sleeps on it.
template <typename Ready>
void wait_block(SchedulerBlock* block, SchedulerLock& lock, Ready ready,
                const std::atomic<uint64_t>* progress = nullptr) {
    while (!ready()) {
        const int32_t value = SYNC_event_reset(&block->event);
        if (ready())
            break;
        lock.unlock();
        // The signal only counts the event up: a thread that spins sees it
        // move without a wake-up.
        std::atomic_ref<int32_t> count(block->event.count);
        const int32_t before = static_cast<int32_t>(static_cast<uint32_t>(value) - 1u);
        if (!spin_until([&] { return count.load(std::memory_order_acquire) != before; }, progress))
            sleep_on_block(block, before);
        lock.lock();
    }
}

// Signals an AST block's waiters (its own ring of spare blocks); lock held.
void signal_ast_waiters(SchedulerBlock* ast) {
    for (SchedulerBlock* block = ast->next; block != ast; block = block->next)
        signal_block(block);
}

// Takes a level of AST inhibition; a thread other than the AST thread and
// the holder first waits for a running AST to end.  Lock held.
void ast_disable(SchedulerLock& lock) {
    SchedulerBlock* ast = ast_block.load(std::memory_order_relaxed);
    if (!ast)
        return;
    const uint32_t me = plat::current_thread_id();
    if ((ast->flags & SCH_flag_ast_running) && ast->thread_id.load(std::memory_order_relaxed) != me &&
        !holds_engine(me)) {
        SchedulerBlock* spare = take_block(me);
        link_before(spare, ast);
        wait_block(spare, lock, [ast] { return !(ast->flags & SCH_flag_ast_running); });
        unlink(spare);
        free_block(spare);
    }
    ast->flags |= SCH_flag_ast_disabled;
    ++ast->ast_inhibit_count;
}

// Gives a level back; at 0 delivery is enabled and a pending AST starts.
// -> whether an AST was started.  Lock held.
bool ast_enable() {
    SchedulerBlock* ast = ast_block.load(std::memory_order_relaxed);
    if (!ast)
        return false;
    const uint32_t me = plat::current_thread_id();
    if (!((ast->flags & SCH_flag_ast_running) && ast->thread_id.load(std::memory_order_relaxed) == me))
        --ast->ast_inhibit_count;
    if (ast->ast_inhibit_count == 0) {
        ast->flags &= ~SCH_flag_ast_disabled;
        if ((ast->flags & SCH_flag_ast_pending) && !(ast->flags & SCH_flag_ast_running)) {
            ast->flags |= SCH_flag_ast_running;
            signal_block(ast);
            return true;
        }
    }
    return false;
}

// Makes block the head and signals it.  Lock held.
void grant(SchedulerBlock* block) {
    ring.store(block);
    block->granted.store(true, std::memory_order_release);
    ring_state.grants.store(ring_state.grants.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (block->sleeping.load(std::memory_order_relaxed))
        ring_state.grants_to_sleeping.store(ring_state.grants_to_sleeping.load(std::memory_order_relaxed) + 1,
                                            std::memory_order_relaxed);
    signal_block(block);
}

// The first block after the head that is neither inactive nor parked, or
// null; parked blocks met on the way have outstayed a whole turn of the ring
// and are taken out and freed.  Lock held.
SchedulerBlock* next_ready(SchedulerBlock* head) {
    // The next block is most often the one the engine goes to, and its
    // owner spins on its line: asked for in ownership at once, the line
    // moves once for the look at its flags and the signal.
    prefetch_for_write(head->next);
    for (SchedulerBlock* block = head->next; block != head;) {
        SchedulerBlock* const next = block->next;
        if (block->parked) {
            unlink(block);
            free_block(block);
        } else if (!(block->flags & SCH_flag_inactive)) {
            return block;
        }
        block = next;
    }
    return nullptr;
}

// Moves the head to the first block after it that is not inactive (the head
// itself last) and signals it; nothing when all are inactive.  Lock held.
void hand_over() {
    SchedulerBlock* head = ring.load(std::memory_order_relaxed);
    if (!head)
        return;
    if (SchedulerBlock* block = next_ready(head))
        grant(block);
    else if (!(head->flags & SCH_flag_inactive))
        grant(head);
}

// The release of a holder with a ready thread behind it: instead of taking
// its block out of the ring, which writes the blocks on either side (lines
// that their owners spin on), the holder leaves it parked where it is and
// hands over.  A parked block is no part of the ring for anything else:
// hand-overs pass it, the ring as tests see it leaves it out.  When the
// thread enters again while its block is still the last in line (the
// newest, just before the head: where a newcomer's block goes), the block
// simply stops being parked, so that a thread that leaves and enters again
// in turn moves nothing in the ring at all.  -> false, with nothing changed
// but stale parked blocks freed, when no thread is ready.  Lock held.
bool park_and_hand_over(SchedulerBlock* head) {
    SchedulerBlock* const block = next_ready(head);
    if (!block)
        return false;
    head->parked = true;
    own_parked_block = head;
    grant(block);
    return true;
}

// The calling thread's parked block, no longer parked and last in line, or
// null when it has none (any more).  Lock held.
SchedulerBlock* unpark(uint32_t me) {
    SchedulerBlock* const block = own_parked_block;
    own_parked_block = nullptr;
    if (!block || !block->parked || block->thread_id.load(std::memory_order_relaxed) != me)
        return nullptr;
    block->parked = false;
    block->granted.store(false, std::memory_order_relaxed);
    // A parked block is never the head: the hand-over that parked it moved
    // the head on, and the ring is never empty while it holds one.
    SchedulerBlock* const head = ring.load(std::memory_order_relaxed);
    if (head->prior != block) {
        unlink(block);
        link_before(block, head);
    }
    return block;
}

// Waits until the block holds the engine: the head, not inactive, no AST
// running; then takes the holder's level of AST inhibition.  Lock held.
void stall(SchedulerBlock* block, SchedulerLock& lock) {
    // A block waiting in its turn spins on while the engine moves (the
    // lock's count moves with every hand-over); an inactive one waits for
    // its wake-up, which may be far off.
    wait_block(
        block, lock,
        [block] {
            return block == ring.load(std::memory_order_relaxed) && !(block->flags & SCH_flag_inactive) &&
                   !ast_running();
        },
        (block->flags & SCH_flag_inactive) ? nullptr : &lock_count);
    ast_disable(lock);
}

// The queued newcomer's wait for the engine, on its own block's line: once
// the hand-over has named its block the head it holds the engine without
// taking the lock again (a new block is never inactive; the ring pointer is
// stored under the lock after everything the holder did, and only its own
// release moves the head off a block that the hand-over made the head, so
// the grant mark is as good as the ring pointer).  It spins while that may
// pay (see spin_until) and sleeps on its event otherwise, until the
// hand-over wakes it.  -> true when it holds the engine (the lock left);
// false with the lock held again when an AST block appeared, for the
// ordinary stall.
bool await_hand_over(SchedulerBlock* block, SchedulerLock& lock) {
    lock.unlock();
    std::atomic_ref<int32_t> count(block->event.count);
    const auto granted = [block] { return block->granted.load(std::memory_order_acquire); };
    while (!granted()) {
        // Taken before the look at the mark: a grant after it moves the
        // count, and the sleep does not begin.
        const int32_t seen = count.load();
        if (granted() || spin_until(granted, &lock_count))
            break;
        sleep_on_block(block, seen);
    }
    if (!ast_block.load()) {
        // The ring's line comes over while the turn runs, so that the
        // release finds it here (see SCH_release_engine).
        prefetch_for_write(&ring_state);
        return true;
    }
    lock.lock();
    return false;
}

bool try_solo_enter(uint32_t me) {
    bool entered = false;
    bool crowded = false;
    in_shortcut.store(true);
    if (!multi_threaded.load()) {
        if (ring.load() || ast_block.load()) {
            crowded = true;
        } else if (SchedulerBlock* block = free_blocks) {
            free_blocks = block->next;
            block->next = block->prior = block;
            block->thread_id.store(me, std::memory_order_relaxed);
            block->flags = 0;
            ring.store(block);
            entered = true;
        }
    }
    in_shortcut.store(false);
    if (crowded)
        become_multi_threaded();
    return entered;
}

bool try_solo_leave() {
    bool left = false;
    in_shortcut.store(true);
    if (!multi_threaded.load() && !ast_block.load()) {
        SchedulerBlock* block = ring.load();
        ring.store(nullptr);
        free_block(block);
        left = true;
    }
    in_shortcut.store(false);
    return left;
}

// Yield (inactive false) and wait inactive (true).
bool give_up_engine(bool inactive) {
    if (!ring.load() || !multi_threaded.load())
        return false;
    SchedulerLock lock;
    SchedulerBlock* mine = ring.load(std::memory_order_relaxed);
    if (ast_enable())
        stall(mine, lock);
    else
        ast_disable(lock);
    if (inactive)
        mine->flags |= SCH_flag_inactive;
    hand_over();
    if (ring.load(std::memory_order_relaxed) != mine || (mine->flags & SCH_flag_inactive)) {
        ast_enable();
        stall(mine, lock);
        return true;
    }
    return false;
}

}  // namespace

bool SCH_enable_threads(int argument) {
    if (argument != 0) {
        enabled.store(true);
        initialise_lock();
        if (argument < 0) {
            become_multi_threaded();
            THR_init_threading();
        }
    }
    return enabled.load();
}

void SCH_acquire_engine() {
    const uint32_t me = plat::current_thread_id();
    if (!multi_threaded.load()) {
        if (!is_solo_thread(me))
            become_multi_threaded();
        else if (try_solo_enter(me))
            return;
    }
    // Marked before the block joins the ring, so that an unknown thread's
    // fatal exception leaves the ring as it was.
    THR_mark_busy();
    SchedulerLock lock;
    SchedulerBlock* block = unpark(me);
    if (!block) {
        block = take_block(me);
        if (SchedulerBlock* head = ring.load(std::memory_order_relaxed))
            link_before(block, head);
        else
            ring.store(block);
    }
    if (ring.load(std::memory_order_relaxed)->flags & SCH_flag_inactive)
        hand_over();
    if (block != ring.load(std::memory_order_relaxed) && !ast_block.load(std::memory_order_relaxed) &&
        await_hand_over(block, lock))
        return;
    stall(block, lock);
}

void SCH_release_engine() {
    // The ring's line was last written by the thread that handed the engine
    // over to this one: ask for it to be owned here at once, so that the
    // look of the validation and the lock's exchange share one transfer.
    prefetch_for_write(&ring_state);
    if (!SCH_validate())
        return;
    const uint32_t me = plat::current_thread_id();
    if (!multi_threaded.load() && is_solo_thread(me) && try_solo_leave())
        return;
    THR_mark_idle();
    SchedulerLock lock;
    ast_enable();
    SchedulerBlock* head = ring.load(std::memory_order_relaxed);
    if (head->next != head && park_and_hand_over(head))
        return;
    if (head->next == head) {
        ring.store(nullptr);
    } else {
        // The hand-over starts after the new ring pointer: the earliest waiter.
        ring.store(head->prior);
        unlink(head);
    }
    free_block(head);
    hand_over();
}

bool SCH_yield_engine() { return give_up_engine(false); }

bool SCH_wait_inactive() { return give_up_engine(true); }

void SCH_wake_inactive(SchedulerBlock* block) {
    SchedulerLock lock;
    block->flags &= ~SCH_flag_inactive;
    signal_block(block);
}

SchedulerBlock* SCH_engine_holder() { return ring.load(); }

bool SCH_thread_holds_engine() { return holds_engine(plat::current_thread_id()); }

bool SCH_validate() {
    SchedulerBlock* head = ring.load();
    if (!lock_initialised.load() || !head) {
        vtd__write_log("SCH_validate -- not entered");
        punt();
        return false;
    }
    const uint32_t me = plat::current_thread_id();
    if (!multi_threaded.load() && solo_thread.load() == me)
        return true;
    if (head->thread_id.load(std::memory_order_relaxed) == me)
        return true;
    vtd__write_log("SCH_validate -- wrong thread");
    punt();
    return false;
}

void SCH_control_asts(int kind) {
    SchedulerLock lock;
    SchedulerBlock* ast = ast_block.load(std::memory_order_relaxed);
    const uint32_t me = plat::current_thread_id();
    if (!ast && kind != SCH_ast_create && kind != SCH_ast_disable && kind != SCH_ast_enable)
        return;
    switch (kind) {
    case SCH_ast_create: {
        if (ast)
            return;
        ast = take_block(0);
        ast->flags = SCH_flag_ast_disabled;
        // A thread that holds the engine now holds its level of inhibition
        // from here on, and gives it back when it leaves.
        ast->ast_inhibit_count = ring.load(std::memory_order_relaxed) ? 1 : 0;
        ast_block.store(ast);
        break;
    }
    case SCH_ast_thread:
        ast->thread_id.store(me, std::memory_order_relaxed);
        break;
    case SCH_ast_remove:
        ast_block.store(nullptr);
        signal_ast_waiters(ast);
        free_block(ast);
        break;
    case SCH_ast_check:
        if ((ast->flags & SCH_flag_ast_pending) && ast->ast_inhibit_count <= 1) {
            if (ast_enable()) {
                SchedulerBlock* head = ring.load(std::memory_order_relaxed);
                if (head && head->thread_id.load(std::memory_order_relaxed) == me)
                    stall(head, lock);
                else
                    ast_disable(lock);
            } else {
                ast_disable(lock);
            }
        }
        break;
    case SCH_ast_disable:
        ast_disable(lock);
        break;
    case SCH_ast_enable:
        ast_enable();
        break;
    case SCH_ast_begin:
        if (ast->flags & SCH_flag_ast_disabled) {
            ast->flags |= SCH_flag_ast_pending;
            wait_block(ast, lock, [ast] { return !(ast->flags & SCH_flag_ast_disabled); });
        }
        ast->flags |= SCH_flag_ast_running;
        break;
    case SCH_ast_end:
        ast->flags &= ~(SCH_flag_ast_pending | SCH_flag_ast_running);
        if (SchedulerBlock* head = ring.load(std::memory_order_relaxed))
            signal_block(head);
        signal_ast_waiters(ast);
        break;
    default:
        break;
    }
}

int64_t SCH_set_spin_for_tests(int64_t nanoseconds) {
    return spin_limit_ns.exchange(nanoseconds < 0 ? kSchedulerSpinDefaultNs : nanoseconds);
}

int64_t SCH_set_thread_spin(int64_t nanoseconds) {
    const int64_t before = thread_spin_ns;
    thread_spin_ns = nanoseconds < 0 ? -1 : nanoseconds;
    return before;
}

uint64_t SCH_lock_acquisitions() { return lock_count.load(std::memory_order_relaxed); }

SchedulerCounts SCH_counts() {
    SchedulerCounts counts;
    counts.hand_overs = ring_state.grants.load(std::memory_order_relaxed);
    counts.hand_overs_to_sleeping = ring_state.grants_to_sleeping.load(std::memory_order_relaxed);
    counts.sleeps = slow_counts.sleeps.load(std::memory_order_relaxed);
    counts.wakes = slow_counts.wakes.load(std::memory_order_relaxed);
    counts.wake_latency_ns = slow_counts.wake_latency_ns.load(std::memory_order_relaxed);
    counts.lost_processor = slow_counts.lost_processor.load(std::memory_order_relaxed);
    return counts;
}

void SCH_set_host_crowded_for_tests(bool crowded) {
    host_state.crowded_until_ns.store(crowded ? INT64_MAX : 0, std::memory_order_relaxed);
}

int SCH_ring_for_tests(uint32_t* ids, int16_t* flags, int max) {
    SchedulerLock lock;
    SchedulerBlock* head = ring.load(std::memory_order_relaxed);
    if (!head)
        return 0;
    int count = 0;
    SchedulerBlock* block = head;
    do {
        if (block->parked) {
            block = block->next;
            continue;
        }
        if (count < max) {
            ids[count] = block->thread_id.load(std::memory_order_relaxed);
            if (flags)
                flags[count] = block->flags;
        }
        ++count;
        block = block->next;
    } while (block != head);
    return count;
}

int SCH_ast_flags() {
    SchedulerLock lock;
    SchedulerBlock* ast = ast_block.load(std::memory_order_relaxed);
    return ast ? ast->flags : -1;
}

}  // namespace Kolvane
