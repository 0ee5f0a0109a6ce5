// The C allocator's entry points, each counting the call (see allocation_count.hpp) before
// handing it to glibc's own allocator; free is glibc's, untouched.

#include "allocation_count.hpp"

#include <cerrno>
#include <cstddef>

extern "C" {

// These glibc-internal entry points are declared by hand so that the wrappers below can reach the
// real allocator; calling malloc from here would re-enter the wrapper without end.
void* __libc_malloc(std::size_t n) noexcept;
void* __libc_calloc(std::size_t count, std::size_t n) noexcept;
void* __libc_realloc(void* p, std::size_t n) noexcept;
void* __libc_memalign(std::size_t alignment, std::size_t n) noexcept;
void* __libc_valloc(std::size_t n) noexcept;
void* __libc_pvalloc(std::size_t n) noexcept;

void* malloc(std::size_t n) noexcept {
    // Counted before the allocation, so a call that fails counts too; note() must never allocate
    // itself, or it would recurse into this function.
    velmora::bench::AllocationCount::note();
    return __libc_malloc(n);
}

void* calloc(std::size_t count, std::size_t n) noexcept {
    velmora::bench::AllocationCount::note();
    return __libc_calloc(count, n);
}

void* realloc(void* p, std::size_t n) noexcept {
    // One count per call, whether the block grows in place or moves.
    velmora::bench::AllocationCount::note();
    return __libc_realloc(p, n);
}

void* memalign(std::size_t alignment, std::size_t n) noexcept {
    velmora::bench::AllocationCount::note();
    return __libc_memalign(alignment, n);
}

void* aligned_alloc(std::size_t alignment, std::size_t n) noexcept {
    velmora::bench::AllocationCount::note();
    return __libc_memalign(alignment, n);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t n) noexcept {
    // With 8-byte pointers, 4 fails the first test, while 24 passes it but fails the second (24 &
    // 23 is 16); rejected calls are not counted.
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    velmora::bench::AllocationCount::note();
    void* p = __libc_memalign(alignment, n);
    // Failure is reported through the return value, and *out keeps its old value.
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

void* valloc(std::size_t n) noexcept {
    velmora::bench::AllocationCount::note();
    return __libc_valloc(n);
}

void* pvalloc(std::size_t n) noexcept {
    velmora::bench::AllocationCount::note();
    return __libc_pvalloc(n);
}

}  // extern "C"
