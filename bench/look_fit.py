#!/usr/bin/python3
"""Fits the weights of tarvel's perceptual distance against butteraugli, and
reports how well the distance agrees with the judges and how fast it is.

    bench/look_fit.py BUILD_DIR [--write] [--side 1024] [--jobs 4]

The corpus is the mate-backgrounds wallpapers, scaled to fit SIDE x SIDE,
and two pictures made here (a gradient with text-like bars, a noise field).
Each is damaged by JPEG (cjpeg) and WebP (cwebp) at a range of qualities,
by Gaussian blur and by noise; butteraugli (Debian) scores every damaged
copy. The weights are non-negative least squares of butteraugli on the
pooled values the library reports (tarvel_look_distance), with some
ridge, each copy's error taken relative to its score, fitted to
butteraugli ** (1 / 0.7): the distance is the weighted sum
to the power 0.7, which follows butteraugli better near 1 than a plain sum. The agreement reported is out of sample: five folds by picture, the
weights fitted on four and judged on the fifth, as Spearman's rank
correlation over all pairs and Kendall's within each picture, beside the
same for SSIM. With --write the weights fitted on everything go to
src/metric/weights.inc.

Needs: butteraugli, webp, libjpeg-turbo-progs, imagemagick, mate-backgrounds,
python3-numpy, python3-scipy, python3-pil (Debian).
"""
import argparse
import glob
import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from PIL import Image
from scipy import ndimage, optimize, stats

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
JPEG_QUALITIES = [10, 20, 30, 40, 50, 60, 70, 80, 88, 94]
WEBP_QUALITIES = [5, 20, 40, 60, 75, 90]
BLURS = [0.5, 0.9, 1.5, 2.5]
NOISES = [0.2, 0.5, 1.0]


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, **kw)


def made_pictures(folder):
    out = []
    y, x = np.mgrid[0:384, 0:512]
    g = np.stack([x / 2, y / 1.5, (x + y) / 3.5], -1) % 256
    g[100:110, 40:470] = [20, 20, 20]
    g[200:203, 60:300] = [250, 250, 250]
    p = os.path.join(folder, "made-gradient.png")
    Image.fromarray(g.astype(np.uint8), "RGB").save(p)
    out.append(p)
    rng = np.random.default_rng(7)
    n = ndimage.gaussian_filter(rng.normal(128, 60, (384, 512, 3)), (1.2, 1.2, 0))
    p = os.path.join(folder, "made-texture.png")
    Image.fromarray(np.clip(n, 0, 255).astype(np.uint8)).save(p)
    out.append(p)
    return out


def corpus(folder, side):
    os.makedirs(folder, exist_ok=True)
    pictures = []
    for src in sorted(glob.glob("/usr/share/backgrounds/mate/*/*")):
        if not src.lower().endswith((".png", ".jpg")):
            continue
        name = os.path.splitext(os.path.basename(src))[0]
        dst = os.path.join(folder, name + ".png")
        if not os.path.exists(dst):
            # Opaque on white: butteraugli judges RGB.
            run(["convert", src, "-background", "white", "-alpha", "remove", "-resize", f"{side}x{side}>",
                 "-depth", "8", "-strip", "PNG24:" + dst])
        pictures.append(dst)
    return pictures + made_pictures(folder)


def damaged(ref, folder):
    """(kind, level, png path) of every damaged copy of ref."""
    base = os.path.join(folder, os.path.splitext(os.path.basename(ref))[0])
    ppm = base + ".ppm"
    if not os.path.exists(ppm):
        run(["convert", ref, ppm])
    out = []
    for q in JPEG_QUALITIES:
        p = f"{base}.jpeg{q}.png"
        if not os.path.exists(p):
            run(["cjpeg", "-quality", str(q), "-outfile", p + ".jpg", ppm])
            run(["convert", p + ".jpg", "PNG24:" + p])
        out.append(("jpeg", q, p))
    for q in WEBP_QUALITIES:
        p = f"{base}.webp{q}.png"
        if not os.path.exists(p):
            run(["cwebp", "-quiet", "-q", str(q), ref, "-o", p + ".webp"])
            run(["dwebp", "-quiet", p + ".webp", "-o", p])
        out.append(("webp", q, p))
    for s in BLURS:
        p = f"{base}.blur{s}.png"
        if not os.path.exists(p):
            run(["convert", ref, "-gaussian-blur", f"0x{s}", "PNG24:" + p])
        out.append(("blur", s, p))
    for a in NOISES:
        p = f"{base}.noise{a}.png"
        if not os.path.exists(p):
            run(["convert", ref, "-seed", "3", "-attenuate", str(a), "+noise", "Gaussian", "PNG24:" + p])
        out.append(("noise", a, p))
    return out


def butteraugli(ref, cand):
    r = run(["butteraugli", ref, cand], text=True)
    return float(r.stdout.split()[0])


def rgba(path):
    return np.asarray(Image.open(path).convert("RGBA"))


def ssim(a, b):
    """Mean SSIM of the luma, Gaussian window of sigma 1.5 (the usual one)."""
    def luma(p):
        return p[..., :3].astype(np.float64) @ np.array([0.299, 0.587, 0.114])
    x, y = luma(a), luma(b)
    f = lambda v: ndimage.gaussian_filter(v, 1.5, truncate=3.5)
    mx, my = f(x), f(y)
    vx, vy, cxy = f(x * x) - mx * mx, f(y * y) - my * my, f(x * y) - mx * my
    c1, c2 = (0.01 * 255) ** 2, (0.03 * 255) ** 2
    s = ((2 * mx * my + c1) * (2 * cxy + c2)) / ((mx * mx + my * my + c1) * (vx + vy + c2))
    return float(s.mean())


