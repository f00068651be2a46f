#!/usr/bin/python3
"""The target-look mode against one fixed JPEG quality, and format choice
against JPEG alone, judged by butteraugli (Debian) and SSIM, never by the
library's own distance.

    bench/look_bench.py BUILD_DIR [--side 1024] [--jobs 4]

Corpus: the mate-backgrounds wallpapers, scaled to fit SIDE x SIDE on grey
(so that butteraugli, which is slow, can judge every file). For each
picture: `tarvel quality -q Q` over a fine ladder of fixed qualities
(look_levels.py's), and `tarvel look` at each level, alone (OUT .jpg) and
with a choice among jpeg, webp and avif. Reported, all from this one run:

- per level: bytes, butteraugli and SSIM of the outputs (median, 95th
  percentile, worst), the share within the butteraugli bound the level
  states, the library's own distance, encodes and time per picture;
- collection savings: total bytes of the target mode against the lowest
  single fixed JPEG quality that keeps every picture of the corpus within
  the target mode's worst-case butteraugli;
- format choice against JPEG alone at each level: bytes, and the look of
  both by butteraugli and SSIM;
- time per picture of the target mode against one fixed-quality encode of
  the chosen format (both through the command, wall clock);
- the calibration table of look_levels.py, from the same ladder;
- a plot of total bytes against worst-case butteraugli, written to
  bench/results/look.png (the README shows a copy, docs/look.png).
"""
import argparse
import ctypes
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
import look_levels  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LADDER = look_levels.LADDER
CHOICE = "jpeg,webp,avif"


def run(cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True)


def levels(build):
    """The levels and the butteraugli bounds they state, from the command's help."""
    text = run([os.path.join(build, "cli", "tarvel"), "look", "--help"]).stdout
    import re
    m = re.search(r"butteraugli high ([\d.]+), medium ([\d.]+), low ([\d.]+)", text.replace("\n", " "))
    return list(zip(("high", "medium", "low"), map(float, m.groups())))


def decoded_png(path):
    """A PNG or JPEG butteraugli and Pillow can read: AVIF through avifdec
    (Debian's Pillow reads no AVIF), WebP through Pillow."""
    if path.lower().endswith((".png", ".jpg", ".jpeg")):
        return path
    png = path + ".png"
    if path.lower().endswith(".avif"):
        run(["avifdec", path, png])
    Image.open(png if path.lower().endswith(".avif") else path).convert("RGB").save(png)
    return png


def judged(ref, a, path):
    png = decoded_png(path)
    return dict(bytes=os.path.getsize(path), butteraugli=float(run(["butteraugli", ref, png]).stdout.split()[0]),
                ssim=ssim(a, np.asarray(Image.open(png).convert("RGBA"))))


def timed(cmd):
    t = time.perf_counter()
    r = run(cmd)
    return r, time.perf_counter() - t


def fmt_stats(v):
    v = np.asarray(v)
    return f"{np.median(v):.3f} / {np.percentile(v, 95):.3f} / {v.max():.3f}"


