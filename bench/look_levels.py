#!/usr/bin/python3
"""Where the target-look levels put their distance bounds: measured, per
picture, along a fine ladder of fixed JPEG qualities.

    bench/look_levels.py BUILD_DIR [--side 1024] [--jobs 4] [--work DIR]

For each mate-backgrounds wallpaper (scaled to fit SIDE x SIDE, on grey)
and each quality of the ladder, `tarvel quality` writes a JPEG that is
judged by butteraugli (Debian), SSIM and the library's own distance
(tarvel_look_distance). The search of the target mode writes about the
lowest quality whose own distance meets its target, so this ladder says,
for any target T, what the mode would give each picture; from it:

- per target T: the share of pictures whose butteraugli stays within each
  level's stated bound, the worst case, and the bytes against the lowest
  single fixed quality whose worst case over the corpus is no worse;
- the same with butteraugli itself choosing each picture's quality (the
  most any target could save on this corpus against one fixed quality).

The ladder goes to WORK/ladder.json for look_bench.py to reuse.
"""
import argparse
import glob
import json
import os
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from look_fit import ssim  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LADDER = [20, 30, 40, 50, 55, 60, 65, 70, 74, 78, 81, 84, 86, 88, 90, 91, 92, 93, 94, 95, 96, 97, 98, 99, 100]


def run(cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True)


def corpus(work, side):
    pictures = []
    for src in sorted(glob.glob("/usr/share/backgrounds/mate/*/*")):
        if not src.lower().endswith((".png", ".jpg")):
            continue
        dst = os.path.join(work, os.path.splitext(os.path.basename(src))[0] + ".png")
        # On mid grey: five wallpapers are shapes drawn in alpha alone,
        # meant to lie over a desktop colour, and on white they are blank.
        run(["convert", src, "-background", "gray50", "-alpha", "remove", "-resize", f"{side}x{side}>",
             "-depth", "8", "-strip", "PNG24:" + dst])
        pictures.append(dst)
    return pictures


def ladder(tarvel, measure, ref, qualities):
    """Bytes, butteraugli, SSIM and the library's distance of ref at each quality."""
    base = os.path.splitext(ref)[0]
    img = Image.open(ref).convert("RGBA")
    a = np.asarray(img)
    raw_ref = base + ".rgba"
    open(raw_ref, "wb").write(img.tobytes())
    rows, raws = {}, []
    for q in qualities:
        path = f"{base}.q{q}.jpg"
        run([tarvel, "quality", "-q", str(q), ref, path])
        cand = Image.open(path).convert("RGBA")
        raw = f"{base}.q{q}.rgba"
        open(raw, "wb").write(cand.tobytes())
        raws.append(raw)
        rows[q] = dict(bytes=os.path.getsize(path),
                       butteraugli=float(run(["butteraugli", ref, path]).stdout.split()[0]),
                       ssim=ssim(a, np.asarray(cand)))
    own = run([measure, str(img.width), str(img.height), raw_ref] + raws).stdout.splitlines()
    for q, line in zip(qualities, own):
        rows[q]["distance"] = float(line.split()[0])
    for raw in raws + [raw_ref]:
        os.remove(raw)
    return rows


def chosen(rows, target):
    """The quality the target mode would take: the lowest whose own distance meets the target."""
    for q in sorted(rows):
        if rows[q]["distance"] <= target:
            return q
    return max(rows)


def fixed_at_worst(results, worst):
    """The lowest single fixed quality whose worst butteraugli over the corpus is no worse than worst."""
    for q in LADDER:
        if max(r[q]["butteraugli"] for r in results) <= worst:
            return q
    return None


def summary(results, picks):
    b = np.array([r[q]["butteraugli"] for r, q in zip(results, picks)])
    total = sum(r[q]["bytes"] for r, q in zip(results, picks))
    worst = b.max()
    q_eq = fixed_at_worst(results, worst)
    ratio = total / sum(r[q_eq]["bytes"] for r in results) if q_eq else float("nan")
    return b, total, worst, q_eq, ratio


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--side", type=int, default=1024)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--work", default=os.path.join(ROOT, "bench", "results", "look_levels"))
    args = ap.parse_args()
    tarvel = os.path.join(args.build, "cli", "tarvel")
    measure = os.path.join(args.build, "bench", "tarvel_look_distance")
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    pictures = corpus(args.work, args.side)
    with ThreadPoolExecutor(args.jobs) as pool:
        results = list(pool.map(lambda p: ladder(tarvel, measure, p, LADDER), pictures))
    names = [os.path.splitext(os.path.basename(p))[0] for p in pictures]
    json.dump({n: {str(q): v for q, v in r.items()} for n, r in zip(names, results)},
              open(os.path.join(args.work, "ladder.json"), "w"), indent=1)

    print(f"corpus: {len(results)} mate-backgrounds wallpapers scaled to fit {args.side}x{args.side}, "
          f"JPEG at {len(LADDER)} qualities ({LADDER[0]}..{LADDER[-1]})")
    print()
    print("| own target | within 1.0 | within 1.5 | within 2.0 | within 3.5 | worst butteraugli | "
          "bytes / fixed q at equal worst |")
    print("|---|---|---|---|---|---|---|")
    for t in [0.5, 0.6, 0.7, 0.75, 0.8, 0.9, 1.0, 1.2, 1.4, 1.6, 1.8, 2.0, 2.5, 3.0, 3.5]:
        b, total, worst, q_eq, ratio = summary(results, [chosen(r, t) for r in results])
        shares = " | ".join(f"{np.mean(b <= bound):.0%}" for bound in (1.0, 1.5, 2.0, 3.5))
        print(f"| {t} | {shares} | {worst:.3f} | " + (f"{ratio:.3f} (q{q_eq}) |" if q_eq else "none as good |"))
    print()
    print("With butteraugli itself choosing each picture's lowest quality within a bound (the most a target")
    print("can save against one fixed quality on this corpus):")
    print()
    print("| butteraugli bound | bytes / fixed q at equal worst |")
    print("|---|---|")
    for bound in (1.0, 1.5, 2.0, 2.5, 3.0, 3.5):
        picks = []
        for r in results:
            within = [q for q in sorted(r) if r[q]["butteraugli"] <= bound]
            picks.append(within[0] if within else max(r))
        _, _, worst, q_eq, ratio = summary(results, picks)
        print(f"| {bound} | {ratio:.3f} (q{q_eq}, worst {worst:.3f}) |" if q_eq else
              f"| {bound} | no fixed quality is as good (worst {worst:.3f}) |")


if __name__ == "__main__":
    sys.exit(main())
