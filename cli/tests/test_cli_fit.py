"""The tarvel command's palette and fit flags, end to end: exit status,
the JSON record, and the files written (read back with Pillow)."""

import json
import os
import pathlib
import subprocess
import tempfile
import unittest

from PIL import Image, ImageDraw

CLI = os.environ["TARVEL_CLI"]


def run(*args):
    return subprocess.run([CLI, *map(str, args)], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, LC_ALL="C.UTF-8"))


class FitAndPaletteTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = pathlib.Path(tmp.name)
        # A screenshot-like picture: flat panels, text-like bars, a gradient strip.
        im = Image.new("RGB", (600, 400), (245, 245, 245))
        d = ImageDraw.Draw(im)
        for i in range(12):
            d.rectangle([20, 20 + i * 30, 300, 36 + i * 30], fill=(40 + i * 15, 60, 120))
        for x in range(600):
            d.line([(x, 380), (x, 399)], fill=(x * 255 // 599, 128, 255 - x * 255 // 599))
        self.shot = self.dir / "shot.png"
        im.save(self.shot)

    def record(self, p):
        self.assertEqual(p.returncode, 0, p.stderr)
        return json.loads(p.stdout.strip().splitlines()[-1])

    def test_palette_writes_a_palette_file_at_full_size(self):
        # Anti-aliased shapes: thousands of colours, few that show.
        big = Image.new("RGB", (2400, 1600), (250, 250, 250))
        d = ImageDraw.Draw(big)
        for i in range(9):
            d.ellipse([100 + i * 240, 200 + (i % 3) * 300, 400 + i * 240, 500 + (i % 3) * 300],
                      fill=(200 - i * 20, 60 + i * 15, 90 + i * 10), outline=(20, 20, 20), width=8)
        art = self.dir / "art.png"
        big.resize((600, 400), Image.LANCZOS).save(art)
        out = self.dir / "out.png"
        r = self.record(run("quality", art, out, "--palette", "-q", "75", "--json"))
        with Image.open(out) as im:
            self.assertEqual(im.mode, "P")
            self.assertEqual(im.size, (600, 400))
        self.assertEqual((r["output_width"], r["output_height"]), (600, 400))
        # Never larger than the picture kept whole.
        whole = self.record(run("lossless", art, self.dir / "whole.png", "--json"))
        self.assertLessEqual(r["output_size"], whole["output_size"])

    def test_fit_flags_set_the_size_on_every_command(self):
        cases = [
            (["quality", "--fit", "150x"], "a.png", (150, 100)),
            (["quality", "--fit", "x50", "-q", "60"], "b.jpg", (75, 50)),
            (["quality", "--fit", "200x200"], "c.png", (200, 133)),
            (["quality", "--width", "90", "--height", "90"], "d.png", (90, 60)),
            (["lossless", "--height", "40"], "e.png", (60, 40)),
            (["target", "--width", "120", "-s", "1M"], "f.png", (120, 80)),
            (["quality", "--fit", "2000x2000"], "g.png", (600, 400)),  # never enlarged
        ]
        for args, name, size in cases:
            with self.subTest(args=args):
                out = self.dir / name
                r = self.record(run(args[0], self.shot, out, *args[1:], "--json"))
                with Image.open(out) as im:
                    self.assertEqual(im.size, size)
                self.assertEqual((r["output_width"], r["output_height"]), size)
                self.assertEqual((r["input_width"], r["input_height"]), (600, 400))

    def test_batch_takes_palette_and_fit(self):
        src, dst = self.dir / "in", self.dir / "out"
        src.mkdir()
        for i in range(3):
            Image.open(self.shot).resize((600 - i * 100, 400)).save(src / f"p{i}.png")
        p = run("batch", src, dst, "--palette", "--fit", "x100", "--json")
        self.assertEqual(p.returncode, 0, p.stderr)
        for line in p.stdout.strip().splitlines()[:3]:
            r = json.loads(line)
            with Image.open(dst / r["file"]) as im:
                self.assertEqual(im.height, 100)
                self.assertEqual(im.mode, "P")

    def test_bad_sizes_are_usage_errors(self):
        for args in (["--fit", "12"], ["--fit", "0x5"], ["--fit", "x"], ["--fit", "3x4x5"], ["--width", "0"],
                     ["--height", "-3"], ["--fit", "5x5", "--fit", "6x6"]):
            with self.subTest(args=args):
                p = run("quality", self.shot, self.dir / "o.png", *args)
                self.assertEqual(p.returncode, 2, (p.stdout, p.stderr))
                self.assertTrue(p.stderr.startswith("tarvel: "), p.stderr)
                self.assertFalse((self.dir / "o.png").exists())


if __name__ == "__main__":
    unittest.main()
