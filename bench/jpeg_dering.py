#!/usr/bin/env python3
"""The JPEG encoder's deringing (saturated samples of edge blocks coded past
the clamp) against the same encoder without it, at equal look.

For each picture and quality, the file with the deringing sets the look;
the quality of each encoder, with and without, is walked from the same
quality down or up to the same butteraugli distance (Debian's
butteraugli) and, separately, to the same SSIM (the mean over R, G and B,
as bench/jpeg_rdo.py measures it), and its bytes at that look are read
off between the two qualities that bracket it (log-linear in the metric). The
ratios (with / without) are geometric means over each set of pictures.

The hard-edge set is made here with ImageMagick: text on white and on
black, coloured text, a code listing and a window with boxes, lines and
buttons. The photo set is bench/jpeg_rdo.py's corpus (wallpapers and
photos), where the deringing should cost nothing, and two of its photos
overexposed so that their highlights clip.

  bench/jpeg_dering.py --driver BUILD/bench/tarvel_jpeg_rdo [--dering 3]
      [--qualities 50 75 90] [--jobs 4] [--keep DIR]

--keep writes each picture and both files at the first quality to DIR,
to be looked at. --time adds the encoder's own seconds (the driver's
figure, the least of 5 runs) over the hard-edge pictures and over the
photos, at quality 75, with and without; --time-only measures those
alone. One run.
"""

import argparse
import concurrent.futures
import math
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jpeg_rdo  # noqa: E402  (the photo corpus and the judges)

WORDS = ("the quick brown fox jumps over a lazy dog while seven wizards quietly judge boxing matches "
         "pack my box with five dozen liquor jugs and then sphinx of black quartz judge my vow "
         "0123456789 (){}[] <=> +-*/ &$#!? file.txt /usr/share/doc README").split()


def words(n, seed):
    return " ".join(WORDS[(seed * 7 + i * 13) % len(WORDS)] for i in range(n))


def convert(args, out):
    jpeg_rdo.run(["convert"] + args + [out])