def by_winner(results, level_bounds):
    """Time per picture with format choice, by the format each picture ended
    in: the median against one encode of that format and against one JPEG
    encode, and the encodes."""
    print("#### Time per picture with a choice of jpeg, webp and avif, by the format chosen")
    print()
    print("| level | chosen | pictures | time / one encode of it (median) | time / one JPEG encode (median) | "
          "encodes (mean) |")
    print("|---|---|---|---|---|---|")
    for name, _ in level_bounds:
        groups = {}
        for r in results:
            x = r["choice"][name]
            groups.setdefault(x["format"], []).append((x["seconds"] / r["encode_seconds"][x["format"]],
                                                       x["seconds"] / r["encode_seconds"]["jpeg"], x["encodes"]))
        for fmt in sorted(groups):
            g = np.array(groups[fmt])
            print(f"| {name} | {fmt} | {len(g)} | {np.median(g[:, 0]):.1f}x | {np.median(g[:, 1]):.1f}x | "
                  f"{g[:, 2].mean():.1f} |")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--side", type=int, default=1024)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--work", default=os.path.join(ROOT, "bench", "results", "look"))
    args = ap.parse_args()
    tarvel = os.path.join(args.build, "cli", "tarvel")
    measure = os.path.join(args.build, "bench", "tarvel_look_distance")
    lib = ctypes.CDLL(os.path.join(args.build, "libtarvel.so"))
    missing = [f for f in CHOICE.split(",") if not lib.tarvel_format_from_name(f.encode())]
    if missing:
        print(f"this build writes no {', '.join(missing)}: no format choice to measure")
        return 1
    level_bounds = levels(args.build)
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    pictures = look_levels.corpus(args.work, args.side)

    def one(ref):
        base = os.path.splitext(ref)[0]
        a = np.asarray(Image.open(ref).convert("RGBA"))
        out = {"fixed": look_levels.ladder(tarvel, measure, ref, LADDER), "jpeg": {}, "choice": {}}
        # One fixed encode of each format, timed, for the time ratio.
        out["encode_seconds"] = {}
        for name, ext in (("jpeg", "jpg"), ("webp", "webp"), ("avif", "avif")):
            _, t = timed([tarvel, "quality", "-q", "75", ref, f"{base}.timed.{ext}"])
            out["encode_seconds"][name] = t
        for name, _ in level_bounds:
            for kind, extra in (("jpeg", []), ("choice", ["--formats", CHOICE])):
                r, t = timed([tarvel, "look", ref, f"{base}.{kind}-{name}.jpg", "--level", name, "--json"] + extra)
                rec = json.loads(r.stdout)
                row = judged(ref, a, rec["output"])
                row.update(distance=rec["distance"], encodes=rec["encodes"], quality=rec["quality"],
                           format=rec["format"], missed=rec["look_missed"], seconds=t)
                out[kind][name] = row
        return out

    with ThreadPoolExecutor(args.jobs) as pool:
        results = list(pool.map(one, pictures))
    json.dump(results, open(os.path.join(args.work, "look.json"), "w"), indent=1)

    n = len(results)
    fixed = [r["fixed"] for r in results]
    print(f"{n} mate-backgrounds wallpapers scaled to fit {args.side}x{args.side} on mid grey; one run; "
          f"butteraugli and SSIM (luma, Gaussian window) judge every file. Level bounds as the command states "
          f"them: {', '.join(f'{n_} {b}' for n_, b in level_bounds)}.")
    print()
    print("#### Each level, JPEG alone and with a choice of jpeg, webp and avif")
    print()
    print("| level | formats | bytes | / fixed JPEG at equal worst case | butteraugli median / p95 / worst | "
          "within the stated bound | SSIM median / min | own distance max | missed | encodes | "
          "time / one encode | winners |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    plot = {}
    for kind in ("jpeg", "choice"):
        for name, bound in level_bounds:
            rows = [r[kind][name] for r in results]
            b = np.array([x["butteraugli"] for x in rows])
            s = np.array([x["ssim"] for x in rows])
            total = sum(x["bytes"] for x in rows)
            worst = b.max()
            q_eq = look_levels.fixed_at_worst(fixed, worst)
            top = sum(f[LADDER[-1]]["bytes"] for f in fixed)
            ratio = (f"{total / sum(f[q_eq]['bytes'] for f in fixed):.3f} (q{q_eq})" if q_eq else
                     f"none as good ({total / top:.3f} of q{LADDER[-1]})")
            winners = {}
            for x in rows:
                winners[x["format"]] = winners.get(x["format"], 0) + 1
            # Time against one fixed encode of the format each picture ended in.
            times = [x["seconds"] / r["encode_seconds"][x["format"]] for x, r in zip(rows, results)]
            print(f"| {name} | {'jpeg' if kind == 'jpeg' else CHOICE} | {total} | {ratio} | {fmt_stats(b)} | "
                  f"{np.mean(b <= bound):.0%} | {np.median(s):.4f} / {s.min():.4f} | "
                  f"{max(x['distance'] for x in rows):.3f} | {sum(x['missed'] for x in rows)} | "
                  f"{np.mean([x['encodes'] for x in rows]):.1f} | {np.mean(times):.1f}x | "
                  f"{', '.join(f'{k} {v}' for k, v in sorted(winners.items()))} |")
            plot.setdefault(kind, []).append((total, worst))
    print()
    by_winner(results, level_bounds)
    print()
    print("#### Format choice against JPEG alone, at each level's target")
    print()
    print("| level | bytes choice / jpeg | butteraugli worst: jpeg, choice | median: jpeg, choice | "
          "SSIM median: jpeg, choice | pictures smaller with choice |")
    print("|---|---|---|---|---|---|")
    for name, _ in level_bounds:
        j = [r["jpeg"][name] for r in results]
        c = [r["choice"][name] for r in results]
        bj, bc = [x["butteraugli"] for x in j], [x["butteraugli"] for x in c]
        print(f"| {name} | {sum(x['bytes'] for x in c) / sum(x['bytes'] for x in j):.3f} | "
              f"{max(bj):.3f}, {max(bc):.3f} | {np.median(bj):.3f}, {np.median(bc):.3f} | "
              f"{np.median([x['ssim'] for x in j]):.4f}, {np.median([x['ssim'] for x in c]):.4f} | "
              f"{sum(y['bytes'] < x['bytes'] for x, y in zip(j, c))} of {n} |")
    print()
    print("#### Fixed JPEG qualities (the ladder)")
    print()
    print("| quality | total bytes | butteraugli median / p95 / worst | SSIM median |")
    print("|---|---|---|---|")
    for q in LADDER:
        print(f"| {q} | {sum(f[q]['bytes'] for f in fixed)} | {fmt_stats([f[q]['butteraugli'] for f in fixed])} | "
              f"{np.median([f[q]['ssim'] for f in fixed]):.4f} |")
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        fig, ax = plt.subplots(figsize=(6, 4))
        xs = [max(f[q]["butteraugli"] for f in fixed) for q in LADDER]
        ax.plot(xs, [sum(f[q]["bytes"] for f in fixed) / 1e6 for q in LADDER], "o-", ms=3,
                label="one fixed JPEG quality")
        for kind, label in (("jpeg", "target mode, JPEG"), ("choice", f"target mode, {CHOICE}")):
            ax.plot([w for _, w in plot[kind]], [t / 1e6 for t, _ in plot[kind]], "s-", label=label)
            for (t, w), (name, _) in zip(plot[kind], level_bounds):
                ax.annotate(name, (w, t / 1e6), textcoords="offset points", xytext=(4, 4), fontsize=7)
        ax.set_xlabel("worst-case butteraugli over the corpus")
        ax.set_ylabel("total MB")
        ax.set_xlim(0, max(6, max(w for k in plot for _, w in plot[k]) + 0.5))
        ax.legend()
        ax.set_title(f"{n} MATE wallpapers, {args.side} px", fontsize=9)
        fig.tight_layout()
        fig.savefig(os.path.join(ROOT, "bench", "results", "look.png"), dpi=90)
    except ImportError:
        print("matplotlib missing: no plot")


if __name__ == "__main__":
    sys.exit(main())
