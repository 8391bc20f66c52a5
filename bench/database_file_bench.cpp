// database_file_bench.cpp: page read and write throughput of database files
// through the platform layer's positioned transfers, with forced writes
// (write-through, O_DSYNC) off and on, for 1, 4 and 16 KB pages.  Prints
// figures only.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_root.h"
#include "platform/file.h"

namespace plat = Kolvane::plat;

namespace {

// Pages spread over a file of this many pages, so that transfers are not all
// to one block of the host's cache.
constexpr uint32_t kFilePages = 256;

// A database-sized file in a fresh directory of its own, removed at the end.
class BenchFile {
public:
    BenchFile(uint32_t page_size, bool write_through) : directory_("dbio_bench") {
        const std::string path = directory_.path() + "bench.kdb";
        plat::OsError error{};
        fd_ = plat::create_file(path.c_str(), false, {.write = true, .write_through = write_through}, &error);
        std::vector<uint8_t> page(page_size, 0x5A);
        for (uint32_t n = 0; fd_ >= 0 && n < kFilePages; ++n)
            plat::write_at(fd_, page.data(), page_size, uint64_t{n} * page_size, &error);
        plat::flush_file(fd_, &error);
    }
    ~BenchFile() {
        if (fd_ >= 0)
            plat::close_file(fd_, nullptr);
    }
    int fd() const { return fd_; }

private:
    Kolvane::bench::BenchDirectory directory_;  // removed after the file is closed
    int fd_ = -1;
};

// A scattered but fixed order of pages.
uint32_t page_of(uint64_t i) { return static_cast<uint32_t>((i * 97) % kFilePages); }

void BM_ReadPage(benchmark::State& state) {
    const auto page_size = static_cast<uint32_t>(state.range(0));
    BenchFile file(page_size, false);
    if (file.fd() < 0) {
        state.SkipWithError("cannot create the file");
        return;
    }
    std::vector<uint8_t> page(page_size);
    uint64_t i = 0;
    for (auto _ : state) {
        plat::OsError error{};
        if (!plat::read_at(file.fd(), page.data(), page_size, uint64_t{page_of(i++)} * page_size, nullptr, &error)) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(page.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * page_size);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ReadPage)->Arg(1024)->Arg(4096)->Arg(16384);

// Argument 1: forced writes (0 off, 1 on).
void BM_WritePage(benchmark::State& state) {
    const auto page_size = static_cast<uint32_t>(state.range(0));
    const bool forced = state.range(1) != 0;
    BenchFile file(page_size, forced);
    if (file.fd() < 0) {
        state.SkipWithError("cannot create the file");
        return;
    }
    std::vector<uint8_t> page(page_size, 0xA5);
    uint64_t i = 0;
    for (auto _ : state) {
        plat::OsError error{};
        page[0] = static_cast<uint8_t>(i);
        if (!plat::write_at(file.fd(), page.data(), page_size, uint64_t{page_of(i++)} * page_size, &error)) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * page_size);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetLabel(forced ? "forced writes" : "ordinary");
}
BENCHMARK(BM_WritePage)->ArgsProduct({{1024, 4096, 16384}, {0, 1}});

// Ordinary writes made durable in batches: what the flush policy of an
// unforced database costs (one fdatasync per argument-1 pages).
void BM_WritePagesThenFlush(benchmark::State& state) {
    const auto page_size = static_cast<uint32_t>(state.range(0));
    const auto batch = static_cast<uint64_t>(state.range(1));
    BenchFile file(page_size, false);
    if (file.fd() < 0) {
        state.SkipWithError("cannot create the file");
        return;
    }
    std::vector<uint8_t> page(page_size, 0x3C);
    uint64_t i = 0;
    for (auto _ : state) {
        plat::OsError error{};
        plat::write_at(file.fd(), page.data(), page_size, uint64_t{page_of(i)} * page_size, &error);
        if (++i % batch == 0)
            plat::flush_file(file.fd(), &error);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * page_size);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_WritePagesThenFlush)->ArgsProduct({{4096}, {1, 16, 256}});

}  // namespace
