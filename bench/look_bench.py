#!/usr/bin/python3
"""The target-look mode against one fixed JPEG quality, judged by
butteraugli (Debian) and SSIM, never by the library's own distance.

    bench/look_bench.py BUILD_DIR [--side 1024] [--jobs 4]

Corpus: the mate-backgrounds wallpapers, scaled to fit SIDE x SIDE (so
that butteraugli, which is slow, can judge every file). For each picture:
`tarvel quality -q Q` over a ladder of fixed qualities, and `tarvel look` at
each level, alone (OUT .jpg) and with a choice among every lossy format
this build writes plus PNG. Reported, all from this one run:

- per level: the library's distance and butteraugli and SSIM of the
  outputs (median, 95th percentile, worst), encodes per picture;
- collection savings: total bytes of the target mode against the lowest
  fixed JPEG quality whose worst-case butteraugli over the corpus is no
  worse than the target mode's worst case;
- time per picture of the target mode against one fixed-quality encode
  (both through the command, wall clock, one process each);
- a plot of total bytes against worst-case butteraugli, written to
  bench/results/look.png.
"""
import argparse
import ctypes
import glob
import json
import os
import shutil
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from look_fit import ssim  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LADDER = [40, 50, 60, 70, 75, 80, 85, 88, 90, 92, 94, 96, 98]
LEVELS = [("high", 1.0), ("medium", 2.0), ("low", 3.5)]


def run(cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True)


def butteraugli(ref, path):
    # butteraugli reads PNG and JPEG only: anything else through a PNG copy.
    if not path.lower().endswith((".png", ".jpg", ".jpeg")):
        png = path + ".png"
        if path.lower().endswith(".avif"):  # Debian's Pillow reads no AVIF: libavif's own decoder
            run(["avifdec", path, png])
            Image.open(png).convert("RGB").save(png)
        else:
            Image.open(path).convert("RGB").save(png)
        path = png
    return float(run(["butteraugli", ref, path]).stdout.split()[0])


def rgb(path):
    if path.lower().endswith(".avif"):  # decoded by avifdec for butteraugli already
        path = path + ".png"
    return np.asarray(Image.open(path).convert("RGBA"))


