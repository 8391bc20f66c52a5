// shared_region.cpp: mapping a SharedRegion in rounds (initialisation event,
// header area, data file), following and making its growth, unmapping it,
// and the status vector of a failed host call.
#include "common/process/shared_region.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/config/host_services.h"
#include "common/errors/status_vector.h"

namespace Kolvane {


namespace {

// The format with "%s" replaced by the computer's name.
std::string fill_format(const char* format) {
    char host[256];
    HOST_computer_name(host, sizeof host);
    std::string filled;
    for (const char* p = format ? format : ""; *p; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            filled += host;
            ++p;
        } else if (p[0] == '%' && p[1] == '%') {
            filled += '%';
            ++p;
        } else {
            filled += *p;
        }
    }
    return filled;
}

bool copy_name(char* target, const std::string& text) {
    if (text.size() >= KO_PATH_LENGTH)
        return false;
    std::memcpy(target, text.c_str(), text.size() + 1);
    return true;
}

std::atomic_ref<uint32_t> header_word(uint32_t& word) { return std::atomic_ref<uint32_t>(word); }

// Closes what a failed or finished mapping holds, in the order that keeps a
// newcomer from seeing a half-closed region as ready: the view, then the
// header area, then the data file, the initialisation event last.
void close_region(SharedRegion* region, bool keep_names = false) {
    plat::unmap_view(region->view, region->length);
    region->view = nullptr;
    region->length = 0;
    region->header = nullptr;
    region->header_area.close();
    region->file.close();
    plat::close_object(region->init_event);
    region->init_event = nullptr;
    region->sequence = 0;
    if (!keep_names) {
        region->name[0] = '\0';
        region->file_name[0] = '\0';
    }
}

void* fail_call(QEL_STATUS* status, SharedRegion* region, const char* call, int error) {
    SYNC_os_call_status(status, call, error);
    close_region(region);
    return nullptr;
}

void truncate_file(void* argument) {
    static_cast<plat::RegionFile*>(argument)->set_length(0, nullptr);
}

}  // namespace

std::string SYNC_object_name(const char* format, const char* suffix) {
    std::string name = fill_format(format);
    for (char& c : name) {
        if (c == '/' || c == ':' || c == '\\')
            c = '_';
    }
    if (suffix)
        name += suffix;
    return name;
}

std::string SYNC_region_file_name(const char* format) {
    std::string name = fill_format(format);
    for (char& c : name) {
        if (c == '\\')
            c = '/';
    }
    if (!name.empty() && name[0] == '/')
        return name;
    char path[KO_PATH_LENGTH];
    vtd__path_in_lock_dir(path, name.c_str());
    return path;
}

void SYNC_os_call_status(QEL_STATUS* status, const char* call, int error) {
    if (!status)
        return;
    STATUS_compose_vector(status, qel_sys_request, {STATUS_ARG_STRING, STATUS_word(call), STATUS_ARG_WIN32, error});
}

