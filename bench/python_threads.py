#!/usr/bin/env python3
"""Images per second of tarvel.batch through the Python binding with
threads=1 against threads=N (the threads the library's directory run may
use), in one run.

    TARVEL_LIBRARY=build/libtarvel.so PYTHONPATH=python \\
        python3 bench/python_threads.py IN_DIR OUT_DIR [--rounds 3] [--threads 1,4,15]

Each round runs every thread count once, in rotated order; the figures are
the medians over the rounds.
"""

import argparse
import os
import shutil
import statistics
import sys
import time

import tarvel


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("in_dir")
    ap.add_argument("out_dir")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--quality", type=int, default=75)
    cores = len(os.sched_getaffinity(0))
    ap.add_argument("--threads", default=f"1,4,{cores}", help="comma-separated thread counts")
    args = ap.parse_args()
    counts = [int(n) for n in args.threads.split(",")]
    images = None  # the images of the directory, as the library's batch lists them
    times = {n: [] for n in counts}
    for r in range(args.rounds):
        for n in counts[r % len(counts) :] + counts[: r % len(counts)]:
            shutil.rmtree(args.out_dir, ignore_errors=True)
            t0 = time.perf_counter()
            res = tarvel.batch(args.in_dir, args.out_dir, quality=args.quality, threads=n)
            s = time.perf_counter() - t0
            images = len(res.files)
            times[n].append(s)
            print(f'{{"round":{r},"threads":{n},"images":{images},"written":{res.count},'
                  f'"seconds":{s:.3f},"images_per_second":{images / s:.2f}}}', flush=True)
            if res.count != images:
                print(f"python_threads: {images - res.count} images not written", file=sys.stderr)
                return 1
    print(f"\n{images} images, quality {args.quality}, median of {args.rounds} rounds")
    print(f"threads  img/s  speed-up over {counts[0]}")
    base = statistics.median(times[counts[0]])
    for n in counts:
        m = statistics.median(times[n])
        print(f"{n:7d}  {images / m:5.2f}  {base / m:5.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
