// Clang's thread-safety attributes, for the members a mutex guards and the
// functions that must hold it. Under any other compiler they expand to
// nothing; they are the written form of each lock's contract either way.
// libstdc++'s std::mutex is no capability, so the analysis
// (scripts/thread-safety) checks only the locks of base/mutex.h.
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

// For base/mutex.h: what a lock type is and what its members do.
#define KO_CAPABILITY(name) KO_THREAD_ANNOTATION(capability(name))
#define KO_SCOPED_CAPABILITY KO_THREAD_ANNOTATION(scoped_lockable)
#define KO_ACQUIRE(...) KO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KO_RELEASE(...) KO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KO_TRY_ACQUIRE(...) KO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function the analysis cannot follow (it hands the lock to the
// standard library for a wait); its callers are still checked.
#define KO_NO_THREAD_SAFETY_ANALYSIS KO_THREAD_ANNOTATION(no_thread_safety_analysis)