def timed(cmd):
    t = time.perf_counter()
    r = run(cmd)
    return r, time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--side", type=int, default=1024)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--work", default=os.path.join(ROOT, "bench", "results", "look"))
    args = ap.parse_args()
    tarvel = os.path.join(args.build, "cli", "tarvel")
    lib = ctypes.CDLL(os.path.join(args.build, "libtarvel.so"))
    lossy = [f for f in ("jpeg", "webp", "avif") if lib.tarvel_format_from_name(f.encode())]
    choice = ",".join(lossy + ["png"])
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)

    pictures = []
    for src in sorted(glob.glob("/usr/share/backgrounds/mate/*/*")):
        if not src.lower().endswith((".png", ".jpg")):
            continue
        dst = os.path.join(args.work, os.path.splitext(os.path.basename(src))[0] + ".png")
        run(["convert", src, "-background", "white", "-alpha", "remove", "-resize", f"{args.side}x{args.side}>",
             "-depth", "8", "-strip", "PNG24:" + dst])
        pictures.append(dst)

    def one(ref):
        base = os.path.splitext(ref)[0]
        a = rgb(ref)
        out = {"fixed": {}, "look": {}, "choice": {}}
        for q in LADDER:
            path = f"{base}.q{q}.jpg"
            _, t = timed([tarvel, "quality", "-q", str(q), ref, path])
            out["fixed"][q] = dict(bytes=os.path.getsize(path), butteraugli=butteraugli(ref, path),
                                   ssim=ssim(a, rgb(path)), seconds=t)
        for name, _ in LEVELS:
            for kind, extra in (("look", []), ("choice", ["--formats", choice])):
                r, t = timed([tarvel, "look", ref, f"{base}.{kind}-{name}.jpg", "--level", name, "--json"] + extra)
                rec = json.loads(r.stdout)
                path = rec["output"]
                out[kind][name] = dict(bytes=os.path.getsize(path), butteraugli=butteraugli(ref, path),
                                       ssim=ssim(a, rgb(path)), distance=rec["distance"], encodes=rec["encodes"],
                                       quality=rec["quality"], format=rec["format"], seconds=t)
        return out

    with ThreadPoolExecutor(args.jobs) as pool:
        results = list(pool.map(one, pictures))
    json.dump(results, open(os.path.join(args.work, "look.json"), "w"), indent=1)

    n = len(results)
    print(f"corpus: {n} mate-backgrounds wallpapers scaled to fit {args.side}x{args.side}; "
          f"format choice among {choice}")
    fixed_total = {q: sum(r["fixed"][q]["bytes"] for r in results) for q in LADDER}
    fixed_worst = {q: max(r["fixed"][q]["butteraugli"] for r in results) for q in LADDER}
    print("fixed JPEG quality: total bytes, worst butteraugli, median butteraugli")
    for q in LADDER:
        med = np.median([r["fixed"][q]["butteraugli"] for r in results])
        print(f"  q{q:<3} {fixed_total[q]:>10}  {fixed_worst[q]:6.3f}  {med:6.3f}")
    fixed_seconds = np.mean([r["fixed"][q]["seconds"] for r in results for q in LADDER])
    plot = {}
    for kind in ("look", "choice"):
        label = "target mode, JPEG" if kind == "look" else f"target mode, choice of {choice}"
        print(label)
        for name, bound in LEVELS:
            rows = [r[kind][name] for r in results]
            b = np.array([x["butteraugli"] for x in rows])
            s = np.array([x["ssim"] for x in rows])
            d = np.array([x["distance"] for x in rows])
            total = sum(x["bytes"] for x in rows)
            worst = b.max()
            # The lowest fixed quality as good as this in the worst case.
            equal = [q for q in LADDER if fixed_worst[q] <= worst]
            q_eq = equal[0] if equal else None
            ratio = f"{total / fixed_total[q_eq]:.3f}x q{q_eq}" if q_eq else "no fixed quality is as good"
            formats = {}
            for x in rows:
                formats[x["format"]] = formats.get(x["format"], 0) + 1
            print(f"  {name:<6} bound {bound}: bytes {total} ({ratio}); butteraugli median {np.median(b):.3f} "
                  f"p95 {np.percentile(b, 95):.3f} worst {worst:.3f}; within {bound}: {np.mean(b <= bound):.0%}, "
                  f"within 1.5x: {np.mean(b <= 1.5 * bound):.0%}; SSIM median {np.median(s):.4f}; "
                  f"own distance max {d.max():.3f}; encodes {np.mean([x['encodes'] for x in rows]):.1f}; "
                  f"time {np.mean([x['seconds'] for x in rows]) / fixed_seconds:.1f}x a fixed encode; "
                  f"formats {formats}")
            plot.setdefault(kind, []).append((total, worst))
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        fig, ax = plt.subplots(figsize=(6, 4))
        ax.plot([fixed_worst[q] for q in LADDER], [fixed_total[q] / 1e6 for q in LADDER], "o-",
                label="fixed JPEG quality")
        for kind, label in (("look", "target mode (JPEG)"), ("choice", f"target mode ({choice})")):
            ax.plot([w for _, w in plot[kind]], [t / 1e6 for t, _ in plot[kind]], "s-", label=label)
        ax.set_xlabel("worst-case butteraugli over the corpus")
        ax.set_ylabel("total MB")
        ax.legend()
        fig.tight_layout()
        fig.savefig(os.path.join(ROOT, "bench", "results", "look.png"), dpi=100)
    except ImportError:
        print("matplotlib missing: no plot")


if __name__ == "__main__":
    sys.exit(main())
