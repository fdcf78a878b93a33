#pragma once

// VLN_ADDRESS_SANITIZER is 1 in a build with AddressSanitizer, whichever compiler: gcc says so
// with a macro of its own, clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define VLN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VLN_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef VLN_ADDRESS_SANITIZER
#define VLN_ADDRESS_SANITIZER 0
#endif

// VLN_THREAD_SANITIZER likewise, for ThreadSanitizer.
#if defined(__SANITIZE_THREAD__)
#define VLN_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VLN_THREAD_SANITIZER 1
#endif
#endif
#ifndef VLN_THREAD_SANITIZER
#define VLN_THREAD_SANITIZER 0
#endif
