#pragma once

#include <malloc.h>

#include "tests/support/Sanitizers.h"

#if VLN_ADDRESS_SANITIZER
#include <sanitizer/allocator_interface.h>
#endif

namespace vln::test {

// The bytes the process has allocated and not freed (freed memory a sanitizer keeps in
// quarantine is not counted).
inline long long liveHeapBytes() {
#if VLN_ADDRESS_SANITIZER
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long long>(info.uordblks + info.hblkhd);
#endif
}

}  // namespace vln::test
