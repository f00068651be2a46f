#!/usr/bin/env python3
"""tarvel's benchmark against the tools people use today.

Run through bench/run, which installs the peers and the corpus and builds the
library first. This script only measures and reports:

  PNG lossless   tarvel against optipng -o2,
                 pngcrush, zopflipng, ImageMagick convert and vips: output
                 bytes as a share of the input, time, and whether the pixels
                 survived.
  JPEG           qualities 50, 75, 90: tarvel against cjpeg (with and without
                 -optimize) and convert, all reading the same 24-bit BMP:
                 bytes, time, PSNR against the BMP.
  Target size    budgets of 10, 25 and 50 % of the input: bytes used / budget
                 and encodes needed (tarvel; convert's jpeg:extent beside it).
  Batch          images per second with `tarvel batch` at -j 1 and -j cores.
  Peak memory    maximum resident set of each operation on the largest image.
  Own work       Google Benchmark of the library's pixel work beside the
                 encoders, per megapixel, and its share of each operation.

Every timing is the median of several runs after a warm-up run of each tool;
every comparison is a ratio between tools measured in this same run. Single
operations run several at a time (--jobs) with the tools interleaved, so each
tool sees the same load; batch and the microbenchmark run alone.
"""

import argparse
import concurrent.futures as cf
import csv
import datetime
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BACKGROUNDS = "/usr/share/backgrounds/mate"
ICON_ROOT = "/usr/share/icons/Adwaita/512x512"
WALLPAPERS = [
    "abstract/Arc-Colors-Transparent-Wallpaper.png",
    "abstract/Flow.png",
    "abstract/Gulp.png",
    "abstract/Spring.png",
    "desktop/Float-into-MATE.png",
    "desktop/MATE-Stripes-Dark.png",
    "desktop/Stripes.png",
    "desktop/Ubuntu-Mate-Cold-no-logo.png",
    "desktop/Ubuntu-Mate-Radioactive-no-logo.png",
    "desktop/Ubuntu-Mate-Warm-no-logo.png",
]
PHOTOS = ["nature/Dune.jpg", "abstract/Elephants.jpg", "nature/Blinds.jpg", "nature/Storm.jpg",
          "nature/RainDrops.jpg", "nature/GreenMeadow.jpg"]
ICONS = [
    "devices/computer.png",
    "devices/drive-harddisk.png",
    "places/folder.png",
    "places/user-home.png",
    "places/network-server.png",
    "status/avatar-default.png",
]
# An opaque colour wallpaper, the common case, and an icon with alpha for
# compositing, for the microbenchmark.
MICRO_IMAGE = "desktop/Ubuntu-Mate-Cold-no-logo.png"
MICRO_ALPHA_IMAGE = "places/folder.png"

QUICK_WALLPAPERS = ["abstract/Spring.png", "desktop/Float-into-MATE.png"]
QUICK_PHOTOS = ["nature/Dune.jpg"]
QUICK_ICONS = ["devices/computer.png", "places/folder.png"]

JPEG_QUALITIES = [50, 75, 90]
BUDGETS = [10, 25, 50]
CONVERT = "/usr/bin/convert"  # ImageMagick's own, whatever else is on PATH
GNU_TIME = "/usr/bin/time"
COMPARE = "/usr/bin/compare"
IDENTIFY = "/usr/bin/identify"


# ---------------------------------------------------------------------------
# Running and timing processes
# ---------------------------------------------------------------------------

def run_process(argv, env=None, measure_rss=False):
    """Runs argv to completion: wall time from fork to reaping, exit code,
    stdout and stderr, and with measure_rss the peak resident set in kB.

    The peak comes from GNU time wrapped around the command: a child forked
    from this Python process would carry Python's own resident set into its
    peak across exec, so wait4's figure is no use for small tools."""
    rss_file = None
    if measure_rss and os.access(GNU_TIME, os.X_OK):
        fd, rss_file = tempfile.mkstemp(prefix="rss-")
        os.close(fd)
        argv = [GNU_TIME, "-f", "%M", "-o", rss_file, "--"] + list(argv)
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        t0 = time.perf_counter()
        p = subprocess.Popen(argv, stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=env)
        p.wait()
        seconds = time.perf_counter() - t0
        out.seek(0)
        err.seek(0)
        res = {
            "seconds": seconds,
            "rc": p.returncode,
            "maxrss_kb": None,
            "stdout": out.read().decode(errors="replace"),
            "stderr": err.read().decode(errors="replace"),
        }
    if rss_file:
        try:
            with open(rss_file) as f:
                # GNU time writes "Command exited with non-zero status N" first when it did.
                res["maxrss_kb"] = int(f.read().split()[-1])
        except (OSError, ValueError, IndexError):
            pass
        os.remove(rss_file)
    return res


def size_or_none(path):
    try:
        return os.stat(path).st_size
    except OSError:
        return None


class Measurement:
    """One tool on one input: `runs` timed runs, each writing its own output
    (several may run at once), plus what was learnt from them."""

    def __init__(self, section, group, item, tool, argv_for, out_base, runs, cost, extra=None):
        self.section, self.group, self.item, self.tool = section, group, item, tool
        self.argv_for = argv_for  # run index -> (argv, output path)
        self.out_base = out_base
        self.runs = runs
        self.cost = cost  # a guess of the seconds one run takes, to start long runs first
        self.extra = extra or {}
        self.results = [None] * runs

    def output(self, run=0):
        return self.argv_for(run)[1]

    def ok_runs(self):
        return [r for r in self.results if r is not None and r["rc"] in self.extra.get("ok_rc", (0,))]

    def seconds(self):
        ok = self.ok_runs()
        return statistics.median(r["seconds"] for r in ok) if ok else None

    def maxrss_kb(self):
        ok = [r["maxrss_kb"] for r in self.results if r is not None and r["maxrss_kb"] is not None]
        return max(ok) if ok else None

    def driver_record(self):
        """The driver's JSON line of the first run, for tarvel's own counters."""
        for r in self.results:
            if r is None:
                continue
            for line in r["stdout"].splitlines():
                line = line.strip()
                if line.startswith("{"):
                    try:
                        return json.loads(line)
                    except ValueError:
                        pass
        return None


