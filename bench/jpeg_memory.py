#!/usr/bin/env python3
"""Peak memory and time of tarvel's JPEG work on a large photo, beside libjpeg-turbo's tools.

The photo: a mate-backgrounds wallpaper resized to 5120 x 2880 (Lanczos),
stored by cjpeg -quality 90 as a baseline and as a progressive JPEG, and as
a 24-bit BMP and a PNG. Each row is one process (a pipe: each of its
processes), its peak resident set read from GNU time (%M), as a share of
width x height x 4 (the RGBA picture), and its wall seconds. One run.

  bench/jpeg_memory.py --tarvel BUILD/cli/tarvel [--picture nature/Garden.jpg]
"""

import argparse
import os
import subprocess
import sys
import tempfile

from PIL import Image

CORPUS = "/usr/share/backgrounds/mate/"
W, H = 5120, 2880


def measured(argv, stdin=None, stdout=None):
    """(peak KiB, seconds) of one process."""
    r = subprocess.run(["/usr/bin/time", "-f", "%M %e"] + argv, stdin=stdin, stdout=stdout or subprocess.DEVNULL,
                       stderr=subprocess.PIPE, check=False)
    if r.returncode != 0:
        raise SystemExit(f"failed: {' '.join(argv)}\n{r.stderr.decode()}")
    kib, seconds = r.stderr.decode().strip().splitlines()[-1].split()
    return int(kib), float(seconds)


def pipe(first, second, folder, out):
    """A pipe's peak (its larger process) and its seconds (both run in turn
    through a file, which is what the pipe's processes would hold)."""
    mid = os.path.join(folder, "pipe.pnm")
    with open(mid, "wb") as f:
        a = measured(first, stdout=f)
    with open(mid, "rb") as f, open(out, "wb") as g:
        b = measured(second, stdin=f, stdout=g)
    os.unlink(mid)
    return max(a[0], b[0]), a[1] + b[1]


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--tarvel", required=True)
    p.add_argument("--picture", default="nature/Garden.jpg")
    args = p.parse_args()
    t = args.tarvel
    with tempfile.TemporaryDirectory() as d:
        im = Image.open(CORPUS + args.picture).convert("RGB").resize((W, H), Image.LANCZOS)
        ppm, bmp, png = (os.path.join(d, "photo." + e) for e in ("ppm", "bmp", "png"))
        im.save(ppm)
        im.save(bmp)
        im.save(png)
        base, prog = os.path.join(d, "baseline.jpg"), os.path.join(d, "progressive.jpg")
        subprocess.run(["cjpeg", "-quality", "90", "-outfile", base, ppm], check=True)
        subprocess.run(["cjpeg", "-quality", "90", "-progressive", "-outfile", prog, ppm], check=True)
        out = os.path.join(d, "out.jpg")
        rows = []

        def row(name, peak_seconds):
            rows.append((name, peak_seconds[0], peak_seconds[1], os.path.getsize(out)))

        for name, jpg in (("baseline", base), ("progressive", prog)):
            row(f"tarvel quality -q 75, {name} JPEG → JPEG", measured([t, "quality", "-q", "75", jpg, out]))
            row(f"djpeg \\| cjpeg -optimize -quality 75, {name} JPEG",
                pipe(["djpeg", jpg], ["cjpeg", "-optimize", "-quality", "75"], d, out))
        row("tarvel quality -q 75, BMP → JPEG", measured([t, "quality", "-q", "75", bmp, out]))
        row("cjpeg -optimize -quality 75, BMP", measured(["cjpeg", "-optimize", "-quality", "75", "-outfile", out, bmp]))
        row("tarvel quality -q 75, PNG → JPEG", measured([t, "quality", "-q", "75", png, out]))
        budget = os.path.getsize(base) // 4
        row(f"tarvel target {budget} bytes, PNG → JPEG", measured([t, "target", "--size", str(budget), png, out]))
        row(f"tarvel target {budget} bytes, baseline JPEG → JPEG",
            measured([t, "target", "--size", str(budget), base, out]))
        rgba = W * H * 4
        print(f"{args.picture} resized to {W} × {H} (width × height × 4 = {rgba / 2**20:.1f} MiB); inputs: "
              f"baseline {os.path.getsize(base)} bytes, progressive {os.path.getsize(prog)}, "
              f"PNG {os.path.getsize(png)}, BMP {os.path.getsize(bmp)}")
        print()
        print("| operation | peak resident set (MiB) | / (width × height × 4) | seconds | bytes out |")
        print("|---|---|---|---|---|")
        for name, kib, seconds, size in rows:
            print(f"| {name} | {kib / 1024:.1f} | {kib * 1024 / rgba:.2f} | {seconds:.2f} | {size} |")


if __name__ == "__main__":
    sys.exit(main())
