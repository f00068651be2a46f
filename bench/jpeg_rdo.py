#!/usr/bin/env python3
"""The rate-distortion JPEG encoder against cjpeg -optimize and sharp's jpeg({mozjpeg: true}).

Bytes at equal look: our quality-75 file of each picture sets the look; each
peer's quality is bisected to the same butteraugli distance (Debian's
butteraugli, lower is better) and, separately, to the same SSIM (our own:
the mean over R, G and B, 11 x 11 Gaussian window), and its bytes at that look are read off
between the two qualities that bracket it (log-linear in the metric). The
ratios are geometric means over the pictures.

Time: encoding and decoding (djpeg) of each picture at quality 75, summed;
ours and cjpeg as processes, sharp inside one node process (its start-up
not counted), concurrency 1.

Quality keeps its meaning: the median butteraugli distance of our files and
of cjpeg's at qualities 50, 75 and 90.

  bench/jpeg_rdo.py --driver BUILD/bench/tarvel_jpeg_rdo [--sharp DIR] [--jobs 4]

--sharp names the folder holding node_modules/sharp (npm install sharp).
The pictures are made from mate-backgrounds: crops of the PNG wallpapers
(lossless; the transparent ones laid over a photo) and photos halved,
which hides their own JPEG coding. One run.
"""

import argparse
import concurrent.futures
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image

CORPUS = "/usr/share/backgrounds/mate/"
PNGS = ["abstract/Flow.png", "abstract/Gulp.png", "abstract/Silk.png", "abstract/Spring.png",
        "abstract/Waves.png", "desktop/Float-into-MATE.png", "desktop/Ubuntu-Mate-Radioactive-no-logo.png",
        "abstract/Arc-Colors-Transparent-Wallpaper.png"]
PHOTOS = ["nature/Garden.jpg", "nature/LadyBird.jpg", "nature/Storm.jpg"]
BACKS = ["nature/Aqua.jpg", "nature/Dune.jpg", "nature/YellowFlower.jpg", "nature/TwoWings.jpg"]
HERE = os.path.dirname(os.path.abspath(__file__))


