// Allocation-failure interposer for tests.
//
// Linking the static library tarvel_failalloc into a test executable replaces
// malloc, calloc and realloc for the whole process (the executable's
// definitions come first in symbol lookup, so libtarvel.so's calls land here
// too). Every call is counted and forwarded to the next definition (libc, or
// the sanitizer's allocator); the controls below make chosen calls return
// null with errno ENOMEM. free is not replaced.
//
// Typical use:
//   failalloc::guard g;           // resets on scope exit
//   failalloc::reset();
//   failalloc::fail_nth(2);
//   int r = tarvel_lossless(in, out);
//
// Call reset() right before the operation under test and read calls() right
// after it: the test framework allocates too.
//
// Under valgrind, add --soname-synonyms=somalloc=nouserintercepts: by default
// valgrind replaces malloc in the main executable as well, so this file's
// definitions would never run. Under ASan/UBSan nothing extra is needed.
#pragma once

#include <cstddef>

namespace failalloc {
void reset();                      // stop failing, zero the counter
void fail_nth(long n);             // the n-th allocation call from now fails (1-based), once; 0 = off
void fail_from_nth(long n);        // the n-th and every later call fail; 0 = off
void fail_size_at_least(size_t n); // every request of n bytes or more fails; 0 = off
long calls();                      // allocation calls seen since reset()
// Until reset(): calls made on other threads than this one are neither
// counted nor failed. For a call that starts threads: a thread's start
// allocates inside the sanitizers' runtime, which cannot take a failure.
void this_thread_only();
struct guard {
    ~guard() { reset(); }
}; // resets on scope exit
} // namespace failalloc
