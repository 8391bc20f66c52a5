// shadow_fixture.h: a database with a page cache for the shadow tests, a
// file layer that fails the reads and writes of chosen files as a failing
// disk would, and helpers that fill pages and read a chain's logical pages
// back from disk.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/storage/cache/cache_writer.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/pages/database_file.h"
#include "engine/storage/pages/page_header.h"
#include "engine/storage/space/page_space.h"
#include "tests/engine/storage/cache/page_cache_fixture.h"

namespace Kolvane::test {

// The host's file routines, with the reads and writes of the files named
// in failing() answering EIO.  Installed for its lifetime; made before the
// database's files are opened.
class FailingFiles {
public:
    FailingFiles() {
        table_ = DBIO_host_file_io();
        table_.open_file = &open_file;
        table_.create_file = &create_file;
        table_.reopen_file = &reopen_file;
        table_.read_at = &read_at;
        table_.write_at = &write_at;
        table_.close_file = &close_file;
        active().store(this);
        DBIO_set_file_io(&table_);
    }
    ~FailingFiles() {
        DBIO_set_file_io(nullptr);
        active().store(nullptr);
    }
    FailingFiles(const FailingFiles&) = delete;
    FailingFiles& operator=(const FailingFiles&) = delete;

    // Every read and write of the file (expanded name) fails from now on.
    void fail(const std::string& path) {
        std::lock_guard<std::mutex> hold(lock_);
        failing_.insert(path);
    }
    int failures() const { return failures_.load(); }

    // The next write to the file waits (outside any lock of the layer)
    // until let_go(); arrived() says a writer is waiting there.
    void hold_next_write(const std::string& path) {
        std::lock_guard<std::mutex> hold(lock_);
        held_path_ = path;
    }
    bool arrived() const { return arrived_.load(); }
    void let_go() { go_.store(true); }

private:
    static std::atomic<FailingFiles*>& active() {
        static std::atomic<FailingFiles*> layer{nullptr};
        return layer;
    }
    static bool refused(int fd, plat::OsError* error) {
        FailingFiles* self = active().load();
        std::lock_guard<std::mutex> hold(self->lock_);
        auto found = self->paths_.find(fd);
        if (found == self->paths_.end() || !self->failing_.count(found->second))
            return false;
        ++self->failures_;
        if (error)
            error->sys = EIO;
        return true;
    }
    static void opened(int fd, const char* path) {
        if (fd < 0)
            return;
        FailingFiles* self = active().load();
        std::lock_guard<std::mutex> hold(self->lock_);
        self->paths_[fd] = path;
    }
    static int open_file(const char* path, plat::FileAccess access, plat::OsError* error) {
        const int fd = plat::open_file(path, access, error);
        opened(fd, path);
        return fd;
    }
    static int create_file(const char* path, bool overwrite, plat::FileAccess access, plat::OsError* error) {
        const int fd = plat::create_file(path, overwrite, access, error);
        opened(fd, path);
        return fd;
    }
    static int reopen_file(const char* path, int fd, plat::FileAccess access, plat::OsError* error) {
        const int again = plat::reopen_file(path, fd, access, error);
        opened(again, path);
        return again;
    }
    static bool read_at(int fd, void* buffer, size_t count, uint64_t offset, size_t* done, plat::OsError* error) {
        if (refused(fd, error))
            return false;
        return plat::read_at(fd, buffer, count, offset, done, error);
    }
    static bool write_at(int fd, const void* buffer, size_t count, uint64_t offset, plat::OsError* error) {
        if (refused(fd, error))
            return false;
        active().load()->wait_if_held(fd);
        return plat::write_at(fd, buffer, count, offset, error);
    }
    static bool close_file(int fd, plat::OsError* error) {
        {
            FailingFiles* self = active().load();
            std::lock_guard<std::mutex> hold(self->lock_);
            self->paths_.erase(fd);
        }
        return plat::close_file(fd, error);
    }

