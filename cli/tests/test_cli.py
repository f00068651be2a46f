"""End-to-end tests of the tarvel command: each test runs the built binary
(TARVEL_CLI) and checks what a user sees: exit status, standard output and
error, and the files written."""

import json
import os
import pathlib
import pty
import re
import select
import subprocess
import tempfile
import unittest

import images
from PIL import Image

CLI = os.environ["TARVEL_CLI"]
REFERENCE = os.environ["TARVEL_BATCH_REFERENCE"]
CRASH_PRELOAD = os.environ["TARVEL_CRASH_PRELOAD"]


def run(*args, env=None, cwd=None, locale="C.UTF-8"):
    """Runs the command; result lines use U+2192 and U+2212 only under a
    UTF-8 locale, so each run names its locale."""
    env = dict(os.environ if env is None else env, LC_ALL=locale)
    return subprocess.run([CLI, *map(str, args)], capture_output=True, text=True, timeout=120, env=env, cwd=cwd)


def human(n):
    """How the command shows a byte count: powers of 1000, one decimal."""
    if n < 1000:
        return f"{n} B"
    v, unit = n / 1000, 0
    while unit < 2 and round(v * 10) >= 10000:
        v, unit = v / 1000, unit + 1
    return f"{v:.1f} {['kB', 'MB', 'GB'][unit]}"


def change(n_in, n_out):
    pct = (n_out - n_in) * 100 / n_in
    s = f"{abs(pct):.1f} %"
    return s if s == "0.0 %" else ("\u2212" if pct < 0 else "+") + s


def line(label, n_in, n_out, size_in=None, size_out=None):
    """The plain result line; a picture whose dimensions changed says so."""
    text = f"{label}  {human(n_in)} \u2192 {human(n_out)}  ({change(n_in, n_out)})"
    if size_in and size_out and size_in != size_out:
        text += f"  {size_in[0]}\u00d7{size_in[1]} \u2192 {size_out[0]}\u00d7{size_out[1]}"
    return text


class CliTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = pathlib.Path(tmp.name)

    def assert_record(self, record, src, out, kept=False, quality=None, decoded=True):
        """The statistics record's four keys first, then what the result
        knows, each checked against the files as Pillow reads them. A JPEG
        rewritten from its coefficients is never decoded: no dimensions."""
        n_in, n_out = os.path.getsize(src), os.path.getsize(out)
        self.assertEqual([k for k in record if k != "file"][:4], ["input_size", "output_size", "ratio", "saved_bytes"])
        self.assertEqual({k: record[k] for k in ["input_size", "output_size", "ratio", "saved_bytes"]},
                         {"input_size": n_in, "output_size": n_out,
                          "ratio": round((n_in - n_out) * 100 / n_in, 2), "saved_bytes": n_in - n_out})
        (iw, ih), (ow, oh) = (decoded_size(src), decoded_size(out)) if decoded else ((0, 0), (0, 0))
        self.assertEqual((record["input_width"], record["input_height"], record["output_width"],
                          record["output_height"]), (iw, ih, ow, oh))
        self.assertEqual((record["format"], record["input_kept"]), (images.kind(out), kept))
        if (ow, oh) == (iw, ih):
            self.assertEqual(record["scale"], 100)
        else:
            self.assertLessEqual(abs(iw * record["scale"] / 100 - ow), 1, record)
        if quality is not None:
            self.assertEqual(record["quality"], quality)

    def assert_usage_error(self, p, text=None):
        self.assertEqual(p.returncode, 2, (p.stdout, p.stderr))
        self.assertEqual(p.stdout, "")
        self.assertTrue(p.stderr.startswith("tarvel: "), p.stderr)
        if text:
            self.assertIn(text, p.stderr)


class SingleFileTest(CliTest):
    def test_operations_print_a_result_line_and_the_record(self):
        png = images.write_png(self.dir / "in.png", 60, 40, noise=0)
        bmp = images.write_bmp(self.dir / "in.bmp", 100, 100)  # 30054 bytes
        cases = [
            ("quality", ["quality", png, "q.jpg", "-q", "40"], png, "q.jpg", "jpeg", 40),
            ("quality, default", ["quality", bmp, "d.png"], bmp, "d.png", "png", None),
            ("lossless grows", ["lossless", png, "l.bmp"], png, "l.bmp", "bmp", None),
            ("target", ["target", bmp, "t.jpg", "--size", "2.5K"], bmp, "t.jpg", "jpeg", None),
        ]
        for label, args, src, out, fmt, quality in cases:
            with self.subTest(label):
                p = run(*args, cwd=self.dir)
                self.assertEqual((p.returncode, p.stderr), (0, ""))
                n_in, n_out = os.path.getsize(src), os.path.getsize(self.dir / out)
                self.assertEqual(images.kind(self.dir / out), fmt)
                self.assertEqual(p.stdout, line(str(src), n_in, n_out, decoded_size(src), decoded_size(self.dir / out)) + "\n")
                p = run(*args, "--json", cwd=self.dir)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assert_record(json.loads(p.stdout), src, self.dir / out, quality=quality)
                self.assertRegex(p.stdout, r'^\{"input_size":\d+,"output_size":\d+,"ratio":-?\d+\.\d\d,"saved_bytes":-?\d+,')
        self.assertIn("+", run("lossless", png, self.dir / "l2.bmp").stdout)  # growth is shown, not hidden

    def test_line_for_known_sizes(self):
        bmp = images.write_bmp(self.dir / "photo.bmp", 100, 100)
        p = run("lossless", "photo.bmp", "same.bmp", cwd=self.dir)
        self.assertEqual(p.stdout, "photo.bmp  30.1 kB \u2192 30.1 kB  (0.0 %)\n")
        self.assertEqual(os.path.getsize(bmp), 30054)

    def test_failures_report_the_library_text(self):
        png = images.write_png(self.dir / "in.png", 20, 20)
        (self.dir / "junk.jpg").write_bytes(b"plain text")
        cases = [
            (["quality", "missing.png", "o.jpg"], r"cannot read missing.png \(No such file or directory\)"),
            (["lossless", "junk.jpg", "o.png"], "unsupported image format: junk.jpg"),
            (["quality", png, "no/such/dir/o.jpg"], r"cannot write no/such/dir/o\.jpg \(No such file or directory\)"),
            (["target", png, "o.bmp", "-s", "100"], r"target_size: could not get output <= 100 bytes \(best: \d+\)"),
        ]
        for args, text in cases:
            with self.subTest(args):
                p = run(*args, cwd=self.dir)
                self.assertEqual(p.returncode, 1)
                self.assertEqual(p.stdout, "")
                self.assertRegex(p.stderr, "^tarvel: " + text + "\n$")


