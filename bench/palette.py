#!/usr/bin/python3
"""Palette PNG and resizing against the tools people use for them.

Palette: `tarvel quality --palette` against pngquant (Debian) at its
default and at --quality=65-80, on icons (adwaita-icon-theme), screenshots
and illustrations made here, and wallpapers (mate-backgrounds). Both run as
a user runs them (each takes the threads it takes by default). Equal look:
for each pngquant file, the smallest tarvel file whose butteraugli distance
is no higher AND whose SSIM is no lower (both measured against the
original, composited on white and on black when the picture has alpha; the
worse of the two counts), over a ladder of qualities and a bisection of the
quality for the lowest that meets the look. Bytes and time are ratios from
one run; the time is that of the file that counts.

Resize: a 5120x2880 JPEG fitted to 1920 wide as JPEG, tarvel_compress with
max_width (in process, bench/tarvel_resize_driver) against sharp's
`resize(1920)` (lanczos3) in process: tarvel with threads (one for each
core) against sharp at its default concurrency, and one thread against
sharp's concurrency(1); time (best of 7), the command's whole process, and
PSNR of the resized pixels against sharp's.

  bench/palette.py --build build-bench [--sharp /work/bench-npm/palette] [--quick]
Writes its report to stdout (markdown).
"""
import argparse
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from PIL import Image, ImageDraw, ImageFilter
from scipy.ndimage import gaussian_filter

LADDER = [35, 50, 65, 75, 85, 92, 100]
PEERS = {"pngquant": [], "pngquant q65-80": ["--quality=65-80"]}


def run(cmd, **kw):
    t = time.perf_counter()
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
    return p, time.perf_counter() - t


def backgrounds(im):
    """The picture as RGB arrays over the backgrounds it is seen on."""
    im = im.convert("RGBA")
    a = np.asarray(im).astype(np.float64)
    if (a[..., 3] == 255).all():
        return [a[..., :3]]
    alpha = a[..., 3:4] / 255.0
    return [a[..., :3] * alpha + bg * (1 - alpha) for bg in (255.0, 0.0)]


def ssim(x, y):
    """SSIM of the luma (Wang et al.: Gaussian window sigma 1.5, K1 0.01, K2 0.03)."""
    w = np.array([0.299, 0.587, 0.114])
    x, y = x @ w, y @ w
    c1, c2 = (0.01 * 255) ** 2, (0.03 * 255) ** 2
    mx, my = gaussian_filter(x, 1.5), gaussian_filter(y, 1.5)
    sxx = gaussian_filter(x * x, 1.5) - mx * mx
    syy = gaussian_filter(y * y, 1.5) - my * my
    sxy = gaussian_filter(x * y, 1.5) - mx * my
    m = ((2 * mx * my + c1) * (2 * sxy + c2)) / ((mx * mx + my * my + c1) * (sxx + syy + c2))
    return float(m.mean())


def butteraugli(ref_rgb, dist_rgb, tmp):
    a, b = os.path.join(tmp, "ba_ref.png"), os.path.join(tmp, "ba_dist.png")
    Image.fromarray(np.clip(np.rint(ref_rgb), 0, 255).astype(np.uint8)).save(a)
    Image.fromarray(np.clip(np.rint(dist_rgb), 0, 255).astype(np.uint8)).save(b)
    p, _ = run(["butteraugli", a, b])
    return float(p.stdout.strip().split()[0])


def look(ref_path, out_path, tmp):
    ref, out = backgrounds(Image.open(ref_path)), backgrounds(Image.open(out_path))
    if len(out) != len(ref):  # an output that lost or gained alpha: seen on the same backgrounds
        out = backgrounds(Image.open(out_path).convert("RGBA")) if len(ref) == 2 else out[:1]
    s = min(ssim(r, o) for r, o in zip(ref, out))
    b = max(butteraugli(r, o, tmp) for r, o in zip(ref, out))
    return s, b


def colour_type(path):
    with open(path, "rb") as f:
        head = f.read(26)
    return head[25] if len(head) >= 26 else -1


# ---- the corpus ---------------------------------------------------------------


