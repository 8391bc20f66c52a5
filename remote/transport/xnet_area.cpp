// xnet_area.cpp: area 0 of the shared-memory transport, made at the server's
// start as the sign that this server holds the machine's transport.
#include "remote/transport/xnet_area.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/shm.h"
#include "qvapi.h"

namespace Kolvane {

namespace {

// Keeps one process-wide record of the shared areas this process has made, with every access
// behind a single mutex. Starting the server settles the slot parameters, drops the areas of an
// earlier start and creates area 0; a failed creation is the false the caller sees. The size query
// reads the same parameters, and the exit cleanup empties the list, which destroys the areas.
constexpr uint32_t kMaxSlots = 64;

struct XnetArea {
    uint16_t users = 0;
    uint16_t number = 0;
    plat::SharedArea mapping;
    uint32_t slot_users[kMaxSlots] = {};
};

struct XnetState {
    std::mutex lock;
    bool cleanup_registered = false;
    uint32_t slots = kXnetDefaultSlots;
    uint32_t slot_kb = kXnetDefaultSlotKb;
    std::vector<std::unique_ptr<XnetArea>> areas;  // newest first
};

XnetState& state() {
    // Allocated once and never deleted, so the exit cleanup can still take the mutex however late
    // in the process it runs.
    static XnetState* const instance = new XnetState;
    return *instance;
}

void release_at_exit(void*) { xnet_release_areas(); }

// Makes area `number`: a live area of that name (another server's) fails.
bool create_area(XnetState& xnet, uint16_t number) {
    auto area = std::make_unique<XnetArea>();
    area->number = number;
    plat::OsError error;
    const size_t length = size_t{xnet.slots} * xnet.slot_kb * 1024;
    if (!area->mapping.open(XNET_area_name(number).c_str(), length, plat::ObjectOpen::create_new, nullptr, &error))
        return false;
    xnet.areas.insert(xnet.areas.begin(), std::move(area));
    return true;
}

}  // namespace

std::string XNET_area_name(uint16_t number) {
    return std::string(kXnetAreaPrefix) + "MappedArea" + std::to_string(number);
}

bool xnet_start_server(uint32_t, uint32_t slots_per_area, uint32_t slot_kb, uint32_t) {
    XnetState& xnet = state();
    std::lock_guard guard(xnet.lock);
    if (!xnet.cleanup_registered) {
        vtd__add_cleanup(&release_at_exit, nullptr);
        xnet.cleanup_registered = true;
    }
    // Defaults go back first, so a start with 0 slots after one with 1 slot of 16 KB returns from
    // 16,384 to 81,920 bytes.
    xnet.slots = kXnetDefaultSlots;
    xnet.slot_kb = kXnetDefaultSlotKb;
    if (slots_per_area == 1 && slot_kb >= 1 && slot_kb <= 16) {
        xnet.slots = slots_per_area;
        xnet.slot_kb = slot_kb;
    }
    // Areas of an earlier start must go before area 0 is created again under the same name.
    xnet.areas.clear();
    return create_area(xnet, 0);
}

uint32_t XNET_area_size() {
    XnetState& xnet = state();
    std::lock_guard guard(xnet.lock);
    return xnet.slots * xnet.slot_kb * 1024;
}

void xnet_release_areas() {
    XnetState& xnet = state();
    std::lock_guard guard(xnet.lock);
    xnet.areas.clear();
}

}  // namespace Kolvane
