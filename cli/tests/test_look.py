"""The look command end to end: the files it writes (decoded by Pillow),
the line that names them, and the words it refuses."""

import json
import os
import pathlib
import subprocess
import tempfile
import unittest

from PIL import Image, ImageDraw, ImageFilter

CLI = os.environ["TARVEL_CLI"]


def run(*args):
    return subprocess.run([CLI, *map(str, args)], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, LC_ALL="C.UTF-8"))


def photo(path):
    """Noise softened into texture, with a few shapes: a codec has work to do."""
    img = Image.merge("RGB", [Image.effect_noise((240, 160), 60 + 20 * i) for i in range(3)])
    img = img.filter(ImageFilter.GaussianBlur(1.5))
    draw = ImageDraw.Draw(img)
    draw.ellipse((30, 20, 150, 120), outline=(250, 240, 10), width=6)
    draw.rectangle((160, 40, 220, 140), fill=(20, 60, 200))
    img.save(path)


def drawing(path):
    """Four flat colours: lossless PNG beats any JPEG that looks the same."""
    img = Image.new("RGB", (240, 160), (255, 255, 255))
    draw = ImageDraw.Draw(img)
    for x in range(0, 240, 30):
        draw.rectangle((x, 0, x + 12, 160), fill=(200, 20, 20))
    draw.rectangle((40, 50, 200, 90), fill=(0, 0, 0))
    img.save(path)


class LookTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = pathlib.Path(tmp.name)

    def test_one_format_by_the_extension(self):
        src = self.dir / "in.png"
        photo(src)
        sizes = {}
        for level in ("high", "medium", "low"):
            out = self.dir / f"{level}.jpg"
            p = run("look", src, out, "--level", level, "--json")
            self.assertEqual(p.returncode, 0, p.stderr)
            rec = json.loads(p.stdout)
            self.assertEqual(rec["output"], str(out))
            self.assertEqual(rec["format"], "jpeg")
            self.assertEqual(rec["output_size"], out.stat().st_size)
            with Image.open(out) as img:
                self.assertEqual((img.format, img.size), ("JPEG", (240, 160)))
            sizes[level] = out.stat().st_size
        self.assertLessEqual(sizes["medium"], sizes["high"])
        self.assertLessEqual(sizes["low"], sizes["medium"])

    def test_formats_choose_and_rename(self):
        cases = [("photo", photo, "jpeg", "pic.jpg"), ("drawing", drawing, "png", "pic.png")]
        for name, make, winner, written in cases:
            with self.subTest(name):
                folder = self.dir / name
                folder.mkdir()
                src = folder / "in.png"
                make(src)
                p = run("look", src, folder / "pic.jpg", "--formats", "jpeg,png")
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertIn(f" \u2192 {folder / written}  ", p.stdout)
                self.assertIn(f"  {winner}, ", p.stdout)
                self.assertEqual(sorted(f.name for f in folder.iterdir()), sorted(["in.png", written]))
                with Image.open(folder / written) as img:
                    self.assertEqual(img.format, winner.upper())

    def test_distance_by_number(self):
        src = self.dir / "in.png"
        photo(src)
        p = run("look", src, self.dir / "near.jpg", "--distance", "1.2", "--json")
        q = run("look", src, self.dir / "far.jpg", "--distance", "4", "--json")
        self.assertEqual((p.returncode, q.returncode), (0, 0), p.stderr + q.stderr)
        near, far = json.loads(p.stdout), json.loads(q.stdout)
        self.assertLessEqual(near["distance"], 1.2)
        self.assertLessEqual(far["distance"], 4)
        self.assertLess(far["output_size"], near["output_size"])

    def test_threads_write_the_file_of_one_thread(self):
        # Every core by default, or -j N: JPEG and WebP write the same bytes
        # on any number of threads (libaom's rows make AVIF differ); on
        # threads a probe made ahead and not taken counts as an encode.
        src = self.dir / "in.png"
        photo(src)
        files, encodes = {}, {}
        for jobs in ([], ["-j", "1"], ["-j", "3"]):
            out = self.dir / f"j{''.join(jobs)}.jpg"
            p = run("look", src, out, "--level", "medium", "--formats", "jpeg,webp", "--json", *jobs)
            self.assertEqual(p.returncode, 0, p.stderr)
            rec = json.loads(p.stdout)
            files[tuple(jobs)] = (rec["format"], pathlib.Path(rec["output"]).read_bytes())
            encodes[tuple(jobs)] = rec["encodes"]
        self.assertEqual(len(set(files.values())), 1, {k: v[0] for k, v in files.items()})
        self.assertEqual(encodes[()], encodes[("-j", "3")])
        self.assertGreaterEqual(encodes[()], encodes[("-j", "1")])

    def test_batch_takes_the_look_options(self):
        src = self.dir / "src"
        src.mkdir()
        photo(src / "photo.png")
        drawing(src / "drawing.png")
        drawing(src / "drawing.bmp")  # drawing.png and drawing.bmp could write one file
        out = self.dir / "out"
        p = run("batch", src, out, "--look", "medium", "--formats", "jpeg,png", "--json", "-j", "2")
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertIn("drawing.png would write", p.stderr)
        lines = [json.loads(line) for line in p.stdout.splitlines()]
        self.assertEqual([rec["file"] for rec in lines], ["drawing.bmp", "drawing.png", "photo.png"])
        self.assertIn("error", lines[1])
        written = {}
        for rec in (lines[0], lines[2]):
            with self.subTest(rec["file"]):
                path = pathlib.Path(rec["output"])
                self.assertEqual((path.parent, path.stem), (out, pathlib.Path(rec["file"]).stem))
                self.assertEqual(rec["output_size"], path.stat().st_size)
                self.assertLessEqual(rec["distance"], 2.4)  # medium
                self.assertFalse(rec["look_missed"])
                with Image.open(path) as img:
                    self.assertEqual(img.format.lower(), rec["format"])
                written[rec["file"]] = path.name
        self.assertEqual(written, {"drawing.bmp": "drawing.png", "photo.png": "photo.jpeg"})
        self.assertEqual(sorted(f.name for f in out.iterdir()), sorted(written.values()))
        # The plain line names the file written when its extension changed.
        q = run("batch", src / ".." / "src", self.dir / "plain", "--distance", "2", "--formats", "jpeg", "-j", "1")
        self.assertIn("photo.png \u2192 photo.jpeg  ", q.stdout)
        # A level alone keeps every name; the outputs follow OUT's rules.
        r = run("batch", src, self.dir / "same", "--look", "low", "--json")
        for rec in map(json.loads, r.stdout.splitlines()):
            self.assertEqual(rec["output"], str(self.dir / "same" / rec["file"]))
        for args in (["--formats", "jpeg", "--to", "webp"], ["--look", "best"], ["--distance", "0"],
                     ["--formats", "gif"], ["--look", "low", "--palette"], ["--look", "high", "-q", "80"]):
            with self.subTest(args):
                bad = run("batch", src, self.dir / "refused", *args)
                self.assertEqual(bad.returncode, 2, (args, bad.stderr))
                self.assertFalse((self.dir / "refused").exists())

    def test_renamed_outputs_obey_no_clobber_skip_newer_and_keep_time(self):
        src = self.dir / "src"
        src.mkdir()
        photo(src / "photo.png")
        os.utime(src / "photo.png", (1_000_000_000, 1_000_000_000))
        out = self.dir / "out"
        first = run("batch", src, out, "--formats", "jpeg,webp", "--keep-time", "--json")
        self.assertEqual(first.returncode, 0, first.stderr)
        written = pathlib.Path(json.loads(first.stdout)["output"])
        self.assertNotEqual(written.suffix, ".png")
        self.assertEqual(written.stat().st_mtime, 1_000_000_000)  # the time is the renamed file's
        # The output exists under its winner's name, not the input's: it is
        # left alone all the same, and still when it is not older than its input.
        written.write_bytes(b"kept")
        os.utime(written, (1_000_000_001, 1_000_000_001))
        for flag in ("-n", "--skip-newer"):
            with self.subTest(flag):
                p = run("batch", src, out, "--formats", "jpeg,webp", flag)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertIn("1 skipped", p.stdout + p.stderr)
                self.assertEqual(written.read_bytes(), b"kept")
        os.utime(written, (999_999_999, 999_999_999))  # older than its input: made again
        p = run("batch", src, out, "--formats", "jpeg,webp", "--skip-newer")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertNotEqual(written.read_bytes() if written.exists() else b"", b"kept")

    def test_a_missed_bound_never_grows_the_file(self):
        src = self.dir / "in.jpg"
        Image.effect_noise((96, 64), 90).convert("RGB").save(src, quality=95)
        for extra, kept in (([], False), (["--never-larger"], True)):
            with self.subTest(extra):
                out = self.dir / f"out{len(extra)}.jpg"
                p = run("look", src, out, "--distance", "0.02", *extra)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertLessEqual(out.stat().st_size, src.stat().st_size)
                self.assertEqual(out.read_bytes() == src.read_bytes(), kept)
                self.assertEqual("input kept" in p.stdout, kept, p.stdout)
                self.assertEqual("above the bound" in p.stdout, not kept, p.stdout)

    def test_refuses_bad_words(self):
        src = self.dir / "in.png"
        photo(src)
        for args in (["--formats", "jpeg,gif"], ["--formats", ""], ["--level", "extreme"], ["--distance", "0"],
                     ["--distance", "1", "--distance", "2"], ["-j", "0"], ["-j", "many"]):
            with self.subTest(args):
                out = self.dir / "out.jpg"
                p = run("look", src, out, *args)
                self.assertEqual(p.returncode, 2, (args, p.stdout, p.stderr))
                self.assertTrue(p.stderr.startswith("tarvel: ") or "Run with --help" in p.stderr, p.stderr)
                self.assertFalse(out.exists())


if __name__ == "__main__":
    unittest.main()