def run_measurements(measurements, jobs, log):
    """Runs every measurement's runs on a pool of `jobs` workers: round by
    round, longest first, so the tools of one image run close in time."""
    tasks = []
    rounds = max((m.runs for m in measurements), default=0)
    for r in range(rounds):
        for m in sorted(measurements, key=lambda m: -m.cost):
            if r < m.runs:
                tasks.append((m, r))

    def one(task):
        m, r = task
        argv, out = m.argv_for(r)
        if out:
            os.makedirs(os.path.dirname(out), exist_ok=True)
            if os.path.exists(out):
                os.remove(out)
        res = run_process(argv, measure_rss=True)
        res["output_size"] = size_or_none(out) if out else None
        m.results[r] = res
        return m, r, res

    done = 0
    with cf.ThreadPoolExecutor(max_workers=jobs) as pool:
        for m, r, res in pool.map(one, tasks):
            done += 1
            if res["rc"] not in m.extra.get("ok_rc", (0,)):
                log(f"  ! {m.tool} on {m.item} exited {res['rc']}: {res['stderr'].strip()[-300:]}")
            if done % 25 == 0 or done == len(tasks):
                log(f"  {done}/{len(tasks)} runs")
    # Keep run 0's output for the quality checks; drop the copies.
    for m in measurements:
        for r in range(1, m.runs):
            out = m.output(r)
            if out and out != m.output(0) and os.path.exists(out):
                os.remove(out)


def parallel_map(fn, items, jobs):
    with cf.ThreadPoolExecutor(max_workers=jobs) as pool:
        return list(pool.map(fn, items))


def last_number(text):
    m = re.search(r"(inf|[-+]?[0-9]*\.?[0-9]+(?:[eE][-+]?[0-9]+)?)\s*$", text.strip())
    if not m:
        return None
    return float("inf") if m.group(1) == "inf" else float(m.group(1))


def compare_metric(metric, ref, out):
    """ImageMagick's compare: PSNR in dB, or AE (number of differing pixels).
    compare exits 1 when the images differ, which is no failure here."""
    if out is None or not os.path.exists(out):
        return None
    res = run_process([COMPARE, "-metric", metric, ref, out, "null:"])
    if res["rc"] not in (0, 1):
        return None
    return last_number(res["stderr"])


def image_size(path):
    res = run_process([IDENTIFY, "-format", "%w %h", path + "[0]"])
    w, h = res["stdout"].split()
    return int(w), int(h)


# ---------------------------------------------------------------------------
# Corpus and tools
# ---------------------------------------------------------------------------

class Image:
    def __init__(self, group, path, source):
        self.group, self.path, self.source = group, path, source
        self.name = os.path.basename(path)
        self.stem = os.path.splitext(self.name)[0]
        self.bytes = os.stat(path).st_size
        self.width, self.height = image_size(path)
        self.bmp = None  # 24-bit BMP on white, the common input of the JPEG tools

    @property
    def pixels(self):
        return self.width * self.height


def prepare_corpus(work, quick, log):
    wallpapers, photos, icons = (QUICK_WALLPAPERS, QUICK_PHOTOS, QUICK_ICONS) if quick else (WALLPAPERS, PHOTOS, ICONS)
    corpus = os.path.join(work, "corpus")
    shutil.rmtree(corpus, ignore_errors=True)
    images = []
    for group, root, names in (("wallpaper", BACKGROUNDS, wallpapers), ("photo", BACKGROUNDS, photos),
                               ("icon", ICON_ROOT, icons)):
        for rel in names:
            src = os.path.join(root, rel)
            if not os.path.exists(src):
                log(f"  missing from the corpus packages, skipped: {src}")
                continue
            # Icons share names across folders: keep the folder in the name.
            name = rel.replace("/", "-") if group == "icon" else os.path.basename(rel)
            dst = os.path.join(corpus, group, name)
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            shutil.copyfile(src, dst)
            images.append((group, dst, src))
    images = parallel_map(lambda g: Image(*g), images, os.cpu_count() or 1)

    bmp_dir = os.path.join(work, "bmp")
    os.makedirs(bmp_dir, exist_ok=True)

    def make_bmp(im):
        im.bmp = os.path.join(bmp_dir, im.stem + ".bmp")
        res = run_process([CONVERT, im.path, "-background", "white", "-alpha", "remove", "-alpha", "off",
                           "-type", "TrueColor", "BMP3:" + im.bmp])
        if res["rc"] != 0:
            raise SystemExit(f"cannot make {im.bmp}: {res['stderr']}")

    parallel_map(make_bmp, [im for im in images if im.group in ("wallpaper", "photo")], os.cpu_count() or 1)

    # Some wallpapers are white shapes on transparency, meant to lie over a
    # desktop colour: on white they are a blank page, no JPEG test at all.
    def blank(im):
        res = run_process([IDENTIFY, "-format", "%[fx:standard_deviation]", im.bmp])
        sd = last_number(res["stdout"].replace("-nan", "0").replace("nan", "0"))
        return sd is None or sd < 0.01

    for im, is_blank in zip(images, parallel_map(lambda im: im.bmp is not None and blank(im), images,
                                                 os.cpu_count() or 1)):
        if is_blank:
            log(f"  {im.name} is blank on white: left out of the JPEG tests")
            os.remove(im.bmp)
            im.bmp = None

    # The batch corpus: every image under its own name in one directory.
    batch_in = os.path.join(work, "batch-in")
    shutil.rmtree(batch_in, ignore_errors=True)
    os.makedirs(batch_in)
    for im in images:
        shutil.copyfile(im.path, os.path.join(batch_in, im.name))
    return images, batch_in