def make_corpus(folder, size):
    names = []
    for path in PNGS + PHOTOS:
        im = Image.open(CORPUS + path)
        if im.mode in ("RGBA", "LA", "P"):
            # The transparent wallpapers are overlays: laid over one of the
            # photos they make pictures with both hard and soft parts.
            im = im.convert("RGBA")
            back = Image.open(CORPUS + BACKS[len(names) % len(BACKS)]).convert("RGB").resize(im.size, Image.LANCZOS)
            back.paste(im, mask=im.split()[3])
            im = back
        im = im.convert("RGB")
        if path in PHOTOS:
            im = im.resize((im.width // 2, im.height // 2), Image.LANCZOS)
        if size:
            cw, ch = min(im.width, size[0]), min(im.height, size[1])
            x, y = (im.width - cw) // 2, (im.height - ch) // 2
            im = im.crop((x, y, x + cw, y + ch))
        name = os.path.basename(path).split(".")[0]
        im.save(os.path.join(folder, name + ".png"))
        im.save(os.path.join(folder, name + ".ppm"))
        names.append(name)
    return names


def run(argv, **kw):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False, **kw)
    if r.returncode != 0:
        raise SystemExit(f"failed: {' '.join(argv)}\n{r.stderr.decode()}")
    return r.stdout


class Encoders:
    def __init__(self, args):
        self.driver = args.driver
        self.sharp = args.sharp
        self.extra = args.ours or []

    def encode(self, who, ppm, png, q, out):
        if who == "ours":
            run([self.driver, ppm, out, str(q)] + self.extra)
        elif who == "cjpeg":
            with open(out, "wb") as f:
                f.write(run(["cjpeg", "-optimize", "-quality", str(q), ppm]))
        elif who == "sharp":
            run(["node", os.path.join(HERE, "sharp_jpeg.js"), png, out, str(q)],
                env=dict(os.environ, NODE_PATH=os.path.join(self.sharp, "node_modules")))
        return os.path.getsize(out)


def decoded(jpg):
    return np.asarray(Image.open(jpg).convert("RGB"))


def butteraugli(ref_png, jpg):
    png = jpg + ".png"
    Image.fromarray(decoded(jpg)).save(png)
    out = run(["butteraugli", ref_png, png])
    os.unlink(png)
    return float(out.split()[0])


def blur(a):
    taps = np.exp(-0.5 * (np.arange(-5, 6) / 1.5) ** 2)
    taps /= taps.sum()
    h = sum(t * a[:, i:a.shape[1] - 10 + i] for i, t in enumerate(taps))
    return sum(t * h[i:h.shape[0] - 10 + i, :] for i, t in enumerate(taps))


def ssim(ref, jpg):
    """Mean SSIM of the R, G and B channels, as ImageMagick's compare
    averages its channels."""
    dec = decoded(jpg)
    c1, c2 = (0.01 * 255) ** 2, (0.03 * 255) ** 2
    total = 0.0
    for ch in range(3):
        x, y = ref[..., ch].astype(np.float64), dec[..., ch].astype(np.float64)
        mx, my = blur(x), blur(y)
        sxx, syy, sxy = blur(x * x) - mx * mx, blur(y * y) - my * my, blur(x * y) - mx * my
        m = ((2 * mx * my + c1) * (2 * sxy + c2)) / ((mx * mx + my * my + c1) * (sxx + syy + c2))
        total += float(m.mean())
    return total / 3


def bytes_at_look(enc, who, name, folder, target, metric, better):
    """The peer's bytes at the look `target` by `metric` (better(a, b): a
    looks at least as good as b), read off between bracketing qualities."""
    ppm, png = os.path.join(folder, name + ".ppm"), os.path.join(folder, name + ".png")
    cache = {}

    def at(q):
        if q not in cache:
            out = os.path.join(folder, f"{name}.{who}.{q}.jpg")
            size = enc.encode(who, ppm, png, q, out)
            cache[q] = (size, metric(out))
            os.unlink(out)
        return cache[q]

    lo, hi = 1, 100  # find the lowest quality that reaches the look
    if not better(at(hi)[1], target):
        return None
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if better(at(mid)[1], target):
            hi = mid
        else:
            lo = mid
    (s_hi, m_hi), (s_lo, m_lo) = at(hi), at(lo)
    if m_hi == m_lo or better(m_lo, target):
        return s_hi
    f = (target - m_lo) / (m_hi - m_lo)
    return math.exp(math.log(s_lo) + f * (math.log(s_hi) - math.log(s_lo)))


def judge_picture(enc, name, folder, peers):
    png = os.path.join(folder, name + ".png")
    ref = np.asarray(Image.open(png).convert("RGB"))
    ours = os.path.join(folder, name + ".ours.ref.jpg")
    size = enc.encode("ours", os.path.join(folder, name + ".ppm"), png, 75, ours)
    row = {"name": name, "ours": size}
    judges = {"butteraugli": (lambda j: butteraugli(png, j), lambda a, b: a <= b),
              "ssim": (lambda j: ssim(ref, j), lambda a, b: a >= b)}
    for judge, (metric, better) in judges.items():
        target = metric(ours)
        row[judge] = target
        for who in peers:
            row[(who, judge)] = bytes_at_look(enc, who, name, folder, target, metric, better)
    # Quality keeps its meaning.
    for q in (50, 75, 90):
        for who in ("ours", "cjpeg"):
            out = os.path.join(folder, f"{name}.{who}.m{q}.jpg")
            enc.encode(who, os.path.join(folder, name + ".ppm"), png, q, out)
            row[("dist", who, q)] = butteraugli(png, out)
            os.unlink(out)
    return row


def timings(enc, names, folder, peers):
    total = {who: 0.0 for who in ["ours"] + peers}
    for name in names:
        ppm, png = os.path.join(folder, name + ".ppm"), os.path.join(folder, name + ".png")
        for who in total:
            out = os.path.join(folder, f"{name}.{who}.t.jpg")
            t = time.perf_counter()
            if who == "sharp":
                env = dict(os.environ, NODE_PATH=os.path.join(enc.sharp, "node_modules"))
                line = run(["node", os.path.join(HERE, "sharp_jpeg.js"), png, out, "75"], env=env)
                seconds = float(line.split()[1])
            else:
                enc.encode(who, ppm, png, 75, out)
                seconds = time.perf_counter() - t
            t = time.perf_counter()
            run(["djpeg", "-outfile", os.devnull, out])
            total[who] += seconds + time.perf_counter() - t
            os.unlink(out)
    return total


def geomean(values):
    values = [v for v in values if v]
    return math.exp(sum(math.log(v) for v in values) / len(values)) if values else float("nan")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--driver", required=True)
    p.add_argument("--sharp", default="/work/bench-npm/jpeg-rdo")
    p.add_argument("--jobs", type=int, default=4)
    p.add_argument("--crop", default="1280x800", help="crop of each picture for the look runs (0: whole)")
    p.add_argument("--no-time", action="store_true")
    p.add_argument("--ours", nargs="*", help="extra key=value options for the driver")
    args = p.parse_args()
    enc = Encoders(args)
    peers = ["cjpeg"] + (["sharp"] if os.path.isdir(os.path.join(args.sharp, "node_modules", "sharp")) else [])
    with tempfile.TemporaryDirectory() as folder:
        size = None if args.crop == "0" else tuple(int(v) for v in args.crop.split("x"))
        names = make_corpus(folder, size)
        with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
            rows = list(pool.map(judge_picture, [enc] * len(names), names, [folder] * len(names),
                                 [peers] * len(names)))
        print("| picture | ours q75 bytes | butteraugli | SSIM | " +
              " | ".join(f"{w} bytes ({j})" for w in peers for j in ("butteraugli", "ssim")) + " |")
        print("|---" * (4 + 2 * len(peers)) + "|")
        for r in rows:
            cells = [r["name"], str(r["ours"]), f"{r['butteraugli']:.3f}", f"{r['ssim']:.5f}"]
            cells += [f"{r[(w, j)]:.0f}" if r[(w, j)] else "-" for w in peers for j in ("butteraugli", "ssim")]
            print("| " + " | ".join(cells) + " |")
        print()
        for w in peers:
            for j in ("butteraugli", "ssim"):
                ratio = geomean([r["ours"] / r[(w, j)] for r in rows if r[(w, j)]])
                print(f"ours / {w} bytes at equal {j}: {ratio:.3f}")
        print()
        for q in (50, 75, 90):
            ours = statistics.median(r[("dist", "ours", q)] for r in rows)
            cj = statistics.median(r[("dist", "cjpeg", q)] for r in rows)
            print(f"median butteraugli at quality {q}: ours {ours:.3f}, cjpeg {cj:.3f}")
        if not args.no_time:
            full = os.path.join(folder, "full")
            os.mkdir(full)
            names = make_corpus(full, None)
            t = timings(enc, names, full, peers)
            print()
            for w in peers:
                print(f"time, encode + decode at quality 75, whole pictures: ours / {w} = {t['ours'] / t[w]:.3f}"
                      f" ({t['ours']:.2f} s against {t[w]:.2f} s)")


if __name__ == "__main__":
    sys.exit(main())
