// fault_file_io.cpp: the test file layer below the database files: pending
// writes per file, failed calls at a chosen count, and the power loss that
// puts back what unflushed writes replaced.
#include "tests/engine/storage/pages/fault_file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "platform/file.h"

namespace Kolvane::test {

namespace {

// The table's routines are static and get no layer argument, so they reach the layer through this
// one pointer. A second layer would replace the first here, hence one at a time.
std::atomic<FaultFileIo*> installed{nullptr};

// Fills in error if the caller gave one and answers false in either case, so a failing routine can
// return the call directly; fails() negates it to say yes.
bool fail_with(int sys, plat::OsError* error) {
    if (error) {
        error->sys = sys;
        error->cond = plat::cond_of(sys);
    }
    return false;
}

}  // namespace

FaultFileIo::FaultFileIo() {
    table_ = {open_file, create_file, reopen_file, read_at, write_at, flush_file, file_size, close_file};
    // Stored before the table is handed over: a routine called through the table dereferences
    // active() without a null check. The destructor undoes the two steps in reverse.
    installed.store(this);
    DBIO_set_file_io(&table_);
}

FaultFileIo::~FaultFileIo() {
    DBIO_set_file_io(nullptr);
    installed.store(nullptr);
}

FaultFileIo* FaultFileIo::active() { return installed.load(); }

void FaultFileIo::fail_at(Call call, int nth, int error) {
    std::lock_guard<std::mutex> guard(lock_);
    const int kind = call == Call::write ? 0 : 1;
    const int done = call == Call::write ? writes_ : flushes_;
    // Kept as an absolute call number: with 5 writes done and nth 2, write 7 fails. Zero means no
    // rule, which is unambiguous because calls count from 1.
    fail_nth_[kind] = nth > 0 ? done + nth : 0;
    fail_error_[kind] = error;
}

void FaultFileIo::cut_power_at(int nth, std::mt19937* random, std::function<void()> then_run) {
    std::lock_guard<std::mutex> guard(lock_);
    cut_nth_ = nth > 0 ? writes_ + nth : 0;
    // Only the pointer is kept, so the generator has to live until the cut has happened.
    cut_random_ = random;
    cut_then_ = std::move(then_run);
}

size_t FaultFileIo::power_loss(std::mt19937* random) {
    std::lock_guard<std::mutex> guard(lock_);
    // power_off_ stays unset here, so the database can be opened again through the same layer and
    // its writes work.
    return drop_pending(random);
}

int FaultFileIo::writes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return writes_;
}

int FaultFileIo::flushes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return flushes_;
}

// Doomed writes count too, since they are not on disk either. Entries are per offset: a page
// written three times between flushes counts once.
size_t FaultFileIo::pending_writes() const {
    std::lock_guard<std::mutex> guard(lock_);
    size_t count = 0;
    for (const auto& [path, file] : files_)
        count += file.pending.size() + file.doomed.size();
    return count;
}

// ---- the routines of the table ----

int FaultFileIo::open_file(const char* path, plat::FileAccess access, plat::OsError* error) {
    const int fd = plat::open_file(path, access, error);
    if (fd >= 0)
        active()->opened(fd, path, access.write_through, false);
    return fd;
}

int FaultFileIo::create_file(const char* path, bool overwrite, plat::FileAccess access, plat::OsError* error) {
    const int fd = plat::create_file(path, overwrite, access, error);
    if (fd >= 0)
        active()->opened(fd, path, access.write_through, true);
    return fd;
}

int FaultFileIo::reopen_file(const char* path, int fd, plat::FileAccess access, plat::OsError* error) {
    const int again = plat::reopen_file(path, fd, access, error);
    if (again >= 0)
        active()->opened(again, path, access.write_through, false);
    return again;
}

// Unflushed writes are already in the real file, so a plain read sees them; only a power loss
// takes them out again.
bool FaultFileIo::read_at(int fd, void* buffer, size_t count, uint64_t offset, size_t* done, plat::OsError* error) {
    return plat::read_at(fd, buffer, count, offset, done, error);
}

