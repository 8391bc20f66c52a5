// sync.cpp: events, mutexes and semaphores on shared pages: the page set-up,
// the robust state lock, futex sleeps on the generation and on the shared
// wake word, and the waits over one or several objects.
#include "platform/sync.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/file.h"
#include "platform/object_file.h"
#include "platform/platform_dir.h"

namespace Kolvane::plat {

namespace {

// set_up_page stores this after the other fields, and make_object refuses a named page that does
// not carry it, so a foreign file under an object's name is never used as one.
constexpr uint32_t kPageMagic = 0x4F59534B;
constexpr size_t kPageSize = 4096;

// The shared page; see the layout in sync.h.
struct ObjectPage {
    // Processes that map the same page must agree on every offset, so a field may only move
    // together with the layout table and the asserts below.
    uint32_t magic;
    uint32_t kind;
    uint32_t generation;
    uint32_t multi_waiters;
    int32_t state;
    int32_t option;
    uint8_t reserved[40];
    // The 24 bytes of fields and 40 reserved bytes before it place the lock at 64. What it guards
    // depends on kind: for an event or semaphore it is held briefly around state, while for a
    // mutex it is the object itself and stays locked for as long as the owner wants.
    pthread_mutex_t lock;
};
static_assert(offsetof(ObjectPage, generation) == 8);
static_assert(offsetof(ObjectPage, state) == 16);
static_assert(offsetof(ObjectPage, lock) == 64);
// The layout gives the lock 64 bytes, so a host whose pthread_mutex_t is larger stops the build
// here.
static_assert(sizeof(pthread_mutex_t) <= 64);
static_assert(sizeof(ObjectPage) <= kPageSize);

// How long a wait over several objects sleeps at most between two looks
// when it cannot count on being woken: a mutex among them (its owner's
// death wakes nobody), or objects of different wake words.
constexpr int64_t kPollSliceNs = 10'000'000;

// The prefix becomes part of the file name, so an event and a mutex may both be called "tick"
// without meeting.
const char* kind_prefix(SyncKind kind) {
    switch (kind) {
    case SyncKind::event:
        return "event";
    case SyncKind::mutex:
        return "mutex";
    case SyncKind::semaphore:
        return "semaphore";
    }
    return "object";
}

// The page holds plain integers, because its layout is shared between processes; this gives atomic
// access to one of them. Calls that name no memory order are sequentially consistent, which
// wake_waiters relies on.
std::atomic_ref<uint32_t> word(uint32_t& w) { return std::atomic_ref<uint32_t>(w); }

// Sleeps only while *address still equals expected; if the word has already moved, the call
// returns at once with EAGAIN, so a change between the caller's load and its sleep is not lost. A
// null relative time sleeps without limit. Failure is -1 with errno set, as for any raw syscall.
long futex_wait(uint32_t* address, uint32_t expected, const timespec* relative) {
    return ::syscall(SYS_futex, address, FUTEX_WAIT, expected, relative, nullptr, 0);
}

void futex_wake_all(uint32_t* address) { ::syscall(SYS_futex, address, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

// The monotonic clock keeps deadlines right when the wall clock is set.
int64_t now_ns() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Expects ns >= 0. For example, 2'500'000'000 becomes 2 s and 500'000'000 ns.
timespec to_timespec(int64_t ns) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return ts;
}

// The wake word of a folder's objects: offset 0 of run/obj/wake, mapped once
// per process and folder and never unmapped (objects keep its address).
// Anonymous objects, and a folder whose file cannot be had, use a word of
// this process.
uint32_t local_wake_word = 0;

// Objects of one folder must get the same address, since wait_loop compares these pointers to
// decide whether one sleep covers them all. The lock keeps two threads from mapping the same
// folder twice.
uint32_t* wake_word_of(const std::string& folder) {
    static std::mutex mutex;
    static std::map<std::string, uint32_t*> words;
    std::lock_guard<std::mutex> guard(mutex);
    auto found = words.find(folder);
    if (found != words.end())
        return found->second;
    uint32_t* result = &local_wake_word;
    const std::string path = folder + "wake";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd >= 0) {
        struct stat st;
        // fchmod is needed because the umask may have cut the mode given to open. The file must
        // also reach a full page before it is mapped: touching a mapped page beyond the end of a
        // file raises SIGBUS.
        if (::fchmod(fd, 0660) == 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            (st.st_size >= static_cast<off_t>(kPageSize) || reserve_file_space(fd, kPageSize, nullptr))) {
            // The mapping stays valid after the descriptor is closed below.
            void* view = ::mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (view != MAP_FAILED)
                result = static_cast<uint32_t*>(view);
        }
        ::close(fd);
    }
    // The fallback word is remembered as well, so a folder's answer does not change during the
    // life of the process.
    words.emplace(folder, result);
    return result;
}

struct SetUpArguments {
    SyncKind kind;
    int32_t state;
    int32_t option;
};

// Runs directly on an anonymous page, and as the set-up callback of ObjectFile::open for a named
// one. Robust makes a lock whose owner died return EOWNERDEAD to the next taker instead of
// blocking it for good.
void set_up_page(void* view, size_t, void* argument) {
    const auto* how = static_cast<const SetUpArguments*>(argument);
    auto* page = static_cast<ObjectPage*>(view);
    pthread_mutexattr_t attributes;
    ::pthread_mutexattr_init(&attributes);
    ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    // Only a mutex object is recursive. The state lock of an event or semaphore is never taken
    // twice by one thread here, so it keeps the default type.
    if (how->kind == SyncKind::mutex)
        ::pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    ::pthread_mutex_init(&page->lock, &attributes);
    ::pthread_mutexattr_destroy(&attributes);
    page->kind = static_cast<uint32_t>(how->kind);
    page->state = how->state;
    page->option = how->option;
    page->generation = 0;
    page->multi_waiters = 0;
    page->magic = kPageMagic;
}

// What one look at an object found.
enum class Look : uint8_t { not_ready, acquired, abandoned, failed };

}  // namespace

// One handle, not the shared object: several handles, in one process or many, can point at the
// same page. Only what lies behind page and wake is shared.
class SyncObject {
public:
    // Used by named objects only; an anonymous one leaves it unopened and owns its page through
    // the next field. Either way, page points at the mapping in use.
    ObjectFile file;
    void* anonymous = nullptr;   // the page of an anonymous object
    ObjectPage* page = nullptr;
    uint32_t* wake = nullptr;    // the wake word of the object's folder
    SyncKind kind = SyncKind::event;
    // Counts locks taken through this handle by any thread, hence atomic. It does not tell which
    // thread owns the mutex; close_object uses it to know how many unlocks to try.
    std::atomic<int> held{0};    // mutex: depth taken through this handle