def made_pictures(folder):
    """Screenshots and illustrations drawn here (anti-aliased by drawing 4x and shrinking)."""
    paths = []

    def save(im, name):
        p = os.path.join(folder, name)
        im.save(p)
        paths.append(p)

    # A settings window: title bar, sidebar, text, buttons, a gradient header.
    s = 4
    im = Image.new("RGB", (1024 * s, 700 * s), (246, 245, 244))
    d = ImageDraw.Draw(im)
    for y in range(0, 60 * s):
        c = int(235 - y / s * 0.4)
        d.line([(0, y), (1024 * s, y)], fill=(c, c, c - 4))
    d.rectangle([0, 60 * s, 240 * s, 700 * s], fill=(235, 235, 237))
    for i in range(12):
        y = (80 + i * 42) * s
        if i == 3:
            d.rounded_rectangle([8 * s, y - 6 * s, 232 * s, y + 30 * s], 6 * s, fill=(53, 132, 228))
        d.ellipse([20 * s, y, 44 * s, y + 24 * s], fill=(90 + i * 12, 120, 200 - i * 9))
        for k in range(8):
            d.rectangle([56 * s + k * 18 * s, y + 8 * s, 56 * s + k * 18 * s + 12 * s, y + 16 * s],
                        fill=(40, 40, 40) if i != 3 else (255, 255, 255))
    for r in range(8):
        y = (90 + r * 64) * s
        d.rounded_rectangle([270 * s, y, 1000 * s, y + 52 * s], 10 * s, fill=(255, 255, 255),
                            outline=(220, 220, 220), width=s)
        for k in range(20):
            d.rectangle([290 * s + k * 14 * s, y + 20 * s, 290 * s + k * 14 * s + 9 * s, y + 30 * s],
                        fill=(46, 52, 54))
        d.rounded_rectangle([900 * s, y + 14 * s, 980 * s, y + 38 * s], 12 * s,
                            fill=(53, 132, 228) if r % 2 else (200, 200, 200))
    save(im.resize((1024, 700), Image.LANCZOS), "screenshot-settings.png")

    # A code editor: dark theme, coloured tokens, a one-pixel diagonal.
    im = Image.new("RGB", (1200, 800), (40, 42, 54))
    d = ImageDraw.Draw(im)
    palette = [(248, 248, 242), (255, 121, 198), (139, 233, 253), (80, 250, 123), (241, 250, 140), (98, 114, 164)]
    rng = np.random.default_rng(3)
    for line in range(48):
        x = 60 + int(rng.integers(0, 6)) * 16
        for _ in range(int(rng.integers(2, 9))):
            wlen = int(rng.integers(2, 12)) * 7
            d.text((x, 10 + line * 16), "x" * (wlen // 7), fill=palette[int(rng.integers(0, 6))])
            x += wlen + 7
        d.text((8, 10 + line * 16), str(line + 1), fill=(98, 114, 164))
    d.line([(0, 0), (1199, 799)], fill=(255, 85, 85))
    save(im, "screenshot-editor.png")

    # A flat illustration: sky gradient, hills, sun with soft glow, a shadowed badge with alpha.
    w, h = 1280, 800
    y = np.linspace(0, 1, h)[:, None]
    sky = np.dstack([70 + 100 * y, 130 + 80 * y, 220 - 20 * y]) * np.ones((1, w, 1))
    im = Image.fromarray(sky.astype(np.uint8))
    glow = Image.new("L", (w, h), 0)
    ImageDraw.Draw(glow).ellipse([900, 80, 1060, 240], fill=255)
    glow = glow.filter(ImageFilter.GaussianBlur(30))
    im = Image.composite(Image.new("RGB", (w, h), (255, 230, 150)), im, glow)
    d = ImageDraw.Draw(im)
    d.ellipse([940, 120, 1020, 200], fill=(255, 214, 90))
    d.polygon([(0, 600), (300, 420), (640, 620), (1000, 450), (1280, 560), (1280, 800), (0, 800)], fill=(76, 150, 90))
    d.polygon([(0, 700), (420, 560), (900, 720), (1280, 640), (1280, 800), (0, 800)], fill=(52, 118, 70))
    save(im, "illustration-landscape.png")

    # An icon with a soft shadow on transparency.
    size = 512
    badge = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    shadow = Image.new("L", (size, size), 0)
    ImageDraw.Draw(shadow).ellipse([80, 100, 440, 460], fill=140)
    shadow = shadow.filter(ImageFilter.GaussianBlur(18))
    badge.paste((0, 0, 0, 255), (0, 0), shadow)
    big = Image.new("RGBA", (size * 4, size * 4), (0, 0, 0, 0))
    db = ImageDraw.Draw(big)
    for i in range(60):
        t = i / 60
        db.ellipse([(64 + i * 2) * 4, (64 + i * 2) * 4, (424 - i * 2) * 4, (424 - i * 2) * 4],
                   fill=(int(230 - 60 * t), int(80 + 100 * t), int(60 + 30 * t), 255))
    big = big.resize((size, size), Image.LANCZOS)
    badge.alpha_composite(big)
    save(badge, "illustration-icon-shadow.png")
    return paths


def corpus(tmp, quick):
    icons = sorted(glob.glob("/usr/share/icons/Adwaita/512x512/**/*.png", recursive=True))
    icons = icons[:: max(1, len(icons) // (4 if quick else 16))]
    icons += sorted(glob.glob("/usr/share/icons/Adwaita/96x96/**/*.png", recursive=True))[:: 80 if quick else 40]
    made_dir = os.path.join(tmp, "made")
    os.makedirs(made_dir)
    made = made_pictures(made_dir)
    walls = sorted(glob.glob("/usr/share/backgrounds/mate/*/*.png"))
    walls = walls[:: 5 if quick else 3]
    return {"icons": icons, "screenshots and illustrations": made, "wallpapers": walls}


# ---- palette ----------------------------------------------------------------------


def palette_image(tarvel, tmp, quick, category, src, slot):
    """tarvel's files of one picture and the peers' files, each seen as the original is.

    For each peer file, the quality is bisected for the lowest whose file
    meets the peer's look (butteraugli no higher, SSIM no lower); of every
    file made that meets it, the smallest counts."""
    rows = []
    name = os.path.basename(src)
    work = os.path.join(tmp, f"w{slot}")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    made = {}

    def ours(q):
        if q not in made:
            out = os.path.join(work, f"t{q}.png")
            p, t = run([tarvel, "quality", "--palette", "-q", str(q), src, out])
            if p.returncode != 0:
                print(f"tarvel failed on {src}: {p.stderr}", file=sys.stderr)
                made[q] = None
            else:
                s, b = look(src, out, work)
                made[q] = {"q": q, "bytes": os.path.getsize(out), "time": t, "ssim": s, "ba": b,
                           "palette": colour_type(out) == 3}
        return made[q]

    for q in LADDER[::2] if quick else LADDER:
        ours(q)
    for peer, args in PEERS.items():
        out = os.path.join(work, "pq.png")
        p, t = run(["pngquant", "--force", "--output", out] + args + [src])
        if p.returncode != 0 or not os.path.exists(out):
            rows.append({"category": category, "file": name, "peer": peer, "peer_failed": True})
            continue
        s, b = look(src, out, work)

        def meets(o):
            return o is not None and o["ba"] <= b + 1e-9 and o["ssim"] >= s - 1e-9

        # The bracket from the qualities made so far, then bisection.
        lo = max([q for q, o in made.items() if o and not meets(o)] + [0])
        hi = min([q for q, o in made.items() if meets(o) and q > lo] + [101])
        if hi == 101 and meets(ours(100)):
            hi = 100
        while hi <= 100 and hi - lo > 1:
            mid = (lo + hi) // 2
            if meets(ours(mid)):
                hi = mid
            else:
                lo = mid
        meet = [o for o in made.values() if meets(o)]
        best = min(meet, key=lambda o: o["bytes"]) if meet else None
        rows.append({"category": category, "file": name, "peer": peer, "peer_bytes": os.path.getsize(out),
                     "peer_time": t, "peer_ssim": s, "peer_ba": b, "ours": best,
                     "ladder": [made[q] for q in LADDER if made.get(q)], "input_bytes": os.path.getsize(src)})
    return rows


def palette_bench(tarvel, tmp, quick, jobs):
    work = [(category, src) for category, files in corpus(tmp, quick).items() for src in files]
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        done = pool.map(lambda a: palette_image(tarvel, tmp, quick, a[1][0], a[1][1], a[0]), enumerate(work))
        return [row for rows in done for row in rows]


def calibration_report(rows):
    """What each quality gives, over every image: the error bound's look."""
    print("\n### tarvel --palette: look by quality (every image)\n")
    print("| quality | images | palette files | mean SSIM | worst SSIM | mean butteraugli | worst butteraugli |")
    print("|---|---|---|---|---|---|---|")
    seen = {}
    for r in rows:
        if r["peer"] == "pngquant":
            for o in r.get("ladder", []):
                seen.setdefault(o["q"], []).append(o)
    for q in sorted(seen):
        v = seen[q]
        pal = [o for o in v if o["palette"]]
        print(f"| {q} | {len(v)} | {len(pal)} | {np.mean([o['ssim'] for o in v]):.4f} | "
              f"{min(o['ssim'] for o in v):.4f} | {np.mean([o['ba'] for o in v]):.2f} | "
              f"{max(o['ba'] for o in v):.2f} |")


def palette_report(rows):
    print("## Palette PNG against pngquant 2.17 (equal look: butteraugli no higher and SSIM no lower)\n")
    print("| corpus | peer | images | tarvel reaches the look | bytes tarvel / peer | time tarvel / peer "
          "| tarvel palette files |")
    print("|---|---|---|---|---|---|---|")
    for category in dict.fromkeys(r["category"] for r in rows):
        for peer in PEERS:
            sel = [r for r in rows if r["category"] == category and r["peer"] == peer and not r.get("peer_failed")]
            met = [r for r in sel if r["ours"]]
            if not sel:
                continue
            ob = sum(r["ours"]["bytes"] for r in met)
            pb = sum(r["peer_bytes"] for r in met)
            ot = sum(r["ours"]["time"] for r in met)
            pt = sum(r["peer_time"] for r in met)
            pal = sum(1 for r in met if r["ours"]["palette"])
            ratio_b = f"{ob / pb:.3f}" if pb else "-"
            ratio_t = f"{ot / pt:.2f}" if pt else "-"
            print(f"| {category} | {peer} | {len(sel)} | {len(met)} | {ratio_b} | {ratio_t} | {pal} |")
    print("\nPer image (pngquant default):\n")
    print("| file | input | pngquant bytes / ssim / butteraugli | tarvel q | bytes / ssim / butteraugli | ratio |")
    print("|---|---|---|---|---|---|")
    for r in rows:
        if r["peer"] != "pngquant" or r.get("peer_failed"):
            continue
        o = r["ours"]
        ours = (f"{o['q']} | {o['bytes']} / {o['ssim']:.4f} / {o['ba']:.2f} | {o['bytes'] / r['peer_bytes']:.3f}"
                if o else "- | not reached | -")
        print(f"| {r['file']} | {r['input_bytes']} | {r['peer_bytes']} / {r['peer_ssim']:.4f} / {r['peer_ba']:.2f} "
              f"| {ours} |")


# ---- resize ------------------------------------------------------------------------

SHARP_JS = r"""
const sharp = require('sharp');
const [src, outJpg, outPng, runs, concurrency] = process.argv.slice(2);
// 0: sharp's default (its choice for this machine); else that many threads
// in libvips' pool.
if (Number(concurrency) > 0) sharp.concurrency(Number(concurrency));
(async () => {
  // The two modes take turns, so that the machine's load falls on both alike.
  const times = {jpeg: 1e9, raw: 1e9};
  for (let i = 0; i < Number(runs); i++) {
    for (const mode of ['jpeg', 'raw']) {
      const t = process.hrtime.bigint();
      if (mode === 'jpeg') await sharp(src).resize(1920).jpeg({quality: 80}).toFile(outJpg);
      else await sharp(src).resize(1920).raw().toBuffer();
      times[mode] = Math.min(times[mode], Number(process.hrtime.bigint() - t) / 1e9);
    }
  }
  await sharp(src).resize(1920).png().toFile(outPng);
  times.concurrency = sharp.concurrency();
  console.log(JSON.stringify(times));
})();
"""


def psnr(a_path, b_path):
    a = np.asarray(Image.open(a_path).convert("RGB")).astype(np.float64)
    b = np.asarray(Image.open(b_path).convert("RGB")).astype(np.float64)
    if a.shape != b.shape:
        return None
    mse = ((a - b) ** 2).mean()
    return 10 * np.log10(255 ** 2 / mse) if mse > 0 else float("inf")


def resize_bench(tarvel, driver, sharp_dir, tmp):
    print("\n## Resize: a 5120x2880 JPEG fitted to 1920 wide, as JPEG (quality 80)\n")
    src = os.path.join(tmp, "big.jpg")
    base = Image.open("/usr/share/backgrounds/mate/abstract/Elephants_5640x3172.jpg").convert("RGB")
    base.resize((5120, 2880), Image.LANCZOS).save(src, quality=92)
    runs = 7
    cores = os.cpu_count() or 1
    ours_jpg, ours_bmp, ours_png = (os.path.join(tmp, "ours." + e) for e in ("jpg", "bmp", "png"))
    js = os.path.join(sharp_dir, "bench_resize.js")
    with open(js, "w") as f:
        f.write(SHARP_JS)
    sharp_jpg, sharp_png = os.path.join(tmp, "sharp.jpg"), os.path.join(tmp, "sharp.png")
    # tarvel with a thread for each core against sharp as it comes, then
    # one thread each; each tool's runs close to the other's, so the
    # machine's load falls on both alike.
    rows = []
    for threads, concurrency in ((cores, 0), (1, 1)):
        ours = {}
        for mode, out in (("jpeg", ours_jpg), ("decode and resize", ours_bmp)):
            p, _ = run([driver, src, out, "1920", "80", str(runs), str(threads)])
            if p.returncode != 0:
                print("tarvel failed:", p.stderr)
                return
            ours[mode] = json.loads(p.stdout)["best"]
        p, _ = run(["node", js, src, sharp_jpg, sharp_png, str(runs), str(concurrency)], cwd=sharp_dir)
        if p.returncode != 0:
            print("sharp failed:", p.stderr)
            return
        rows.append((threads, ours, json.loads(p.stdout.strip().splitlines()[-1])))
    print(f"Both in process, best of {runs} (tarvel: tarvel_compress with max_width and options.threads; sharp: "
          "its default concurrency, then concurrency(1)). Decode and resize: tarvel writes a BMP, sharp a raw "
          "buffer.\n")
    print("| | tarvel | sharp | ratio |")
    print("|---|---|---|---|")
    for threads, ours, st in rows:
        who = (f"tarvel {threads} threads, sharp at its default (concurrency {st['concurrency']})" if threads > 1
               else f"tarvel 1 thread, sharp concurrency({st['concurrency']})")
        print(f"| **{who}**: resize(1920) to JPEG q80 | {ours['jpeg']:.3f} s | {st['jpeg']:.3f} s | "
              f"{ours['jpeg'] / st['jpeg']:.2f} |")
        print(f"| decode and resize alone | {ours['decode and resize']:.3f} s | {st['raw']:.3f} s | "
              f"{ours['decode and resize'] / st['raw']:.2f} |")
        enc_ours, enc_sharp = ours["jpeg"] - ours["decode and resize"], st["jpeg"] - st["raw"]
        ratio = f"{enc_ours / enc_sharp:.2f}" if enc_sharp > 0.005 else "- (within the noise)"
        print(f"| JPEG encoding (the difference) | {enc_ours:.3f} s | {enc_sharp:.3f} s | {ratio} |")
    print(f"| output | {Image.open(ours_jpg).size} {os.path.getsize(ours_jpg)} B | "
          f"{Image.open(sharp_jpg).size} {os.path.getsize(sharp_jpg)} B | "
          f"{os.path.getsize(ours_jpg) / os.path.getsize(sharp_jpg):.3f} |")
    best_cli = 1e9
    for _ in range(3):
        p, t = run([tarvel, "quality", "-q", "80", "--width", "1920", src, ours_jpg])
        best_cli = min(best_cli, t)
    run([tarvel, "lossless", "--width", "1920", src, ours_png])
    print(f"\nThe command (`tarvel quality -q 80 --width 1920`, whole process, its default threads): {best_cli:.3f} s.")
    v = psnr(ours_png, sharp_png)
    print(f"PSNR of tarvel's resized pixels (lossless PNG) against sharp's lanczos3 (PNG): "
          f"{v:.2f} dB" if v is not None else "PSNR: sizes differ")
    vj = psnr(ours_jpg, sharp_jpg)
    if vj is not None:
        print(f"PSNR of the two JPEG files against each other: {vj:.2f} dB")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build-bench")
    ap.add_argument("--sharp", default="/work/bench-npm/palette")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--skip-palette", action="store_true")
    ap.add_argument("--jobs", type=int, default=1,
                    help="pictures measured at a time (each tool's run still uses the threads it takes by default)")
    args = ap.parse_args()
    tarvel = os.path.join(os.path.abspath(args.build), "cli", "tarvel")
    for tool in ("pngquant", "butteraugli"):
        if not shutil.which(tool):
            sys.exit(f"palette bench: {tool} is missing (apt-get install {tool})")
    with tempfile.TemporaryDirectory(prefix="tarvel-palette-") as tmp:
        if not args.skip_palette:
            rows = palette_bench(tarvel, tmp, args.quick, args.jobs)
            palette_report(rows)
            calibration_report(rows)
        if os.path.isdir(os.path.join(args.sharp, "node_modules", "sharp")):
            resize_bench(tarvel, os.path.join(os.path.abspath(args.build), "bench", "tarvel_resize_driver"),
                         args.sharp, tmp)
        else:
            print(f"\n(resize against sharp skipped: npm install sharp in {args.sharp})")


if __name__ == "__main__":
    main()