bool FaultFileIo::write_at(int fd, const void* buffer, size_t count, uint64_t offset, plat::OsError* error) {
    return active()->write(fd, buffer, count, offset, error);
}

bool FaultFileIo::flush_file(int fd, plat::OsError* error) { return active()->flush(fd, error); }

bool FaultFileIo::file_size(int fd, uint64_t* size, plat::OsError* error) { return plat::file_size(fd, size, error); }

bool FaultFileIo::close_file(int fd, plat::OsError* error) {
    FaultFileIo* self = active();
    {
        std::lock_guard<std::mutex> guard(self->lock_);
        // Erased before the close, because the host may give the number to another open as soon as
        // it is free, and a late erase would remove that new entry. The state in files_ stays, so
        // writes left pending can still be lost after the close.
        self->descriptors_.erase(fd);
    }
    return plat::close_file(fd, error);
}

// ---- bookkeeping ----

void FaultFileIo::opened(int fd, const char* path, bool write_through, bool created) {
    std::lock_guard<std::mutex> guard(lock_);
    auto [it, fresh] = files_.try_emplace(path);
    if (fresh || created) {
        // What a file holds when the layer first meets it is on disk.
        uint64_t size = 0;
        plat::file_size(fd, &size, nullptr);
        // A file created over a known name starts with no pending or doomed writes; a plain reopen
        // keeps them.
        it->second = FileState{};
        it->second.durable_size = size;
    }
    // Starting at the current failure count means a new descriptor is not told of flushes that
    // failed before it was opened.
    descriptors_[fd] = Opened{path, write_through, it->second.failures};
}

// Answers true when the call must fail, with error filled in. The caller holds the lock and has
// already counted the call.
bool FaultFileIo::fails(Call call, plat::OsError* error) {
    if (power_off_)
        return !fail_with(EIO, error);
    const int kind = call == Call::write ? 0 : 1;
    const int count = call == Call::write ? writes_ : flushes_;
    if (fail_nth_[kind] && count == fail_nth_[kind]) {
        // A rule fires once; the call after it goes through again.
        fail_nth_[kind] = 0;
        return !fail_with(fail_error_[kind], error);
    }
    return false;
}

bool FaultFileIo::write(int fd, const void* buffer, size_t count, uint64_t offset, plat::OsError* error) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        ++writes_;
        if (fails(Call::write, error))
            return false;
        const auto opened = descriptors_.find(fd);
        // A write through a descriptor the layer does not know has no file state and is passed on
        // untracked.
        FileState* file = opened == descriptors_.end() ? nullptr : &files_[opened->second.path];
        const bool write_through = opened != descriptors_.end() && opened->second.write_through;

        if (cut_nth_ && writes_ == cut_nth_) {
            // The power goes during this write: whole or not at all.
            power_off_ = true;
            if (cut_random_ && (*cut_random_)() % 2 && file && plat::write_at(fd, buffer, count, offset, nullptr)) {
                // Without its entry, drop_pending does not put the old bytes back over the write
                // just made.
                file->pending.erase(offset);
                file->doomed.erase(offset);
            }
            // Set before then_run is called, which may read it through dropped_at_cut().
            cut_dropped_ = drop_pending(cut_random_);
            // Run with the layer locked: no other thread's write lands after
            // the loss (a crash child ends the process here).
            if (cut_then_)
                cut_then_();
            // The caller sees a failure even when the bytes were kept, so it cannot tell which
            // happened.
            return fail_with(EIO, error);
        } else if (file && !write_through) {
            // The first unflushed write of a page keeps the durable bytes it
            // replaces; a doomed page written again is pending once more.
            if (!file->pending.count(offset)) {
                Written written;
                const auto doomed = file->doomed.find(offset);
                if (doomed != file->doomed.end()) {
                    // The doomed entry already holds the durable bytes. Reading the file now would
                    // pick up the doomed write's own bytes instead.
                    written = std::move(doomed->second);
                    file->doomed.erase(doomed);
                } else {
                    written.length = count;
                    if (offset < file->durable_size) {
                        // With a durable size of 12288, a write of 8192 at 8192 saves 4096 bytes;
                        // drop_pending fills the rest with zeros. Past the durable end nothing is
                        // saved.
                        written.before.resize(std::min<uint64_t>(count, file->durable_size - offset));
                        plat::read_at(fd, written.before.data(), written.before.size(), offset, nullptr, nullptr);
                    }
                }
                // Entered before the write is tried, so one that fails part way is undone by a
                // power loss as well.
                file->pending.emplace(offset, std::move(written));
            }
            return plat::write_at(fd, buffer, count, offset, error);
        } else {
            const bool ok = plat::write_at(fd, buffer, count, offset, error);
            if (ok && file) {
                // This write is now the durable content; an older entry left here would make a
                // power loss restore what came before it.
                file->pending.erase(offset);
                file->doomed.erase(offset);
                file->durable_size = std::max<uint64_t>(file->durable_size, offset + count);
            }
            return ok;
        }
    }
    return false;
}