    // The state lock of an event or semaphore.  An owner that died holding
    // it left the state words whole (each change is one store), so the lock
    // is only made consistent.
    bool lock_state() {
        const int rc = ::pthread_mutex_lock(&page->lock);
        if (rc == EOWNERDEAD) {
            ::pthread_mutex_consistent(&page->lock);
            return true;
        }
        // Any other code, such as ENOTRECOVERABLE, means the lock was not taken, so the caller
        // must not touch the state or unlock.
        return rc == 0;
    }
    void unlock_state() { ::pthread_mutex_unlock(&page->lock); }

    // After a change that can end a wait.  The count-up and the load of
    // multi_waiters are sequentially consistent, as is a multi-waiter's
    // registration before its first look: in their one total order either
    // this load sees the waiter, or the waiter looks after the change.
    void wake_waiters() {
        // The state must be changed before this call. A single waiter loads the generation before
        // it looks, so either its look sees the change or its futex_wait finds the word moved.
        word(page->generation).fetch_add(1);
        // All sleepers wake and look again; those that find the object already taken go back to
        // sleep.
        futex_wake_all(&page->generation);
        if (word(page->multi_waiters).load() > 0) {
            word(*wake).fetch_add(1);
            futex_wake_all(wake);
        }
    }

    // Acquires the object when it can be had now.
    Look try_acquire() {
        if (kind == SyncKind::mutex) {
            // When the calling thread already owns the mutex this succeeds and goes one level
            // deeper, as the lock is recursive.
            const int rc = ::pthread_mutex_trylock(&page->lock);
            if (rc == 0 || rc == EOWNERDEAD) {
                // The lock must be marked consistent before it is unlocked, otherwise it becomes
                // unusable for everyone. The caller does own it now, and Look::abandoned tells it
                // that the data the mutex guards may be half changed.
                if (rc == EOWNERDEAD)
                    ::pthread_mutex_consistent(&page->lock);
                held.fetch_add(1);
                return rc == 0 ? Look::acquired : Look::abandoned;
            }
            return rc == EBUSY ? Look::not_ready : Look::failed;
        }
        if (!lock_state())
            return Look::failed;
        Look look = Look::not_ready;
        if (kind == SyncKind::event) {
            if (page->state != 0) {
                // Option 0 is automatic reset: the wait that sees the event set also clears it
                // under the same lock, so one set lets one waiter through.
                if (page->option == 0)
                    page->state = 0;
                look = Look::acquired;
            }
        } else if (page->state > 0) {
            --page->state;
            look = Look::acquired;
        }
        unlock_state();
        return look;
    }
};

namespace {

// The one way in for every create and open call. state and option only matter when a page is set
// up; a live object keeps its own. Each failure returns null and leaves *existed false.
SyncObject* make_object(SyncKind kind, const char* name, ObjectOpen how, int32_t state, int32_t option,
                        bool* existed, OsError* error) {
    if (existed)
        *existed = false;
    // The test hook leaves pure opens alone.
    if (how != ObjectOpen::open_existing && test_fail("sync_create")) {
        if (error)
            *error = OsError{Cond::access_denied, EACCES};
        return nullptr;
    }
    if (name && std::strlen(name) > static_cast<size_t>(kSyncMaxName)) {
        if (error)
            *error = OsError{Cond::invalid, ENAMETOOLONG};
        return nullptr;
    }
    SetUpArguments set_up{kind, state, option};
    auto* object = new SyncObject;
    object->kind = kind;
    // An anonymous object cannot be found by name, so opening an existing one can only fail with
    // not_found.
    if (!name || !name[0]) {
        if (how == ObjectOpen::open_existing) {
            delete object;
            if (error)
                *error = OsError{Cond::not_found, ENOENT};
            return nullptr;
        }
        void* view = ::mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (view == MAP_FAILED) {
            set_last_error(error);
            delete object;
            return nullptr;
        }
        set_up_page(view, kPageSize, &set_up);
        object->anonymous = view;
        object->page = static_cast<ObjectPage*>(view);
        // Anonymous objects share one word within the process, so a wait over several of them
        // needs no polling unless a mutex is among them.
        object->wake = &local_wake_word;
        return object;
    }
    bool live = false;
    if (!object->file.open(kind_prefix(kind), name, kPageSize, how, set_up_page, &set_up, &live, error)) {
        delete object;
        return nullptr;
    }
    object->page = static_cast<ObjectPage*>(object->file.view());
    // The length is tested first, so a mapping too short for the page is refused before its fields
    // are read.
    if (object->file.length() < sizeof(ObjectPage) || object->page->magic != kPageMagic ||
        object->page->kind != static_cast<uint32_t>(kind)) {
        delete object;
        if (error)
            *error = OsError{Cond::invalid, EINVAL};
        return nullptr;
    }
    const std::string path = object_file_path(kind_prefix(kind), name, nullptr);
    // Cuts the path after its last slash: run/obj/event.tick gives run/obj/, to which wake_word_of
    // appends "wake".
    object->wake = wake_word_of(path.substr(0, path.rfind('/') + 1));
    if (existed)
        *existed = live;
    return object;
}

// Also turns away a null handle, so callers may use the object once this returns true.
bool check_kind(SyncObject* object, SyncKind kind, OsError* error) {
    if (object && object->kind == kind)
        return true;
    if (error)
        *error = OsError{Cond::invalid, EINVAL};
    return false;
}

WaitOutcome outcome(WaitStatus status, int index) { return WaitOutcome{status, index}; }

WaitOutcome failed(OsError* error, int sys) {
    if (error)
        *error = OsError{cond_of(sys), sys};
    return outcome(WaitStatus::failed, -1);
}

// One object's wait on a mutex: the host's robust lock with a time-out.
WaitOutcome wait_mutex(SyncObject* object, int timeout_ms, OsError* error) {
    pthread_mutex_t* mutex = &object->page->lock;
    int rc;
    if (timeout_ms == 0) {
        rc = ::pthread_mutex_trylock(mutex);
    } else if (timeout_ms < 0) {
        rc = ::pthread_mutex_lock(mutex);
    } else {
        // pthread_mutex_clocklock takes an absolute deadline. With 2500 ms and a clock at 10 s +
        // 700'000'000 ns, the sums are 12 s and 1'200'000'000 ns; the carry makes that 13 s +
        // 200'000'000 ns, as tv_nsec must stay below one second.
        timespec deadline;
        ::clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += timeout_ms / 1000;
        deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1'000'000;
        if (deadline.tv_nsec >= 1'000'000'000) {
            deadline.tv_nsec -= 1'000'000'000;
            ++deadline.tv_sec;
        }
        rc = ::pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
    }
    if (rc == 0 || rc == EOWNERDEAD) {
        if (rc == EOWNERDEAD)
            ::pthread_mutex_consistent(mutex);
        object->held.fetch_add(1);
        return outcome(rc == 0 ? WaitStatus::signalled : WaitStatus::abandoned, 0);
    }
    if (rc == EBUSY || rc == ETIMEDOUT)
        return outcome(WaitStatus::timed_out, -1);
    return failed(error, rc);
}

// The common loop: look at every object in order, sleep until something
// may have changed, until one is had or the time is up.  look(i) answers
// for object i.  With one object the sleep is on its generation word,
// otherwise on the shared wake word, registered as a multi-waiter.
template <typename LookAt>
WaitOutcome wait_loop(int count, SyncObject* const* objects, int timeout_ms, LookAt look, OsError* error) {
    // Fixed once, so early wake-ups and poll slices do not lengthen the wait. The 0 for an endless
    // wait is never read.
    const int64_t deadline = timeout_ms >= 0 ? now_ns() + static_cast<int64_t>(timeout_ms) * 1'000'000 : 0;
    const bool single = count == 1;
    uint32_t* sleep_word = single ? &objects[0]->page->generation : objects[0]->wake;
    bool must_poll = false;
    if (!single) {
        for (int i = 0; i < count; ++i) {
            // A sleep watches one word only. Objects with another wake word, or a mutex whose
            // owner may die silently, have to be looked at again at intervals.
            if (objects[i]->kind == SyncKind::mutex || objects[i]->wake != sleep_word)
                must_poll = true;
            word(objects[i]->page->multi_waiters).fetch_add(1);  // seen by wake_waiters
        }
    }
    WaitOutcome result = outcome(WaitStatus::timed_out, -1);
    for (;;) {
        // Must be loaded before the looks. A wake that comes after this load makes the futex sleep
        // return at once, even if the looks below just missed the change.
        const uint32_t seen = word(*sleep_word).load();
        bool done = false;
        // Stops at the first hit, so objects later in the list are not acquired, and a lower index
        // wins when several are ready.
        for (int i = 0; i < count && !done; ++i) {
            switch (look(i)) {
            case Look::not_ready:
                break;
            case Look::acquired:
                result = outcome(WaitStatus::signalled, i);
                done = true;
                break;
            case Look::abandoned:
                result = outcome(WaitStatus::abandoned, i);
                done = true;
                break;
            case Look::failed:
                result = failed(error, EINVAL);
                done = true;
                break;
            }
        }
        if (done)
            break;
        int64_t sleep_ns = -1;
        if (timeout_ms >= 0) {
            const int64_t left = deadline - now_ns();
            // Checked after the looks, so a time-out of 0 still looks at every object once before
            // it reports timed_out.
            if (left <= 0)
                break;
            sleep_ns = left;
        }
        // Caps the sleep, not the wait: with 25 ms left the loop sleeps about 10, 10 and 5 ms,
        // looking again after each.
        if (must_poll && (sleep_ns < 0 || sleep_ns > kPollSliceNs))
            sleep_ns = kPollSliceNs;
        timespec relative = to_timespec(sleep_ns < 0 ? 0 : sleep_ns);
        // A moved word, a signal and an elapsed sleep are all normal and lead to another look; the
        // deadline check decides when to give up.
        if (futex_wait(sleep_word, seen, sleep_ns < 0 ? nullptr : &relative) != 0 && errno != EAGAIN &&
            errno != EINTR && errno != ETIMEDOUT) {
            result = failed(error, errno);
            break;
        }
    }
    // Every way out of the loop is a break, so each registration is taken back here. A count left
    // up would make later changes wake the shared word for nobody.
    if (!single) {
        for (int i = 0; i < count; ++i)
            word(objects[i]->page->multi_waiters).fetch_sub(1);
    }
    return result;
}

bool check_list(int count, SyncObject* const* objects, OsError* error) {
    if (count < 1 || count > kSyncMaxWaitObjects || !objects) {
        if (error)
            *error = OsError{Cond::invalid, EINVAL};
        return false;
    }
    for (int i = 0; i < count; ++i) {
        if (!objects[i]) {
            if (error)
                *error = OsError{Cond::invalid, EINVAL};
            return false;
        }
    }
    return true;
}

}  // namespace

SyncObject* create_event(const char* name, bool manual_reset, bool initially_set, bool* existed, OsError* error) {
    return make_object(SyncKind::event, name, ObjectOpen::create_or_open, initially_set ? 1 : 0,
                       manual_reset ? 1 : 0, existed, error);
}

SyncObject* open_event(const char* name, OsError* error) {
    return make_object(SyncKind::event, name, ObjectOpen::open_existing, 0, 0, nullptr, error);
}

SyncObject* create_mutex(const char* name, bool initially_owned, bool* existed, OsError* error) {
    bool live = false;
    SyncObject* object = make_object(SyncKind::mutex, name, ObjectOpen::create_or_open, 0, 0, &live, error);
    // A live mutex is not taken even when initially_owned is set; callers see this from *existed
    // and have to wait for it. The local flag is needed because existed may be null.
    if (object && initially_owned && !live) {
        if (::pthread_mutex_lock(&object->page->lock) == 0)
            object->held.fetch_add(1);
    }
    if (existed)
        *existed = live;
    return object;
}

SyncObject* open_mutex(const char* name, OsError* error) {
    return make_object(SyncKind::mutex, name, ObjectOpen::open_existing, 0, 0, nullptr, error);
}

SyncObject* create_semaphore(const char* name, int32_t initial, int32_t maximum, bool* existed, OsError* error) {
    // Checked before the name is looked up, so bad counts fail even when a live semaphore exists.
    if (maximum <= 0 || initial < 0 || initial > maximum) {
        if (existed)
            *existed = false;
        if (error)
            *error = OsError{Cond::invalid, EINVAL};
        return nullptr;
    }
    return make_object(SyncKind::semaphore, name, ObjectOpen::create_or_open, initial, maximum, existed, error);
}

SyncObject* open_semaphore(const char* name, OsError* error) {
    return make_object(SyncKind::semaphore, name, ObjectOpen::open_existing, 0, 0, nullptr, error);
}

void close_object(SyncObject* object) { close_object(object, nullptr, nullptr); }

void close_object(SyncObject* object, void (*when_last)(void* argument), void* argument) {
    if (!object)
        return;
    if (object->kind == SyncKind::mutex) {
        // Unlocks once per recorded level. An unlock fails when the calling thread is not the
        // owner, which ends the loop with held still above 0; the code below relies on that.
        while (object->held.load() > 0) {
            if (::pthread_mutex_unlock(&object->page->lock) != 0)
                break;
            object->held.fetch_sub(1);
            object->wake_waiters();
        }
        // Still held by another thread of this process: its robust list
        // points into the page, which must stay mapped.
        if (object->held.load() > 0)
            object->file.keep_view_mapped();
    }
    if (object->anonymous) {
        if (when_last)
            when_last(argument);
        // An anonymous page stays mapped for the same reason when another thread still holds its
        // mutex.
        if (!(object->kind == SyncKind::mutex && object->held.load() > 0))
            ::munmap(object->anonymous, kPageSize);
    }
    object->file.close(when_last, argument);
    delete object;
}

SyncKind object_kind(const SyncObject* object) { return object->kind; }

bool set_event(SyncObject* event, OsError* error) {
    if (!check_kind(event, SyncKind::event, error))
        return false;
    if (!event->lock_state()) {
        if (error)
            *error = OsError{Cond::invalid, EINVAL};
        return false;
    }
    // A flag, not a count: two sets of an automatic event before a wait let one waiter through,
    // though the generation moves by 2.
    event->page->state = 1;
    event->unlock_state();
    // Called after the unlock, so woken waiters do not run straight into the state lock.
    event->wake_waiters();
    return true;
}

bool reset_event(SyncObject* event, OsError* error) {
    if (!check_kind(event, SyncKind::event, error))
        return false;
    if (!event->lock_state()) {
        if (error)
            *error = OsError{Cond::invalid, EINVAL};
        return false;
    }
    // Clearing cannot end a wait, so nobody is woken and the generation stays as it is.
    event->page->state = 0;
    event->unlock_state();
    return true;
}

// A look without the lock that does not clear an automatic event; the answer may be out of date by
// the time the caller uses it.
bool event_is_set(SyncObject* event) {
    return event && event->kind == SyncKind::event &&
           std::atomic_ref<int32_t>(event->page->state).load() != 0;
}

uint32_t event_generation(SyncObject* event) { return event ? word(event->page->generation).load() : 0; }

bool release_mutex(SyncObject* mutex, OsError* error) {
    if (!check_kind(mutex, SyncKind::mutex, error))
        return false;
    const int rc = ::pthread_mutex_unlock(&mutex->page->lock);
    if (rc != 0) {
        if (error)
            *error = OsError{Cond::access_denied, rc};
        return false;
    }
    // The unlock above has already proved ownership; the test only keeps this handle's count from
    // going below 0.
    if (mutex->held.load() > 0)
        mutex->held.fetch_sub(1);
    mutex->wake_waiters();
    return true;
}

bool release_semaphore(SyncObject* semaphore, int32_t count, int32_t* previous, OsError* error) {
    if (!check_kind(semaphore, SyncKind::semaphore, error))
        return false;
    if (count <= 0 || !semaphore->lock_state()) {
        if (error)
            *error = OsError{Cond::invalid, EINVAL};
        return false;
    }
    ObjectPage* page = semaphore->page;
    // Written as a subtraction because state + count could overflow. With a maximum of 5 and a
    // count of 3, adding 3 is refused (3 > 2) and adding 2 passes (3 > 3 is false), giving 5.
    if (page->state > page->option - count) {
        semaphore->unlock_state();
        if (error)
            *error = OsError{Cond::invalid, EINVAL};
        return false;
    }
    if (previous)
        *previous = page->state;
    page->state += count;
    semaphore->unlock_state();
    semaphore->wake_waiters();
    return true;
}

WaitOutcome wait_for(SyncObject* object, int timeout_ms, OsError* error) {
    if (!object)
        return failed(error, EINVAL);
    // A lone mutex must not go through wait_loop, which with one object sleeps on its generation
    // without polling and would miss the owner's death; the robust lock reports it.
    if (object->kind == SyncKind::mutex)
        return wait_mutex(object, timeout_ms, error);
    SyncObject* list[] = {object};
    return wait_any(1, list, timeout_ms, error);
}

WaitOutcome wait_any(int count, SyncObject* const* objects, int timeout_ms, OsError* error) {
    if (!check_list(count, objects, error))
        return outcome(WaitStatus::failed, -1);
    if (count == 1 && objects[0]->kind == SyncKind::mutex)
        return wait_mutex(objects[0], timeout_ms, error);
    return wait_loop(
        count, objects, timeout_ms, [&](int i) { return objects[i]->try_acquire(); }, error);
}

WaitOutcome wait_generation(int count, SyncObject* const* events, const uint32_t* generations, int timeout_ms,
                            OsError* error) {
    if (!check_list(count, events, error) || !generations)
        return failed(error, EINVAL);
    for (int i = 0; i < count; ++i) {
        if (events[i]->kind != SyncKind::event)
            return failed(error, EINVAL);
    }
    // Compares for inequality, so a counter that wraps from 0xFFFFFFFF to 0 still counts as moved.
    // A set that was already consumed or reset is noticed too, as only the generation is examined,
    // not the state.
    return wait_loop(
        count, events, timeout_ms,
        [&](int i) { return event_generation(events[i]) != generations[i] ? Look::acquired : Look::not_ready; },
        error);
}

}  // namespace Kolvane::plat
