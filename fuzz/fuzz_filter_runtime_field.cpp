// fuzz_filter_runtime_field.cpp: the built-in filter BFLT_runtime_field over any bytes in
// any segments, read with small and large buffers.
#include "engine/requests/filters/line_filters.h"
#include "fuzz/fuzz_filters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Kolvane::fuzz::run_filter(&Kolvane::BFLT_runtime_field, 5, 1, data, size);
    return 0;
}
