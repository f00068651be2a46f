#!/usr/bin/env python3
"""WebP and AVIF against sharp at equal look, and WebP lossless against our PNG.

For every picture of the corpus (photos and PNG wallpapers from
mate-backgrounds, scaled to --width) and each format, sharp encodes at its
default quality (WebP 80, AVIF 50) and effort 4. Its output, decoded by dwebp
or avifdec, sets two bars: its butteraugli distance and its SSIM against the
source. For each setting of ours, a bisection over the quality finds the
smallest file that clears each bar; the ratio of bytes is ours over sharp's,
the ratio of time is our encoding at that quality over sharp's, both with the
same number of threads (processor time with one thread, the clock with more).
Lossless: WebP lossless bytes over our lossless PNG
(tarvel_lossless through the library), every pixel checked by dwebp.

Geometric means over the pictures, from one run. "Between steps": the bytes
at the bar itself, interpolated between the quality that clears it and the
one below (a quality step is 3 to 5 % of the bytes, so whole steps hide
smaller differences between settings).

  bench/webp_avif.py --probe build/bench/tarvel_webp_avif_probe --lib build/libtarvel.so
"""
import argparse
import concurrent.futures as cf
import ctypes
import json
import math
import os
import subprocess
import sys
import tempfile

MATE = "/usr/share/backgrounds/mate"
PHOTOS = ["nature/LadyBird.jpg", "nature/Storm.jpg", "nature/Garden.jpg", "nature/RainDrops.jpg"]
WALLPAPERS = ["desktop/Stripes.png", "desktop/Ubuntu-Mate-Cold-no-logo.png", "abstract/Gulp.png", "abstract/Silk.png"]
SHARP_QUALITY = {"webp": 80, "avif": 50}
HERE = os.path.dirname(os.path.abspath(__file__))


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


def decode(path, png):
    if path.endswith(".webp"):
        run(["dwebp", "-quiet", path, "-o", png])
    else:
        run(["avifdec", "-j", "1", path, png])


class Picture:
    def __init__(self, args, source, work):
        self.args, self.work = args, work
        self.name = os.path.splitext(os.path.basename(source))[0]
        self.png = os.path.join(work, self.name + ".png")
        # Opaque RGB(A) at the bench's width: butteraugli reads no alpha.
        run(["convert", os.path.join(MATE, source), "-resize", f"{args.width}x>", "-alpha", "off",
             "-define", "png:color-type=2", self.png])
        self.cache = {}

    def look(self, encoded):
        png = encoded + ".png"
        decode(encoded, png)
        ba = float(run(["butteraugli", self.png, png]).split()[0])
        ssim = float(run([self.args.probe, "ssim", self.png, png]))
        os.remove(png)
        return ba, ssim

    def ours(self, fmt, quality, knobs):
        key = (fmt, quality, knobs)
        if key not in self.cache:
            out = os.path.join(self.work, f"{self.name}.{abs(hash(key))}.{fmt}")
            r = json.loads(run([self.args.probe, "encode", self.png, out, fmt, str(quality), "0", *knobs,
                                f"threads={self.args.threads}"]))
            r["ba"], r["ssim"] = self.look(out)
            os.remove(out)
            self.cache[key] = r
        return self.cache[key]

    def sharp(self, fmt):
        out = os.path.join(self.work, f"{self.name}.sharp.{fmt}")
        env = dict(os.environ, NODE_PATH=self.args.node_path)
        r = json.loads(run(["node", os.path.join(HERE, "sharp_encode.js"), self.png, out, fmt,
                            str(SHARP_QUALITY[fmt]), str(self.args.threads)], env=env))
        r["ba"], r["ssim"] = self.look(out)
        return r

    def smallest(self, fmt, knobs, clears, metric=None, bar=None):
        """The lowest quality whose encoding clears the bar (bisection), its record.

        With metric and bar, the record also holds "between": the bytes at
        the bar itself, interpolated (log bytes, linear in the metric)
        between that quality and the one below it, which fails; a finer
        figure than the whole steps of the quality, for comparing settings.
        """
        lo, hi = 1, 100
        best = self.ours(fmt, 100, knobs)
        if not clears(best):
            return dict(best, between=best["bytes"])
        while lo < hi:
            mid = (lo + hi) // 2
            r = self.ours(fmt, mid, knobs)
            if clears(r):
                hi, best = mid, r
            else:
                lo = mid + 1
        between = best["bytes"]
        if metric and hi > 1:
            below = self.ours(fmt, hi - 1, knobs)
            span = best[metric] - below[metric]
            if span != 0 and below["bytes"] < best["bytes"]:
                t = min(1.0, max(0.0, (bar - below[metric]) / span))
                between = math.exp(math.log(below["bytes"]) + t * (math.log(best["bytes"]) - math.log(below["bytes"])))
        return dict(best, between=between)


def geomean(xs):
    return math.exp(sum(math.log(x) for x in xs) / len(xs)) if xs else float("nan")


