// malloc/calloc/realloc interposer; see failalloc.h.
//
// The real functions are found with dlsym(RTLD_NEXT, ...), which is what
// sanitizers and valgrind expect: under ASan the next definition is the
// sanitizer's, under valgrind libc's (which valgrind redirects). dlsym may
// itself allocate while it resolves; calls made on a thread that is inside
// dlsym are served from a small static arena. Those blocks are never handed
// to free (free is not interposed), because they are only ever given to the
// resolver, which keeps them.

#include "failalloc.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

using malloc_fn = void *(*)(size_t);
using calloc_fn = void *(*)(size_t, size_t);
using realloc_fn = void *(*)(void *, size_t);

std::atomic<malloc_fn> real_malloc{nullptr};
std::atomic<calloc_fn> real_calloc{nullptr};
std::atomic<realloc_fn> real_realloc{nullptr};

// Set while this thread is inside dlsym. Initial-exec TLS of the executable:
// reading it never allocates.
thread_local bool resolving = false;

// Bootstrap arena: bump allocation, never reused, zero from the start.
alignas(64) unsigned char arena[64 * 1024];
std::atomic<size_t> arena_used{0};
constexpr size_t header = 16; // keeps blocks 16-aligned and holds the size

void *arena_alloc(size_t n) {
    size_t need = (n + header + 15) & ~size_t(15);
    size_t at = arena_used.fetch_add(need);
    if (at + need > sizeof arena) {
        errno = ENOMEM;
        return nullptr;
    }
    unsigned char *p = arena + at;
    memcpy(p, &n, sizeof n);
    return p + header;
}

bool in_arena(const void *p) {
    auto a = reinterpret_cast<uintptr_t>(p);
    auto lo = reinterpret_cast<uintptr_t>(arena);
    return a >= lo && a < lo + sizeof arena;
}

void resolve() {
    if (real_malloc.load(std::memory_order_acquire) && real_calloc.load(std::memory_order_acquire) &&
        real_realloc.load(std::memory_order_acquire))
        return;
    resolving = true;
    auto m = reinterpret_cast<malloc_fn>(dlsym(RTLD_NEXT, "malloc"));
    auto c = reinterpret_cast<calloc_fn>(dlsym(RTLD_NEXT, "calloc"));
    auto r = reinterpret_cast<realloc_fn>(dlsym(RTLD_NEXT, "realloc"));
    resolving = false;
    real_calloc.store(c, std::memory_order_release);
    real_realloc.store(r, std::memory_order_release);
    real_malloc.store(m, std::memory_order_release);
}

// Failure controls. All relaxed atomics: tests set them on one thread, and
// the library runs on that same thread.
std::atomic<long> counter{0};
std::atomic<long> fail_at{0};     // absolute call number that fails once, 0 = off
std::atomic<long> fail_from{0};   // absolute call number from which all fail, 0 = off
std::atomic<size_t> fail_size{0}; // request size from which all fail, 0 = off

// this_thread_only: the thread whose calls count.
std::atomic<bool> one_thread{false};
pthread_t owner;

// Under the sanitizers, a new thread's runtime set-up allocates (ASan's
// reads the thread's attributes, whose CPU set is grown by realloc) before
// the thread runs any code of the program, and aborts when that fails: the
// first few calls of every thread but the one that set the controls are
// passed through, uncounted. (This file is built without the sanitizers:
// their runtime is found by its entry points, weak references here.)
extern "C" void __asan_init() __attribute__((weak));
extern "C" void __tsan_init() __attribute__((weak));
const bool sanitized = __asan_init != nullptr || __tsan_init != nullptr;
thread_local bool controlling = false; // this thread set the controls
thread_local int set_up_calls = 0;     // calls this thread has passed through
constexpr int set_up_most = 8;

// Counts one call of `bytes` bytes; true when it must fail.
bool should_fail(size_t bytes) {
    if (one_thread.load(std::memory_order_acquire) && !pthread_equal(pthread_self(), owner)) return false;
    if (sanitized && !controlling && set_up_calls < set_up_most) {
        ++set_up_calls;
        return false;
    }
    long n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    long once = fail_at.load(std::memory_order_relaxed);
    if (once != 0 && n == once) {
        fail_at.store(0, std::memory_order_relaxed);
        return true;
    }
    long from = fail_from.load(std::memory_order_relaxed);
    if (from != 0 && n >= from) return true;
    size_t limit = fail_size.load(std::memory_order_relaxed);
    return limit != 0 && bytes >= limit;
}

} // namespace

namespace failalloc {

void reset() {
    one_thread.store(false, std::memory_order_release);
    controlling = true;
    fail_at.store(0, std::memory_order_relaxed);
    fail_from.store(0, std::memory_order_relaxed);
    fail_size.store(0, std::memory_order_relaxed);
    counter.store(0, std::memory_order_relaxed);
}

void fail_nth(long n) {
    controlling = true;
    fail_at.store(n > 0 ? counter.load(std::memory_order_relaxed) + n : 0, std::memory_order_relaxed);
}

void fail_from_nth(long n) {
    fail_from.store(n > 0 ? counter.load(std::memory_order_relaxed) + n : 0, std::memory_order_relaxed);
}

void fail_size_at_least(size_t n) { fail_size.store(n, std::memory_order_relaxed); }

long calls() { return counter.load(std::memory_order_relaxed); }

void this_thread_only() {
    owner = pthread_self();
    one_thread.store(true, std::memory_order_release);
}

} // namespace failalloc

extern "C" {

void *malloc(size_t n) {
    if (resolving) return arena_alloc(n);
    resolve();
    if (should_fail(n)) {
        errno = ENOMEM;
        return nullptr;
    }
    return real_malloc.load(std::memory_order_acquire)(n);
}

void *calloc(size_t count, size_t size) {
    if (resolving) {
        if (size != 0 && count > SIZE_MAX / size) return nullptr;
        return arena_alloc(count * size); // the arena starts zeroed and is never reused
    }
    resolve();
    size_t bytes = (size != 0 && count > SIZE_MAX / size) ? SIZE_MAX : count * size;
    if (should_fail(bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    return real_calloc.load(std::memory_order_acquire)(count, size);
}

void *realloc(void *p, size_t n) {
    if (resolving) {
        void *q = arena_alloc(n);
        if (q && p && in_arena(p)) {
            size_t old;
            memcpy(&old, static_cast<unsigned char *>(p) - header, sizeof old);
            memcpy(q, p, old < n ? old : n);
        }
        return q;
    }
    resolve();
    if (should_fail(n)) {
        errno = ENOMEM;
        return nullptr; // the old block stays valid, as with a real failure
    }
    if (p && in_arena(p)) {
        // A block the resolver got from the arena: move it to the real heap.
        void *q = real_malloc.load(std::memory_order_acquire)(n);
        if (q) {
            size_t old;
            memcpy(&old, static_cast<unsigned char *>(p) - header, sizeof old);
            memcpy(q, p, old < n ? old : n);
        }
        return q;
    }
    return real_realloc.load(std::memory_order_acquire)(p, n);
}

} // extern "C"
