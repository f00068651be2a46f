#!/usr/bin/env python3
"""Batches on many cores: `tarvel batch` against the balanced bound and
against libjpeg-turbo's tools run side by side.

- PNG: the mate-backgrounds PNG wallpapers, the benchmark's Adwaita icons and
  a made 5120 x 2880 RGBA wallpaper (bench/png_split.py's), `tarvel batch
  -q 100 -j J`. The balanced bound is the batch's own CPU time (user +
  system of the process and its children) divided by J: the wall time a run
  would take if every worker were busy to the end.
- JPEG: the mate-backgrounds JPEG photos at quality 75, `tarvel batch -q 75
  -j J` against `xargs -P J` over `djpeg | cjpeg -optimize -quality 75`.

One run of each (ratios from that run); prints a Markdown report.

  bench/batch_bench.py --build build [--jobs 15] [--out report.md]
"""
import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import BACKGROUNDS, ICON_ROOT, ICONS  # noqa: E402
from png_split import make_wallpaper  # noqa: E402


def timed(argv, **kw):
    """(wall seconds, CPU seconds of the process and its children)."""
    before = os.times()
    t0 = time.monotonic()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
    wall = time.monotonic() - t0
    after = os.times()
    return wall, (after.children_user - before.children_user) + (after.children_system - before.children_system)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="build folder holding cli/tarvel")
    ap.add_argument("--jobs", type=int, default=15)
    ap.add_argument("--out", help="also write the report here")
    args = ap.parse_args()
    tarvel = os.path.join(args.build, "cli", "tarvel")
    work = tempfile.mkdtemp(prefix="batch-bench-")
    j = str(args.jobs)

    png_in = os.path.join(work, "png")
    os.makedirs(png_in)
    for p in sorted(glob.glob(os.path.join(BACKGROUNDS, "*", "*.png"))):
        shutil.copy(p, png_in)
    for i in ICONS:
        shutil.copy(os.path.join(ICON_ROOT, i), os.path.join(png_in, "icon-" + os.path.basename(i)))
    make_wallpaper(os.path.join(png_in, "made-5120x2880.png"))
    jpg_in = os.path.join(work, "jpg")
    os.makedirs(jpg_in)
    for p in sorted(glob.glob(os.path.join(BACKGROUNDS, "*", "*.jpg"))):
        shutil.copy(p, jpg_in)

    lines = []
    # PNG lossless batch against the balanced bound.
    png_files = len(os.listdir(png_in))
    wall, cpu = timed([tarvel, "batch", "--quiet", "-q", "100", "-j", j, png_in, os.path.join(work, "png-out")])
    bound = cpu / args.jobs
    lines.append(f"### Batches at -j {args.jobs}\n")
    lines.append("| Batch | Files | Wall s | CPU s | Balanced bound s (CPU / workers) | Wall / bound | Peer wall s | "
                 "Wall / peer |")
    lines.append("|---|---|---|---|---|---|---|---|")
    lines.append(f"| PNG lossless (`-q 100`) | {png_files} | {wall:.2f} | {cpu:.2f} | {bound:.2f} | "
                 f"{wall / bound:.3f} | | |")

    # JPEG quality 75 against xargs -P over djpeg | cjpeg -optimize.
    jpg_files = sorted(os.listdir(jpg_in))
    wall, cpu = timed([tarvel, "batch", "--quiet", "-q", "75", "-j", j, jpg_in, os.path.join(work, "jpg-out")])
    peer_out = os.path.join(work, "jpg-peer")
    os.makedirs(peer_out)
    script = f'djpeg "$1" | cjpeg -optimize -quality 75 > "{peer_out}/$(basename "$1")"'
    peer_wall, peer_cpu = timed(["xargs", "-0", "-P", j, "-n", "1", "sh", "-c", script, "sh"],
                                input=b"\0".join(os.path.join(jpg_in, f).encode() for f in jpg_files))
    lines.append(f"| JPEG quality 75 | {len(jpg_files)} | {wall:.2f} | {cpu:.2f} | {cpu / args.jobs:.2f} | "
                 f"{wall / (cpu / args.jobs):.3f} | {peer_wall:.2f} (CPU {peer_cpu:.2f}) | {wall / peer_wall:.3f} |")
    ours = sum(os.path.getsize(os.path.join(work, "jpg-out", f)) for f in jpg_files)
    theirs = sum(os.path.getsize(os.path.join(peer_out, f)) for f in jpg_files)
    lines.append(f"\nJPEG bytes: tarvel's {ours}, `djpeg | cjpeg -optimize`'s {theirs} ({ours / theirs:.3f}×).")
    report = "\n".join(lines) + "\n"
    print(report)
    if args.out:
        with open(args.out, "w") as f:
            f.write(report)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
