// The threads of run_parallel take the next index from a shared counter
// until none is left, so uneven items still keep every thread busy. They
// start one another in a chain, each the next before it takes its first
// item, so the calling thread starts work at once instead of after every
// thread is made, and no thread is started once every item is taken.

#include "core/parallel.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>

namespace {

constexpr int most = 64;

struct shared_work;

struct worker_slot {
    shared_work *work;
    int index; // 0: the calling thread
};

struct shared_work {
    int count;
    void (*fn)(void *, int);
    void *context;
    int helpers; // the most threads started besides the calling one
    std::atomic<int> next{0};
    worker_slot slots[most];
    pthread_t ids[most];
    // Set by the thread that started slot i (slot i - 1), before that
    // thread ends: read once it has been joined.
    bool started[most];
};

void *work_loop(void *arg);

// Thread `k` starts thread k + 1, while there are threads to start and
// items left for them.
void start_next(shared_work *w, int k) {
    const int n = k + 1;
    if (n > w->helpers || w->next.load() >= w->count) return;
    w->slots[n] = {w, n};
    w->started[n] = pthread_create(&w->ids[n], nullptr, work_loop, &w->slots[n]) == 0;
}

void *work_loop(void *arg) {
    auto *slot = (worker_slot *)arg;
    shared_work *w = slot->work;
    start_next(w, slot->index);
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
    shared_work w;
    w.count = count;
    w.fn = fn;
    w.context = context;
    w.helpers = std::min({threads, count, most}) - 1;
    std::fill(w.started, w.started + most, false);
    w.slots[0] = {&w, 0};
    work_loop(&w.slots[0]);
    // Thread k's decision about thread k + 1 is known once thread k has
    // ended: the chain is joined in order, and stops where it stopped.
    for (int k = 1; k <= w.helpers && w.started[k]; ++k) pthread_join(w.ids[k], nullptr);
}