class UsageTest(CliTest):
    def test_usage_errors_exit_2(self):
        png = images.write_png(self.dir / "in.png", 8, 8)
        cases = [
            ([], "Usage: tarvel [OPTIONS] SUBCOMMAND"),
            (["compress", png, "o.jpg"], "unknown command 'compress'; the commands are quality, target, lossless and batch"),
            (["quality", png], "OUT is required"),
            (["quality", png, "o.jpg", "extra"], "extra"),
            (["quality", png, "o.jpg", "-q", "0"], "--quality: 0 is out of range; QUALITY is 1 to 100"),
            (["quality", png, "o.jpg", "-q", "101"], "--quality: 101 is out of range"),
            (["quality", png, "o.jpg", "-q", "high"], "--quality: 'high' is not a number; QUALITY is a whole number from 1 to 100"),
            (["quality", png, "o.jpg", "-q", "7.5"], "'7.5' is not a number"),
            (["quality", png, "o.jpg", "-q", "80", "-q", "20"], "--quality was given 2 times; give it once"),
            (["target", png, "o.jpg", "-s", "1K", "--size", "2K"], "--size was given 2 times"),
            (["batch", self.dir, self.dir / "o", "-j", "2", "-j", "3"], "--jobs was given 2 times"),
            (["target", png, "o.jpg"], "--size is required"),
            (["batch", self.dir, self.dir / "o", "-j", "0"], "--jobs: 0 is out of range"),
            (["lossless", png, "o.png", "--bogus"], "--bogus"),
            (["quality", png, "o.gif"],
             "OUT's extension '.gif' is not a format tarvel writes: use .jpg, .jpeg, .png, .bmp, .webp or .avif"),
            (["lossless", png, "o.PNG.gif"], "'.gif'"),
            (["target", png, "o.tiff", "-s", "1M"], "'.tiff'"),
        ]
        for args, text in cases:
            with self.subTest(args):
                p = run(*args, cwd=self.dir)
                self.assertEqual((p.returncode, p.stdout), (2, ""), p.stderr)
                self.assertIn(text, p.stderr)
                if args:
                    self.assertTrue(p.stderr.startswith("tarvel: "), p.stderr)
                self.assertNotIn("not in range", p.stderr)
                self.assertNotIn("At Most", p.stderr)
        self.assertFalse(any(self.dir.glob("o*")), "a usage error wrote a file")

    def test_a_name_without_extension_keeps_the_input_format(self):
        png = images.write_png(self.dir / "in.png", 20, 20)
        bmp = images.write_bmp(self.dir / "in.bmp", 20, 20)
        for src, out, fmt in [(png, "plain", "png"), (bmp, "sub.d/plain", "bmp"), (png, ".hidden", "png")]:
            with self.subTest(out):
                (self.dir / out).parent.mkdir(exist_ok=True)
                p = run("quality", src, out, "-q", "50", cwd=self.dir)
                self.assertEqual((p.returncode, p.stderr), (0, ""))
                self.assertEqual(images.kind(self.dir / out), fmt)

    def test_ascii_result_lines_outside_a_utf8_locale(self):
        src = self.dir / "in"
        src.mkdir()
        images.write_png(src / "a.png", 30, 30)
        for loc, arrow, minus in [("C", "->", "-"), ("POSIX", "->", "-"), ("C.UTF-8", "\u2192", "\u2212")]:
            with self.subTest(loc):
                single = run("quality", src / "a.png", self.dir / "a.jpg", "-q", "20", locale=loc).stdout
                whole = run("batch", src, self.dir / "o", "-q", "20", locale=loc).stdout
                for text in (single, whole):
                    self.assertIn(f" {arrow} ", text)
                    self.assertIn(f"({minus}", text)
                    if loc != "C.UTF-8":
                        self.assertTrue(text.isascii(), text)

    def test_help_and_version(self):
        p = run("--version")
        self.assertEqual((p.returncode, p.stdout), (0, "tarvel 0.1.0\n"))
        for args in [["--help"], ["quality", "--help"], ["target", "-h"], ["lossless", "--help"], ["batch", "--help"]]:
            p = run(*args)
            self.assertEqual((p.returncode, p.stderr), (0, ""))
            self.assertIn("Usage: tarvel " + (args[0] + " " if len(args) > 1 else ""), p.stdout)
        self.assertIn("K or KB = 1000 bytes", run("target", "--help").stdout)


class ArgumentOrderTest(CliTest):
    """Options may come before, between or after the files: every order
    gives what the files-first order gives, byte for byte."""

    def test_every_order_gives_the_same_result(self):
        png = images.write_png(self.dir / "in.png", 40, 30)
        src = self.dir / "d"
        src.mkdir()
        images.write_png(src / "a.png", 20, 20, seed=1)
        images.write_png(src / "b.png", 24, 16, seed=2)
        cases = [
            # files-first order, other orders
            (["quality", png, "o.jpg", "-q", "95", "--json"],
             [["quality", "-q", "95", png, "o.jpg", "--json"], ["quality", png, "-q", "95", "o.jpg", "--json"],
              ["quality", "--json", "--quality=95", png, "o.jpg"], ["quality", "--quality", "95", "--json", png, "o.jpg"]]),
            (["quality", png, "o.jpg", "-q", "100", "--never-larger"],
             [["quality", "-q", "100", png, "o.jpg", "--never-larger"], ["quality", "--never-larger", png, "-q", "100", "o.jpg"]]),
            (["target", png, "o.jpg", "--size", "2K", "--json"],
             [["target", "--size", "2K", png, "o.jpg", "--json"], ["target", "-s", "2K", "--json", png, "o.jpg"],
              ["target", png, "--size=2K", "o.jpg", "--json"]]),
            (["lossless", png, "o.png", "--never-larger", "--json"],
             [["lossless", "--json", png, "o.png", "--never-larger"], ["lossless", "--never-larger", "--json", png, "o.png"]]),
            (["batch", src, "out", "-q", "60", "--json"],
             [["batch", "-q", "60", src, "out", "--json"], ["batch", "--json", src, "-q", "60", "out"]]),
            (["batch", src, "out", "-r", "-j", "2", "-q", "60", "--never-larger"],
             [["batch", "-j", "2", "-r", src, "out", "-q", "60", "--never-larger"],
              ["batch", "--never-larger", "-q", "60", src, "out", "-rj", "2"]]),
        ]

        def outcome(args):
            out = self.dir / next(a for a in args if str(a) in ("o.jpg", "o.png", "out"))
            if out.is_dir():
                subprocess.run(["rm", "-r", out], check=True)
            elif out.exists():
                out.unlink()
            p = run(*args, cwd=self.dir)
            written = listing(out) if out.is_dir() else out.read_bytes() if out.exists() else None
            return p.returncode, p.stdout, p.stderr, written

        for first, others in cases:
            expected = outcome(first)
            self.assertEqual(expected[0], 0, expected)
            self.assertIsNotNone(expected[3])
            for args in others:
                with self.subTest(args):
                    self.assertEqual(outcome(args), expected)

    def test_mistakes_exit_2_with_one_line(self):
        png = images.write_png(self.dir / "in.png", 8, 8)
        (self.dir / "d").mkdir()
        quality = "--quality needs a value: a whole number from 1 to 100"
        size = "--size needs a value: a byte budget such as 150000, 150K or 1.5M"
        cases = [
            (["quality", png, "o.jpg", "-q"], quality),
            (["quality", "-q", "--json", png, "o.jpg"], quality),
            (["quality", png, "o.jpg", "--quality", "--never-larger"], quality),
            (["batch", "-q", "-r", "d", "o"], quality),
            (["target", png, "o.jpg", "-s"], size),
            (["target", "--size", "--json", png, "o.jpg"], size),
            (["batch", "d", "o", "-j"], "--jobs needs a value: a whole number from 1 to 4096"),
            (["quality", "-q", "80", png, "o.jpg", "-q", "20"], "--quality was given 2 times; give it once"),
            (["quality", "--quality=80", png, "o.jpg", "-q", "80"], "--quality was given 2 times; give it once"),
            (["target", "-s", "1K", png, "o.jpg", "--size", "1K", "--size=2K"], "--size was given 3 times; give it once"),
            (["batch", "-j", "2", "d", "o", "--jobs", "2"], "--jobs was given 2 times; give it once"),
            (["quality", "-q", png, "o.jpg"], f"--quality: '{png}' is not a number; QUALITY is a whole number from 1 to 100"),
            (["target", "--size", png, "o.jpg"], f"--size: SIZE must start with a number, e.g. 150K or 1.5M (got '{png}')"),
            (["quality", png], "OUT is required"),
            (["quality", "-q", "50"], "IN is required"),
            (["target", png, "o.jpg", "--json"], "--size is required"),
            (["batch", "d"], "OUT_DIR is required"),
            (["quality", png, "o.jpg", "extra"], "The following argument was not expected: extra (many inputs need -d DIR)"),
            (["quality", png, png, "o.jpg", "-q", "50"], "The following argument was not expected: o.jpg (many inputs need -d DIR)"),
            (["quality", "-d", "o", png, "sub/in.png"], "two inputs are named in.png; with -d each output takes its input's name"),
            (["quality", "-d", "o"], "IN is required"),
            (["quality", png, "o.jpg", "-d"], "--out-dir needs a value: a directory"),
            (["quality", png, "o.jpg", "--bogus"], "The following argument was not expected: --bogus"),
            (["quality", "-q", "50", png, "o.gif", "--json"],
             "OUT's extension '.gif' is not a format tarvel writes: use .jpg, .jpeg, .png, .bmp, .webp or .avif "
             "(a name with no extension keeps the input's format)"),
            (["batch", "-q", "50", "d", "d", "--json"],
             "batch: OUT_DIR is IN_DIR, so every original would be replaced; give --in-place to do that"),
        ]
        for args, text in cases:
            with self.subTest(args):
                p = run(*args, cwd=self.dir)
                self.assertEqual((p.returncode, p.stdout), (2, ""), p.stderr)
                self.assertEqual(p.stderr.splitlines()[0], "tarvel: " + text)
                self.assertLessEqual(len(p.stderr.splitlines()), 2, p.stderr)
        self.assertFalse(any(self.dir.glob("o*")), "a usage error wrote a file")

    def test_help_shows_each_value_once(self):
        for command, option in [("quality", "-q,--quality N "), ("batch", "-q,--quality N "),
                                ("batch", "-j,--jobs N "), ("target", "-s,--size SIZE REQUIRED")]:
            with self.subTest(command):
                text = run(command, "--help").stdout
                self.assertIn(option, text)
                self.assertNotRegex(text, r"(N|SIZE) \.\.\.|\[N\]|TakeAll")


