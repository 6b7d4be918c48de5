// Clang's thread-safety attributes, for the members a mutex guards and the
// functions that must hold it. Under any other compiler they expand to
// nothing; they are the written form of each lock's contract either way.
// The analysis (-Wthread-safety) needs a standard library whose std::mutex
// is a capability (libc++ with _LIBCPP_ENABLE_THREAD_SAFETY_ANNOTATIONS).
#pragma once

#if defined(__clang__)
#define KO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KO_THREAD_ANNOTATION(x)
#endif

// The member is read and written only with the mutex held.
#define KO_GUARDED_BY(mu) KO_THREAD_ANNOTATION(guarded_by(mu))
// What the pointer points to is read and written only with the mutex held.
#define KO_PT_GUARDED_BY(mu) KO_THREAD_ANNOTATION(pt_guarded_by(mu))
// The caller holds the mutex.
#define KO_REQUIRES(...) KO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller does not hold the mutex: the function takes it.
#define KO_EXCLUDES(...) KO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