class Tools:
    def __init__(self, args):
        self.driver = os.path.join(args.build, "bench", "tarvel_bench_driver")
        self.micro = os.path.join(args.build, "bench", "tarvel_microbench")
        cli = os.path.join(args.build, "cli", "tarvel")
        self.cli = cli if os.access(cli, os.X_OK) else None
        for exe in (self.driver,):
            if not os.access(exe, os.X_OK):
                raise SystemExit(f"{exe} is missing: run bench/run, which builds it")

    def png_lossless(self):
        """name -> (setting shown, argv builder). Metadata is stripped by every
        peer, since tarvel writes pixel data alone."""
        return [
            ("tarvel", "lossless", lambda i, o: [self.driver, "lossless", i, o]),
            ("optipng", "-o2 -strip all", lambda i, o: ["optipng", "-quiet", "-o2", "-strip", "all", "-clobber",
                                                        "-out", o, i]),
            ("pngcrush", "-rem alla", lambda i, o: ["pngcrush", "-q", "-rem", "alla", i, o]),
            ("zopflipng", "defaults", lambda i, o: ["zopflipng", "-y", i, o]),
            ("convert", "-strip", lambda i, o: [CONVERT, i, "-strip", o]),
            ("vips", "copy, strip", lambda i, o: ["vips", "copy", i, o + "[strip]"]),
        ]

    def jpeg(self):
        return [
            ("tarvel", "", lambda i, o, q: [self.driver, "quality", i, o, str(q)]),
            ("cjpeg", "", lambda i, o, q: ["cjpeg", "-quality", str(q), "-outfile", o, i]),
            ("cjpeg -optimize", "", lambda i, o, q: ["cjpeg", "-quality", str(q), "-optimize", "-outfile", o, i]),
            ("convert", "", lambda i, o, q: [CONVERT, i, "-quality", str(q), o]),
        ]


# Rough seconds per megapixel of one run, to start the long runs first.
COST_PER_MP = {"zopflipng": 45.0, "optipng": 6.0, "pngcrush": 7.0, "tarvel": 3.0,
               "convert": 1.0, "vips": 0.3}


def fmt_ratio(x, digits=2):
    return "–" if x is None else f"{x:.{digits}f}×"


def fmt_pct(x, digits=1):
    return "–" if x is None else f"{100.0 * x:.{digits}f} %"


def fmt_s(x):
    if x is None:
        return "–"
    return f"{x:.2f}" if x >= 0.995 else f"{x:.3f}"


def md_table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


# ---------------------------------------------------------------------------
# The sections
# ---------------------------------------------------------------------------

def png_section(images, tools, work, runs, zopfli_runs):
    ms = []
    for im in images:
        if im.group not in ("wallpaper", "icon"):
            continue
        for tool, setting, build in tools.png_lossless():
            n = zopfli_runs if tool == "zopflipng" else runs
            base = os.path.join(work, "out", "png", re.sub(r"\W+", "_", tool), im.stem)

            def argv_for(r, build=build, im=im, base=base):
                out = f"{base}.r{r}.png"
                return build(im.path, out), out

            ms.append(Measurement("png", im.group, im, tool, argv_for, base, n,
                                  COST_PER_MP.get(tool, 1.0) * im.pixels / 1e6, {"setting": setting}))
    return ms


def jpeg_section(images, tools, work, runs):
    ms = []
    for im in images:
        if im.bmp is None:
            continue
        for q in JPEG_QUALITIES:
            for tool, _, build in tools.jpeg():
                base = os.path.join(work, "out", "jpeg", re.sub(r"\W+", "_", tool), f"{im.stem}.q{q}")

                def argv_for(r, build=build, im=im, base=base, q=q):
                    out = f"{base}.r{r}.jpg"
                    return build(im.bmp, out, q), out

                ms.append(Measurement("jpeg", im.group, im, tool, argv_for, base, runs, 0.1 * im.pixels / 1e6,
                                      {"quality": q}))
    return ms


def target_section(images, tools, work, runs):
    """Photos to JPEG (tarvel and convert's jpeg:extent), wallpapers to PNG
    (tarvel's scale ladder; no peer offers a PNG byte budget)."""
    ms = []
    for im in images:
        if im.group == "photo":
            ext, cases = ".jpg", [("tarvel", tools.driver), ("convert jpeg:extent", None)]
        elif im.group == "wallpaper":
            ext, cases = ".png", [("tarvel", tools.driver)]
        else:
            continue
        for pct in BUDGETS:
            budget = im.bytes * pct // 100
            for tool, driver in cases:
                base = os.path.join(work, "out", "target", re.sub(r"\W+", "_", tool), f"{im.stem}.b{pct}")

                def argv_for(r, im=im, base=base, budget=budget, driver=driver, ext=ext):
                    out = f"{base}.r{r}{ext}"
                    if driver:
                        return [driver, "target", im.path, out, str(budget)], out
                    return [CONVERT, im.path, "-define", f"jpeg:extent={budget}", out], out

                cost = (0.3 if ext == ".jpg" else 6.0) * im.pixels / 1e6
                # A missed budget exits 1 from the driver: still a measurement.
                ms.append(Measurement("target", im.group, im, tool, argv_for, base, runs, cost,
                                      {"budget_pct": pct, "budget": budget, "ok_rc": (0, 1)}))
    return ms


