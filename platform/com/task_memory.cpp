#include <cstdlib>

#include "platform/com/unknown.h"

void* CoTaskMemAlloc(std::size_t size) {
    return std::malloc(size == 0 ? 1 : size);
}

void* CoTaskMemRealloc(void* p, std::size_t size) {
    return std::realloc(p, size == 0 ? 1 : size);
}

void CoTaskMemFree(void* p) {
    std::free(p);
}