class ManualTest(CliTest):
    """The manual page and the completion describe the options the command has."""

    def test_every_option_of_the_help_is_in_the_manual_and_completes(self):
        cli_dir = pathlib.Path(__file__).resolve().parent.parent
        manual = (cli_dir / "tarvel.1").read_text().replace("\\-", "-")
        for command in ["quality", "target", "lossless", "batch"]:
            with self.subTest(command):
                help_text = run(command, "--help").stdout
                options = set(re.findall(r"^  (?:-\w,)?(--[a-z][-a-z]*)", help_text, re.M)) - {"--help"}
                self.assertGreater(len(options), 2, help_text)
                for option in options:
                    self.assertRegex(manual, rf"\.(?:B|BI|BR) .*{option}\b", option)
                done = subprocess.run(
                    ["bash", "-c", 'source "$1"; COMP_WORDS=("$2" "$3" --); COMP_CWORD=2; _tarvel; echo "${COMPREPLY[*]}"',
                     "t", cli_dir / "tarvel.bash", CLI, command], capture_output=True, text=True, timeout=60)
                self.assertEqual(set(done.stdout.split()), options | {"--help"})


class SizeTest(CliTest):
    """SIZE goes to the library exactly: a 100 x 100 BMP cannot get under
    1254 bytes as BMP, so the library's failure names the budget it got."""

    def setUp(self):
        super().setUp()
        self.src = images.write_bmp(self.dir / "in.bmp", 100, 100)

    def target(self, size):
        return run("target", self.src, self.dir / "o.bmp", "--size", size)

    def test_budgets_reach_the_library_exactly(self):
        cases = {
            "1000": 1000, "100B": 100, "1K": 1000, "1k": 1000, "1KB": 1000, "1kb": 1000,
            "1KiB": 1024, "1.2K": 1200, "0.5K": 500, ".5K": 500, "1.0009K": 1000, "1.": 1,
            "0.0011M": 1100, "0.0011MB": 1100, "0.000001G": 1000, "0.001MiB": 1048, "0000012": 12,
        }
        for text, n in cases.items():
            with self.subTest(text):
                p = self.target(text)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertRegex(p.stderr, rf"^tarvel: target_size: could not get output <= {n} bytes \(best: 1254\)\n$")

    def test_largest_budgets(self):
        for text in ["2147483647", "2G", "1.5M", "2000MB", "1.9GiB"]:
            with self.subTest(text):
                p = self.target(text)
                self.assertEqual(p.returncode, 0, p.stderr)
        for text, n in [("2147483648", 2147483648), ("2.5G", 2500000000), ("2GiB", 2147483648), ("3000M", 3000000000)]:
            with self.subTest(text):
                self.assert_usage_error(self.target(text), f"({n} bytes) is more than the largest budget")

    def test_nonsense_is_rejected(self):
        for text in ["", "abc", "K", "-5", "+5", " 5", "5 K", "1e3", "1.5.5", "0x10", "inf", "nan",
                     "0", "0K", "0.0001", "1KK", "5 ", "10T", "1,5M", "99999999999999999999999999999", "0.5"]:
            with self.subTest(repr(text)):
                self.assert_usage_error(self.target(text), "--size")
        self.assertFalse((self.dir / "o.bmp").exists())


def make_selection_fixture(root):
    """A directory with every kind of entry batch must take or skip."""
    d = root / "in"
    d.mkdir()
    images.write_png(d / "icon.png", 24, 24, seed=1)
    images.write_png(d / "photo.JPG", 30, 20, seed=2)  # PNG data under a JPEG name
    images.write_bmp(d / "logo.BMP", 16, 16, seed=3)
    images.write_bmp(d / "scan.Jpeg", 20, 12, seed=4)
    images.write_png(d / ".png", 10, 10, seed=5)
    images.write_png(d / "caf\u00e9.pNg", 12, 12, seed=6)
    images.write_png(d / "archive.tar.bmp", 14, 9, seed=7)
    for skipped in ["icons.png.zip", "anim.gif", "noext", "photo.", "x.jpe", "notes.txt", "photo.jpg "]:
        images.write_png(d / skipped, 8, 8)
    (d / "broken.png").write_bytes(b"\x89PNG but not really")
    (d / "sub.png").mkdir()  # taken like a file, fails
    (d / "sub").mkdir()
    images.write_png(d / "sub" / "deep.png", 8, 8)  # not descended into
    return d


def listing(d):
    return {p.name: p.read_bytes() for p in d.iterdir()}


