#!/usr/bin/env python3
"""JPEG to JPEG at quality 75 of inputs not sampled 4:2:0: two builds of
tarvel side by side (say, one that decodes such inputs to pixels and one
that requantizes their coefficients), at equal look.

The inputs: bench/jpeg_rdo.py's pictures cropped to 1280 x 800, stored by
cjpeg -quality 92 with the sampling asked for (-sample 2x1 is 4:2:2, 1x2
4:4:0). Each build's file at quality 75 is judged against the ORIGINAL
lossless picture by Debian's butteraugli and by SSIM (jpeg_rdo.py's); the
new build is also run at qualities 45 to 85, and its bytes at the old
build's look (log bytes read off linearly between the bracketing
qualities) are given as a share of the old build's bytes. Then one large
picture (5120 x 2880, as bench/jpeg_memory.py makes it, progressive):
peak resident set (GNU time %M) and wall seconds of each build. One run.

  bench/jpeg_sampling.py --old OLD/cli/tarvel --new NEW/cli/tarvel [--sample 2x1]
"""

import argparse
import math
import os
import statistics
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jpeg_rdo  # noqa: E402
from jpeg_memory import measured  # noqa: E402

QUALITIES = [45, 50, 55, 60, 65, 70, 75, 80, 85]


def tarvel(exe, jpg, q, out):
    subprocess.run([exe, "quality", "-q", str(q), jpg, out], check=True, stdout=subprocess.DEVNULL)
    return os.path.getsize(out)


def at_look(points, target, better):
    """Bytes at the look `target`: points (look, bytes) by quality."""
    for (la, ba), (lb, bb) in zip(points, points[1:]):
        if better(lb, target) and not better(la, target):
            t = (target - la) / (lb - la) if lb != la else 1.0
            return math.exp(math.log(ba) + t * (math.log(bb) - math.log(ba)))
    return float("nan")


def picture(args, folder, name):
    png, ppm = os.path.join(folder, name + ".png"), os.path.join(folder, name + ".ppm")
    src = os.path.join(folder, name + ".jpg")
    subprocess.run(["cjpeg", "-quality", "92", "-sample", args.sample, "-outfile", src, ppm], check=True)
    ref = np.asarray(Image.open(png).convert("RGB"))

    def judged(exe, q, tag):
        out = os.path.join(folder, f"{name}.{tag}{q}.jpg")
        size = tarvel(exe, src, q, out)
        return size, jpeg_rdo.butteraugli(png, out), jpeg_rdo.ssim(ref, out)

    old = judged(args.old, 75, "old")
    new = [judged(args.new, q, "new") for q in QUALITIES]
    by_dist = at_look([(d, b) for b, d, _ in new], old[1], lambda a, b: a <= b)
    by_ssim = at_look([(s, b) for b, _, s in new], old[2], lambda a, b: a >= b)
    return name, old, new[QUALITIES.index(75)], by_dist / old[0], by_ssim / old[0]


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--old", required=True)
    p.add_argument("--new", required=True)
    p.add_argument("--sample", default="2x1")
    p.add_argument("--jobs", type=int, default=8)
    args = p.parse_args()
    with tempfile.TemporaryDirectory() as d:
        names = jpeg_rdo.make_corpus(d, (1280, 800))
        with ThreadPoolExecutor(args.jobs) as ex:
            rows = list(ex.map(lambda n: picture(args, d, n), names))
        print(f"cjpeg -quality 92 -sample {args.sample} inputs, tarvel quality -q 75")
        print()
        print("| picture | old bytes | butteraugli | SSIM | new bytes | butteraugli | SSIM "
              "| new / old at equal butteraugli | at equal SSIM |")
        print("|---|---|---|---|---|---|---|---|---|")
        for name, o, n, rd, rs in rows:
            print(f"| {name} | {o[0]} | {o[1]:.3f} | {o[2]:.5f} | {n[0]} | {n[1]:.3f} | {n[2]:.5f} "
                  f"| {rd:.3f} | {rs:.3f} |")
        rd = [r[3] for r in rows if not math.isnan(r[3])]
        rs = [r[4] for r in rows if not math.isnan(r[4])]
        print(f"| geometric mean | | | | | | | {math.exp(statistics.fmean(map(math.log, rd))):.3f} "
              f"| {math.exp(statistics.fmean(map(math.log, rs))):.3f} |")
        print()
        im = Image.open(jpeg_rdo.CORPUS + "nature/Garden.jpg").convert("RGB").resize((5120, 2880), Image.LANCZOS)
        ppm, big = os.path.join(d, "big.ppm"), os.path.join(d, "big.jpg")
        im.save(ppm)
        subprocess.run(["cjpeg", "-quality", "92", "-progressive", "-sample", args.sample, "-outfile", big, ppm],
                       check=True)
        print("| 5120 × 2880 progressive, -q 75 | peak resident set (MiB) | / (width × height × 4) | seconds "
              "| bytes out |")
        print("|---|---|---|---|---|")
        out = os.path.join(d, "big.out.jpg")
        for who, exe in (("old", args.old), ("new", args.new)):
            kib, seconds = measured([exe, "quality", "-q", "75", big, out])
            print(f"| {who} | {kib / 1024:.1f} | {kib * 1024 / (5120 * 2880 * 4):.2f} | {seconds:.2f} "
                  f"| {os.path.getsize(out)} |")


if __name__ == "__main__":
    sys.exit(main())
