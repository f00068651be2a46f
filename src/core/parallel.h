// Work shared among threads the caller asked for.
#ifndef TARVEL_CORE_PARALLEL_H
#define TARVEL_CORE_PARALLEL_H

// Runs fn(context, i) for every i in [0, count), on up to `threads`
// threads counting the calling thread, which takes its share too. With
// threads <= 1 or count <= 1 no thread is started. A thread that cannot be
// started leaves its share to the others.
void run_parallel(int count, int threads, void (*fn)(void *context, int i), void *context);

#endif