class BatchTest(CliTest):
    def test_to_converts_a_tree_under_new_extensions(self):
        src = self.dir / "src"
        (src / "sub").mkdir(parents=True)
        images.write_png(src / "a.png", 16, 8, alpha=True)
        images.write_bmp(src / "sub" / "b.bmp", 8, 6)
        for fmt, decoder in (("webp", ["dwebp", "-quiet", "{}", "-o", "{}.png"]), ("avif", ["avifdec", "{}", "{}.png"])):
            with self.subTest(fmt):
                out = self.dir / ("out_" + fmt)
                p = run("batch", "-r", src, out, "--to", fmt, "-j", "2")
                self.assertEqual(p.returncode, 0, p.stderr)
                made = sorted(str(f.relative_to(out)) for f in out.rglob("*") if f.is_file())
                self.assertEqual(made, ["a." + fmt, "sub/b." + fmt])
                for name, size in (("a." + fmt, (16, 8)), ("sub/b." + fmt, (8, 6))):
                    path = str(out / name)
                    subprocess.run([a.format(path) for a in decoder], check=True, capture_output=True)
                    with Image.open(path + ".png") as im:
                        self.assertEqual(im.size, size)
                        self.assertEqual(im.mode == "RGBA", name.startswith("a."))  # alpha kept

    def test_to_refuses_two_inputs_for_one_output(self):
        src = self.dir / "src"
        src.mkdir()
        images.write_png(src / "a.png", 8, 8)
        images.write_bmp(src / "a.bmp", 8, 8)
        p = run("batch", src, self.dir / "out", "--to", "jpeg", "-j", "1")
        self.assertEqual(p.returncode, 1)
        self.assertIn("a.png would write", p.stderr)
        self.assertEqual(images.kind(self.dir / "out" / "a.jpeg"), "jpeg")

    def test_selects_exactly_what_the_library_selects(self):
        src = make_selection_fixture(self.dir)
        ref = subprocess.run([REFERENCE, src, self.dir / "by_library", "60"], capture_output=True, text=True)
        self.assertEqual(ref.returncode, 0, ref.stderr)
        written_by_library = int(ref.stdout.splitlines()[0])
        p = run("batch", src, self.dir / "by_cli", "-q", "60")
        self.assertEqual(p.returncode, 1)  # broken.png and sub.png fail
        ours, theirs = listing(self.dir / "by_cli"), listing(self.dir / "by_library")
        self.assertEqual(sorted(ours), sorted(theirs))
        self.assertEqual(ours, theirs)  # byte for byte
        self.assertEqual(written_by_library, len(ours))
        self.assertEqual(
            sorted(ours), sorted([".png", "archive.tar.bmp", "caf\u00e9.pNg", "icon.png", "logo.BMP",
                                  "photo.JPG", "scan.Jpeg"]))
        self.assertEqual(images.kind(self.dir / "by_cli" / "photo.JPG"), "jpeg")
        summary = p.stdout.splitlines()[-1]
        self.assertTrue(summary.startswith(f"batch: 9 files, 2 failed; "), summary)
        self.assertEqual(p.stderr.splitlines(), [f"tarvel: cannot decode {src}/broken.png (truncated)",
                                                 f"tarvel: cannot read {src}/sub.png (Is a directory)"])

    def test_joined_paths_over_1023_bytes_fail_like_the_library(self):
        deep = self.dir
        while len(str(deep)) < 760:
            deep = deep / ("d" * 60)
        deep.mkdir(parents=True)
        long_name = "n" * (1023 - len(str(deep)) - 1 - 4 + 1) + ".png"  # one byte too many when joined
        fits = "f" * (1023 - len(str(deep)) - 1 - 4) + ".png"  # exactly 1023 bytes joined
        for name in (long_name, fits):
            images.write_png(deep / name, 8, 8)
        ref = subprocess.run([REFERENCE, deep, self.dir / "by_library", "50"], capture_output=True, text=True)
        p = run("batch", deep, self.dir / "by_cli", "-q", "50")
        self.assertEqual(ref.stdout.splitlines()[0], "1")
        self.assertEqual(listing(self.dir / "by_cli"), listing(self.dir / "by_library"))
        self.assertEqual(sorted(os.listdir(self.dir / "by_cli")), [fits])
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stderr, f"tarvel: batch: path too long for {long_name}\n")

    def test_output_is_the_same_for_every_job_count(self):
        src = self.dir / "in"
        src.mkdir()
        for i in range(12):
            images.write_png(src / f"img{i:02}.png", 16 + 3 * i, 12 + 2 * i, seed=i)
        (src / "bad1.jpg").write_bytes(b"nope")
        (src / "bad2.bmp").write_bytes(b"BMnope")
        results = {}
        for j in [1, 2, 5, 40]:
            for json_flag in [[], ["--json"]]:
                out = self.dir / f"out{j}{len(json_flag)}"
                p = run("batch", src, out, "-j", j, "-q", "50", *json_flag)
                results.setdefault(bool(json_flag), []).append((p.returncode, p.stdout, p.stderr, listing(out)))
        for json_mode, runs in results.items():
            with self.subTest(json=json_mode):
                for r in runs[1:]:
                    self.assertEqual(r, runs[0])
        code, text, errors, files = results[False][0]
        self.assertEqual(code, 1)
        self.assertNotIn("\r", text)
        self.assertNotIn("\033", text)
        names = sorted(files)
        out1 = self.dir / "out10"
        expected = [line(n, os.path.getsize(src / n), len(files[n]), decoded_size(src / n), decoded_size(out1 / n))
                    for n in names]
        total_in = sum(os.path.getsize(src / n) for n in names)
        total_out = sum(len(files[n]) for n in names)
        saved = total_in - total_out
        expected.append(f"batch: 14 files, 2 failed; {human(total_in)} \u2192 {human(total_out)}, "
                        f"saved {human(saved)} ({change(total_in, total_out)})")
        self.assertEqual(text.splitlines(), expected)
        self.assertEqual(errors.splitlines(), [f"tarvel: unsupported image format: {src}/bad1.jpg",
                                               f"tarvel: cannot decode {src}/bad2.bmp (truncated)"])
        # --json: one line per file in name order, "file" first, then the
        # library's record or the error (also on standard error).
        json_lines = results[True][0][1].splitlines()
        self.assertTrue(all(x.startswith('{"file":') for x in json_lines), json_lines)
        records = [json.loads(x) for x in json_lines]
        self.assertEqual([r["file"] for r in records], ["bad1.jpg", "bad2.bmp"] + names)
        self.assertEqual(records[:2], [{"file": "bad1.jpg", "error": f"unsupported image format: {src}/bad1.jpg"},
                                       {"file": "bad2.bmp", "error": f"cannot decode {src}/bad2.bmp (truncated)"}])
        self.assertEqual(results[True][0][2], errors)
        for r, n in zip(records[2:], names):
            self.assertEqual(list(r)[0], "file")
            self.assert_record(r, src / n, self.dir / "out10" / n, quality=None if n.endswith(".png") else 50)

    def test_one_file_is_the_same_at_every_thread_count(self):
        png = images.write_png(self.dir / "in.png", 700, 500, seed=3)
        for args in (["lossless"], ["quality", "-q", "60"], ["target", "-s", "200K"]):
            with self.subTest(args):
                outs = []
                for j in ([], ["-j", "1"], ["-j", "3"]):
                    out = self.dir / f"o{len(outs)}.png"
                    p = run(args[0], png, out, *args[1:], *j)
                    self.assertEqual(p.returncode, 0, p.stderr)
                    outs.append(out.read_bytes())
                self.assertEqual(outs[1:], outs[:1] * 2)

    def test_directory_level_outcomes(self):
        """Each ends the batch with one line before any file is tried, and
        makes nothing."""
        empty = self.dir / "empty"
        empty.mkdir()
        (empty / "notes.txt").write_text("x")
        (empty / "sub").mkdir()
        images.write_png(empty / "sub" / "deep.png", 8, 8)  # below the top: only -r takes it
        src = self.dir / "in"
        src.mkdir()
        images.write_png(src / "a.png", 10, 10)
        images.write_png(src / "b.png", 12, 12)
        (self.dir / "plain").write_text("a file where OUT_DIR should be")
        cases = [
            (["batch", empty, self.dir / "made"], f"batch: no images found in {empty}"),
            (["batch", "-q", "50", empty, self.dir / "made", "--json"], f"batch: no images found in {empty}"),
            (["batch", self.dir / "missing", self.dir / "made"], f"batch: cannot open input dir {self.dir / 'missing'}"),
            (["batch", src, self.dir / "no" / "parent"],
             f"batch: cannot make output dir {self.dir / 'no' / 'parent'} (No such file or directory)"),
            (["batch", "-r", src, self.dir / "plain"], f"batch: cannot make output dir {self.dir / 'plain'} (Not a directory)"),
            (["batch", src, self.dir / "plain" / "x", "--json"],
             f"batch: cannot make output dir {self.dir / 'plain' / 'x'} (Not a directory)"),
        ]
        for args, text in cases:
            with self.subTest(args):
                p = run(*args)
                self.assertEqual((p.returncode, p.stdout, p.stderr), (1, "", f"tarvel: {text}\n"))
                self.assertFalse((self.dir / "made").exists())
                self.assertFalse((self.dir / "no").exists())
        p = run("batch", "-r", empty, self.dir / "made")
        self.assertEqual((p.returncode, sorted(os.listdir(self.dir / "made"))), (0, ["sub"]))

        ok = run("batch", src, self.dir / "good", "-q", "100")
        self.assertEqual((ok.returncode, ok.stderr), (0, ""))
        self.assertEqual(sorted(os.listdir(self.dir / "good")), ["a.png", "b.png"])

    def test_a_worker_that_dies_fails_only_its_file(self):
        src = self.dir / "in"
        src.mkdir()
        for name in ["a.png", "b_crash.png", "c.png", "d_crash.png", "e.png"]:
            images.write_png(src / name, 10, 10)
        env = dict(os.environ, LD_PRELOAD=CRASH_PRELOAD,
                   ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
        outs = []
        for j in [1, 3]:
            p = run("batch", src, self.dir / f"out{j}", "-j", j, env=env)
            outs.append((p.returncode, p.stdout, p.stderr))
            self.assertEqual(sorted(os.listdir(self.dir / f"out{j}")), ["a.png", "c.png", "e.png"])
        self.assertEqual(outs[0], outs[1])
        code, text, errors = outs[0]
        self.assertEqual(code, 1)
        self.assertIn("batch: 5 files, 2 failed", text)
        self.assertEqual(len(errors.splitlines()), 2, errors)
        self.assertRegex(errors, rf"^tarvel: batch: worker for {src}/b_crash.png killed by signal 6 ")

    def test_batch_starts_the_most_pixels_first_with_two_threads(self):
        # A flat picture of many pixels is the smallest file of its batch:
        # the work its header tells (PNG's IHDR, a JPEG frame) puts it first
        # in the queue, on two threads (its share of the work), while the
        # small files started beside it take one each. A JPEG made into a
        # JPEG decodes on one thread before its threads start and takes
        # four times its share: here every core.
        for kind, name in [("PNG", "flat.png"), ("JPEG", "flat.jpg")]:
            with self.subTest(kind):
                src = self.dir / kind / "in"
                src.mkdir(parents=True)
                for i in range(6):
                    images.write_png(src / f"noise{i}.png", 160, 160, seed=i, noise=255)
                mode = "RGBA" if kind == "PNG" else "RGB"
                Image.new(mode, (2000, 1500), (40, 90, 160, 255)[:len(mode)]).save(src / name)
                self.assertLess(os.path.getsize(src / name), min(os.path.getsize(p) for p in src.glob("noise*")))
                log = self.dir / kind / "calls.txt"
                env = dict(os.environ, LD_PRELOAD=CRASH_PRELOAD, TARVEL_TEST_CALL_LOG=str(log),
                           ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
                p = run("batch", src, self.dir / kind / "out", "-j", 3, "--quiet", env=env)
                self.assertEqual((p.returncode, p.stderr), (0, ""))
                calls = dict(line.rsplit(" ", 1) for line in log.read_text().splitlines())
                self.assertEqual(len(calls), 7, calls)
                # The three workers start on the first three of the queue,
                # the large file and the first two small ones.
                threads = {n: calls[str(src / n)] for n in [name, "noise0.png", "noise1.png"]}
                large = "2" if kind == "PNG" else "3"
                self.assertEqual(threads, {name: large, "noise0.png": "1", "noise1.png": "1"}, calls)

    def test_progress_bar_only_on_a_terminal(self):
        src = self.dir / "in"
        src.mkdir()
        for i in range(4):
            images.write_png(src / f"p{i}.png", 20, 20, seed=i)
        master, slave = pty.openpty()
        proc = subprocess.Popen([CLI, "batch", src, self.dir / "out", "-j", "2"], stdout=slave,
                                stderr=subprocess.PIPE)
        os.close(slave)
        seen = b""
        while True:
            ready, _, _ = select.select([master], [], [], 60)
            if not ready:
                break
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the terminal closes when the command ends
                break
            if not chunk:
                break
            seen += chunk
        os.close(master)
        self.assertEqual(proc.wait(timeout=60), 0)
        text = seen.decode()
        self.assertRegex(text, r"\[[#.]{30}\] \d/4 files, saved ")
        # Every result line and the summary still arrive, with the bar cleared.
        visible = re.sub(r"\r\033\[K(\[[^\n\r]*)?", "", text).replace("\r\n", "\n")
        lines = visible.splitlines()
        self.assertEqual([x.split()[0] for x in lines[:4]], ["p0.png", "p1.png", "p2.png", "p3.png"])
        self.assertTrue(lines[4].startswith("batch: 4 files, 0 failed"), lines)


def write_jpeg(path, width, height, quality, seed=1):
    """A JPEG written by Pillow from the fixture pixels."""
    rows = images.pixels(width, height, seed)
    Image.frombytes("RGB", (width, height), b"".join(rows)).save(path, quality=quality)
    return path


def decoded_size(path):
    """(width, height) of a file Pillow decodes fully; raises if it cannot."""
    with Image.open(path) as im:
        im.load()
        return im.size


def make_tree(root):
    """A tree as a photo library has it, with the awkward entries in it."""
    t = root / "tree"
    (t / "2023" / "summer" / "beach").mkdir(parents=True)
    (t / "docs").mkdir()
    (t / "empty").mkdir()
    write_jpeg(t / "top.jpg", 40, 30, 70, seed=1)
    images.write_png(t / "2023" / "icon.png", 24, 24, seed=2)
    write_jpeg(t / "2023" / "summer" / "a.JPG", 48, 32, 80, seed=3)
    images.write_bmp(t / "2023" / "summer" / "beach" / "deep.bmp", 20, 20, seed=4)
    (t / "docs" / "notes.txt").write_text("not an image")
    (t / "docs" / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\n but cut")
    os.symlink("..", t / "2023" / "loop")  # a loop back to the top
    os.symlink("../2023", t / "docs" / "link.png")  # a link to a directory, named like an image
    return t


TREE_WRITTEN = ["2023/icon.png", "2023/summer/a.JPG", "2023/summer/beach/deep.bmp", "top.jpg"]
TREE_FAILED = ["docs/broken.png", "docs/link.png"]  # a cut PNG; a link to a directory


def tree_files(d):
    return sorted(str(p.relative_to(d)) for p in d.rglob("*") if p.is_file() and not p.is_symlink())


class TreeTest(CliTest):
    def test_r_mirrors_the_tree_and_names_every_json_line(self):
        t = make_tree(self.dir)
        for j in [1, 3]:
            with self.subTest(jobs=j):
                out = self.dir / f"out{j}"
                p = run("batch", "-r", t, out, "-q", "60", "-j", j, "--json")
                self.assertEqual(p.returncode, 1)
                self.assertEqual(tree_files(out), TREE_WRITTEN)
                self.assertFalse((out / "empty").exists())  # only directories that hold images
                for name in TREE_WRITTEN:  # PNG output at -q 60 keeps about 60 % of the pixels
                    w, h = decoded_size(t / name)
                    self.assertEqual(decoded_size(out / name), (w, h) if name[-4:] != ".png" else (19, 19))
                records = [json.loads(x) for x in p.stdout.splitlines()]
                self.assertEqual([r["file"] for r in records], sorted(TREE_WRITTEN + TREE_FAILED))
                errors = []
                for r in records:
                    if r["file"] in TREE_FAILED:
                        self.assertEqual(list(r), ["file", "error"])
                        self.assertIn(f"{t}/{r['file']}", r["error"])
                        errors.append("tarvel: " + r["error"])
                    else:
                        self.assertEqual((r["input_size"], r["output_size"]),
                                         (os.path.getsize(t / r["file"]), os.path.getsize(out / r["file"])))
                self.assertEqual(p.stderr.splitlines(), errors)  # the same texts, in the same order

        # The plain lines and the summary count the whole tree.
        p = run("batch", "--recursive", t, self.dir / "plain", "-q", "60")
        self.assertEqual([x.split("  ")[0] for x in p.stdout.splitlines()[:-1]], TREE_WRITTEN)
        self.assertTrue(p.stdout.splitlines()[-1].startswith("batch: 6 files, 2 failed; "), p.stdout)

        # Without -r the subdirectories stay out, as in the library's batch.
        p = run("batch", t, self.dir / "flat", "-q", "60")
        self.assertEqual((p.returncode, tree_files(self.dir / "flat")), (0, ["top.jpg"]))

    def test_an_output_inside_the_tree_is_not_compressed_again(self):
        t = make_tree(self.dir)
        for _ in range(2):
            p = run("batch", "-r", t, t / "small", "-q", "60")
            self.assertEqual(p.returncode, 1)
            self.assertTrue(p.stdout.splitlines()[-1].startswith("batch: 6 files, "), p.stdout)
        self.assertEqual(tree_files(t / "small"), TREE_WRITTEN)

    def test_list_prints_the_selection_and_writes_nothing(self):
        t = make_tree(self.dir)
        p = run("batch", "-r", "--list", t, self.dir / "never")
        self.assertEqual((p.returncode, p.stderr), (0, ""))
        self.assertEqual(p.stdout.splitlines(), sorted(TREE_WRITTEN + TREE_FAILED))
        p = run("batch", "--list", "--json", t, self.dir / "never")
        # With each file the work it is likely to take: the bytes of its
        # pixels by its frame header (40 x 30 x 3), or its size if larger.
        work = max(40 * 30 * 3, os.path.getsize(t / "top.jpg"))
        self.assertEqual(p.stdout, '{"file":"top.jpg","work":%d}\n' % work)
        self.assertFalse((self.dir / "never").exists())

    def test_json_names_round_trip_to_the_bytes_of_the_file_name(self):
        src = self.dir / "in"
        src.mkdir()
        names = [b"caf\xc3\xa9.png", b"latin\xe9.png", b'quote"back\\slash.png', b"tab\there.png"]
        for n in names:
            images.write_png(os.fsencode(src) + b"/" + n, 8, 8)
        p = subprocess.run([CLI, "batch", src, self.dir / "out", "--json"], capture_output=True, timeout=60,
                           env=dict(os.environ, LC_ALL="C.UTF-8"))
        self.assertEqual(p.returncode, 0, p.stderr)
        got = [os.fsencode(json.loads(x.decode("utf-8"))["file"]) for x in p.stdout.splitlines()]
        self.assertEqual(got, sorted(names))

    def test_plain_lines_show_control_characters_as_question_marks(self):
        src = self.dir / "in"
        src.mkdir()
        for n in [b"line\nfeed.png", b"tab\there.png", b"plain.png"]:
            images.write_png(os.fsencode(src) + b"/" + n, 8, 8)
        p = subprocess.run([CLI, "batch", src, self.dir / "out", "-j", "1"], capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        lines = p.stdout.decode("utf-8", "replace").splitlines()
        files = sorted(line.split("  ")[0] for line in lines if "\u2192" in line and not line.startswith("batch:"))
        self.assertEqual(files, ["line?feed.png", "plain.png", "tab?here.png"], lines)


class NeverLargerTest(CliTest):
    def test_an_output_that_would_grow_is_the_input(self):
        photo = write_jpeg(self.dir / "photo.jpg", 64, 48, 50)
        flat = images.write_png(self.dir / "flat.png", 64, 48, noise=0)
        scan = images.write_bmp(self.dir / "scan.bmp", 30, 20)
        cases = [
            # label, args, input, output, kept
            ("JPEG at 100 grows", ["quality", photo, "o1.jpg", "-q", "100"], photo, "o1.jpg", True),
            ("lossless JPEG never grows", ["lossless", photo, "o2.jpg"], photo, "o2.jpg", False),
            ("BMP budget above the input", ["target", scan, "o3.bmp", "-s", "1M"], scan, "o3.bmp", True),
            ("another format is never swapped", ["lossless", photo, "o4.png"], photo, "o4.png", False),
            ("a smaller output stays", ["quality", photo, "o5.jpg", "-q", "10"], photo, "o5.jpg", False),
            ("no extension: the input's format", ["quality", photo, "o6", "-q", "100"], photo, "o6", True),
            ("PNG at full size grows", ["lossless", flat, "o7.bmp"], flat, "o7.bmp", False),
        ]
        for label, args, src, out, kept in cases:
            with self.subTest(label):
                plain = run(*args, cwd=self.dir)
                self.assertEqual(plain.returncode, 0, plain.stderr)
                grown = os.path.getsize(self.dir / out)
                p = run(*args, "--never-larger", "--json", cwd=self.dir)
                self.assertEqual((p.returncode, p.stderr), (0, ""))
                record = json.loads(p.stdout)
                data = (self.dir / out).read_bytes()
                n_in = os.path.getsize(src)
                if kept:
                    self.assertGreaterEqual(grown, n_in)
                    self.assertEqual(data, src.read_bytes())
                    self.assert_record(record, src, self.dir / out, kept=True)
                    self.assertIn("(0.0 %, input kept)", run(*args, "--never-larger", cwd=self.dir).stdout)
                else:
                    self.assertEqual(len(data), grown)
                    self.assertEqual((record["input_size"], record["output_size"]), (n_in, grown))
                    coefficients = args[0] == "lossless" and images.kind(src) == images.kind(self.dir / out) == "jpeg"
                    self.assert_record(record, src, self.dir / out, decoded=not coefficients)
                decoded_size(self.dir / out)
        self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".tarvel")], [])

    def test_failures_name_the_output_and_leave_it_alone(self):
        photo = write_jpeg(self.dir / "photo.jpg", 64, 48, 50)
        (self.dir / "old.jpg").write_bytes(b"previous")
        cases = [
            (["quality", photo, "no/such/o.jpg", "-q", "100"], r"cannot write no/such/o\.jpg \(No such file or directory\)"),
            (["quality", "missing.jpg", "old.jpg"], r"cannot read missing.jpg \(No such file or directory\)"),
            (["target", photo, "old.jpg", "-s", "10"], r"target_size: could not get output <= 10 bytes \(best: \d+\)"),
        ]
        for args, text in cases:
            with self.subTest(args):
                p = run(*args, "--never-larger", cwd=self.dir)
                self.assertEqual((p.returncode, p.stdout), (1, ""))
                self.assertRegex(p.stderr, "^tarvel: " + text + "\n$")
                self.assertEqual((self.dir / "old.jpg").read_bytes(), b"previous")
        self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".tarvel")], [])

    def test_batch_counts_the_files_kept(self):
        src = self.dir / "in"
        src.mkdir()
        write_jpeg(src / "a.jpg", 64, 48, 40, seed=1)
        write_jpeg(src / "b.jpg", 64, 48, 40, seed=2)
        images.write_bmp(src / "c.bmp", 30, 30)  # a BMP stays a BMP of the same size: kept
        images.write_png(src / "d.png", 40, 40)  # shrinks at quality 95
        p = run("batch", src, self.dir / "out", "-q", "95", "--never-larger", "-j", "2")
        self.assertEqual((p.returncode, p.stderr), (0, ""))
        for n in ["a.jpg", "b.jpg", "c.bmp"]:
            self.assertEqual((self.dir / "out" / n).read_bytes(), (src / n).read_bytes())
        self.assertLess(os.path.getsize(self.dir / "out" / "d.png"), os.path.getsize(src / "d.png"))
        self.assertTrue(p.stdout.splitlines()[-1].startswith("batch: 4 files, 0 failed, 3 kept as they were; "), p.stdout)


