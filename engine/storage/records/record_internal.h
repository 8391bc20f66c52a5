// record_internal.h: what the record-version modules (record_version.cpp,
// record_garbage.cpp, record_change.cpp) share inside the storage layer:
// unpacking a stored version into a record buffer, the scratch-buffer guard
// and sleeping outside the engine.  Not for other modules.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/storage/records/record_access.h"
#include "engine/storage/records/record_compression.h"
#include "engine/storage/records/record_version.h"

namespace Kolvane {

// Where a version's stored bytes are unpacked.  Without a newer image
// (prior null) they go straight into record's data; with one, the version
// is the difference string that turns the newer image into it: the newer
// image is copied into record first (unless it already is record) and the
// string goes to an area of its own.  With record null nothing is unpacked
// and tail stays null.
struct VersionUnpacker {
    RecordBuffer* record = nullptr;
    RecordBuffer* prior = nullptr;
    uint8_t differences[kRecDifferenceArea];
    uint8_t* tail = nullptr;          // where the next unpacked byte goes
    const uint8_t* end = nullptr;     // the end of the area

    VersionUnpacker(RecordBuffer* record, RecordBuffer* prior);
    VersionUnpacker(const VersionUnpacker&) = delete;
    VersionUnpacker& operator=(const VersionUnpacker&) = delete;

    // Unpacks stored bytes (a head or a fragment) behind those unpacked so
    // far; damaged input is a bugcheck.
    void unpack(const uint8_t* address, size_t length) { tail = SQZ_decompress(address, length, tail, end); }

    // Ends it: applies the differences over the newer image, checks that
    // the record has exactly format's length (bugcheck 183), and leaves
    // record in access->prior when the version's back version is stored as
    // differences against it (else null).
    void finish(RecordAccess* access, const RecordFormat* format);
};

// Clears the in-use flag of a scratch buffer on every way out.
struct ScratchHold {
    RecordBuffer* buffer = nullptr;
    ScratchHold() = default;
    ScratchHold(const ScratchHold&) = delete;
    ScratchHold& operator=(const ScratchHold&) = delete;
    ~ScratchHold() {
        if (buffer)
            buffer->flags &= static_cast<uint8_t>(~kRbfScratchBusy);
    }
};

// Sleeps, out of the engine scheduler for the time when the thread is in it.
void rec_sleep_outside_engine(uint32_t milliseconds);

}  // namespace Kolvane
