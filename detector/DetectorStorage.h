// The detector's working storage: the trace arrays' normal capacity, the
// allocator behind every scratch and trace array, and a scratch array owner.
//
// reallocate() has realloc semantics and goes through the allocator installed
// by QVFindCalls::setAllocatorForTesting (the C library's realloc otherwise).
// Internal to the detector; any thread may call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace batsift {

constexpr int64_t kTraceCapacity = 60000;  // entries of the trace arrays between searches

void* reallocate(void* p, size_t bytes);

// A float array owned by one search, released with free().
struct Scratch {
    float* data = nullptr;
    ~Scratch() { std::free(data); }
};

}  // namespace batsift