def make_text_corpus(folder, w, h):
    """The hard-edge pictures, each saved as PNG and PPM; returns their names."""
    font, mono = "DejaVu-Sans", "DejaVu-Sans-Mono"

    def page(background, colour, face, points, chars, seed):
        lines = textwrap.wrap(words(4000, seed), chars)[:int(h / (points * 1.2))]
        return ["-size", f"{w}x{h}", f"xc:{background}", "-fill", colour, "-font", face, "-pointsize",
                str(points), "-annotate", f"+8+{points + 4}", "\n".join(lines)]

    pictures = {
        "text-black-on-white": page("white", "black", font, 14, w // 8, 1),
        "text-white-on-black": page("black", "white", font, 14, w // 8, 2),
        "text-large-bold": page("white", "black", "DejaVu-Sans-Bold", 30, w // 18, 3),
        "code-listing": ["-size", f"{w}x{h}", "xc:white", "-fill", "black", "-font", mono, "-pointsize", "13",
                         "-annotate", "+8+17", "\n".join(f"{i:3d}  {words(8 + i % 5, i)}" for i in range(h // 16))],
    }
    names = []
    for name, args in pictures.items():
        convert(args, os.path.join(folder, name + ".png"))
        names.append(name)
    # Coloured text on white: three paragraphs in blue, red and green.
    name = "text-coloured-on-white"
    args = ["-size", f"{w}x{h}", "xc:white", "-font", font, "-pointsize", "15"]
    for i, colour in enumerate(("#1a4fd0", "#c81e1e", "#138a2e")):
        args += ["-fill", colour, "-annotate", f"+10+{30 + i * h // 3}", "\n".join(words(12, 10 * i + j)
                                                                                   for j in range(h // 3 // 20))]
    convert(args, os.path.join(folder, name + ".png"))
    names.append(name)
    # A window: title bar, sidebar, framed boxes, rules, buttons, labels.
    name = "ui-window"
    args = ["-size", f"{w}x{h}", "xc:white", "-font", font, "-pointsize", "13", "-stroke", "none",
            "-fill", "#3c3c3c", "-draw", f"rectangle 0,0 {w},28", "-fill", "white", "-annotate", "+10+19",
            "Settings - Appearance", "-fill", "#f0f0f0", "-draw", f"rectangle 0,29 180,{h}", "-fill", "black"]
    for i in range(12):
        args += ["-annotate", f"+16+{60 + 26 * i}", words(2, i).title()]
    for r in range(4):
        for c in range(3):
            x0, y0 = 200 + c * (w - 220) // 3, 50 + r * (h - 70) // 4
            x1, y1 = x0 + (w - 220) // 3 - 16, y0 + (h - 70) // 4 - 16
            args += ["-fill", "none", "-stroke", "#a0a0a0", "-draw", f"rectangle {x0},{y0} {x1},{y1}",
                     "-stroke", "black", "-draw", f"line {x0 + 8},{y0 + 26} {x1 - 8},{y0 + 26}", "-stroke", "none",
                     "-fill", "black", "-annotate", f"+{x0 + 8}+{y0 + 18}", words(3, r * 3 + c).title(),
                     "-annotate", f"+{x0 + 8}+{y0 + 46}", words(4, r + c + 5),
                     "-fill", "#2a6bd8", "-draw", f"roundrectangle {x1 - 90},{y1 - 34} {x1 - 8},{y1 - 8} 4,4",
                     "-fill", "white", "-annotate", f"+{x1 - 74}+{y1 - 16}", "Apply"]
    convert(args, os.path.join(folder, name + ".png"))
    names.append(name)
    for name in names:
        im = Image.open(os.path.join(folder, name + ".png")).convert("RGB")
        im.save(os.path.join(folder, name + ".png"))
        im.save(os.path.join(folder, name + ".ppm"))
    return names


def make_clipped(folder, names):
    """Photos overexposed (times 1.6) so that their highlights clip to white
    over soft gradients: where coding the white past the clamp could add
    an edge instead of smoothing one."""
    out = []
    for name in names:
        im = Image.open(os.path.join(folder, name + ".png")).convert("RGB")
        a = np.clip(np.asarray(im).astype(np.float64) * 1.6, 0, 255).round().astype(np.uint8)
        clipped = name + "-clipped"
        Image.fromarray(a).save(os.path.join(folder, clipped + ".png"))
        Image.fromarray(a).save(os.path.join(folder, clipped + ".ppm"))
        out.append(clipped)
    return out


class Driver:
    """Our encoder with and without the deringing, as bench/jpeg_rdo.py's
    Encoders is called."""

    def __init__(self, driver, dering):
        self.driver, self.dering = driver, dering

    def encode(self, who, ppm, png, q, out):
        jpeg_rdo.run([self.driver, ppm, out, str(q), f"dering={self.dering if who == 'with' else 0}"])
        return os.path.getsize(out)


def bytes_at_look(enc, who, name, folder, q, target, metric, better):
    """The bytes of the encoder `who` (with or without) at the look `target`
    by `metric` (better(a, b): a looks at least as good as b), read off
    between the qualities that bracket it. The qualities are walked one at
    a time from q (down while the file still reaches the look, up until it
    does), not bisected: the metrics reverse here and there between far
    qualities, which would send a bisection astray. Both encoders are
    read off the same way (the one with the deringing too, whose file at q
    set the look: a lower quality may reach it as well), so that identical
    files give a ratio of 1."""
    ppm, png = os.path.join(folder, name + ".ppm"), os.path.join(folder, name + ".png")
    cache = {}

    def at(quality):
        if quality not in cache:
            out = os.path.join(folder, f"{name}.{who}.{quality}.look.jpg")
            size = enc.encode(who, ppm, png, quality, out)
            cache[quality] = (size, metric(out))
            os.unlink(out)
        return cache[quality]

    hi = q
    if better(at(q)[1], target):
        while hi > 1 and better(at(hi - 1)[1], target):
            hi -= 1
        if hi == 1:
            return at(1)[0]
    else:
        while hi < 100 and not better(at(hi)[1], target):
            hi += 1
        if not better(at(hi)[1], target):
            return None
    lo = hi - 1
    (s_hi, m_hi), (s_lo, m_lo) = at(hi), at(lo)
    if m_hi == m_lo:
        return s_hi
    f = (target - m_lo) / (m_hi - m_lo)
    return math.exp(math.log(s_lo) + f * (math.log(s_hi) - math.log(s_lo)))


def judge(enc, name, folder, qualities, keep):
    png, ppm = os.path.join(folder, name + ".png"), os.path.join(folder, name + ".ppm")
    ref = np.asarray(Image.open(png).convert("RGB"))
    judges = {"butteraugli": (lambda j: jpeg_rdo.butteraugli(png, j), lambda a, b: a <= b),
              "ssim": (lambda j: jpeg_rdo.ssim(ref, j), lambda a, b: a >= b)}
    rows = []
    for q in qualities:
        ours = os.path.join(folder, f"{name}.with.{q}.jpg")
        row = {"name": name, "q": q, "bytes": enc.encode("with", ppm, png, q, ours)}
        plain = os.path.join(folder, f"{name}.plain.{q}.jpg")
        row["plain"] = enc.encode("without", ppm, png, q, plain)
        for j, (metric, better) in judges.items():
            row[j] = metric(ours)
            row[("plain", j)] = metric(plain)
            row[("at", j)] = bytes_at_look(enc, "without", name, folder, q, row[j], metric, better)
            row[("at with", j)] = bytes_at_look(enc, "with", name, folder, q, row[j], metric, better)
        if keep and q == qualities[0]:
            for f in (png, ours, plain):
                shutil.copy(f, keep)
        rows.append(row)
    return rows


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--driver", required=True)
    p.add_argument("--dering", default="3", help="the driver's dering= value for the files with it (the library's own: 3)")
    p.add_argument("--qualities", type=int, nargs="+", default=[50, 75, 90])
    p.add_argument("--jobs", type=int, default=4)
    p.add_argument("--size", default="800x600", help="the hard-edge pictures' size")
    p.add_argument("--crop", default="800x600", help="crop of the photos (0: whole)")
    p.add_argument("--no-photos", action="store_true")
    p.add_argument("--time", action="store_true")
    p.add_argument("--time-only", action="store_true", help="the seconds alone, no look")
    p.add_argument("--keep", help="folder for the pictures and files at the first quality")
    args = p.parse_args()
    enc = Driver(args.driver, args.dering)
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
    with tempfile.TemporaryDirectory() as folder:
        w, h = (int(v) for v in args.size.split("x"))
        sets = {"hard edges": make_text_corpus(folder, w, h)}
        if not args.no_photos:
            crop = None if args.crop == "0" else tuple(int(v) for v in args.crop.split("x"))
            sets["photos"] = jpeg_rdo.make_corpus(folder, crop) + make_clipped(folder, ["Garden", "Storm"])
        names = [n for s in sets.values() for n in s]
        seconds = {}
        if args.time or args.time_only:
            for set_name, members in sets.items():
                for who in ("with", "without"):
                    total = 0.0
                    for n in members:
                        out = os.path.join(folder, n + ".t.jpg")
                        argv = [args.driver, os.path.join(folder, n + ".ppm"), out, "75",
                                f"dering={args.dering if who == 'with' else 0}"]
                        total += min(float(jpeg_rdo.run(argv).split()[1]) for _ in range(5))
                    seconds[(set_name, who)] = total
        if args.time_only:
            names = []
        with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
            done = dict(zip(names, pool.map(judge, [enc] * len(names), names, [folder] * len(names),
                                            [args.qualities] * len(names), [args.keep] * len(names))))
    print(f"dering={args.dering} against dering=0, qualities {' '.join(map(str, args.qualities))}")
    print()
    print("| picture | q | bytes with | bytes without | butteraugli with / without | SSIM with / without |"
          " bytes with / without at equal butteraugli | at equal SSIM |")
    print("|---" * 8 + "|")
    for rows in done.values() if not args.time_only else []:
        for r in rows:
            at = [f"{r[('at with', j)]:.0f} / {r[('at', j)]:.0f}" if r[("at", j)] else "-"
                  for j in ("butteraugli", "ssim")]
            print(f"| {r['name']} | {r['q']} | {r['bytes']} | {r['plain']} | {r['butteraugli']:.3f} / "
                  f"{r[('plain', 'butteraugli')]:.3f} | {r['ssim']:.5f} / {r[('plain', 'ssim')]:.5f} | "
                  f"{at[0]} | {at[1]} |")
    print()
    for set_name, members in sets.items():
        for q in args.qualities if not args.time_only else []:
            rows = [r for n in members for r in done[n] if r["q"] == q]
            ratios = [jpeg_rdo.geomean([r[("at with", j)] / r[("at", j)] for r in rows if r[("at", j)]])
                      for j in ("butteraugli", "ssim")]
            same = jpeg_rdo.geomean([r["bytes"] / r["plain"] for r in rows])
            print(f"{set_name}, quality {q}: with / without bytes at equal butteraugli {ratios[0]:.3f}, "
                  f"at equal SSIM {ratios[1]:.3f}, at the same quality {same:.3f}")
    for set_name in sets:
        if (set_name, "with") in seconds:
            a, b = seconds[(set_name, "with")], seconds[(set_name, "without")]
            print(f"{set_name}, encoder's own seconds at quality 75: with {a:.3f}, without {b:.3f} ({a / b:.3f}x)")


if __name__ == "__main__":
    sys.exit(main())
