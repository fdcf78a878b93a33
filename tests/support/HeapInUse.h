#pragma once

#include <malloc.h>

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VLN_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VLN_SANITIZER_ALLOCATOR 1
#endif
#ifdef VLN_SANITIZER_ALLOCATOR
#include <sanitizer/allocator_interface.h>
#endif

namespace vln {
namespace test {

// The bytes the allocator has handed out and not had back: the sanitizer's own count under a
// sanitizer, whose allocator glibc's mallinfo2 does not see.
inline std::size_t heapInUse() {
#ifdef VLN_SANITIZER_ALLOCATOR
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

}  // namespace test
}  // namespace vln