def features(tool, ref, cands, scratch):
    a = rgba(ref)
    h, w = a.shape[:2]
    rp = os.path.join(scratch, "ref.rgba")
    a.tofile(rp)
    paths = []
    for i, c in enumerate(cands):
        p = os.path.join(scratch, f"c{i}.rgba")
        rgba(c).tofile(p)
        paths.append(p)
    r = run([tool, str(w), str(h), rp] + paths, text=True)
    rows = [list(map(float, line.split())) for line in r.stdout.strip().split("\n")]
    timing = dict(zip(r.stderr.split()[0::2], map(float, r.stderr.split()[1::2])))
    return np.array(rows), timing


POWER = 0.7  # the distance is (weights . pooled values) ** POWER; keep equal to DISTANCE_POWER
RIDGE = 0.1


RELATIVE_FLOOR = 0.3  # butteraugli under which an error counts as if the score were this


def fit(X, y, ridge=RIDGE):
    """Weights w such that (X @ w) ** POWER follows y."""
    # Each copy's error is taken relative to its score, so that a picture
    # whose copies score low (smooth gradients at high qualities) counts as
    # much as one whose copies score high; a plain sum of squares let the
    # large scores decide, and the gradients came out read too leniently.
    rel = 1 / np.maximum(y, RELATIVE_FLOOR)
    y = y ** (1 / POWER) * rel
    X = X * rel[:, None]
    # Columns scaled to unit mean so the ridge treats them alike.
    scale = X.mean(0) + 1e-9
    Xs = X / scale
    A = np.vstack([Xs, np.sqrt(ridge * len(y)) * np.eye(X.shape[1])])
    b = np.concatenate([y, np.zeros(X.shape[1])])
    w, _ = optimize.nnls(A, b, maxiter=5000)
    return w / scale


def kendall_within(groups, pred, truth):
    taus = []
    for g in np.unique(groups):
        m = groups == g
        t = stats.kendalltau(pred[m], truth[m]).statistic
        if not np.isnan(t):
            taus.append(t)
    return float(np.mean(taus))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--write", action="store_true")
    ap.add_argument("--side", type=int, default=1024)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--work", default=None)
    args = ap.parse_args()
    args.work = args.work or os.path.join(ROOT, "bench", "results", f"look-fit-{args.side}")
    tool = os.path.join(args.build, "bench", "tarvel_look_distance")
    pictures = corpus(os.path.join(args.work, "corpus"), args.side)
    cache_path = os.path.join(args.work, "butteraugli.json")
    cache = json.load(open(cache_path)) if os.path.exists(cache_path) else {}

    rows = []  # picture index, kind, level, butteraugli, ssim, features...
    X, timings = [], []
    with ThreadPoolExecutor(args.jobs) as pool:
        for gi, ref in enumerate(pictures):
            cands = damaged(ref, os.path.join(args.work, "corpus"))
            todo = [c for c in cands if c[2] not in cache]
            for c, score in zip(todo, pool.map(lambda c: butteraugli(ref, c[2]), todo)):
                cache[c[2]] = score
            f, timing = features(tool, ref, [c[2] for c in cands], args.work)
            timings.append(timing)
            a = rgba(ref)
            for (kind, level, path), frow in zip(cands, f):
                rows.append((gi, kind, level, cache[path], ssim(a, rgba(path))))
                X.append(frow[1:])
            json.dump(cache, open(cache_path, "w"))
    X = np.array(X)
    groups = np.array([r[0] for r in rows])
    y = np.array([r[3] for r in rows])
    s = 1 - np.array([r[4] for r in rows])
    np.savez(os.path.join(args.work, f"fit-{args.side}.npz"), X=X, y=y, s=s, groups=groups,
             kinds=np.array([r[1] for r in rows]))

    # Out-of-sample predictions, five folds by picture.
    pred = np.zeros_like(y)
    folds = np.arange(len(pictures)) % 5
    for k in range(5):
        test = np.isin(groups, np.where(folds == k)[0])
        w = fit(X[~test], y[~test])
        pred[test] = np.maximum(X[test] @ w, 0) ** POWER
    blur = np.array([r[1] == "blur" for r in rows])
    print(f"pictures {len(pictures)}, damaged copies {len(y)}")
    print(f"spearman vs butteraugli: distance {stats.spearmanr(pred, y).statistic:.3f}, "
          f"1-SSIM {stats.spearmanr(s, y).statistic:.3f}")
    print(f"kendall within picture: distance {kendall_within(groups, pred, y):.3f}, "
          f"1-SSIM {kendall_within(groups, s, y):.3f}")
    print(f"spearman on blurred copies: distance {stats.spearmanr(pred[blur], y[blur]).statistic:.3f}, "
          f"1-SSIM {stats.spearmanr(s[blur], y[blur]).statistic:.3f}")
    err = pred - y
    print(f"out-of-sample error in butteraugli units: median |e| {np.median(np.abs(err)):.3f}, "
          f"within 25% of butteraugli {np.mean(np.abs(err) <= 0.25 * y):.2%}")
    mp = sum(t["megapixels"] for t in timings)
    print(f"time per megapixel: prepare {sum(t['prepare_ms'] for t in timings) / mp:.1f} ms, "
          f"measure {sum(t['measure_ms'] for t in timings) / mp:.1f} ms")
    if args.write:
        w = fit(X, y)
        path = os.path.join(ROOT, "src", "metric", "weights.inc")
        with open(path, "w") as out:
            out.write("// Generated by bench/look_fit.py: butteraugli ** (1 / POWER) on the pooled values.\n")
            for v in w:
                out.write(f"{v:.6g},\n")
        print(f"wrote {path}: {np.count_nonzero(w)} of {len(w)} weights non-zero")


if __name__ == "__main__":
    sys.exit(main())
