#!/usr/bin/env python3
"""Lossless PNG with threads: a 5120 x 2880 RGBA wallpaper (a mate-backgrounds
wallpaper upscaled by ImageMagick, with some noise and a varying alpha) is
encoded once on one thread and once on each thread count asked for. Prints
a Markdown table of wall time, CPU time and bytes, each as a ratio to the
one-thread run (ratios from one run), and checks every output with Pillow.
The decoded picture is given back as the final pass goes, as in a lossless
call through the public API; --keep also runs each count with the picture
kept whole (as for an encoder asked again), the pass then held to its
memory budget beside it. Peak RSS from GNU time.

  bench/png_split.py --build build [--threads 8] [--keep] [--image PATH] [--out report.md]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import BACKGROUNDS  # noqa: E402

SOURCE = "desktop/Ubuntu-Mate-Cold-no-logo.png"


def make_wallpaper(path):
    subprocess.run(["convert", os.path.join(BACKGROUNDS, SOURCE), "-resize", "5120x2880!", "-attenuate", "0.4",
                    "+noise", "Gaussian", "-alpha", "set", "-channel", "A", "-fx", "0.9+0.1*j/h", "+channel",
                    "PNG32:" + path], check=True)


def same_pixels(a, b):
    from PIL import Image
    with Image.open(a) as x, Image.open(b) as y:
        return x.size == y.size and x.convert("RGBA").tobytes() == y.convert("RGBA").tobytes()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="build folder holding bench/tarvel_png_split")
    ap.add_argument("--threads", type=int, nargs="*", default=[8])
    ap.add_argument("--keep", action="store_true", help="also run with the picture kept whole")
    ap.add_argument("--image", help="the wallpaper to use (made when missing)")
    ap.add_argument("--out", help="also write the report here")
    args = ap.parse_args()
    tool = os.path.join(args.build, "bench", "tarvel_png_split")
    work = tempfile.mkdtemp(prefix="png-split-")
    image = args.image or os.path.join(work, "wallpaper-5120x2880.png")
    if not os.path.exists(image):
        make_wallpaper(image)
    runs = []
    for keep in [False, True] if args.keep else [False]:
        for t in [1] + args.threads:
            out = os.path.join(work, f"out-{t}.png")
            cmd = ["/usr/bin/time", "-f", "peak %M", tool, image, str(t), out] + (["keep"] if keep else [])
            p = subprocess.run(cmd, capture_output=True, text=True, check=True)
            rec = json.loads(p.stdout.strip().splitlines()[-1])
            rec["peak_mb"] = int(p.stderr.strip().splitlines()[-1].split()[-1]) / 1024.0
            rec["exact"] = same_pixels(image, out)
            runs.append(rec)
    base = runs[0]
    lines = ["| Picture | Threads | Wall s | Wall / 1 thread | CPU s | CPU / 1 thread | Bytes | Bytes / 1 thread | "
             "Peak MiB | Exact |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for r in runs:
        lines.append(f"| {'kept' if r['kept'] else 'given back'} | {r['threads']} | {r['wall']:.2f} | "
                     f"{r['wall'] / base['wall']:.3f} | {r['cpu']:.2f} | "
                     f"{r['cpu'] / base['cpu']:.2f} | {r['bytes']} | {r['bytes'] / base['bytes']:.5f} | "
                     f"{r['peak_mb']:.0f} | {'yes' if r['exact'] else 'NO'} |")
    report = f"Lossless PNG of {os.path.basename(image)} ({os.path.getsize(image)} bytes in)\n\n" + "\n".join(lines) + "\n"
    print(report)
    if args.out:
        with open(args.out, "w") as f:
            f.write(report)


if __name__ == "__main__":
    main()
