// The threads of run_parallel take the next index from a shared counter
// until none is left, so uneven items still keep every thread busy.

#include "core/parallel.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>

namespace {

struct shared_work {
    int count;
    void (*fn)(void *, int);
    void *context;
    std::atomic<int> next{0};
};

void *work_loop(void *arg) {
    auto *w = (shared_work *)arg;
    for (int i; (i = w->next.fetch_add(1)) < w->count;) w->fn(w->context, i);
    return nullptr;
}

} // namespace

void run_parallel(int count, int threads, void (*fn)(void *context, int i), void *context) {
    if (count <= 0) return;
    if (threads <= 1 || count == 1) {
        for (int i = 0; i < count; ++i) fn(context, i);
        return;
    }
    shared_work w{count, fn, context};
    constexpr int most = 64;
    pthread_t ids[most];
    bool started[most] = {};
    const int helpers = std::min({threads, count, most}) - 1;
    for (int t = 0; t < helpers; ++t) started[t] = pthread_create(&ids[t], nullptr, work_loop, &w) == 0;
    work_loop(&w);
    for (int t = 0; t < helpers; ++t)
        if (started[t]) pthread_join(ids[t], nullptr);
}
