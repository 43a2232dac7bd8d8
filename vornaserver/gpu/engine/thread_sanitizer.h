// VORNA_THREAD_SANITIZER is 1 in a ThreadSanitizer build, whichever compiler
// made it (GCC says so with __SANITIZE_THREAD__, clang only through
// __has_feature).
#pragma once

#if defined(__SANITIZE_THREAD__)
#define VORNA_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORNA_THREAD_SANITIZER 1
#endif
#endif
#ifndef VORNA_THREAD_SANITIZER
#define VORNA_THREAD_SANITIZER 0
#endif
