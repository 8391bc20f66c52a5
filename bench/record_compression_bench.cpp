// record_compression_bench.cpp: throughput of compressing and expanding
// typical record images (short texts padded with blanks, numbers, null
// fields as zeros) and of computing and applying differences.  Prints only.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/storage/records/record_compression.h"

using namespace Kolvane;

namespace {

// A record of the given length laid out as fields: CHAR fields with a few
// letters and blank padding, 4- and 8-byte numbers, and null fields of zeros.
std::vector<uint8_t> typical_record(size_t length, uint32_t seed) {
    // A fixed seed makes the record repeatable: the same length and seed give the same bytes on
    // every run, so timings of different builds compare like with like.
    std::mt19937 random(seed);
    std::vector<uint8_t> record;
    while (record.size() < length) {
        switch (random() % 4) {
        case 0: {  // CHAR(40) holding a short word
            // used runs from 3 to 17, so at least 23 of the 40 bytes are blanks, a run the
            // compression can shorten.
            const size_t used = 3 + random() % 15;
            for (size_t i = 0; i < 40; ++i)
                record.push_back(i < used ? static_cast<uint8_t>('a' + random() % 26) : ' ');
            break;
        }
        case 1:  // INTEGER
            for (int i = 0; i < 4; ++i)
                record.push_back(static_cast<uint8_t>(random()));
            break;
        case 2:  // DOUBLE
            for (int i = 0; i < 8; ++i)
                record.push_back(static_cast<uint8_t>(random()));
            break;
        default:  // a null CHAR(60)
            record.insert(record.end(), 60, 0);
        }
    }
    // The loop stops only once the length is reached or passed, so the last field may stick out;
    // this cuts it off at exactly length bytes.
    record.resize(length);
    return record;
}

void BM_Compress(benchmark::State& state) {
    const auto record = typical_record(static_cast<size_t>(state.range(0)), 1);
    // Allocated once, outside the timed loop, with room for twice the record plus two bytes: 402
    // for a record of 200.
    std::vector<uint8_t> image(record.size() * 2 + 2);
    for (auto _ : state) {
        // SQZ_length fills the control that SQZ_compress then works from, so the two run in this
        // order and both are timed, with a fresh control each pass.
        CompressionControl control;
        const size_t length = SQZ_length(record.data(), record.size(), control);
        SQZ_compress(control, record.data(), image.data());
        benchmark::DoNotOptimize(length);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(record.size()));
}
BENCHMARK(BM_Compress)->Arg(200)->Arg(2000)->Arg(65535);

void BM_Decompress(benchmark::State& state) {
    const auto record = typical_record(static_cast<size_t>(state.range(0)), 2);
    CompressionControl control;
    // The compressed length sizes the image exactly, and the same call prepares the control for
    // the compression below. Both happen once, before the timing.
    std::vector<uint8_t> image(SQZ_length(record.data(), record.size(), control));
    SQZ_compress(control, record.data(), image.data());
    std::vector<uint8_t> output(record.size());
    for (auto _ : state) {
        uint8_t* end = SQZ_decompress(image.data(), image.size(), output.data(), output.data() + output.size());
        benchmark::DoNotOptimize(end);
        benchmark::ClobberMemory();
    }
    // Throughput counts expanded bytes, not the bytes of the compressed image.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(record.size()));
    // Compressed size over original size: below 1 the image is smaller than the record.
    state.counters["ratio"] = static_cast<double>(image.size()) / static_cast<double>(record.size());
}
BENCHMARK(BM_Decompress)->Arg(200)->Arg(2000)->Arg(65535);

void BM_Differences(benchmark::State& state) {
    const auto base = typical_record(static_cast<size_t>(state.range(0)), 3);
    auto target = base;
    // Changes single bytes at 7, 218, 429 and so on: one byte in a record of 200, ten in one of
    // 2000. The XOR with a nonzero value guarantees that each of them really differs.
    for (size_t i = 7; i < target.size(); i += 211)
        target[i] ^= 0x5A;
    std::vector<uint8_t> string(kSqzMaxDifferenceLength);
    std::vector<uint8_t> record(base.size());
    for (auto _ : state) {
        const size_t length = SQZ_differences(base.data(), base.size(), target.data(), target.size(), string.data(),
                                              string.size());
        // The differences are applied in place, so each pass must start from the base again; this
        // copy is part of the measured time.
        record = base;
        const size_t reached = SQZ_apply_differences(record.data(), record.size(), string.data(), string.data() + length);
        benchmark::DoNotOptimize(reached);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(base.size()));
}
BENCHMARK(BM_Differences)->Arg(200)->Arg(2000)->Arg(32000);

}  // namespace
