// fuzz_filter_acl.cpp: the built-in filter BFLT_acl over any bytes in
// any segments, read with small and large buffers.
#include "engine/requests/filters/line_filters.h"
#include "fuzz/fuzz_filters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Kolvane::fuzz::run_filter(&Kolvane::BFLT_acl, 3, 1, data, size);
    return 0;
}
