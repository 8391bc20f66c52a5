// ipc_server.cpp: the local IPC server's areas and slots, the hand-shake
// that gives a client process its slot and semaphores, the per-client
// thread, and the release of a slot when its connection ends.
#include "remote/server/ipc_server.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/config/config.h"
#include "common/errors/server_log.h"
#include "platform/object_file.h"
#include "platform/shm.h"
#include "platform/sync.h"
#include "platform/window.h"
#include "remote/server/ipc_operations.h"
#include "remote/server/ipc_transfer.h"

namespace Kolvane {

namespace {

// It has to fit eight bits: in IPS_connection_number an area of 256 shifted left by 8 would be
// 65536, which is the lowest bit of the kilobyte field.
constexpr int kMaxAreaNumber = 255;  // the area's byte of a connection number

// One named mapping cut into equal slots. in_use equals the number of true marks in used, and both
// change under the server's lock. Clients hold raw pointers into the mapping, so an area may be
// dropped only once in_use is back to 0.
struct Area {
    int number = 0;
    uint32_t owner = 0;  // the user every slot of the area belongs to
    int in_use = 0;
    std::array<bool, kIpcMaxSlotsPerArea> used{};
    plat::SharedArea mapping;
    // Slots lie back to back with no header before them: at 8 KB a slot, slot 3 starts at byte
    // 24576. n is not checked here.
    uint8_t* slot(int n, uint32_t slot_bytes) const {
        return static_cast<uint8_t*>(mapping.view()) + static_cast<size_t>(n) * slot_bytes;
    }
};

// Joins a client to the slot it occupies. IPS_connect_process builds it; once the thread has
// started, that thread owns it and end_connection deletes it. The client's slot pointer leads into
// area's mapping, which the slot's used mark keeps alive.
struct Connection {
    std::unique_ptr<IpcClient> client;
    Area* area = nullptr;
    int slot = 0;
};

// The state shared by the window's hand-shake, the client threads and the shutdown. IPS_init makes
// area 0, IPS_connect_process takes a slot and starts an ipi_server thread on it, and
// end_connection gives the slot back and signals ended, on which IPS_shutdown waits.
struct Server {
    std::mutex mutex;  // the area list, in-use marks, counts: a leaf lock
    std::condition_variable ended;
    bool started = false;
    // Atomic because the client threads read it between requests without taking the mutex.
    std::atomic<bool> stopping{false};
    IpcSettings settings;
    int slots = kIpcDefaultSlotsPerArea;
    int kb = kIpcDefaultSlotKb;
    std::string prefix;
    std::list<std::unique_ptr<Area>> areas;  // newest first
    std::list<Connection*> connections;
    uint32_t slot_bytes() const { return static_cast<uint32_t>(kb) * 1024u; }
};

Server& server() {
    static Server* state = new Server;  // client threads may outlive static destruction
    return *state;
}

void log_failure(const char* what, const std::string& name, const plat::OsError& error) {
    vtd__write_log("%s:%s failed for %s: errno %d\n", "ipserver", what, name.c_str(), error.sys);
}

// Makes area n for a user: a new object (one already held is a failure),
// given to that user alone.  -> null on failure.
std::unique_ptr<Area> create_area(Server& state, int n, uint32_t owner) {
    auto area = std::make_unique<Area>();
    area->number = n;
    area->owner = owner;
    const std::string name = IPS_area_name(state.prefix, n);
    plat::OsError error{};
    if (!area->mapping.open(name.c_str(), static_cast<size_t>(state.slots) * state.slot_bytes(),
                            plat::ObjectOpen::create_new, nullptr, &error)) {
        // An object that already exists is reported to the caller only as null; the log line is
        // kept for the other failures.
        if (error.cond != plat::Cond::exists)
            log_failure("CreateFileMapping", name, error);
        return nullptr;
    }
    if (!plat::restrict_object_to_user("area", name.c_str(), owner, &error)) {
        log_failure("restrict", name, error);
        return nullptr;
    }
    return area;
}

// A semaphore of a slot, made new and given to the client's user.
plat::SyncObject* create_slot_semaphore(const std::string& name, uint32_t owner) {
    plat::OsError error{};
    bool existed = false;
    // The count starts at 0 and is capped at 1, so the first wait blocks until the other side has
    // released it, and at most one wake-up can be pending.
    plat::SyncObject* semaphore = plat::create_semaphore(name.c_str(), 0, 1, &existed, &error);
    if (!semaphore) {
        log_failure("CreateSemaphore", name, error);
        return nullptr;
    }
    // The test of existed comes first, so the access rights of a semaphore somebody else made are
    // left as they were.
    if (existed || !plat::restrict_object_to_user("semaphore", name.c_str(), owner, &error)) {
        if (existed)
            vtd__write_log("%s:semaphore %s is held by another process\n", "ipserver", name.c_str());
        else
            log_failure("restrict", name, error);
        plat::close_object(semaphore);
        return nullptr;
    }
    return semaphore;
}

// Takes a free slot of an area of the user, or slot 0 of a new area.
// Called under the lock.  -> false when none can be had.
bool take_slot(Server& state, uint32_t owner, Area** taken, int* slot) {
    for (const std::unique_ptr<Area>& area : state.areas) {
        // An area's object is given to a single user, so a client of another user cannot be placed
        // in it even when slots are free.
        if (area->owner != owner)
            continue;
        for (int n = 0; n < state.slots; ++n)
            if (!area->used[n]) {
                area->used[n] = true;
                ++area->in_use;
                *taken = area.get();
                *slot = n;
                return true;
            }
    }
    // The list also counts area 0. With max_areas at 32, a list of 32 areas may still grow to 33,
    // and a list of 33 refuses. With 0, area 0 alone is used.
    if (static_cast<int>(state.areas.size()) > state.settings.max_areas)
        return false;
    // Picks the lowest number not on the list, so the number of a dropped area is used again. The
    // search starts at 1 because IPS_init makes area 0.
    for (int n = 1; n <= kMaxAreaNumber; ++n) {
        bool open = false;
        for (const std::unique_ptr<Area>& area : state.areas)
            open = open || area->number == n;
        if (open)
            continue;
        std::unique_ptr<Area> area = create_area(state, n, owner);
        if (!area)
            return false;
        area->used[0] = true;
        area->in_use = 1;
        *taken = area.get();
        *slot = 0;
        // The pointer given out above stays good: the move passes on ownership, while the Area
        // itself keeps its address.
        state.areas.push_front(std::move(area));
        return true;
    }
    return false;
}

// Frees the slot, zeroed, and drops an area other than 0 left unused.
// Called under the lock.
void release_slot(Server& state, Area* area, int slot) {
    // Wiped while the slot is still marked used, so one client's data is gone before another can
    // be given the slot.
    std::memset(area->slot(slot, state.slot_bytes()), 0, state.slot_bytes());
    area->used[slot] = false;
    --area->in_use;
    // Area 0 stays for the life of the server and goes in IPS_shutdown. For the others this call
    // may destroy the area, so callers must not use the pointer afterwards.
    if (area->number != 0 && area->in_use == 0)
        state.areas.remove_if([area](const std::unique_ptr<Area>& held) { return held.get() == area; });
}

// The semaphores are closed under the lock, after the connection left the
// list: a shutdown wakes every listed connection through its semaphore while
// it holds the lock, so it never touches one being closed.
void end_connection(Server& state, Connection* connection) {
    IpcClient* client = connection->client.get();
    std::lock_guard<std::mutex> guard(state.mutex);
    // Leaving the list, freeing the slot and deleting the record happen under one lock, so
    // IPS_shutdown sees an empty list only when the last slot has been released too. The
    // connection must not be used after this call.
    state.connections.remove(connection);
    plat::close_object(client->client_semaphore);
    plat::close_object(client->server_semaphore);
    release_slot(state, connection->area, connection->slot);
    delete connection;
    state.ended.notify_all();
}

// The per-client thread: one request after another until the connection
// ends, then the teardown and the slot's release, whatever ended it.
void ipi_server(Connection* connection) {
    Server& state = server();
    IpcClient* client = connection->client.get();
    while (!client->exit && !state.stopping.load()) {
        // stopping is looked at again after the wait because IPS_shutdown wakes the thread through
        // the same semaphore as a request does; without the test, whatever operation word lies in
        // the slot would be served.
        if (client->wait_request() != IpcWait::ready || state.stopping.load())
            break;
        uint8_t* slot = client->slot();
        const uint16_t operation = IPS_get16(slot, kIpcSlotOperation);
        // A 16-bit count that wraps from 65535 to 0.
        IPS_put16(slot, kIpcSlotRequestsTaken, static_cast<uint16_t>(IPS_get16(slot, kIpcSlotRequestsTaken) + 1));
        // An exception leaving the function of a detached thread would end the whole process, so
        // it ends this connection instead.
        try {
            IPS_serve_operation(client, operation);
        } catch (...) {
            vtd__write_log("ipi_server: error during startup, shutting down");
            client->exit = true;
        }
    }
    // The teardown needs the client record, which end_connection deletes, so it has to run first.
    // It has its own handler so that the slot is released even if it throws.
    try {
        IPS_teardown_client(client);
    } catch (...) {
        vtd__write_log("ipi_server: error during startup, shutting down");
    }
    end_connection(state, connection);
}

}  // namespace

std::string IPS_area_name(const std::string& prefix, int area) { return prefix + "MappedArea" + std::to_string(area); }

// The underscore keeps the names distinct: area 1 slot 12 gives 1_12 and area 11 slot 2 gives
// 11_2, where both would otherwise end in 112.
std::string IPS_client_semaphore_name(const std::string& prefix, int area, int slot) {
    return prefix + "ClientSem" + std::to_string(area) + "_" + std::to_string(slot);
}

std::string IPS_server_semaphore_name(const std::string& prefix, int area, int slot) {
    return prefix + "ServerSem" + std::to_string(area) + "_" + std::to_string(slot);
}

// For 10 slots of 8 KB, area 1 and slot 3: 167772160 + 524288 + 256 + 3 + 3333 = 168300040. With
// the geometry IPS_init accepts, the result is never negative, which leaves -1 free to mean
// failure.
int64_t IPS_connection_number(int slots_per_area, int slot_kb, int area, int slot) {
    return ((static_cast<int64_t>(slots_per_area) << 24) | (slot_kb << 16) | (area << 8) | slot) + kIpcConnectionBias;
}

bool IPS_init(const IpcSettings& settings) {
    Server& state = server();
    std::lock_guard<std::mutex> guard(state.mutex);
    if (state.started)
        return false;
    state.settings = settings;
    state.slots = settings.slots_per_area >= 1 && settings.slots_per_area <= kIpcMaxSlotsPerArea
                      ? settings.slots_per_area
                      : kIpcDefaultSlotsPerArea;
    state.kb = settings.slot_kb >= 1 && settings.slot_kb <= kIpcMaxSlotKb ? settings.slot_kb : kIpcDefaultSlotKb;
    // Here a value out of range is clamped, not replaced by a default: -5 becomes 0 and 1000
    // becomes 255.
    state.settings.max_areas = std::min(std::max(settings.max_areas, 0), kMaxAreaNumber);
    state.prefix = settings.name.empty() ? CONF_read_ipc_name() : settings.name;
    state.areas.clear();
    // IPS_shutdown leaves this flag set, so a restart has to clear it before new client threads
    // read it.
    state.stopping = false;
    std::unique_ptr<Area> first = create_area(state, 0, static_cast<uint32_t>(::geteuid()));
    if (!first)
        return false;
    state.areas.push_front(std::move(first));
    // Set last: if area 0 cannot be made, the server still counts as stopped, hand-shakes are
    // refused and IPS_init may be tried again.
    state.started = true;
    return true;
}

bool IPS_init_configured() {
    // The fields left alone take effect in IPS_init: 0 slots selects the default of 10, and the
    // empty name selects the configured one.
    IpcSettings settings;
    settings.slot_kb = CONF_read_ipc_map_size();
    return IPS_init(settings);
}

int64_t IPS_connect_client(int64_t) {
    return IPS_connect_process(plat::win::current_sender_pid(), plat::win::current_sender_uid());
}

int64_t IPS_connect_process(int32_t pid, uint32_t uid) {
    Server& state = server();
    // Held for the whole hand-shake, so a shutdown sees the connection either fully listed or not
    // at all.
    std::unique_lock<std::mutex> lock(state.mutex);
    if (!state.started || state.stopping.load() || pid <= 0)
        return -1;
    Area* area = nullptr;
    int slot = 0;
    if (!take_slot(state, uid, &area, &slot))
        return -1;
    uint8_t* memory = area->slot(slot, state.slot_bytes());
    std::memset(memory, 0, state.slot_bytes());
    auto connection = std::make_unique<Connection>();
    connection->area = area;
    connection->slot = slot;
    connection->client = std::make_unique<IpcClient>(memory, state.slot_bytes(), pid, state.settings.check_interval_ms);
    IpcClient* client = connection->client.get();
    client->client_semaphore = create_slot_semaphore(IPS_client_semaphore_name(state.prefix, area->number, slot), uid);
    client->server_semaphore =
        client->client_semaphore
            ? create_slot_semaphore(IPS_server_semaphore_name(state.prefix, area->number, slot), uid)
            : nullptr;
    // Covers both failures, since the second semaphore is not attempted when the first is null.
    // The slot goes back and the unique_ptr frees the record.
    if (!client->server_semaphore) {
        plat::close_object(client->client_semaphore);
        release_slot(state, area, slot);
        return -1;
    }
    IPS_put32(memory, kIpcSlotClientPid, static_cast<uint32_t>(pid));
    IPS_put32(memory, kIpcSlotClientProcess, 0);
    IPS_put32(memory, kIpcSlotZero, 0);
    IPS_put32(memory, kIpcSlotServerPid, static_cast<uint32_t>(::getpid()));
    IPS_put32(memory, kIpcSlotServerProcess, 0);
    IPS_put32(memory, kIpcSlotSetUp, 1);
    Connection* running = connection.release();
    // Listed before the thread starts, so that a shutdown can find it to wake it and
    // end_connection has an entry to remove.
    state.connections.push_back(running);
    try {
        std::thread(ipi_server, running).detach();
    } catch (const std::system_error&) {
        // No thread exists to clean up, so the steps of end_connection are repeated here; the lock
        // is already held, and calling that function would lock the mutex twice.
        state.connections.remove(running);
        plat::close_object(running->client->client_semaphore);
        plat::close_object(running->client->server_semaphore);
        release_slot(state, area, slot);
        delete running;
        return -1;
    }
    // area is still valid even if the new thread is already ending: end_connection needs the lock,
    // which is held until this function returns.
    return IPS_connection_number(state.slots, state.kb, area->number, slot);
}

void IPS_shutdown() {
    Server& state = server();
    std::unique_lock<std::mutex> lock(state.mutex);
    if (!state.started)
        return;
    // Set before the semaphores are released, so that a woken thread finds it true and leaves its
    // loop.
    state.stopping = true;
    for (Connection* connection : state.connections)
        plat::release_semaphore(connection->client->server_semaphore, 1, nullptr, nullptr);
    // The wait gives up the mutex, which the threads need in end_connection. It has no time limit,
    // so this must not be called from a client's own thread: that connection could never leave the
    // list.
    state.ended.wait(lock, [&state] { return state.connections.empty(); });
    state.areas.clear();
    state.started = false;
}

int IPS_client_count() {
    Server& state = server();
    std::lock_guard<std::mutex> guard(state.mutex);
    // A connection still in its teardown is counted until end_connection takes it off the list.
    return static_cast<int>(state.connections.size());
}

int IPS_area_count() {
    Server& state = server();
    std::lock_guard<std::mutex> guard(state.mutex);
    // Area 0 is included, so a running server without clients reports 1 and a stopped one 0.
    return static_cast<int>(state.areas.size());
}

int IPS_slots_per_area() { return server().slots; }
int IPS_slot_kb() { return server().kb; }

}  // namespace Kolvane
