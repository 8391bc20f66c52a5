// fuzz_filter_text.cpp: the built-in filter BFLT_text over any bytes in
// any segments, read with small and large buffers.
#include "engine/requests/filters/text_filters.h"
#include "fuzz/fuzz_filters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Kolvane::fuzz::run_filter(&Kolvane::BFLT_text, 0, 1, data, size);
    return 0;
}