class InPlaceTest(CliTest):
    def setUp(self):
        super().setUp()
        self.src = self.dir / "photos"
        (self.src / "sub").mkdir(parents=True)
        write_jpeg(self.src / "a.jpg", 64, 48, 95, seed=1)
        # Optimized tables at a low quality: quality 60 makes it larger.
        rows = images.pixels(64, 48, 2)
        Image.frombytes("RGB", (64, 48), b"".join(rows)).save(self.src / "sub" / "b.jpg", quality=20, optimize=True)
        images.write_png(self.src / "c.png", 40, 40)
        self.before = {p: p.read_bytes() for p in self.src.rglob("*.*")}

    def test_the_same_directory_is_refused_by_identity(self):
        os.symlink("photos", self.dir / "alias")
        for out in [self.src, self.dir / "alias", self.src / "sub" / "..", "."]:
            for extra in [[], ["-r"], ["--never-larger", "--json"]]:
                with self.subTest(out=out, extra=extra):
                    p = run("batch", self.src if out != "." else ".", out, *extra, cwd=self.src)
                    self.assertEqual((p.returncode, p.stdout), (2, ""))
                    self.assertIn("OUT_DIR is IN_DIR", p.stderr)
                    self.assertIn("--in-place", p.stderr)
        self.assertEqual({p: p.read_bytes() for p in self.src.rglob("*.*")}, self.before)

    def test_in_place_replaces_each_file_whole(self):
        p = run("batch", "-r", "--in-place", "--never-larger", self.src, self.src, "-q", "60")
        self.assertEqual((p.returncode, p.stderr), (0, ""))
        after = {p: p.read_bytes() for p in self.src.rglob("*.*")}
        self.assertEqual(sorted(after), sorted(self.before))  # no stray temporary files
        self.assertEqual(after[self.src / "sub" / "b.jpg"], self.before[self.src / "sub" / "b.jpg"])  # would grow
        for f in [self.src / "a.jpg", self.src / "c.png"]:
            self.assertLess(len(after[f]), len(self.before[f]))
        for f in after:
            self.assertEqual(decoded_size(f), (64, 48) if f.suffix == ".jpg" else (31, 31))
        self.assertIn("1 kept as they were", p.stdout)

    def test_a_worker_killed_in_place_leaves_the_original(self):
        victim = self.src / "crash.png"
        images.write_png(victim, 30, 30)
        original = victim.read_bytes()
        env = dict(os.environ, LD_PRELOAD=CRASH_PRELOAD,
                   ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
        p = run("batch", "--in-place", self.src, self.src, env=env)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(victim.read_bytes(), original)
        self.assertEqual(sorted(n for n in os.listdir(self.src) if n.startswith(".")), [])


FOREIGN_UID = 12345  # an owner that is not the one running the tests (needs root to set)


class ReplacementTest(CliTest):
    """A replaced file keeps its mode, its owner and a symbolic link at its
    path, on each path that replaces one."""

    def make_victims(self, d):
        """Three outputs to be replaced: mode 600, another owner, and a
        symbolic link to a file in another directory. Returns (name,
        check) pairs; check(before) asserts what must survive."""
        d.mkdir(exist_ok=True)
        (self.dir / "elsewhere").mkdir(exist_ok=True)
        victims = []
        private = write_jpeg(d / "private.jpg", 64, 48, 95, seed=1)
        os.chmod(private, 0o600)
        victims.append(("private.jpg", lambda p: self.assertEqual(os.stat(p).st_mode & 0o7777, 0o600)))
        if os.geteuid() == 0:
            foreign = write_jpeg(d / "foreign.jpg", 64, 48, 95, seed=2)
            os.chmod(foreign, 0o640)
            os.chown(foreign, FOREIGN_UID, FOREIGN_UID)
            victims.append(("foreign.jpg", lambda p: self.assertEqual(
                (os.stat(p).st_uid, os.stat(p).st_gid, os.stat(p).st_mode & 0o7777), (FOREIGN_UID, FOREIGN_UID, 0o640))))
        target = write_jpeg(self.dir / "elsewhere" / f"{d.name}-target.jpg", 64, 48, 95, seed=3)
        os.symlink(target, d / "link.jpg")
        victims.append(("link.jpg", lambda p: self.assertEqual(os.readlink(p), str(target))))
        return victims

    def check(self, path, survives, before):
        survives(path)
        after = path.read_bytes()  # through the link, if it is one
        self.assertNotEqual(after, before)
        self.assertEqual(decoded_size(path), (64, 48))

    def test_in_place_never_larger_and_batch_in_place(self):
        src = write_jpeg(self.dir / "src.jpg", 64, 48, 30, seed=9)
        runs = [
            ("in place", lambda d, name: run("quality", d / name, d / name, "-q", "40")),
            ("in place, never larger", lambda d, name: run("quality", "--never-larger", d / name, d / name, "-q", "40")),
            ("never larger over an output", lambda d, name: run("quality", src, d / name, "-q", "60", "--never-larger")),
            ("never larger keeps the input", lambda d, name: run("quality", src, d / name, "-q", "100", "--never-larger")),
            ("target in place", lambda d, name: run("target", d / name, d / name, "-s", "2K")),
        ]
        for label, command in runs:
            d = self.dir / label.replace(" ", "_").replace(",", "")
            for name, survives in self.make_victims(d):
                with self.subTest(label, file=name):
                    before = (d / name).read_bytes()
                    p = command(d, name)
                    self.assertEqual((p.returncode, p.stderr), (0, ""))
                    self.check(d / name, survives, before)
                    if label == "never larger keeps the input":
                        self.assertEqual((d / name).read_bytes(), src.read_bytes())
            self.assertEqual(sorted(os.listdir(d)), sorted(n for n, _ in self.make_victims(self.dir / "count")))
            subprocess.run(["rm", "-r", self.dir / "count"], check=True)

        d = self.dir / "batch"
        victims = self.make_victims(d)
        before = {name: (d / name).read_bytes() for name, _ in victims}
        for extra in [["-q", "40"], ["-j", "2", "--never-larger", "-q", "20"]]:
            p = run("batch", "--in-place", d, d, *extra)
            self.assertEqual((p.returncode, p.stderr), (0, ""))
            for name, survives in victims:
                with self.subTest("batch --in-place", file=name, extra=extra):
                    self.check(d / name, survives, before[name])
                    before[name] = (d / name).read_bytes()
            self.assertEqual(sorted(os.listdir(d)), sorted(before))


class StreamTest(CliTest):
    """- as IN or OUT: the bytes are those the same command writes to a file."""

    def run_bytes(self, *args, stdin=b""):
        return subprocess.run([CLI, *map(str, args)], input=stdin, capture_output=True, timeout=120,
                              env=dict(os.environ, LC_ALL="C.UTF-8"))

    def test_streams_give_the_bytes_of_files(self):
        png = images.write_png(self.dir / "in.png", 60, 40)
        photo = write_jpeg(self.dir / "photo.jpg", 64, 48, 95)
        cases = [
            # args with IN and OUT as files, the format written to standard output
            (["quality", png, "f.png", "-q", "50"], "png"),
            (["quality", photo, "f.jpg", "-q", "40"], "jpeg"),
            (["target", photo, "f.jpg", "-s", "1500"], "jpeg"),
            (["lossless", png, "f.png"], "png"),
            (["quality", photo, "f.jpg", "-q", "100", "--never-larger"], "jpeg"),
        ]
        for args, fmt in cases:
            with self.subTest(args):
                src, out = args[1], self.dir / args[2]
                p = run(*args, cwd=self.dir)
                self.assertEqual(p.returncode, 0, p.stderr)
                expected = out.read_bytes()
                out.unlink()
                to_stdout = self.run_bytes(args[0], src, "-", *args[3:])
                self.assertEqual((to_stdout.returncode, to_stdout.stderr), (0, b""))
                self.assertEqual(to_stdout.stdout, expected)
                both = self.run_bytes(args[0], "-", "-", *args[3:], stdin=src.read_bytes())
                self.assertEqual((both.returncode, both.stdout), (0, expected), both.stderr)
                from_stdin = self.run_bytes(args[0], "-", out, *args[3:], stdin=src.read_bytes())
                self.assertEqual(from_stdin.returncode, 0, from_stdin.stderr)
                self.assertEqual(out.read_bytes(), expected)
                self.assertEqual(images.kind(out), fmt)
                n_in, n_out = os.path.getsize(src), len(expected)
                self.assertTrue(from_stdin.stdout.decode().startswith(f"-  {human(n_in)} \u2192 {human(n_out)}  ("),
                                from_stdin.stdout)
                # The result line, asked for, goes to standard error beside the image bytes.
                record = self.run_bytes(args[0], src, "-", "--json", *args[3:])
                self.assertEqual(record.stdout, expected)
                self.assertEqual(json.loads(record.stderr)["output_size"], n_out)
        self.assertEqual(sorted(os.listdir(self.dir)), ["f.jpg", "f.png", "in.png", "photo.jpg"])  # nothing beside

    def test_stream_failures(self):
        png = images.write_png(self.dir / "in.png", 20, 20)
        (self.dir / "old.jpg").write_bytes(b"previous")
        cases = [
            (["quality", "-", "-"], b"not an image", 1, "tarvel: unsupported image format: standard input"),
            (["quality", "-", "old.jpg"], b"not an image", 1, "tarvel: unsupported image format: standard input"),
            (["quality", "-", "old.jpg"], b"", 1, r"tarvel: cannot read standard input \(empty file\)"),
            (["quality", "missing.png", "-"], b"", 1, r"tarvel: cannot read missing.png \(No such file or directory\)"),
            (["target", "-", "-", "-s", "10"], png.read_bytes(), 1, r"tarvel: target_size: could not get output <= 10 bytes \(best: \d+\)"),
            (["quality", "-d", "out", "-", png], b"", 2, r"tarvel: - \(standard input\) cannot be one of the inputs of -d"),
        ]
        for args, stdin, code, text in cases:
            with self.subTest(args, stdin=stdin[:4]):
                p = subprocess.run([CLI, *map(str, args)], input=stdin, capture_output=True, timeout=60, cwd=self.dir)
                self.assertEqual((p.returncode, p.stdout), (code, b""))
                self.assertRegex(p.stderr.decode(), "^" + text + "\n")
                self.assertEqual((self.dir / "old.jpg").read_bytes(), b"previous")

    def test_image_bytes_never_go_to_a_terminal(self):
        png = images.write_png(self.dir / "in.png", 20, 20)
        master, slave = pty.openpty()
        p = subprocess.run([CLI, "quality", png, "-"], stdout=slave, stderr=subprocess.PIPE, timeout=60)
        os.close(slave)
        try:  # the terminal reads as closed when nothing was written to it
            written = os.read(master, 4096) if select.select([master], [], [], 0)[0] else b""
        except OSError:
            written = b""
        os.close(master)
        self.assertEqual((p.returncode, written), (2, b""))
        self.assertEqual(p.stderr.decode(), "tarvel: will not write image bytes to a terminal; redirect standard "
                                            "output or name OUT\n")


class VerboseTest(CliTest):
    def test_v_says_what_was_chosen(self):
        png = images.write_png(self.dir / "in.png", 60, 40)
        photo = write_jpeg(self.dir / "photo.jpg", 64, 48, 30)
        cases = [
            (["quality", png, "o.jpg", "-q", "40"], r"jpeg, quality 40, 60x40$"),
            (["quality", png, "o.png", "-q", "50"], r"60\u00d740 \u2192 (\d+)\u00d7(\d+)  png, scale (\d+) %$"),
            (["target", png, "o.bmp", "-s", "4K"], r"60\u00d740 \u2192 (\d+)\u00d7(\d+)  bmp, scale (\d+) %$"),
            (["quality", photo, "o2.jpg", "-q", "100", "--never-larger"], r"input kept\)  jpeg, the input's bytes, 64x48$"),
        ]
        for args, tail in cases:
            with self.subTest(args):
                p = run(*args, "-v", cwd=self.dir)
                self.assertEqual((p.returncode, p.stderr), (0, ""))
                m = re.search(tail, p.stdout.rstrip("\n"))
                self.assertIsNotNone(m, p.stdout)
                quiet = run(*args, cwd=self.dir).stdout.rstrip("\n")
                self.assertTrue(p.stdout.startswith(quiet + "  "), (quiet, p.stdout))  # the plain line, then more
                if m.groups():
                    w, h = decoded_size(self.dir / args[2])
                    self.assertEqual((int(m.group(1)), int(m.group(2))), (w, h))
                    self.assertLessEqual(abs(60 * int(m.group(3)) / 100 - w), 1)


class OutputControlTest(CliTest):
    def test_many_inputs_into_a_directory(self):
        a = images.write_png(self.dir / "a.png", 30, 20, seed=1)
        (self.dir / "sub").mkdir()
        b = images.write_bmp(self.dir / "sub" / "b.bmp", 16, 16, seed=2)
        c = write_jpeg(self.dir / "c.jpg", 40, 30, 90)
        p = run("quality", "-q", "100", a, b, "-d", "out", c, "--json", cwd=self.dir)
        self.assertEqual((p.returncode, p.stderr), (0, ""))
        records = [json.loads(x) for x in p.stdout.splitlines()]
        self.assertEqual([r["file"] for r in records], [str(a), str(b), str(c)])
        for r, src in zip(records, [a, b, c]):
            out = self.dir / "out" / src.name
            self.assertEqual(images.kind(out), images.kind(src))
            self.assertEqual(decoded_size(out), decoded_size(src))
            self.assertEqual((r["input_size"], r["output_size"]), (os.path.getsize(src), os.path.getsize(out)))
        plain = run("lossless", a, "missing.png", c, "-d", "plain", cwd=self.dir)
        self.assertEqual(plain.returncode, 1)
        self.assertEqual(plain.stderr, "tarvel: cannot read missing.png (No such file or directory)\n")
        self.assertEqual([x.split("  ")[0] for x in plain.stdout.splitlines()], [str(a), str(c)])
        self.assertEqual(sorted(os.listdir(self.dir / "plain")), ["a.png", "c.jpg"])
        p = run("quality", a, c, "-d", "no/such", cwd=self.dir)
        self.assertEqual((p.returncode, p.stdout, p.stderr),
                         (1, "", "tarvel: cannot make output dir no/such (No such file or directory)\n"))

    def test_no_clobber_leaves_every_existing_output(self):
        src = self.dir / "in"
        src.mkdir()
        images.write_png(src / "a.png", 20, 20, seed=1)
        images.write_png(src / "b.png", 20, 20, seed=2)
        (self.dir / "out").mkdir()
        (self.dir / "out" / "a.png").write_bytes(b"keep me")
        (self.dir / "one.jpg").write_bytes(b"keep me too")
        cases = [
            (["quality", src / "a.png", "one.jpg", "-n"], "one.jpg", f"{src / 'a.png'}  skipped (output exists)"),
            (["quality", "--no-clobber", src / "a.png", "one.jpg", "--json"], "one.jpg", '{"skipped":"output exists"}'),
            (["quality", "-n", src / "a.png", src / "b.png", "-d", "out"], "out/a.png",
             f"{src / 'a.png'}  skipped (output exists)"),
            (["batch", "-n", src, "out"], "out/a.png", "a.png  skipped (output exists)"),
            (["batch", src, "out", "--no-clobber", "--json"], "out/a.png", '{"file":"a.png","skipped":"output exists"}'),
        ]
        for args, kept, first in cases:
            with self.subTest(args):
                before = (self.dir / kept).read_bytes()
                if (self.dir / "out" / "b.png").exists():
                    (self.dir / "out" / "b.png").unlink()
                p = run(*args, cwd=self.dir)
                self.assertEqual((p.returncode, p.stderr), (0, ""))
                self.assertEqual(p.stdout.splitlines()[0], first)
                self.assertEqual((self.dir / kept).read_bytes(), before)
                if "out" in args:
                    self.assertEqual(decoded_size(self.dir / "out" / "b.png"), (17, 17))  # the rest is written at -q 75
        p = run("batch", "-n", src, "out", cwd=self.dir)
        self.assertTrue(p.stdout.splitlines()[-1].startswith("batch: 2 files, 0 failed, 2 skipped; 0 B "), p.stdout)

    def test_keep_time_and_a_nightly_skip_newer_run(self):
        src = self.dir / "photos"
        src.mkdir()
        write_jpeg(src / "a.jpg", 40, 30, 90)
        images.write_png(src / "b.png", 24, 24)
        images.write_bmp(src / "c.bmp", 20, 20)
        for i, name in enumerate(["a.jpg", "b.png", "c.bmp"]):  # times to the nanosecond, in the past
            os.utime(src / name, ns=(1_600_000_000_123_456_789 + i, 1_500_000_000_987_654_321 + i))
        p = run("batch", src, self.dir / "out", "--keep-time", "-q", "60")
        self.assertEqual((p.returncode, p.stderr), (0, ""))
        for name in os.listdir(src):
            self.assertEqual(os.stat(self.dir / "out" / name).st_mtime_ns, os.stat(src / name).st_mtime_ns)

        stamp = {n: os.stat(self.dir / "out" / n).st_ino for n in os.listdir(src)}
        p = run("batch", src, self.dir / "out", "--keep-time", "--skip-newer", "-q", "60")
        self.assertEqual((p.returncode, p.stderr), (0, ""))
        self.assertEqual(p.stdout.splitlines()[:3], [f"{n}  skipped (output is up to date)" for n in sorted(stamp)])
        self.assertIn(", 3 skipped; ", p.stdout.splitlines()[-1])
        self.assertEqual({n: os.stat(self.dir / "out" / n).st_ino for n in stamp}, stamp)  # nothing rewritten

        os.utime(src / "b.png")  # edited today
        p = run("batch", src, self.dir / "out", "--keep-time", "--skip-newer", "-q", "60", "--json")
        records = {r["file"]: r for r in map(json.loads, p.stdout.splitlines())}
        self.assertEqual({n: "skipped" in r for n, r in records.items()}, {"a.jpg": True, "b.png": False, "c.bmp": True})
        self.assertEqual(os.stat(self.dir / "out" / "b.png").st_mtime_ns, os.stat(src / "b.png").st_mtime_ns)

        # In place, the time is the input's from before the rewrite.
        before = os.stat(src / "a.jpg").st_mtime_ns
        p = run("quality", src / "a.jpg", src / "a.jpg", "-q", "30", "--keep-time")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(os.stat(src / "a.jpg").st_mtime_ns, before)

    def test_quiet_prints_only_errors(self):
        src = self.dir / "in"
        src.mkdir()
        images.write_png(src / "a.png", 20, 20)
        (src / "bad.png").write_bytes(b"nope")
        cases = [
            (["quality", src / "a.png", "o.jpg", "--quiet"], 0, ""),
            (["quality", "--quiet", "--json", src / "a.png", "o.jpg"], 0, ""),
            (["quality", "--quiet", src / "bad.png", "o.jpg"], 1, f"tarvel: unsupported image format: {src}/bad.png\n"),
            (["batch", "--quiet", src, "out"], 1, f"tarvel: unsupported image format: {src}/bad.png\n"),
            (["batch", src, "out2", "--json", "--quiet"], 1, f"tarvel: unsupported image format: {src}/bad.png\n"),
        ]
        for args, code, errors in cases:
            with self.subTest(args):
                p = run(*args, cwd=self.dir)
                self.assertEqual((p.returncode, p.stdout, p.stderr), (code, "", errors))
        self.assertEqual(decoded_size(self.dir / "out" / "a.png"), (17, 17))


if __name__ == "__main__":
    unittest.main()
