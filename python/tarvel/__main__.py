"""python3 -m tarvel batch IN_DIR OUT_DIR [-r] [-q N] [--never-larger] [--in-place] [--json]
                         (--scheduler tcp://HOST:8786 | --local N) [--files-per-task K] [--connect-timeout S]

The tarvel command's batch, spread over a Dask distributed cluster: the same
files, the same lines and summary, the same exit status (0 success, 1 a file
failed or no image was found, 2 usage error). Without Dask's distributed
module for this Python, or with a scheduler that cannot be reached, it
prints one line saying so and exits 1.
"""

from __future__ import annotations

import argparse
import logging
import os
import sys
import warnings

import tarvel
from tarvel import cluster


def _quality(text: str) -> int:
    try:
        q = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a number; QUALITY is a whole number from 1 to 100")
    if not 1 <= q <= 100:
        raise argparse.ArgumentTypeError(f"{q} is out of range; QUALITY is 1 to 100")
    return q


def _positive(text: str) -> int:
    try:
        n = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a number")
    if n < 1:
        raise argparse.ArgumentTypeError(f"{n} is out of range; it must be at least 1")
    return n


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="python3 -m tarvel", description="tarvel's batch on a Dask cluster.")
    sub = p.add_subparsers(dest="command", required=True, metavar="batch")
    b = sub.add_parser("batch", help="compress every image file of IN_DIR into OUT_DIR on a Dask cluster")
    b.add_argument("in_dir", metavar="IN_DIR")
    b.add_argument("out_dir", metavar="OUT_DIR")
    b.add_argument("-r", "--recursive", action="store_true", help="walk the tree below IN_DIR and mirror it")
    b.add_argument("-q", "--quality", type=_quality, help="1..100 (default 75)")
    b.add_argument("--look", choices=["high", "medium", "low"],
                   help="the smallest file that looks like its input: high (hard to tell apart), medium or low")
    b.add_argument("--distance", type=float, metavar="D",
                   help="as --look, with the bound on the perceptual distance itself (0.01..100)")
    b.add_argument("--formats", metavar="LIST",
                   help="as --look, choosing among formats (e.g. jpeg,webp,avif): each output takes the winner's "
                        "extension")
    b.add_argument("--never-larger", action="store_true",
                   help="when an output is not smaller than its input and has its format, write the input's bytes")
    b.add_argument("--in-place", action="store_true", help="allow OUT_DIR to be IN_DIR")
    b.add_argument("--json", action="store_true", help="one JSON line per file, with \"file\" first")
    where = b.add_mutually_exclusive_group(required=True)
    where.add_argument("--scheduler", metavar="ADDRESS", help="a running scheduler, e.g. tcp://HOST:8786")
    where.add_argument("--local", type=_positive, metavar="N", help="start a local cluster of N worker processes")
    b.add_argument("--files-per-task", type=_positive, metavar="K",
                   help="files in each task (default: about eight tasks per worker thread)")
    b.add_argument("--connect-timeout", type=_positive, default=10, metavar="SECONDS",
                   help="how long to try reaching the scheduler (default 10)")
    return p


def main(argv: list[str] | None = None) -> int:
    args = parser().parse_args(argv)
    # File names that are not UTF-8 go out as their own bytes, as the command prints them.
    for stream in (sys.stdout, sys.stderr):
        stream.reconfigure(errors="surrogateescape")

    if args.local:
        # Read by Dask when it is imported, here and in the worker processes
        # it starts, so not one of them writes its own log lines among the
        # batch's; a setting the caller made is kept.
        os.environ.setdefault("DASK_LOGGING__DISTRIBUTED", "critical")
    try:
        from distributed import Client, LocalCluster
    except ImportError as e:
        print(f"tarvel: python3 -m tarvel batch needs Dask's distributed module, which {sys.executable} cannot "
              f"import ({e}); install python3-distributed and run Debian's /usr/bin/python3", file=sys.stderr)
        return 1

    printer = cluster.Printer(args.json)
    local = None
    try:
        if args.local:
            # The scheduler's HTTP server takes another port when 8787 is
            # busy (another cluster on this machine) and warns on stderr,
            # which would mix into the batch's own error lines.
            warnings.filterwarnings("ignore", message="Port [0-9]+ is already in use")
            # The private cluster's own complaints (a heartbeat that came
            # late on a loaded machine, a worker restarted by its nanny) are
            # not the batch's lines: a file that failed is reported as such
            # by the batch itself.
            local = LocalCluster(n_workers=args.local, threads_per_worker=1, processes=True,
                                 dashboard_address=None, silence_logs=logging.CRITICAL)
            client = Client(local)
        else:
            try:
                client = Client(args.scheduler, timeout=args.connect_timeout)
            except (OSError, TimeoutError, ValueError) as e:
                reason = str(e).splitlines()[0] if str(e) else type(e).__name__
                print(f"tarvel: cannot reach the Dask scheduler at {args.scheduler} ({reason})", file=sys.stderr)
                return 1
        with client:
            run = cluster.batch(client, args.in_dir, args.out_dir, quality=args.quality, recursive=args.recursive,
                                never_larger=args.never_larger, in_place=args.in_place,
                                files_per_task=args.files_per_task, on_progress=printer.progress,
                                look=args.look, distance=args.distance, formats=args.formats)
    except cluster.UsageError as e:
        print(f"tarvel: {e}", file=sys.stderr)
        return 2
    except tarvel.TarvelError as e:
        print(f"tarvel: {e}", file=sys.stderr)
        return 1
    finally:
        if local is not None:
            local.close()
    printer.progress(run.files, [])
    printer.summary(run, args.never_larger)
    return 0 if run.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