def lossless_png_bytes(lib, png, work):
    out = os.path.join(work, os.path.basename(png) + ".lossless.png")
    if lib.tarvel_lossless(png.encode(), out.encode()) < 0:
        raise RuntimeError(lib.tarvel_last_error().decode())
    return os.path.getsize(out)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--probe", required=True, help="tarvel_webp_avif_probe")
    p.add_argument("--lib", help="libtarvel.so, for the lossless PNG the WebP lossless is compared with")
    p.add_argument("--node-path", default="/work/bench-npm/webp-avif/node_modules")
    p.add_argument("--width", type=int, default=1024)
    p.add_argument("--threads", type=int, default=1)
    p.add_argument("--jobs", type=int, default=4)
    p.add_argument("--webp", action="append", default=[], help="a WebP setting to compare: 'method=6 sharp=1'")
    p.add_argument("--avif", action="append", default=[], help="an AVIF setting to compare: 'speed=5 full=1'")
    p.add_argument("--lossless-only", action="store_true", help="only the WebP lossless table")
    p.add_argument("--formats", default="webp,avif", help="the lossy formats to measure: 'webp', 'avif' or both")
    p.add_argument("--rows", help="also write every picture's ratios to this JSON file")
    p.add_argument("--lossless-setting", default="", help="the WebP lossless setting: 'level=9'")
    p.add_argument("--no-lossless", action="store_true", help="leave the WebP lossless table out")
    args = p.parse_args()
    settings = {"webp": [""] + args.webp, "avif": [""] + args.avif}
    formats = [f for f in ("webp", "avif") if f in args.formats.split(",")]

    work = tempfile.mkdtemp(prefix="webp_avif_")
    if args.lossless_only:
        return lossless_table(args, work)
    pictures = [("photo", Picture(args, s, work)) for s in PHOTOS] + \
               [("wallpaper", Picture(args, s, work)) for s in WALLPAPERS]

    def measure(item):
        kind, pic = item
        rows = []
        for fmt in formats:
            peer = pic.sharp(fmt)
            for setting in settings[fmt]:
                knobs = tuple(setting.split())
                by_ba = pic.smallest(fmt, knobs, lambda r: r["ba"] <= peer["ba"], "ba", peer["ba"])
                by_ssim = pic.smallest(fmt, knobs, lambda r: r["ssim"] >= peer["ssim"], "ssim", peer["ssim"])
                # One thread: processor time, which other work on a shared
                # machine disturbs less than the clock; more: the clock.
                t = "cpu_ms" if args.threads == 1 else "ms"
                rows.append(dict(kind=kind, name=pic.name, fmt=fmt, setting=setting or "row default",
                                 ba_bytes=by_ba["bytes"] / peer["bytes"], ba_time=by_ba[t] / peer[t],
                                 ssim_bytes=by_ssim["bytes"] / peer["bytes"], ssim_time=by_ssim[t] / peer[t],
                                 ba_between=by_ba["between"] / peer["bytes"],
                                 ssim_between=by_ssim["between"] / peer["bytes"],
                                 peak=by_ba["peak_kb"], pixels=by_ba["pixels"]))
        return rows

    with cf.ThreadPoolExecutor(args.jobs) as pool:
        rows = [r for rs in pool.map(measure, pictures) for r in rs]

    if args.rows:
        with open(args.rows, "w") as f:
            json.dump(rows, f, indent=1)
    print(f"# WebP and AVIF against sharp {args.width} px wide, {args.threads} thread(s), one run\n")
    print("| format | setting | corpus | bytes at equal butteraugli | time | bytes at equal SSIM | time "
          "| between steps: butteraugli | SSIM | peak memory / w*h*4 |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for fmt in formats:
        for setting in settings[fmt]:
            for kind in ("photo", "wallpaper"):
                rs = [r for r in rows if r["fmt"] == fmt and r["setting"] == (setting or "row default")
                      and r["kind"] == kind]
                # The process's peak above its start: the PNG read and
                # decoded, the encoder's memory, the libraries' code.
                peak = max(r["peak"] * 1024 / (r["pixels"] * 4) for r in rs)
                print(f"| {fmt} | {setting or 'row default'} | {kind} | {geomean([r['ba_bytes'] for r in rs]):.3f} | "
                      f"{geomean([r['ba_time'] for r in rs]):.2f} | {geomean([r['ssim_bytes'] for r in rs]):.3f} | "
                      f"{geomean([r['ssim_time'] for r in rs]):.2f} | {geomean([r['ba_between'] for r in rs]):.3f} | "
                      f"{geomean([r['ssim_between'] for r in rs]):.3f} | {peak:.2f} |")

    return None if args.no_lossless else lossless_table(args, work)


def lossless_table(args, work):
    """WebP lossless against our lossless PNG, on the PNG wallpapers."""
    if args.lib:
        lib = ctypes.CDLL(args.lib)
        lib.tarvel_last_error.restype = ctypes.c_char_p
        ratios = []
        print("\n| wallpaper | WebP lossless / our lossless PNG | time ms | exact |")
        print("|---|---|---|---|")
        for s in sorted(os.listdir(os.path.join(MATE, "desktop"))) + sorted(os.listdir(os.path.join(MATE, "abstract"))):
            if not s.endswith(".png"):
                continue
            src = os.path.join(MATE, "desktop" if os.path.exists(os.path.join(MATE, "desktop", s)) else "abstract", s)
            png = os.path.join(work, "ll_" + s)
            run(["convert", src, "-strip", png])
            out = png + ".webp"
            r = json.loads(run([args.probe, "encode", png, out, "webp", "100", "1", *args.lossless_setting.split()]))
            back = png + ".back.png"
            run(["dwebp", "-quiet", out, "-o", back])
            # ImageMagick prints the count of differing pixels on stderr.
            differ = subprocess.run(["compare", "-metric", "AE", png, back, "null:"], capture_output=True,
                                    text=True).stderr
            ratio = r["bytes"] / lossless_png_bytes(lib, png, work)
            ratios.append(ratio)
            print(f"| {s} | {ratio:.3f} | {r['ms']:.0f} | {'yes' if differ.strip() == '0' else 'NO: ' + differ.strip()} |")
        print(f"| geomean | {geomean(ratios):.3f} | | |")


if __name__ == "__main__":
    sys.exit(main())
