// utilities.cpp: PLACEHOLDER until the utilities land.
#include <cstdlib>
#include <new>

#include "qvapi.h"

void* vtd__alloc(size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}
int vtd__dealloc(void* block) {
    std::free(block);
    return 0;
}
