#!/usr/bin/env python3
"""Lossless PNG side by side: tarvel against optipng -o2, ImageMagick convert
at zlib level 9 and zopflipng, on the benchmark's PNGs (mate-backgrounds
wallpapers, Adwaita icons), on the PngSuite images and on a made 5120 x 2880
noisy RGBA wallpaper.

One run of every tool on every image (ratios from that one run), several
images at a time; time is each process's CPU time (user + system). Prints a
Markdown report: total bytes and CPU time per tool and corpus as ratios to
tarvel, the largest output / input of each tool, tarvel's peak memory as a
multiple of width x height x 4, and whether tarvel kept every pixel.

  bench/png_compare.py --build build [--jobs 8] [--out report.md]
"""
import argparse
import concurrent.futures
import json
import os
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import BACKGROUNDS, ICON_ROOT, ICONS, WALLPAPERS  # noqa: E402
from png_split import make_wallpaper  # noqa: E402

PNGSUITE = "/usr/share/go-1.19/src/image/png/testdata/pngsuite"
CONVERT = "/usr/bin/convert"


def tools(driver):
    return [
        ("tarvel", lambda i, o: [driver, "lossless", i, o]),
        ("optipng -o2", lambda i, o: ["optipng", "-quiet", "-o2", "-strip", "all", "-clobber", "-out", o, i]),
        ("convert level 9", lambda i, o: [CONVERT, i, "-strip", "-define", "png:compression-level=9", o]),
        ("zopflipng", lambda i, o: ["zopflipng", "-y", i, o]),
    ]


def run_timed(argv):
    """(returncode, stdout, cpu seconds) of one process."""
    pid = os.fork()
    if pid == 0:
        try:
            fd = os.open(os.devnull, os.O_WRONLY)
            os.dup2(fd, 1)
            os.dup2(fd, 2)
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    return os.waitstatus_to_exitcode(status), usage.ru_utime + usage.ru_stime


def run_driver(argv):
    p = subprocess.run(argv, capture_output=True, text=True)
    rec = json.loads(p.stdout.strip().splitlines()[-1]) if p.stdout.strip() else {}
    return p.returncode, rec


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    return struct.unpack(">II", head[16:24])


def same_pixels(a, b):
    p = subprocess.run([CONVERT.replace("convert", "compare"), "-metric", "AE", a, b, "null:"],
                       capture_output=True, text=True)
    try:
        return float(p.stderr.split()[0]) == 0
    except (ValueError, IndexError):
        return False


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="build folder holding bench/tarvel_bench_driver")
    ap.add_argument("--jobs", type=int, default=8)
    ap.add_argument("--out", help="also write the report here")
    args = ap.parse_args()
    driver = os.path.join(args.build, "bench", "tarvel_bench_driver")
    corpora = {
        "wallpapers + icons": [os.path.join(BACKGROUNDS, w) for w in WALLPAPERS] +
                              [os.path.join(ICON_ROOT, i) for i in ICONS],
        "PngSuite": sorted(os.path.join(PNGSUITE, f) for f in os.listdir(PNGSUITE) if f.endswith(".png"))
        if os.path.isdir(PNGSUITE) else [],
    }
    work = tempfile.mkdtemp(prefix="png-compare-")
    # A large noisy picture: bench/png_split.py's 5120 x 2880 RGBA wallpaper.
    made = os.path.join(work, "made-5120x2880.png")
    make_wallpaper(made)
    corpora["made 5120 × 2880 wallpaper"] = [made]
    jobs = []
    for corpus, files in corpora.items():
        for n, path in enumerate(files):
            for tool, argv in tools(driver):
                out = os.path.join(work, f"{corpus[:3]}-{n}-{tool.split()[0]}.png")
                jobs.append((corpus, path, tool, argv(path, out), out))

    # Every tool is timed through wait4; tarvel runs once more for the
    # driver's record (peak memory).
    def one_safe(job):
        corpus, path, tool, argv, out = job
        code, cpu = run_timed(argv)
        rec = {}
        if tool == "tarvel":
            _, rec = run_driver(argv)
        return job, code, cpu, rec

    # The driver's resident set with nothing decoded: a 1 x 1 PNG.
    tiny = os.path.join(work, "tiny.png")
    raw = b"\x00\x00\x00\x00\xff"
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
    with open(tiny, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 6, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
    baseline_kb = run_driver([driver, "lossless", tiny, os.path.join(work, "tiny-out.png")])[1].get("maxrss_kb", 0)

    results = []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as ex:
        for r in ex.map(one_safe, jobs):
            results.append(r)

    lines = []
    by = {}
    for (corpus, path, tool, argv, out), code, cpu, rec in results:
        ok = code == 0 and os.path.exists(out)
        by.setdefault((corpus, tool), []).append((path, out, ok, cpu, rec))
    tool_names = [t for t, _ in tools(driver)]
    for corpus, files in corpora.items():
        if not files:
            continue
        lines.append(f"\n### {corpus} ({len(files)} files)\n")
        lines.append("| Tool | Bytes | Bytes / tarvel's | CPU s | CPU / tarvel's | Largest output / input | Failed |")
        lines.append("|---|---|---|---|---|---|---|")
        base = by[(corpus, "tarvel")]
        base_bytes = sum(os.path.getsize(o) for _, o, ok, _, _ in base if ok)
        base_cpu = sum(c for _, _, _, c, _ in base)
        in_bytes = sum(os.path.getsize(p) for p in files)
        for tool in tool_names:
            rows = by[(corpus, tool)]
            b = sum(os.path.getsize(o) for _, o, ok, _, _ in rows if ok)
            c = sum(cpu for _, _, _, cpu, _ in rows)
            worst = max(os.path.getsize(o) / os.path.getsize(p) for p, o, ok, _, _ in rows if ok)
            failed = sum(1 for r in rows if not r[2])
            lines.append(f"| {tool} | {b} | {b / base_bytes:.3f} | {c:.2f} | {c / base_cpu:.2f} | {worst:.3f} | {failed} |")
        lines.append(f"| (input) | {in_bytes} | {in_bytes / base_bytes:.3f} | | | | |")
        # tarvel's memory and pixels.
        peak = []
        kept = 0
        identical = 0
        for p, o, ok, _, rec in base:
            w, h = png_size(p)
            if rec.get("maxrss_kb"):
                peak.append(((rec["maxrss_kb"] - baseline_kb) * 1024 / (w * h * 4), os.path.basename(p), w, h,
                             rec["maxrss_kb"] * 1024 / (w * h * 4)))
            if ok and open(p, "rb").read() == open(o, "rb").read():
                kept += 1
            if ok and same_pixels(p, o):
                identical += 1
        big = [x for x in peak if x[2] * x[3] >= 1 << 20]
        lines.append(f"\ntarvel: {identical}/{len(base)} outputs with every pixel of the input (ImageMagick compare), "
                     f"{kept} written as the input's own bytes (no smaller encoding found).")
        if big:
            worst = max(big)
            lines.append(f"Peak memory of tarvel on images of 1 Mpx or more (maximum resident set less the "
                         f"{baseline_kb} kB of a 1 × 1 run): at most {worst[0]:.2f} × width × height × 4 "
                         f"({worst[1]}, {worst[2]} × {worst[3]}; {worst[4]:.2f} × with the baseline).")
    report = "\n".join(lines) + "\n"
    print(report)
    if args.out:
        with open(args.out, "w") as f:
            f.write(report)


if __name__ == "__main__":
    main()
