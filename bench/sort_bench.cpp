// sort_bench.cpp: the sort of 1, 10 and 100 million 16-byte keys, in memory
// (the largest work-space budget) and spilled (the default budget of 64 MB,
// the rest in scratch files), each beside std::sort of the same keys in the
// same run.  Prints figures only: the sort's time, std::sort's, their ratio,
// the bytes that went to scratch files and the rate they were written and
// read back at, beside a plain sequential write and read of as many bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_root.h"
#include "common/config/config.h"
#include "engine/data/sort/sort_scratch_file.h"
#include "engine/data/sort/sort_temp_space.h"
#include "engine/data/sort/sort_work_space.h"
#include "engine/data/sort/sorter.h"
#include "platform/file.h"

using namespace Kolvane;

namespace {

struct Key {
    uint8_t bytes[16];
};
static_assert(sizeof(Key) == 16);

// The keys of a size, made once per run (fixed seed).
const std::vector<Key>& keys_of(size_t count) {
    static std::map<size_t, std::vector<Key>> made;
    std::vector<Key>& keys = made[count];
    if (keys.empty()) {
        std::mt19937_64 random(20240601);
        keys.resize(count);
        for (Key& key : keys) {
            const uint64_t a = random(), b = random();
            std::memcpy(key.bytes, &a, 8);
            std::memcpy(key.bytes + 8, &b, 8);
        }
    }
    return keys;
}

// The strongest plain comparison of 16 byte strings: two big-endian words.
bool key_less(const Key& x, const Key& y) {
    uint64_t a[2], b[2];
    std::memcpy(a, x.bytes, 16);
    std::memcpy(b, y.bytes, 16);
    const uint64_t a0 = __builtin_bswap64(a[0]), b0 = __builtin_bswap64(b[0]);
    if (a0 != b0)
        return a0 < b0;
    return __builtin_bswap64(a[1]) < __builtin_bswap64(b[1]);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class SortRoot {
public:
    explicit SortRoot(int64_t budget) : root_("sort_bench", nullptr) {
        const std::string conf = root_.directory() + "kolvane.conf";
        std::ofstream(conf) << "RootDirectory = " << root_.directory() << "\nTempDirectories = " << root_.directory()
                            << "\nSortMemUpperLimit = " << budget << "\n";
        CONF_reload_for_tests(conf.c_str());
        SORTER_reset_temp_directories_for_tests();
        SWS_reset_settings_for_tests();
    }
    const std::string& directory() const { return root_.directory(); }

private:
    bench::BenchRoot root_;
};

// Plain sequential write then read of bytes in 1 MB pieces through the
// platform's positioned I/O, for the rate the disk gives a single stream.
double plain_rate(const std::string& directory, uint64_t bytes) {
    ScratchFile file;
    SORTER_open_scratch(&file, directory.c_str(), "ko_bench_");
    ScratchFileGuard close(&file);
    std::vector<char> piece(1 << 20, 'x');
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t done = 0; done < bytes; done += piece.size())
        plat::write_at(file.fd, piece.data(), piece.size(), done, nullptr);
    for (uint64_t done = 0; done < bytes; done += piece.size())
        plat::read_at(file.fd, piece.data(), piece.size(), done, nullptr, nullptr);
    return 2.0 * static_cast<double>(bytes) / seconds_since(start) / 1e6;
}

void BM_Sort(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0)) * 1000000;
    const bool spilled = state.range(1) != 0;
    const std::vector<Key>& keys = keys_of(count);
    SortRoot root(spilled ? int64_t{67108864} : int64_t{INT32_MAX});
    const SortKeyDescription key{SortKeyType::bytes, 0, 16, 0, 0};

    double sorter_seconds = 0, std_seconds = 0;
    uint64_t spilled_bytes = 0;
    for (auto _ : state) {
        std::vector<Key> copy = keys;
        auto start = std::chrono::steady_clock::now();
        std::sort(copy.begin(), copy.end(), key_less);
        std_seconds = seconds_since(start);

        start = std::chrono::steady_clock::now();
        QEL_STATUS status[20] = {};
        SortHandle* sort = SORTER_begin(status, 16, 1, &key, nullptr, nullptr, nullptr);
        for (const Key& k : keys)
            std::memcpy(SORTER_reserve_record(sort), k.bytes, 16);
        SORTER_run(status, sort);
        size_t read = 0;
        bool ordered = true;
        while (const uint8_t* record = SORTER_next_record(sort)) {
            ordered = ordered && std::memcmp(record, copy[read].bytes, 16) == 0;
            ++read;
        }
        spilled_bytes = 0;
        for (size_t i = 0; i < sort->scratch.file_count(); ++i)
            spilled_bytes += sort->scratch.file_at(i).space->file_extent();
        SORTER_end(sort, nullptr);
        sorter_seconds = seconds_since(start);
        state.SetIterationTime(sorter_seconds);
        if (!ordered || read != count)
            state.SkipWithError("the sort's output differs from std::sort's");
    }
    state.counters["std_sort_ms"] = std_seconds * 1e3;
    state.counters["ratio"] = sorter_seconds / std_seconds;
    state.counters["keys_per_s"] = static_cast<double>(count) / sorter_seconds;
    state.counters["spilled_MB"] = static_cast<double>(spilled_bytes) / 1e6;
    if (spilled_bytes) {
        state.counters["plain_disk_MBps"] = plain_rate(root.directory(), spilled_bytes);
    }
}

BENCHMARK(BM_Sort)
    ->ArgNames({"Mkeys", "spilled"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({10, 0})
    ->Args({10, 1})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
