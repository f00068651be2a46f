#!/usr/bin/env python3
"""Peak memory of each operation of the tarvel command against the largest
pixel buffer it must hold.

The pictures: a mate-backgrounds wallpaper photo scaled up to 4000 x 4000 by
ImageMagick with an alpha ramp (RGBA PNG, pixel buffer 64 MB), and the same
picture at 16 bits a channel (kept at 16 bits for a lossless PNG: 128 MB).
Each row is one process of the tarvel command, its peak resident set read
from GNU time (%M) and its wall seconds; one run. With --before, each row is
run with that command too, in turn, in the same run.

  bench/peak_memory.py --tarvel BUILD/cli/tarvel [--before OLD/cli/tarvel] [--jobs 1 4]
"""

import argparse
import os
import subprocess
import sys
import tempfile

BACKGROUNDS = "/usr/share/backgrounds/mate"
SOURCE = "nature/Storm.jpg"
SIDE = 4000


def make_pictures(folder):
    rgba, wide = os.path.join(folder, "rgba.png"), os.path.join(folder, "rgba16.png")
    subprocess.run(["convert", os.path.join(BACKGROUNDS, SOURCE), "-resize", f"{SIDE}x{SIDE}!", "-alpha", "set",
                    "-channel", "A", "-fx", "0.5+0.5*j/h", "+channel", "-depth", "8", "PNG32:" + rgba], check=True)
    subprocess.run(["convert", rgba, "-depth", "16", "PNG64:" + wide], check=True)
    return rgba, wide


def measured(argv):
    """(peak MB, seconds) of one process."""
    r = subprocess.run(["/usr/bin/time", "-f", "%M %e"] + argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       check=False)
    if r.returncode != 0:
        raise SystemExit(f"failed: {' '.join(argv)}\n{r.stderr.decode()}")
    kib, seconds = r.stderr.decode().strip().splitlines()[-1].split()
    return int(kib) / 1024.0, float(seconds)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tarvel", required=True, help="the tarvel command to measure")
    ap.add_argument("--before", help="another tarvel command, measured beside it")
    ap.add_argument("--jobs", type=int, nargs="*", default=[1, 4],
                    help="thread counts lossless to PNG is also run with (besides every core)")
    ap.add_argument("--out", help="also write the report here")
    args = ap.parse_args()

    cores = os.cpu_count() or 1
    with tempfile.TemporaryDirectory() as folder:
        rgba, wide = make_pictures(folder)
        buffer8, buffer16 = SIDE * SIDE * 4 / 2**20, SIDE * SIDE * 8 / 2**20
        rows = [("16-bit PNG lossless to PNG", ["lossless", wide, "out.png"], buffer16)]
        for j in [cores] + [j for j in args.jobs if j != cores]:
            label = "lossless to PNG" + ("" if j == cores else f", -j {j}")
            rows.append((label, ["lossless", "-j", str(j), rgba, "out.png"], buffer8))
        rows += [
            ("lossless to BMP", ["lossless", rgba, "out.bmp"], buffer8),
            ("quality 75 to JPEG", ["quality", "-q", "75", rgba, "out.jpg"], buffer8),
            ("quality 75 to PNG (shrinks the picture)", ["quality", "-q", "75", rgba, "out.png"], buffer8),
            ("target 2 MB to JPEG", ["target", "-s", "2M", rgba, "out.jpg"], buffer8),
        ]
        lines = [f"{SIDE} x {SIDE} RGBA PNG from {SOURCE} ({os.path.getsize(rgba) / 1e6:.1f} MB; 16-bit "
                 f"{os.path.getsize(wide) / 1e6:.1f} MB), {cores} cores, one run", ""]
        if args.before:
            lines += ["| Operation | Time before | Peak before | Time now | Peak now | Peak ÷ largest pixel buffer |",
                      "|---|---|---|---|---|---|"]
        else:
            lines += ["| Operation | Time | Peak RSS | Peak ÷ largest pixel buffer |", "|---|---|---|---|"]
        for label, argv, buffer in rows:
            argv = [a if not a.startswith("out.") else os.path.join(folder, a) for a in argv]
            now = measured([args.tarvel] + argv)
            if args.before:
                before = measured([args.before] + argv)
                lines.append(f"| {label} | {before[1]:.2f} s | {before[0]:.0f} MB | {now[1]:.2f} s | {now[0]:.0f} MB "
                             f"| {now[0] / buffer:.2f} (before {before[0] / buffer:.2f}) |")
            else:
                lines.append(f"| {label} | {now[1]:.2f} s | {now[0]:.0f} MB | {now[0] / buffer:.2f} |")
            print(lines[-1], file=sys.stderr, flush=True)
    report = "\n".join(lines) + "\n"
    sys.stdout.write(report)
    if args.out:
        with open(args.out, "w") as f:
            f.write(report)


if __name__ == "__main__":
    main()