    void wait_if_held(int fd) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            auto found = paths_.find(fd);
            if (held_path_.empty() || found == paths_.end() || found->second != held_path_)
                return;
            held_path_.clear();
        }
        arrived_.store(true);
        while (!go_.load())
            THR_sleep_ms(1);
    }

    DatabaseFileIo table_{};
    std::string held_path_;
    std::atomic<bool> arrived_{false};
    std::atomic<bool> go_{false};
    std::mutex lock_;
    std::map<int, std::string> paths_;
    std::set<std::string> failing_;
    std::atomic<int> failures_{0};
};

// Takes pages until first .. last have been handed out, each holding its
// own number and `stamp`.
inline void fill_pages(CacheHarness& cache, int32_t first, int32_t last, uint32_t stamp) {
    for (int32_t expected = first; expected <= last; ++expected) {
        PageWindow window;
        PGSP_take_free_page(cache.context(), &window);
        ASSERT_EQ(window.page_number, expected);
        window.page[0] = PT_DATA;
        test_body(window.page)->self = static_cast<uint32_t>(expected);
        test_body(window.page)->counter = stamp;
        PCACHE_release_page(cache.context(), &window);
    }
}

// Gives pages first .. last a new stamp.
inline void restamp_pages(CacheHarness& cache, int32_t first, int32_t last, uint32_t stamp) {
    for (int32_t number = first; number <= last; ++number)
        cache.change(number, [&](uint8_t* page) { test_body(page)->counter = stamp; });
}

// Logical page `number` of a chain of files as it lies on disk (names of
// the files in chain order, the last pages of all but the last file): the
// first file holds pages 0.. at physical 0.., a continuation file has its
// own header at physical 0.  Empty when the page lies past the file's end.
inline std::vector<uint8_t> chain_page(const std::vector<std::string>& files, const std::vector<uint32_t>& lasts,
                                       uint32_t number, uint32_t page_size = 1024) {
    uint32_t first = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        const bool last_file = i + 1 == files.size();
        if (last_file || number <= lasts[i]) {
            const uint64_t physical = uint64_t{number - first} + (i == 0 ? 0 : 1);
            std::vector<uint8_t> bytes = StorageHarness::file_bytes(files[i]);
            if (bytes.size() < (physical + 1) * page_size)
                return {};
            return std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(physical * page_size),
                                        bytes.begin() + static_cast<ptrdiff_t>((physical + 1) * page_size));
        }
        first = lasts[i] + 1;
    }
    return {};
}

// The files of a chain read once, for a walk over many of its pages.
class ChainImage {
public:
    ChainImage(const std::vector<std::string>& files, std::vector<uint32_t> lasts) : lasts_(std::move(lasts)) {
        for (const std::string& file : files)
            bytes_.push_back(StorageHarness::file_bytes(file));
    }
    // Logical page `number`, as chain_page gives it.
    std::vector<uint8_t> page(uint32_t number, uint32_t page_size = 1024) const {
        uint32_t first = 0;
        for (size_t i = 0; i < bytes_.size(); ++i) {
            if (i + 1 == bytes_.size() || number <= lasts_[i]) {
                const uint64_t physical = uint64_t{number - first} + (i == 0 ? 0 : 1);
                if (bytes_[i].size() < (physical + 1) * page_size)
                    return {};
                auto start = bytes_[i].begin() + static_cast<ptrdiff_t>(physical * page_size);
                return std::vector<uint8_t>(start, start + page_size);
            }
            first = lasts_[i] + 1;
        }
        return {};
    }

private:
    std::vector<std::vector<uint8_t>> bytes_;
    std::vector<uint32_t> lasts_;
};

inline uint64_t file_pages(const std::string& path, uint32_t page_size = 1024) {
    return StorageHarness::file_bytes(path).size() / page_size;
}

}  // namespace Kolvane::test