bool FaultFileIo::flush(int fd, plat::OsError* error) {
    // Called without the lock, so other threads can go on writing while the hook holds this flush
    // back.
    if (before_flush_)
        before_flush_();
    std::lock_guard<std::mutex> guard(lock_);
    ++flushes_;
    const auto opened = descriptors_.find(fd);
    FileState* file = opened == descriptors_.end() ? nullptr : &files_[opened->second.path];
    if (fails(Call::flush, error)) {
        if (file && !power_off_) {
            // The host may have dropped them and will not say so again.
            for (auto& [offset, written] : file->pending)
                file->doomed[offset] = std::move(written);
            file->pending.clear();
            ++file->failures;
            file->failure_error = error ? error->sys : EIO;
            // This descriptor gets the error right here. Another one open on the file still has
            // the lower count, so its next flush fails once at the check below, and the one after
            // that is a real flush.
            opened->second.failures_seen = file->failures;
        }
        return false;
    }
    if (file && opened->second.failures_seen < file->failures) {
        // A failure of another descriptor's flush, told to this one now.
        opened->second.failures_seen = file->failures;
        return fail_with(file->failure_error, error);
    }
    if (!plat::flush_file(fd, error))
        return false;
    if (file) {
        // Entries belong to the file, so writes made through its other descriptors become durable
        // too. Doomed ones stay.
        file->pending.clear();
        uint64_t size = 0;
        if (plat::file_size(fd, &size, nullptr))
            file->durable_size = size;
    }
    return true;
}

// The caller holds the lock. Returns the number of entries whose old content was written back.
size_t FaultFileIo::drop_pending(std::mt19937* random) {
    size_t dropped = 0;
    for (auto& [path, file] : files_) {
        // Doomed writes go straight to the lost ones, without a draw from random.
        std::map<uint64_t, Written> lost = std::move(file.doomed);
        file.doomed.clear();
        uint64_t end = file.durable_size;
        for (auto& [offset, written] : file.pending) {
            if (random && (*random)() % 2) {
                // A kept write past the end holds the file open that far. With a durable size of
                // 8192 and pending writes of 8192 at 8192 and 16384, keeping only the second gives
                // an end of 24576 and zeros in the gap.
                end = std::max<uint64_t>(end, offset + written.length);
                continue;
            }
            lost[offset] = std::move(written);
        }
        file.pending.clear();
        if (lost.empty())
            continue;
        // Opened by name, since the database may have closed its descriptors, and with direct host
        // calls, as the layer's own routines would take the lock again and count these writes.
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            continue;
        for (const auto& [offset, written] : lost) {
            std::vector<uint8_t> image(written.length, 0);
            std::copy(written.before.begin(), written.before.end(), image.begin());
            if (::pwrite(fd, image.data(), image.size(), static_cast<off_t>(offset)) ==
                static_cast<ssize_t>(image.size()))
                ++dropped;
        }
        // Comes after the restoring writes, because writing back a lost page past the end makes
        // the file longer again.
        if (::ftruncate(fd, static_cast<off_t>(end)) == 0)
            file.durable_size = end;
        ::fsync(fd);
        ::close(fd);
    }
    return dropped;
}

}  // namespace Kolvane::test
