#!/usr/bin/env python3
"""JPEG side by side: tarvel against libjpeg-turbo's own tools, one run.

  quality 75   tarvel quality IN OUT.jpg 75   against
               djpeg IN | cjpeg -optimize -quality 75        (JPEG input)
               convert IN ppm:- | cjpeg -optimize -quality 75 (PNG input,
               composited on white like tarvel does; bytes and PSNR from
               cjpeg reading the pixels tarvel decodes)
  lossless     tarvel lossless IN.jpg OUT.jpg against jpegtran -optimize IN

Every tool runs as a process with its decoding counted; the time of one
image is the median of --runs runs, a group's time the sum over its images.
Bytes are summed too, and PSNR (ImageMagick compare, against the decoded
input) is averaged. For lossless the script also checks that tarvel's output
decodes (djpeg) to exactly the input's pixels.

  bench/jpeg_side_by_side.py --driver build/bench/tarvel_bench_driver [--runs 5]
"""

import argparse
import glob
import os
import statistics
import subprocess
import sys
import tempfile
import time

CORPUS = "/usr/share/backgrounds/mate"


def timed(argv, shell=False):
    t = time.perf_counter()
    r = subprocess.run(argv, shell=shell, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return time.perf_counter() - t, r.returncode


def median_time(argv, runs, shell=False, fresh=None):
    # fresh: an output removed before each run, so that no tool replaces an
    # existing file (tarvel syncs a replacement to disk before renaming it).
    times = []
    for _ in range(runs):
        if fresh and os.path.exists(fresh):
            os.unlink(fresh)
        t, rc = timed(argv, shell)
        if rc not in (0,):
            raise SystemExit(f"failed: {argv}")
        times.append(t)
    return statistics.median(times)


def psnr(ref, path):
    r = subprocess.run(["compare", "-metric", "PSNR", ref, path, "null:"], stderr=subprocess.PIPE, text=True)
    try:
        return float(r.stderr.split()[0])
    except (ValueError, IndexError):
        return float("inf")


def sh_quote(p):
    return "'" + p.replace("'", "'\\''") + "'"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--quality", type=int, default=75)
    args = ap.parse_args()
    q = str(args.quality)
    jpegs = sorted(glob.glob(CORPUS + "/*/*.jpg"))
    pngs = sorted(glob.glob(CORPUS + "/*/*.png"))
    if not jpegs or not pngs:
        raise SystemExit("mate-backgrounds is not installed")
    work = tempfile.mkdtemp(prefix="tarvel-jpeg-")
    rows = {}

    def add(group, tool, seconds, size, quality=None):
        g = rows.setdefault(group, {}).setdefault(tool, {"s": 0.0, "bytes": 0, "psnr": []})
        g["s"] += seconds
        g["bytes"] += size
        if quality is not None:
            g["psnr"].append(quality)

    for group, files in (("JPEG input", jpegs), ("PNG input", pngs)):
        for i, src in enumerate(files):
            ref = os.path.join(work, f"ref{i}.ppm")
            if group == "JPEG input":
                subprocess.run(["djpeg", "-outfile", ref, src], check=True)
                decode = "djpeg " + sh_quote(src)
            else:
                # The pixels tarvel decodes (composited on white): cjpeg's
                # bytes and PSNR are taken from these, so both encoders see
                # the same picture; its time is that of the convert pipe.
                ref = os.path.join(work, f"ref{i}.bmp")
                subprocess.run([args.driver, "lossless", src, ref], check=True, stdout=subprocess.DEVNULL)
                decode = "convert " + sh_quote(src) + " -background white -alpha remove -alpha off ppm:-"
            ours, theirs = os.path.join(work, "ours.jpg"), os.path.join(work, "theirs.jpg")
            t = median_time([args.driver, "quality", src, ours, q], args.runs, fresh=ours)
            add(group, "tarvel", t, os.path.getsize(ours), psnr(ref, ours))
            cmd = f"{decode} | cjpeg -optimize -quality {q} > {sh_quote(theirs)}"
            t = median_time(cmd, args.runs, shell=True, fresh=theirs)
            if group == "PNG input":
                subprocess.run(["cjpeg", "-optimize", "-quality", q, "-outfile", theirs, ref], check=True)
            peer = ("djpeg" if group == "JPEG input" else "convert") + " → cjpeg -optimize"
            add(group, peer, t, os.path.getsize(theirs), psnr(ref, theirs))
            if group == "JPEG input":
                ll = os.path.join(work, "lossless.jpg")
                t = median_time([args.driver, "lossless", src, ll], args.runs, fresh=ll)
                add("lossless JPEG", "tarvel", t, os.path.getsize(ll))
                same = subprocess.run(["djpeg", ll], capture_output=True).stdout == open(ref, "rb").read()
                if not same:
                    raise SystemExit(f"lossless changed the pixels of {src}")
                tr = os.path.join(work, "jpegtran.jpg")
                t = median_time(["jpegtran", "-optimize", "-outfile", tr, src], args.runs, fresh=tr)
                add("lossless JPEG", "jpegtran -optimize", t, os.path.getsize(tr))
                add("lossless JPEG", "input", 0.0, os.path.getsize(src))
            print(f"{group}: {os.path.basename(src)}", file=sys.stderr)

    print(f"| corpus ({len(jpegs)} JPEG, {len(pngs)} PNG) | tool | seconds | bytes | PSNR dB | time ratio | bytes ratio |")
    print("|---|---|---|---|---|---|---|")
    for group, tools in rows.items():
        base = next(v for k, v in tools.items() if k.endswith("-optimize"))
        for tool, v in tools.items():
            finite = [x for x in v["psnr"] if x != float("inf")]
            p = f"{statistics.mean(finite):.2f}" if finite else ""
            tr = v["s"] / base["s"] if base["s"] else 0
            br = v["bytes"] / base["bytes"]
            print(f"| {group} | {tool} | {v['s']:.3f} | {v['bytes']} | {p} | {tr:.3f} | {br:.4f} |")


if __name__ == "__main__":
    main()