def memory_extra(largest, tools, work):
    """tarvel's operations on the largest image that the other sections do not
    run on it, once each, for their peak memory."""
    base = os.path.join(work, "out", "memory", largest.stem)
    cases = [
        ("tarvel quality -q 75 → PNG", [tools.driver, "quality", largest.path, base + ".q75.png", "75"], base + ".q75.png"),
        ("tarvel quality -q 75 → JPEG", [tools.driver, "quality", largest.path, base + ".q75.jpg", "75"], base + ".q75.jpg"),
        ("tarvel target 25 % → JPEG", [tools.driver, "target", largest.path, base + ".t25.jpg",
                                       str(largest.bytes // 4)], base + ".t25.jpg"),
    ]
    ms = []
    for label, argv, out in cases:
        ms.append(Measurement("memory", largest.group, largest, label, lambda r, a=argv, o=out: (a, o), base, 1, 3.0,
                              {"ok_rc": (0, 1)}))
    return ms


def run_batch(tools, batch_in, work, runs, log):
    """`tarvel batch` over the whole corpus at -q 75, -j 1 and -j cores, alone
    on the machine; the driver's forked stand-in when the command is absent."""
    cores = os.cpu_count() or 1
    n_images = len(os.listdir(batch_in))
    out_dir = os.path.join(work, "out", "batch")

    def argv(j):
        if tools.cli:
            return [tools.cli, "batch", batch_in, out_dir, "-q", "75", "-j", str(j)]
        return [tools.driver, "batch", batch_in, out_dir, "75", str(j)]

    def once(j):
        shutil.rmtree(out_dir, ignore_errors=True)
        res = run_process(argv(j))
        if res["rc"] != 0:
            log(f"  ! batch -j {j} exited {res['rc']}: {res['stderr'].strip()[-300:]}")
        written = len(os.listdir(out_dir)) if os.path.isdir(out_dir) else 0
        return res["seconds"], written

    once(cores)  # warm-up
    times = {1: [], cores: []}
    written = {}
    for _ in range(runs):
        for j in (1, cores):
            s, w = once(j)
            times[j].append(s)
            written[j] = w
    rows = []
    for j in (1, cores):
        med = statistics.median(times[j])
        rows.append({"jobs": j, "images": n_images, "written": written[j], "seconds": med,
                     "images_per_second": n_images / med, "runs": len(times[j])})
    rows[1]["speedup"] = rows[0]["seconds"] / rows[1]["seconds"]
    return rows, ("tarvel batch" if tools.cli else "driver batch (forked workers; the tarvel command was not built)")


def run_micro(tools, image, alpha_image, work, log):
    if not os.access(tools.micro, os.X_OK):
        log("  tarvel_microbench not built (libbenchmark-dev missing): own-work figures skipped")
        return None
    out = os.path.join(work, "micro.json")
    res = run_process([tools.micro, f"--image={image.path}", f"--alpha-image={alpha_image.path}",
                       "--benchmark_min_time=0.2",
                       "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true",
                       f"--benchmark_out={out}", "--benchmark_out_format=json"],
                      env=dict(os.environ, TMPDIR=work))
    if res["rc"] != 0:
        log(f"  ! microbenchmark exited {res['rc']}: {res['stderr'][-500:]}")
        return None
    with open(out) as f:
        data = json.load(f)
    ms_per_mp, errors = {}, {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            # A skipped row: a failed step, or a previous/ reference whose
            # bytes differ from the library's.
            errors[b["run_name"]] = b.get("error_message", "")
            continue
        if b.get("aggregate_name") != "median":
            continue
        name = b["run_name"]
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
        ms_per_mp[name] = b["real_time"] * scale / b["MP"]
    for name, message in errors.items():
        log(f"  ! microbenchmark {name}: {message}")
    return ms_per_mp, errors, image.name, alpha_image.name


# ---------------------------------------------------------------------------
# Reports
# ---------------------------------------------------------------------------

def machine_line():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = ""
    try:
        with open("/proc/meminfo") as f:
            kb = int(f.readline().split()[1])
            mem = f", {kb / 1024 / 1024:.0f} GiB memory"
    except (OSError, ValueError, IndexError):
        pass
    return f"{os.cpu_count()} cores (`nproc`), {model}{mem}, {platform.system()} {platform.release()}"


def tool_versions():
    dpkg = {}
    res = run_process(["dpkg-query", "-W", "-f", "${Package} ${Version}\n", "optipng", "pngcrush", "zopfli",
                       "imagemagick", "libvips-tools", "libjpeg-turbo-progs", "libdeflate-dev"])
    for line in res["stdout"].splitlines():
        parts = line.split()
        if len(parts) == 2:
            dpkg[parts[0]] = parts[1]
    return ", ".join(f"{k} {v}" for k, v in sorted(dpkg.items()))


def summarize(images, png, jpeg, target, memory, batch, micro, cores, args, elapsed_measure):
    csv_rows = []
    md = []

    # --- PNG lossless -------------------------------------------------------
    by_tool = {}
    for m in png:
        by_tool.setdefault(m.tool, []).append(m)
    tarvel_png = {m.item.name: m for m in by_tool.get("tarvel", [])}
    groups = [("wallpaper", "wallpapers"), ("icon", "icons")]
    rows = []
    tarvel_total_s = sum(m.seconds() or 0 for m in by_tool.get("tarvel", []))
    for tool, mlist in by_tool.items():
        cells = [f"**{tool}**" if tool == "tarvel" else tool, mlist[0].extra["setting"]]
        all_in = all_out = 0
        total_s = 0.0
        ok = True
        for g, _ in groups:
            gin = sum(m.item.bytes for m in mlist if m.group == g)
            gout = sum(m.results[0]["output_size"] or 0 for m in mlist if m.group == g)
            cells.append(fmt_pct(gout / gin) if gin else "–")
            all_in += gin
            all_out += gout
        for m in mlist:
            s = m.seconds()
            ok = ok and s is not None
            total_s += s or 0
        smaller = sum(1 for m in mlist if tarvel_png.get(m.item.name) and m.results[0]["output_size"] is not None
                      and tarvel_png[m.item.name].results[0]["output_size"] is not None
                      and m.results[0]["output_size"] < tarvel_png[m.item.name].results[0]["output_size"])
        intact = sum(1 for m in mlist if m.extra.get("ae") == 0)
        cells += [fmt_pct(all_out / all_in), f"{smaller}/{len(mlist)}" if tool != "tarvel" else "–",
                  fmt_s(total_s) if ok else "failed", fmt_ratio(total_s / tarvel_total_s) if tarvel_total_s else "–",
                  f"{intact}/{len(mlist)}"]
        rows.append(cells)
        for m in mlist:
            out = m.results[0]["output_size"]
            t = tarvel_png.get(m.item.name)
            csv_rows.append({"section": "png_lossless", "group": m.group, "item": m.item.name, "tool": tool,
                             "setting": m.extra["setting"], "width": m.item.width, "height": m.item.height,
                             "input_bytes": m.item.bytes, "output_bytes": out,
                             "output_share": out / m.item.bytes if out else None, "seconds_median": m.seconds(),
                             "runs": len(m.ok_runs()),
                             "time_vs_tarvel": (m.seconds() / t.seconds()) if t and t.seconds() and m.seconds() else None,
                             "maxrss_kb": m.maxrss_kb(), "differing_pixels": m.extra.get("ae")})
        csv_rows.append({"section": "png_lossless", "group": "all", "item": "TOTAL", "tool": tool,
                         "setting": mlist[0].extra["setting"], "input_bytes": all_in, "output_bytes": all_out,
                         "output_share": all_out / all_in if all_in else None, "seconds_median": total_s,
                         "time_vs_tarvel": total_s / tarvel_total_s if tarvel_total_s else None})
    n_wall = sum(1 for im in images if im.group == "wallpaper")
    n_icon = sum(1 for im in images if im.group == "icon")
    md.append(f"### PNG lossless ({n_wall} wallpapers, {n_icon} icons with alpha)\n")
    md.append(md_table(["Tool", "Settings", "Output / input, wallpapers", "Output / input, icons",
                        "Output / input, all", "Smaller than tarvel", "Time, all (s)", "Time / tarvel",
                        "Pixels identical"], rows))
    md.append("\nTime is the sum over the images of each image's median run; \"Time / tarvel\" divides it by "
              "tarvel's. Pixels identical: ImageMagick `compare -metric AE` finds no differing "
              f"pixel. zopflipng ran {args.zopfli_runs}× per image (it takes minutes), every other tool "
              f"{args.runs}×.\n")

    # --- JPEG ------------------------------------------------------------------
    rows = []
    by_q_tool = {}
    for m in jpeg:
        by_q_tool.setdefault((m.extra["quality"], m.tool), []).append(m)
    jpeg_sources = [im for im in images if im.bmp]
    px = sum(im.pixels for im in jpeg_sources)
    for q in JPEG_QUALITIES:
        tv = by_q_tool.get((q, "tarvel"), [])
        tv_bytes = sum(m.results[0]["output_size"] or 0 for m in tv)
        tv_s = sum(m.seconds() or 0 for m in tv)
        for (qq, tool), mlist in by_q_tool.items():
            if qq != q:
                continue
            b = sum(m.results[0]["output_size"] or 0 for m in mlist)
            s = sum(m.seconds() or 0 for m in mlist)
            psnrs = [m.extra.get("psnr") for m in mlist if m.extra.get("psnr") is not None]
            psnr = statistics.mean(psnrs) if psnrs else None
            rows.append([q, f"**{tool}**" if tool == "tarvel" else tool, f"{b / 1024:.0f}", f"{8 * b / px:.2f}",
                         fmt_ratio(b / tv_bytes) if tv_bytes else "–", "–" if psnr is None else f"{psnr:.2f}",
                         fmt_s(s), fmt_ratio(s / tv_s) if tv_s else "–"])
            tvm = {m.item.name: m for m in tv}
            for m in mlist:
                out = m.results[0]["output_size"]
                t = tvm.get(m.item.name)
                csv_rows.append({"section": "jpeg", "group": m.group, "item": m.item.name, "tool": tool,
                                 "setting": f"q{q}", "width": m.item.width, "height": m.item.height,
                                 "input_bytes": os.stat(m.item.bmp).st_size, "output_bytes": out,
                                 "output_share": out / os.stat(m.item.bmp).st_size if out else None,
                                 "seconds_median": m.seconds(), "runs": len(m.ok_runs()),
                                 "time_vs_tarvel": (m.seconds() / t.seconds()) if t and t.seconds() and m.seconds() else None,
                                 "psnr_db": m.extra.get("psnr"), "maxrss_kb": m.maxrss_kb()})
            csv_rows.append({"section": "jpeg", "group": "all", "item": "TOTAL", "tool": tool, "setting": f"q{q}",
                             "output_bytes": b, "seconds_median": s,
                             "time_vs_tarvel": s / tv_s if tv_s else None, "psnr_db": psnr})
    n_photo = sum(1 for im in jpeg_sources if im.group == "photo")
    n_jwall = sum(1 for im in jpeg_sources if im.group == "wallpaper")
    md.append(f"### JPEG ({n_photo} photos and {n_jwall} wallpapers on white, every tool reading the same 24-bit BMP)\n")
    md.append(md_table(["Quality", "Tool", "Output (KiB)", "Bits / pixel", "Bytes / tarvel", "PSNR (dB, mean)",
                        "Time, all (s)", "Time / tarvel"], rows))
    md.append("\nPSNR: ImageMagick `compare -metric PSNR` against the BMP, averaged over the images. cjpeg "
              "writes standard Huffman tables; tarvel, cjpeg -optimize and convert optimise them.\n")

    # --- Target size -----------------------------------------------------------
    rows = []
    by_case = {}
    for m in target:
        by_case.setdefault((m.group, m.extra["budget_pct"], m.tool), []).append(m)
    for (group, pct, tool), mlist in sorted(by_case.items(), key=lambda kv: (kv[0][0] != "photo", kv[0][1], kv[0][2] != "tarvel")):
        used = []
        met = 0
        encodes = []
        for m in mlist:
            out = m.results[0]["output_size"]
            budget = m.extra["budget"]
            rec = m.driver_record() if tool == "tarvel" else None
            if out is not None:
                used.append(out / budget)
                met += out <= budget and (rec is None or rec.get("ok") == 1)
            if rec:
                enc = rec["writes"] if group == "photo" else rec["png_encodes"]
                encodes.append(enc)
            csv_rows.append({"section": "target", "group": group, "item": m.item.name, "tool": tool,
                             "setting": f"{pct}% of input", "width": m.item.width, "height": m.item.height,
                             "input_bytes": m.item.bytes, "output_bytes": out, "budget_bytes": budget,
                             "used_of_budget": out / budget if out is not None else None,
                             "met": int(out is not None and out <= budget), "seconds_median": m.seconds(),
                             "runs": len(m.ok_runs()), "encodes": rec["writes"] if rec and group == "photo" else (rec["png_encodes"] if rec else None),
                             "writes": rec["writes"] if rec else None, "maxrss_kb": m.maxrss_kb()})
        label = "photo → JPEG" if group == "photo" else "wallpaper → PNG"
        u = f"{statistics.median(used):.3f} ({min(used):.3f}–{max(used):.3f})" if used else "–"
        e = f"{statistics.median(encodes):g} ({min(encodes)}–{max(encodes)})" if encodes else "–"
        s = statistics.median([m.seconds() for m in mlist if m.seconds() is not None] or [0])
        rows.append([label, f"{pct} %", f"**{tool}**" if tool == "tarvel" else tool, f"{met}/{len(mlist)}", u, e,
                     fmt_s(s)])
    md.append("### Target size (budget = 10, 25 or 50 % of the input file)\n")
    md.append(md_table(["Input → output", "Budget", "Tool", "Met", "Bytes / budget, median (min–max)",
                        "Encodes, median (min–max)", "Time / image, median (s)"], rows))
    md.append("\nEncodes: for JPEG, the files tarvel wrote (its probes, at most seven, are encoded and measured "
              "in memory, and only the best that fits is written); for PNG, PNG compressions made in memory (six "
              "trials per candidate layout and one final compression per scale tried). convert's encode count is "
              "not visible from outside. tarvel's JPEG search ends with the highest quality that fits; a miss "
              "means even quality 1 (JPEG) or the 20 % scale (PNG) is above the budget.\n")

    # --- Batch -----------------------------------------------------------------
    if batch:
        brows, how = batch
        md.append(f"### Batch ({how}, -q 75, {brows[0]['images']} images)\n")
        md.append(md_table(["Jobs", "Images written", "Time (s)", "Images / s", "Speed-up"],
                           [[r["jobs"], f"{r['written']}/{r['images']}", fmt_s(r["seconds"]),
                             f"{r['images_per_second']:.2f}", fmt_ratio(r.get("speedup", 1.0))] for r in brows]))
        md.append("")
        for r in brows:
            csv_rows.append({"section": "batch", "group": "all", "item": "corpus", "tool": how,
                             "setting": f"-j {r['jobs']}", "seconds_median": r["seconds"], "runs": r["runs"],
                             "images_per_second": r["images_per_second"]})

    # --- Memory --------------------------------------------------------------
    largest = max((im for im in images if im.group == "wallpaper"), key=lambda im: im.pixels)
    wh4 = largest.width * largest.height * 4
    mrows = []
    for m in png:
        if m.item is largest:
            mrows.append((f"{m.tool}: lossless PNG", m.maxrss_kb()))
    for m in jpeg:
        if m.item is largest and m.extra["quality"] == 75:
            mrows.append((f"{m.tool}: JPEG q75 (from BMP)", m.maxrss_kb()))
    for m in target:
        if m.item is largest and m.extra["budget_pct"] == 25:
            mrows.append((f"{m.tool}: target 25 % → PNG", m.maxrss_kb()))
    for m in memory:
        mrows.append((m.tool, m.maxrss_kb()))
    md.append(f"### Peak memory on the largest image ({largest.name}, {largest.width} × {largest.height}; "
              f"width × height × 4 = {wh4 / 2**20:.1f} MiB)\n")
    md.append(md_table(["Operation", "Peak resident set (MiB)", "/ (width × height × 4)"],
                       [[op, "–" if kb is None else f"{kb / 1024:.1f}", "–" if kb is None else f"{kb * 1024 / wh4:.2f}"]
                        for op, kb in mrows]))
    md.append("\nMaximum resident set of the whole process (GNU time's %M), program and libraries included.\n")
    for op, kb in mrows:
        csv_rows.append({"section": "memory", "group": largest.group, "item": largest.name, "tool": op,
                         "width": largest.width, "height": largest.height, "maxrss_kb": kb,
                         "rss_vs_wh4": kb * 1024 / wh4 if kb else None})

    # --- Own work ----------------------------------------------------------------
    own_note = None
    if micro:
        values, errors, micro_name, alpha_name = micro
        kinds = {"own": "own", "previous": "previous way (reference)", "dep": "encoder / decoder"}
        rows = [[k, kinds.get(k.split("/")[0], ""), f"{v:.2f}"] for k, v in values.items()]
        rows += [[k, kinds.get(k.split("/")[0], ""), f"not timed: {e.strip().rstrip(';')}"] for k, e in errors.items()]
        md.append(f"### The library's own work per megapixel (Google Benchmark, median of 3)\n")
        md.append(f"On {micro_name} (opaque colour); `composite_on_white` and `jpeg_rgb/alpha` on {alpha_name} "
                  "(an icon with alpha). `own/jpeg_rgb` is the JPEG encoder's RGB bytes as the library makes them "
                  "(allocation, the copy and opacity scan in one pass, compositing on white once a pixel is not "
                  "opaque). `previous/` rows are the two-pass way the library used before (a transparency scan, "
                  "then a copy or the compositing formula on every pixel), kept in the benchmark as a reference "
                  "and checked to give exactly the library's bytes before they are timed.\n")
        md.append(md_table(["Step", "Kind", "ms / MP"], rows))
        # Encodes of one target-size JPEG search, from this run's target table
        # (probes and final write at the 25 % budget), 8 when it is missing.
        writes = [m.driver_record()["writes"] for m in target
                  if m.tool == "tarvel" and m.group == "photo" and m.extra["budget_pct"] == 25 and m.driver_record()]
        encodes = statistics.median(writes) if writes else 8
        g = values.get
        shares = []
        try:
            load, png6 = g("dep/load_rgba"), g("dep/png_smallest")
            jpg, rs = g("dep/jpeg_encode/75"), g("own/resize_nearest/87")
            rgb, rgb_alpha = g("own/jpeg_rgb/opaque"), g("own/jpeg_rgb/alpha")
            shares.append(("quality 75 → PNG", "resize_nearest", rs, load + rs + 0.75 * png6, None))
            # (operation, what, own ms/MP, operation ms/MP, (own, operation) the previous way or None)
            prev, prev_alpha = g("previous/jpeg_rgb/opaque"), g("previous/jpeg_rgb/alpha")
            shares.append(("quality 75 → JPEG", "the RGB bytes for the encoder", rgb, load + rgb + jpg,
                           None if prev is None else (prev, load + prev + jpg)))
            shares.append(("quality 75 → JPEG, icon with alpha", "the RGB bytes, composited on white", rgb_alpha,
                           load + rgb_alpha + jpg,
                           None if prev_alpha is None else (prev_alpha, load + prev_alpha + jpg)))
            shares.append((f"target 25 % → JPEG, {encodes:g} encodes", "the RGB bytes, made once per search", rgb,
                           load + rgb + encodes * jpg,
                           None if prev is None else (encodes * prev, load + encodes * (prev + jpg))))
        except TypeError:
            shares = []
        if shares:
            md.append("\nShare of an operation, from the figures above (decoding counted once per operation; "
                      "the previous way made the JPEG RGB bytes anew for every encode):\n")
            md.append(md_table(["Operation", "tarvel's own work", "Own ms / MP", "Operation ms / MP", "Share",
                                "Own ms / MP, previous way", "Share, previous way"],
                               [[op, what, f"{o:.2f}", f"{t:.1f}", fmt_pct(o / t),
                                 "–" if p is None else f"{p[0]:.2f}", "–" if p is None else fmt_pct(p[0] / p[1])]
                                for op, what, o, t, p in shares]))
            worst = max(shares, key=lambda x: x[2] / x[3])
            own_note = (f"{worst[1]} in {worst[0]}: {100 * worst[2] / worst[3]:.1f} % of the operation "
                        f"({worst[2]:.2f} of {worst[3]:.0f} ms/MP)")
            md.append(f"\nLargest own cost: {own_note}.\n")
        for k, v in values.items():
            csv_rows.append({"section": "microbench", "item": micro_name, "tool": k, "ms_per_mp": v})
    return md, csv_rows, own_note


def headline(csv_rows, own_note):
    """The ratios quoted first: tarvel against optipng on PNG and against
    cjpeg at quality 75."""
    tot = {(r["section"], r["tool"], r.get("setting")): r for r in csv_rows if r.get("item") == "TOTAL"}
    lines = []
    t, o = tot.get(("png_lossless", "tarvel", "lossless")), tot.get(("png_lossless", "optipng", "-o2 -strip all"))
    if t and o and t["output_share"] and o["output_share"] and t["seconds_median"]:
        lines.append(f"- PNG lossless, tarvel against optipng -o2: output {100 * t['output_share']:.1f} % of the "
                     f"input against {100 * o['output_share']:.1f} % (tarvel's files {t['output_bytes'] / o['output_bytes']:.3f}× "
                     f"optipng's), in {t['seconds_median'] / o['seconds_median']:.2f}× optipng's time.")
    for other in ("cjpeg", "cjpeg -optimize"):
        t, c = tot.get(("jpeg", "tarvel", "q75")), tot.get(("jpeg", other, "q75"))
        if t and c and c["output_bytes"] and c["seconds_median"]:
            lines.append(f"- JPEG quality 75, tarvel against {other}: {t['output_bytes'] / c['output_bytes']:.3f}× the "
                         f"bytes, PSNR {t['psnr_db']:.2f} against {c['psnr_db']:.2f} dB, in "
                         f"{t['seconds_median'] / c['seconds_median']:.2f}× {other}'s time.")
    lines += per_file_spread(csv_rows)
    if own_note:
        lines.append(f"- Largest cost of tarvel's own: {own_note}.")
    return lines


def per_file_spread(csv_rows):
    """Totals hide single files: the median and the range over the images of
    tarvel's bytes and time against a peer's, file by file."""
    def by_item(section, tool, setting):
        return {r["item"]: r for r in csv_rows if r["section"] == section and r["tool"] == tool
                and r.get("setting") == setting and r.get("item") not in (None, "TOTAL")}

    lines = []
    pairs = [("png_lossless", ("tarvel", "lossless"), ("optipng", "-o2 -strip all"), "PNG lossless against optipng -o2"),
             ("jpeg", ("tarvel", "q75"), ("cjpeg -optimize", "q75"), "JPEG quality 75 against cjpeg -optimize")]
    for section, ours, peer, label in pairs:
        a, b = by_item(section, *ours), by_item(section, *peer)
        common = [k for k in a if k in b]
        bytes_r = sorted(a[k]["output_bytes"] / b[k]["output_bytes"] for k in common
                         if a[k].get("output_bytes") and b[k].get("output_bytes"))
        time_r = sorted(a[k]["seconds_median"] / b[k]["seconds_median"] for k in common
                        if a[k].get("seconds_median") and b[k].get("seconds_median"))
        if not bytes_r or not time_r:
            continue
        med = lambda v: v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2
        lines.append(f"- Per file, {label} ({len(common)} images): bytes {med(bytes_r):.3f}× "
                     f"({bytes_r[0]:.3f}–{bytes_r[-1]:.3f}), time {med(time_r):.2f}× ({time_r[0]:.2f}–{time_r[-1]:.2f}); "
                     f"{sum(1 for t in time_r if t > 1)} of them took longer than the peer.")
    return lines


CSV_FIELDS = ["section", "group", "item", "tool", "setting", "width", "height", "input_bytes", "output_bytes",
              "output_share", "budget_bytes", "used_of_budget", "met", "encodes", "writes", "seconds_median", "runs",
              "time_vs_tarvel", "psnr_db", "differing_pixels", "maxrss_kb", "rss_vs_wh4", "images_per_second",
              "ms_per_mp"]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="build folder of the library")
    ap.add_argument("--out", required=True, help="folder for bench.md, bench.csv and the work files")
    ap.add_argument("--runs", type=int, default=3, help="timed runs per measurement (default 3)")
    ap.add_argument("--zopfli-runs", type=int, default=1, help="timed runs of zopflipng per image (default 1)")
    ap.add_argument("--batch-runs", type=int, default=3, help="timed runs of each batch setting (default 3)")
    ap.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 1) * 2 // 3),
                    help="single operations run at once (default: two thirds of the cores)")
    ap.add_argument("--quick", action="store_true", help="a tiny corpus and one run each: checks the harness only")
    args = ap.parse_args()
    if args.quick:
        args.runs = args.zopfli_runs = args.batch_runs = 1

    started = time.time()
    log = lambda s: print(s, flush=True)
    os.makedirs(args.out, exist_ok=True)
    work = os.path.join(args.out, "work")
    shutil.rmtree(os.path.join(work, "out"), ignore_errors=True)
    os.makedirs(work, exist_ok=True)
    tools = Tools(args)
    cores = os.cpu_count() or 1

    log("bench: preparing the corpus")
    images, batch_in = prepare_corpus(work, args.quick, log)
    if not any(im.group == "wallpaper" for im in images):
        raise SystemExit("bench: no wallpaper found: install mate-backgrounds (bench/run does)")

    png = png_section(images, tools, work, args.runs, args.zopfli_runs)
    jpeg = jpeg_section(images, tools, work, args.runs)
    target = target_section(images, tools, work, args.runs)
    largest = max((im for im in images if im.group == "wallpaper"), key=lambda im: im.pixels)
    memory = memory_extra(largest, tools, work)

    log(f"bench: warm-up, one run of each tool")
    smallest = min(images, key=lambda im: im.pixels)
    warm_src = smallest.bmp or next(im.bmp for im in images if im.bmp)
    warm = []
    for tool, _, build in tools.png_lossless():
        warm.append(build(smallest.path, os.path.join(work, "out", "warm", re.sub(r"\W+", "_", tool) + ".png")))
    for tool, _, build in tools.jpeg():
        warm.append(build(warm_src, os.path.join(work, "out", "warm", re.sub(r"\W+", "_", tool) + ".jpg"), 75))
    os.makedirs(os.path.join(work, "out", "warm"), exist_ok=True)
    parallel_map(run_process, warm, args.jobs)

    all_ms = png + jpeg + target + memory
    log(f"bench: {len(all_ms)} measurements, {sum(m.runs for m in all_ms)} runs, {args.jobs} at a time")
    run_measurements(all_ms, args.jobs, log)

    log("bench: checking the outputs (pixels of the PNGs, PSNR of the JPEGs)")

    def check(m):
        if m.section == "png":
            m.extra["ae"] = compare_metric("AE", m.item.path, m.output(0))
        elif m.section == "jpeg":
            m.extra["psnr"] = compare_metric("PSNR", m.item.bmp, m.output(0))

    parallel_map(check, [m for m in all_ms if m.section in ("png", "jpeg")], cores)

    log("bench: batch, with nothing else of the benchmark running")
    batch = run_batch(tools, batch_in, work, args.batch_runs, log)
    log("bench: microbenchmark of the library's own work, with nothing else of the benchmark running")
    micro_im = next((im for im in images if im.source.endswith(MICRO_IMAGE)), largest)
    alpha_im = next((im for im in images if im.source.endswith(MICRO_ALPHA_IMAGE)),
                    next(im for im in images if im.group == "icon"))
    micro = run_micro(tools, micro_im, alpha_im, work, log)

    elapsed = time.time() - started
    md, csv_rows, own_note = summarize(images, png, jpeg, target, memory, batch, micro, cores, args, elapsed)
    head = [
        "## tarvel benchmark",
        "",
        f"- Machine: {machine_line()}",
        f"- Date: {datetime.datetime.now().astimezone().strftime('%Y-%m-%d %H:%M %Z')}",
        f"- Peers: {tool_versions()}",
        f"- Corpus: {sum(im.group == 'wallpaper' for im in images)} PNG wallpapers and "
        f"{sum(im.group == 'photo' for im in images)} JPEG photos (mate-backgrounds), "
        f"{sum(im.group == 'icon' for im in images)} 512 × 512 icons with alpha (adwaita-icon-theme)",
        f"- Timing: median of {args.runs} runs after a warm-up run of each tool, {args.jobs} single operations "
        f"at a time; batch and the microbenchmark with nothing else of the benchmark running. "
        f"Measuring took {elapsed / 60:.1f} min.",
        "",
    ]
    top = headline(csv_rows, own_note)
    if top:
        head += ["### Headline", ""] + top + [""]
    text = "\n".join(head + md) + "\n"
    with open(os.path.join(args.out, "bench.md"), "w") as f:
        f.write(text)
    with open(os.path.join(args.out, "bench.csv"), "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=CSV_FIELDS, extrasaction="ignore")
        w.writeheader()
        for row in csv_rows:
            w.writerow({k: ("" if v is None else (f"{v:.6g}" if isinstance(v, float) else v)) for k, v in row.items()})
    print()
    print(text)
    print(f"bench: wrote {os.path.join(args.out, 'bench.md')} and {os.path.join(args.out, 'bench.csv')}")


if __name__ == "__main__":
    main()
