// fuzz_filter_transliterate.cpp: the transliteration filter between the
// built-in character sets (and one no converter knows) over any bytes in
// any segments, read with small and large buffers, and written.
#include <vector>

#include "engine/requests/filters/text_filters.h"
#include "fuzz/fuzz_filters.h"

namespace {

constexpr int16_t kSets[] = {0, 1, 2, 3, 8, 99};

// Writes data as one segment through the filter into a stage that keeps
// nothing.
void write_through(int16_t from, int16_t to, const uint8_t* data, size_t size) {
    Kolvane::fuzz::SegmentSource sink({});
    KoBlobFilterControl control{};
    intptr_t status[20] = {};
    control.routine = &Kolvane::BFLT_transliterate;
    control.source = sink.control();
    control.source_type = from;
    control.target_type = to;
    control.status = status;
    if (Kolvane::BFLT_transliterate(KO_FILTER_CREATE, &control) == 0) {
        std::vector<uint8_t> bytes(data, data + std::min<size_t>(size, 0xFFFF));
        control.buffer = bytes.data();
        control.segment_length = static_cast<uint16_t>(bytes.size());
        control.buffer_length = control.segment_length;
        Kolvane::BFLT_transliterate(KO_FILTER_PUT_SEGMENT, &control);
    }
    KoBlobFilterControl* below = control.source;
    Kolvane::BFLT_transliterate(KO_FILTER_CLOSE, &control);
    if (below != sink.control() && below)
        below->routine(KO_FILTER_CLOSE, below);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const int16_t from = kSets[data[0] % 6];
    const int16_t to = kSets[(data[0] / 6) % 6];
    Kolvane::fuzz::run_filter(&Kolvane::BFLT_transliterate, from, to, data + 1, size - 1);
    write_through(from, to, data + 1, size - 1);
    return 0;
}