void* SYNC_map_shared_file(QEL_STATUS* status, const char* format, SharedRegionInit init, void* argument,
                           int64_t length, SharedRegion* region) {
    if (length < 0)
        length = -length;
    const std::string file_name = SYNC_region_file_name(format);
    const std::string base = SYNC_object_name(format, nullptr);
    if (!copy_name(region->file_name, file_name) || !copy_name(region->name, base) ||
        base.size() + 16 > static_cast<size_t>(plat::kSyncMaxName))
        return fail_call(status, region, "CreateFile", ENAMETOOLONG);
    const std::string event_name = base + "_event";
    const std::string header_name = base + "_mapping";

    plat::OsError error;
    const size_t slash = file_name.rfind('/');
    if (slash != std::string::npos && slash > 0 &&
        !plat::ensure_region_directory(file_name.substr(0, slash), &error))
        return fail_call(status, region, "CreateFile", error.sys);

    for (int round = 1;; ++round) {
        bool created = false;
        if (!region->file.open(file_name, &created, &error))
            return fail_call(status, region, "CreateFile", error.sys);

        bool existed = false;
        region->init_event = plat::create_event(event_name.c_str(), true, false, &existed, &error);
        if (!region->init_event)
            return fail_call(status, region, "CreateEvent", error.sys);
        const bool initialiser = !existed;

        // Only a process that brings the routine may set a region up; a
        // reader maps one that exists.
        if (initialiser && !init) {
            close_region(region);
            if (status)
                STATUS_compose_vector(status, qel_unavailable, std::initializer_list<QEL_STATUS>{});
            return nullptr;
        }

        int64_t size = length;
        if (size == 0) {
            size = region->file.size(&error);
            if (size < 0)
                return fail_call(status, region, "GetFileSize", error.sys);
        }

        if (existed) {
            const plat::WaitOutcome waited = plat::wait_for(region->init_event, SYNC_map_wait_ms, &error);
            if (waited.status == plat::WaitStatus::timed_out) {
                if (round >= SYNC_map_rounds)
                    return fail_call(status, region, "WaitForSingleObject", ETIMEDOUT);
                close_region(region, true);
                continue;
            }
            if (waited.status == plat::WaitStatus::failed)
                return fail_call(status, region, "WaitForSingleObject", error.sys);
        }

        // A file left by an earlier run is set up from nothing.
        if (initialiser && !created && !region->file.set_length(0, &error))
            return fail_call(status, region, "CreateFile", error.sys);

        bool header_existed = false;
        if (!region->header_area.open(header_name.c_str(), sizeof(plat::RegionHeader), plat::ObjectOpen::create_or_open,
                                      &header_existed, &error))
            return fail_call(status, region, "CreateFileMapping", error.sys);
        region->header = static_cast<plat::RegionHeader*>(region->header_area.view());
        if (initialiser) {
            header_word(region->header->length).store(static_cast<uint32_t>(size));
            header_word(region->header->sequence).store(0);
        } else if (!header_existed) {
            // Every process that had the region open went away between the
            // wait and now: start again (the next round may set it up).
            if (round >= SYNC_map_rounds)
                return fail_call(status, region, "WaitForSingleObject", ETIMEDOUT);
            close_region(region, true);
            continue;
        } else {
            region->sequence = header_word(region->header->sequence).load();
            size = header_word(region->header->length).load();
        }
        if (initialiser)
            region->sequence = 0;

        region->view = region->file.map(static_cast<size_t>(size), &error);
        if (!region->view)
            return fail_call(status, region, "CreateFileMapping", error.sys);
        region->length = static_cast<size_t>(size);

        if (init)
            init(argument, region, initialiser);

        if (initialiser) {
            plat::flush_view(region->view, region->length, nullptr);
            plat::set_event(region->init_event, nullptr);
            if (!region->file.set_length(region->length, &error))
                return fail_call(status, region, "SetFilePointer", error.sys);
            plat::flush_view(region->view, region->length, nullptr);
        }
        return region->view;
    }
}

void* SYNC_remap_shared_file(QEL_STATUS* status, SharedRegion* region, int64_t new_length, bool extend) {
    plat::OsError error;
    if (new_length <= 0 || !region->header) {
        SYNC_os_call_status(status, "CreateFileMapping", EINVAL);
        return nullptr;
    }
    if (extend) {
        if (!region->file.set_length(static_cast<uint64_t>(new_length), &error)) {
            SYNC_os_call_status(status, "SetFilePointer", error.sys);
            return nullptr;
        }
        plat::flush_view(region->view, region->length, nullptr);
    }
    void* view = region->file.map(static_cast<size_t>(new_length), &error);
    if (!view) {
        SYNC_os_call_status(status, "CreateFileMapping", error.sys);
        return nullptr;
    }
    if (extend) {
        // Length first, then the sequence: a follower that sees the new
        // sequence reads the new length.
        header_word(region->header->length).store(static_cast<uint32_t>(new_length));
        region->sequence = header_word(region->header->sequence).fetch_add(1) + 1;
    } else {
        region->sequence = header_word(region->header->sequence).load();
    }
    plat::unmap_view(region->view, region->length);
    region->view = view;
    region->length = static_cast<size_t>(new_length);
    return view;
}

void* SYNC_follow_shared_file(QEL_STATUS* status, SharedRegion* region) {
    if (!region->header)
        return region->view;
    const uint32_t sequence = header_word(region->header->sequence).load();
    const uint32_t length = header_word(region->header->length).load();
    if (sequence == region->sequence && length == region->length)
        return region->view;
    return SYNC_remap_shared_file(status, region, length, false);
}

void SYNC_unmap_shared_file(QEL_STATUS* status, SharedRegion* region, int flags) {
    (void)status;
    plat::unmap_view(region->view, region->length);
    region->view = nullptr;
    region->length = 0;
    region->header = nullptr;
    region->header_area.close();
    // The file is cut only when no other process has the region open: the
    // initialisation event's last holder does it before anyone can make the
    // region anew, so a process that is mapping it meanwhile is never cut
    // short.
    plat::close_object(region->init_event, (flags & SYNC_unmap_truncate) ? truncate_file : nullptr, &region->file);
    region->init_event = nullptr;
    region->file.close();
    region->sequence = 0;
    region->name[0] = '\0';
    region->file_name[0] = '\0';
}

}  // namespace Kolvane
