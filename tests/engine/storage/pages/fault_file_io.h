// fault_file_io.h: a file layer for tests below the database files: it
// keeps what each file was written since its last flush, fails the n-th
// write or flush with the host error a test names, and on a simulated power
// loss forgets the writes that were not yet on disk.
#pragma once

// Using it (one layer at a time, made before the database's files are
// opened and dropped after they are closed):
//
//   Kolvane::test::FaultFileIo disk;          // installed below DBIO_
//   ... make and use the database ...
//   disk.fail_at(FaultFileIo::Call::flush, 1, EIO);  // the next flush fails
//   ... close the database (its files) ...
//   disk.power_loss();                         // unflushed writes are gone
//   ... open it again and look ...
//
// What reaches the disk, as the layer sees it:
//   - a write through a write-through descriptor (forced writes) is on disk
//     when it returns;
//   - a write through an ordinary descriptor is on disk once a later flush
//     of that file succeeds; until then it is pending;
//   - a flush that fails leaves the file's pending writes doomed: the host
//     may have dropped them, and a later flush that succeeds does not bring
//     them back (only writing the same page again does);
//   - a flush that fails is reported, as the host does, once to every
//     descriptor of the file open at the time: the next flush through each
//     of the others fails with the same error (without flushing);
//   - a page write is atomic: a power loss keeps it whole or drops it whole.
// A power loss drops every doomed write and every pending one (or, given a
// random source, each pending write with even odds): the bytes it replaced
// come back, and bytes it added past the durable end of the file are zeros
// or cut off.  Files are told apart by the name they were opened with.
//
// A call that is made to fail is not performed; it answers false with the
// given errno.  After a power cut (cut_power_at) every later write and
// flush fails with EIO, as the machine is gone.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/storage/pages/database_file.h"

namespace Kolvane::test {

class FaultFileIo {
public:
    enum class Call { write, flush };

    FaultFileIo();
    ~FaultFileIo();
    FaultFileIo(const FaultFileIo&) = delete;
    FaultFileIo& operator=(const FaultFileIo&) = delete;

    // The nth call of that kind from now on (1: the next one) fails with
    // error (EIO, ENOSPC, ...).  One rule per kind; 0 clears it.
    void fail_at(Call call, int nth, int error);

    // At the nth write from now on, the power goes: pending writes are
    // dropped as by power_loss(random) (the nth write itself is kept or
    // dropped with even odds when random is given, else dropped), then
    // then_run is called with the layer locked, so that no write of another
    // thread lands after the loss (a crash child ends the process there;
    // then_run must not call the layer).
    void cut_power_at(int nth, std::mt19937* random, std::function<void()> then_run);

    // Called at the start of every flush, before the layer is locked (a test
    // holds a flush there until others wait for it).  Set while no flush
    // runs; empty: none.
    void before_flush(std::function<void()> hook) { before_flush_ = std::move(hook); }

    // Simulates a power loss now -> the number of page writes dropped.
    // random null: every pending write is dropped.
    size_t power_loss(std::mt19937* random = nullptr);

    // Writes and flushes made through the layer so far, and the writes now
    // pending (not yet on disk).
    int writes() const;
    int flushes() const;
    size_t pending_writes() const;
    // The page writes the power cut dropped; unlocked, for then_run.
    size_t dropped_at_cut() const { return cut_dropped_; }

private:
    struct Written {
        std::vector<uint8_t> before;  // the durable bytes it replaced (below durable_size)
        size_t length = 0;
    };
    struct FileState {
        uint64_t durable_size = 0;
        std::map<uint64_t, Written> pending;  // by offset
        std::map<uint64_t, Written> doomed;   // pending when a flush failed
        int failures = 0;                     // flushes that failed
        int failure_error = 0;                // the last one's error
    };
    struct Opened {
        std::string path;
        bool write_through = false;
        int failures_seen = 0;  // of the file's failures, those told to this descriptor
    };

    static FaultFileIo* active();
    static int open_file(const char* path, plat::FileAccess access, plat::OsError* error);
    static int create_file(const char* path, bool overwrite, plat::FileAccess access, plat::OsError* error);
    static int reopen_file(const char* path, int fd, plat::FileAccess access, plat::OsError* error);
    static bool read_at(int fd, void* buffer, size_t count, uint64_t offset, size_t* done, plat::OsError* error);
    static bool write_at(int fd, const void* buffer, size_t count, uint64_t offset, plat::OsError* error);
    static bool flush_file(int fd, plat::OsError* error);
    static bool file_size(int fd, uint64_t* size, plat::OsError* error);
    static bool close_file(int fd, plat::OsError* error);

    void opened(int fd, const char* path, bool write_through, bool created);
    bool fails(Call call, plat::OsError* error);
    bool write(int fd, const void* buffer, size_t count, uint64_t offset, plat::OsError* error);
    bool flush(int fd, plat::OsError* error);
    size_t drop_pending(std::mt19937* random);

    mutable std::mutex lock_;
    DatabaseFileIo table_{};
    std::map<int, Opened> descriptors_;
    std::map<std::string, FileState> files_;
    int fail_nth_[2] = {0, 0};
    int fail_error_[2] = {0, 0};
    int cut_nth_ = 0;
    std::mt19937* cut_random_ = nullptr;
    std::function<void()> cut_then_;
    std::function<void()> before_flush_;
    bool power_off_ = false;
    size_t cut_dropped_ = 0;
    int writes_ = 0;
    int flushes_ = 0;
};

}  // namespace Kolvane::test
