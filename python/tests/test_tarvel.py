"""Tests of the tarvel Python binding against the built libtarvel.

CTest sets TARVEL_LIBRARY to the built library and puts python/ on
PYTHONPATH. Outputs are decoded with Pillow, not by the library."""

import io
import os
import pathlib
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import unittest

from PIL import Image

import images
import tarvel

PACKAGE_DIR = pathlib.Path(tarvel.__file__).resolve().parent
FOREIGN = 4321  # an owner and group no file here starts with


def decode(source):
    """(format, (width, height), RGB pixels) of a file or of bytes, by Pillow."""
    with Image.open(io.BytesIO(source) if isinstance(source, bytes) else source) as im:
        im.load()
        return im.format, im.size, im.convert("RGB").tobytes()


def write_jpeg(path, width, height, quality, seed=1):
    Image.frombytes("RGB", (width, height), b"".join(images.pixels(width, height, seed))).save(path, quality=quality)
    return path


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = pathlib.Path(self._tmp.name)
        self.addCleanup(self._tmp.cleanup)

    def png(self, name="in.png", w=40, h=30, **kw):
        return images.write_png(self.dir / name, w, h, **kw)

    def assert_result_matches(self, r, src, dst):
        """The typed result says what the files on disk say."""
        self.assertIsInstance(r, tarvel.Result)
        self.assertEqual(r.input_size, os.path.getsize(src))
        self.assertEqual(r.output_size, os.path.getsize(dst))
        self.assertEqual(r.saved_bytes, r.input_size - r.output_size)
        self.assertAlmostEqual(r.ratio, r.saved_bytes * 100 / r.input_size, delta=0.006)
        fmt, size, _ = decode(dst)
        self.assertEqual(fmt.lower(), r.format)
        self.assertEqual(size, (r.output_width, r.output_height))


class OperationTest(TempDirTest):
    def test_each_operation_writes_the_format_its_name_asks_for(self):
        src = self.png(w=48, h=32)
        bmp = images.write_bmp(self.dir / "in.bmp", 30, 20)
        cases = [
            ("quality jpg", lambda d: tarvel.quality(src, d, 60), src, "out.jpg", "jpeg", 60),
            ("quality JPEG, default quality", lambda d: tarvel.quality(src, d), src, "out.JPEG", "jpeg", 75),
            ("quality bmp", lambda d: tarvel.quality(src, d, 10), src, "out.bmp", "bmp", "any"),
            ("no extension keeps the input's format", lambda d: tarvel.quality(bmp, d, 50), bmp, "out", "bmp", "any"),
            ("lossless png", lambda d: tarvel.lossless(bmp, d), bmp, "out.png", "png", "any"),
            ("compress, format by name", lambda d: tarvel.compress(src, d, format="jpeg", quality=30), src, "named",
             "jpeg", 30),
            ("target jpg", lambda d: tarvel.target_size(src, d, 4000), src, "t.jpg", "jpeg", "any"),
        ]
        for label, op, used, name, fmt, q in cases:
            with self.subTest(label):
                dst = self.dir / name
                r = op(dst)
                self.assertEqual(r.format, fmt)
                self.assert_result_matches(r, used, dst)
                self.assertEqual((r.input_width, r.input_height), decode(used)[1])
                if q != "any":
                    self.assertEqual(r.quality, q)
        self.assertLessEqual(os.path.getsize(self.dir / "t.jpg"), 4000)

    def test_png_quality_keeps_about_that_share_of_the_pixels(self):
        src = self.png(w=40, h=40)
        for q, side in [(100, 40), (25, 20), (1, 4)]:
            with self.subTest(quality=q):
                dst = self.dir / f"q{q}.png"
                r = tarvel.quality(src, dst, q)
                self.assertEqual(decode(dst)[1], (side, side))
                self.assertEqual((r.output_width, r.output_height), (side, side))
                self.assertEqual((r.input_width, r.input_height), (40, 40))
        r = tarvel.compress(src, self.dir / "noshrink.png", quality=25, shrink_png=False)
        self.assertEqual(decode(self.dir / "noshrink.png")[1], (40, 40))

    def test_lossless_png_keeps_every_pixel(self):
        src = self.png(w=64, h=48, alpha=False)
        r = tarvel.lossless(src, self.dir / "l.png")
        self.assert_result_matches(r, src, self.dir / "l.png")
        self.assertEqual(decode(self.dir / "l.png")[2], decode(src)[2])

    def test_never_larger_keeps_the_input_only_when_the_output_would_not_be_smaller(self):
        small = write_jpeg(self.dir / "small.jpg", 64, 48, 40)
        big = write_jpeg(self.dir / "big.jpg", 64, 48, 98, seed=2)
        for label, src, q, kept in [("requality upwards", small, 95, True), ("real saving", big, 50, False)]:
            with self.subTest(label):
                dst = self.dir / f"{label}.jpg"
                dst.write_bytes(b"an older output")
                r = tarvel.quality(src, dst, q, never_larger=True)
                self.assertEqual(r.kept, kept)
                if kept:
                    self.assertEqual(dst.read_bytes(), src.read_bytes())
                    self.assertEqual(r.output_size, r.input_size)
                else:
                    self.assertLess(os.path.getsize(dst), os.path.getsize(src))
                    self.assertEqual(decode(dst)[1], (64, 48))

    def test_path_types(self):
        src = self.png()
        for label, dst in [
            ("str", str(self.dir / "a.jpg")),
            ("bytes", os.fsencode(self.dir / "b.jpg")),
            ("PathLike", self.dir / "c.jpg"),
            ("non-ASCII", self.dir / "caf\u00e9 \u00fcber.jpg"),
            ("undecodable byte", os.fsencode(self.dir) + b"/\xff\xfe.jpg"),
        ]:
            with self.subTest(label):
                r = tarvel.quality(src, dst, 50)
                self.assertEqual(r.output_size, os.path.getsize(dst))
                self.assertEqual(decode(os.fsdecode(dst))[0], "JPEG")


class LookTest(TempDirTest):
    """The smallest file that looks like its input: the record names the file
    written, and a batch writes each under its winner's extension."""

    def test_look_writes_the_winner_and_names_it(self):
        photo = write_jpeg(self.dir / "photo.jpg", 96, 64, 95)
        flat = images.write_png(self.dir / "flat.png", 96, 64, noise=0)
        cases = [
            # (input, asked, formats): the file must be the one the record names
            ("one format", photo, self.dir / "one.jpg", None),
            ("a choice", photo, self.dir / "many.jpg", "jpeg,webp,avif"),
            ("a choice as a list", flat, self.dir / "flat-out.jpg", ["jpeg", "png"]),
        ]
        for label, src, dst, formats in cases:
            with self.subTest(label):
                r = tarvel.look(src, dst, "medium", formats=formats)
                written = pathlib.Path(r.output_path)
                self.assertEqual(written.parent, dst.parent)
                self.assertEqual(written.stem, dst.stem)
                if formats is None:
                    self.assertEqual(written, dst)
                self.assertIn(written.suffix[1:], {"jpg", r.format})
                if r.format not in ("avif",):  # Debian's Pillow reads no AVIF
                    self.assert_result_matches(r, src, written)
                self.assertEqual(r.output_size, written.stat().st_size)
                self.assertFalse(r.look_missed)
                self.assertLessEqual(r.distance, 2.4)  # medium
                self.assertGreater(r.encodes, 0)
                if written != dst:
                    self.assertFalse(dst.exists())
        # A bound no quality meets says so, and never writes more bytes than
        # the input holds when a smaller candidate exists.
        r = tarvel.look(photo, self.dir / "near.jpg", distance=0.01)
        self.assertTrue(r.look_missed)
        self.assertGreater(r.distance, 0.01)
        self.assertLessEqual(r.output_size, r.input_size)

    def test_batch_takes_the_look_options(self):
        src = self.dir / "src"
        src.mkdir()
        write_jpeg(src / "photo.jpg", 96, 64, 95)
        images.write_png(src / "flat.png", 96, 64, noise=0)
        images.write_png(src / "grain.png", 96, 64, noise=200)
        out = self.dir / "out"
        run = tarvel.batch(src, out, look="high", formats="jpeg,png")
        self.assertEqual(run.count, 3)
        written = sorted(p.name for p in out.iterdir())
        self.assertEqual(written, sorted(os.path.basename(f.result.output_path) for f in run.files))
        for f in run.files:
            with self.subTest(f.name):
                path = pathlib.Path(f.result.output_path)
                self.assertEqual(path.parent, out)
                self.assertEqual(path.stem, pathlib.Path(f.name).stem)
                self.assertEqual(decode(path)[0].lower(), f.result.format)
                self.assertLessEqual(f.result.distance, 1.2)  # high
        self.assertEqual({f.name: f.result.format for f in run.files}["flat.png"], "png")
        # Without formats each output keeps its name and format.
        kept = tarvel.batch(src, self.dir / "same", distance=3.0)
        for f in kept.files:
            self.assertEqual(pathlib.Path(f.result.output_path), self.dir / "same" / f.name)
            self.assertLessEqual(f.result.distance, 3.0)


class MemoryTest(TempDirTest):
    def test_bytes_round_trip_without_files(self):
        png = images.png_bytes(50, 36, seed=3)
        before = sorted(os.listdir(self.dir))
        cases = [
            ("to jpeg", dict(format="jpeg", quality=70), "JPEG"),
            ("input's format, lossless", dict(lossless=True), "PNG"),
            ("to bmp by extension name", dict(format="bmp"), "BMP"),
            ("under a budget", dict(format="jpg", target_size=1500), "JPEG"),
        ]
        for label, kw, fmt in cases:
            with self.subTest(label):
                out, r = tarvel.compress_bytes(png, **kw)
                got_fmt, size, rgb = decode(out)
                self.assertEqual(got_fmt, fmt)
                self.assertEqual(size, (50, 36))
                self.assertEqual((r.input_size, r.output_size), (len(png), len(out)))
                self.assertEqual((r.output_width, r.output_height), size)
                self.assertEqual(r.format, fmt.lower())
                if kw.get("lossless") or fmt == "BMP":
                    self.assertEqual(rgb, decode(png)[2])
                if "target_size" in kw:
                    self.assertLessEqual(len(out), 1500)
        self.assertEqual(sorted(os.listdir(self.dir)), before)
        # Any bytes-like input; a failure raises with the library's text.
        out, _ = tarvel.compress_bytes(memoryview(bytearray(png)), format="png", lossless=True)
        self.assertEqual(decode(out)[2], decode(png)[2])
        with self.assertRaises(tarvel.DecodeError):
            tarvel.compress_bytes(b"not an image at all")
        self.assertEqual(tarvel.sniff(png), "png")
        self.assertIsNone(tarvel.sniff(b"GIF89a"))


class ArgumentTest(TempDirTest):
    def test_every_refused_argument_raises_argument_error_before_any_work(self):
        src = self.png()
        d = self.dir / "in_dir"
        d.mkdir()
        images.write_png(d / "a.png", 8, 8)
        alias = self.dir / "alias"
        os.symlink(d, alias)
        o = self.dir / "o.jpg"
        cases = [
            ("quality True", lambda: tarvel.quality(src, o, True), "quality must be a whole number"),
            ("quality 50.5", lambda: tarvel.quality(src, o, 50.5), "quality must be a whole number"),
            ("quality as text", lambda: tarvel.quality(src, o, "80"), "quality must be a whole number"),
            ("quality 0", lambda: tarvel.quality(src, o, 0), "quality must be 1 to 100, got 0"),
            ("quality 101", lambda: tarvel.quality(src, o, 101), "quality must be 1 to 100, got 101"),
            ("budget 0", lambda: tarvel.target_size(src, o, 0), "target_size must be 1 to 2147483647, got 0"),
            ("budget negative", lambda: tarvel.target_size(src, o, -2**40), "target_size must be 1 to"),
            ("budget 3e9", lambda: tarvel.target_size(src, o, 3_000_000_000), "target_size must be 1 to"),
            ("budget True", lambda: tarvel.target_size(src, o, True), "target_size must be a whole number"),
            ("never_larger 1", lambda: tarvel.quality(src, o, 50, never_larger=1), "never_larger must be True"),
            ("two operations", lambda: tarvel.compress(src, o, quality=50, target_size=900), "give one of"),
            ("lossless and quality", lambda: tarvel.compress(src, o, quality=50, lossless=True), "give one of"),
            ("unknown format", lambda: tarvel.compress(src, self.dir / "x", format="tiff"), "unknown format 'tiff'"),
            ("format contradicts the name", lambda: tarvel.compress(src, o, format="png"), "format asks for png"),
            ("unknown extension", lambda: tarvel.quality(src, self.dir / "x.txt"), "'.txt' of .* is not a format"),
            ("metadata", lambda: tarvel.compress(src, o, metadata="all"), "metadata must be one of"),
            ("max_pixels 0", lambda: tarvel.compress(src, o, max_pixels=0), "max_pixels must be 1 to"),
            ("threads 0", lambda: tarvel.compress(src, o, threads=0), "threads must be 1 to"),
            ("threads 2.5", lambda: tarvel.batch(d, self.dir / "out", threads=2.5), "threads must be a whole"),
            ("strict None", lambda: tarvel.compress(src, o, strict=None), "strict must be True or False"),
            ("null byte", lambda: tarvel.quality(src, str(self.dir / "x\0.jpg")), "embedded null byte"),
            ("no path", lambda: tarvel.quality(None, o), "src must be a path"),
            ("text as data", lambda: tarvel.compress_bytes("\x89PNG"), "data must be bytes"),
            ("batch into itself", lambda: tarvel.batch(d, d), "give in_place=True"),
            ("batch into itself by another name", lambda: tarvel.batch(d, alias),
             "give in_place=True"),
            ("batch quality True", lambda: tarvel.batch(d, self.dir / "out", quality=True), "quality must be"),
            ("batch recursive 'yes'", lambda: tarvel.batch(d, self.dir / "out", recursive="yes"),
             "recursive must be True or False"),
            ("look level", lambda: tarvel.look(src, o, "extreme"), "look must be one of"),
            ("look distance 0", lambda: tarvel.look(src, o, distance=0), "distance must be a number from 0.01"),
            ("look distance as text", lambda: tarvel.look(src, o, distance="1"), "distance must be a number"),
            ("look formats unknown", lambda: tarvel.look(src, o, formats="jpeg,gif"), "unknown format 'gif'"),
            ("look formats empty", lambda: tarvel.look(src, o, formats=[]), "formats names no format"),
            ("look and quality", lambda: tarvel.compress(src, o, quality=50, look="high"), "give one of"),
            ("batch look and quality", lambda: tarvel.batch(d, self.dir / "out", 50, formats="webp"),
             "give one of"),
        ]
        before = {p: p.stat().st_mtime_ns for p in self.dir.rglob("*")}
        for label, op, text in cases:
            with self.subTest(label):
                with self.assertRaisesRegex(tarvel.ArgumentError, text) as caught:
                    op()
                self.assertIsInstance(caught.exception, ValueError)
                self.assertIsInstance(caught.exception, tarvel.TarvelError)
        self.assertEqual({p: p.stat().st_mtime_ns for p in self.dir.rglob("*")}, before)  # nothing written


class ErrorTest(TempDirTest):
    def test_failures_raise_typed_errors_with_the_library_text(self):
        src = self.png()
        missing = str(self.dir / "missing.png")
        nodir = str(self.dir / "no" / "such" / "out.jpg")
        junk = self.dir / "junk.png"
        junk.write_bytes(b"not an image at all")
        cases = [
            ("missing input", lambda: tarvel.quality(missing, self.dir / "o.jpg"), tarvel.ReadError,
             f"cannot read {missing}"),
            ("a directory as input", lambda: tarvel.quality(self.dir, self.dir / "o.jpg"), tarvel.ReadError,
             f"cannot read {self.dir}"),
            ("unwritable output", lambda: tarvel.quality(src, nodir), tarvel.WriteError,
             f"cannot write {nodir} \\(No such file or directory\\)"),
            ("not an image", lambda: tarvel.lossless(junk, self.dir / "o.png"), tarvel.DecodeError, str(junk)),
            ("budget too small", lambda: tarvel.target_size(src, self.dir / "o.bmp", 100),
             tarvel.TargetNotReachedError, r"could not get output <= 100 bytes \(best: \d+\)"),
        ]
        for label, op, kind, text in cases:
            with self.subTest(label):
                with self.assertRaisesRegex(kind, text) as caught:
                    op()
                self.assertNotIsInstance(caught.exception, ValueError)
        with self.assertRaises(tarvel.TargetNotReachedError) as caught:
            tarvel.target_size(src, self.dir / "o.bmp", 100)
        self.assertGreater(caught.exception.best, 100)


class ReplaceTest(TempDirTest):
    """A replaced file keeps its mode, its owner and a symbolic link at the
    path, in place, with never_larger over an existing output, and in a
    batch in place."""

    def victim(self, path, source):
        """path as a JPEG of mode 600, owned by FOREIGN when root may say so."""
        shutil.copyfile(source, path)
        os.chmod(path, 0o600)
        if os.geteuid() == 0:
            os.chown(path, FOREIGN, FOREIGN)
        return path

    def assert_kept(self, path, real, changed_from):
        self.assertTrue(os.path.islink(path) or path == real, f"{path} is no longer a link")
        st = os.stat(real)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
        if os.geteuid() == 0:
            self.assertEqual((st.st_uid, st.st_gid), (FOREIGN, FOREIGN))
        data = pathlib.Path(real).read_bytes()
        self.assertNotEqual(data, changed_from)  # the replacement went to the real file
        self.assertEqual(decode(real)[0], "JPEG")

    def test_mode_owner_and_link_survive_every_replacing_path(self):
        big = write_jpeg(self.dir / "big.jpg", 80, 60, 97)
        newer = self.png("newer.png", 80, 60, seed=5)
        original = big.read_bytes()
        for via_link in (False, True):
            kind = "through a link" if via_link else "the file itself"
            with self.subTest("in place", path=kind):
                real = self.victim(self.dir / f"inplace-{via_link}.jpg", big)
                path = real
                if via_link:
                    path = self.dir / "inplace-link.jpg"
                    os.symlink(real.name, path)
                r = tarvel.quality(path, path, 40)
                self.assertFalse(r.kept)
                self.assert_kept(path, real, original)
            with self.subTest("never_larger over an existing output", path=kind):
                real = self.victim(self.dir / f"nl-{via_link}.jpg", big)
                path = real
                if via_link:
                    path = self.dir / "nl-link.jpg"
                    os.symlink(real.name, path)
                tarvel.quality(newer, path, 50, never_larger=True)
                self.assert_kept(path, real, original)
            with self.subTest("never_larger keeping the input over an existing output", path=kind):
                real = self.victim(self.dir / f"kept-{via_link}.jpg", big)
                path = real
                if via_link:
                    path = self.dir / "kept-link.jpg"
                    os.symlink(real.name, path)
                small = write_jpeg(self.dir / "small.jpg", 80, 60, 30)
                r = tarvel.quality(small, path, 95, never_larger=True)
                self.assertTrue(r.kept)
                self.assert_kept(path, real, original)
                self.assertEqual(real.read_bytes(), small.read_bytes())
            with self.subTest("batch in place", path=kind):
                d = self.dir / f"batch-{via_link}"
                d.mkdir()
                elsewhere = self.dir / f"elsewhere-{via_link}"
                elsewhere.mkdir()
                real = self.victim((elsewhere if via_link else d) / "a.jpg", big)
                path = real
                if via_link:
                    path = d / "a.jpg"
                    os.symlink(real, path)
                b = tarvel.batch(d, d, 40, in_place=True)
                self.assertEqual([f.name for f in b.files], ["a.jpg"])
                self.assert_kept(path, real, original)

    def test_in_place_failure_leaves_the_input_as_it_was(self):
        src = self.png("keep.png", 30, 30)
        before = src.read_bytes()
        with self.assertRaises(tarvel.TargetNotReachedError):
            tarvel.target_size(src, src, 50)
        self.assertEqual(src.read_bytes(), before)


class BatchTest(TempDirTest):
    def tree(self):
        t = self.dir / "in"
        (t / "sub" / "deeper").mkdir(parents=True)
        images.write_png(t / "a.png", 30, 30, seed=1)
        images.write_bmp(t / "c.BMP", 16, 16, seed=3)
        write_jpeg(t / "sub" / "b.jpg", 40, 20, 90)
        images.write_png(t / "sub" / "deeper" / "d.png", 12, 12, seed=4)
        (t / "notes.txt").write_text("skipped")
        (t / "sub" / "broken.jpg").write_bytes(b"\xff\xd8\xff broken")
        return t

    def test_batch_lists_every_file_and_which_failed(self):
        t = self.tree()
        flat = tarvel.batch(t, self.dir / "flat", 50)
        self.assertEqual(sorted(f.name for f in flat.files), ["a.png", "c.BMP"])
        self.assertEqual(flat.failed, [])
        deep = tarvel.batch(t, self.dir / "deep", 50, recursive=True)
        self.assertEqual(sorted(f.name for f in deep.files),
                         ["a.png", "c.BMP", "sub/b.jpg", "sub/broken.jpg", "sub/deeper/d.png"])
        self.assertEqual(deep.count, 4)
        self.assertEqual([f.name for f in deep.failed], ["sub/broken.jpg"])
        self.assertIn("sub/broken.jpg", deep.failed[0].error)
        for f in deep.files:
            if f.ok:
                self.assert_result_for(t / f.name, self.dir / "deep" / f.name, f.result)
        self.assertIn(deep.last, [f.result for f in deep.files if f.ok])
        self.assertFalse((self.dir / "deep" / "sub" / "broken.jpg").exists())

    def assert_result_for(self, src, dst, r):
        self.assertEqual((r.input_size, r.output_size), (os.path.getsize(src), os.path.getsize(dst)))
        self.assertEqual(decode(dst)[1], (r.output_width, r.output_height))

    def test_batch_never_larger_and_threads(self):
        t = self.tree()
        out = self.dir / "out"
        out.mkdir()
        b = tarvel.batch(t, out, 95, recursive=True, never_larger=True)
        for f in b.files:
            if f.ok:
                self.assertLessEqual(os.path.getsize(out / f.name), os.path.getsize(t / f.name), f.name)
                if f.result.kept:
                    self.assertEqual((out / f.name).read_bytes(), (t / f.name).read_bytes())
        self.assertTrue(any(f.result.kept for f in b.files if f.ok))  # the quality-90 JPEG at 95
        outcome = {f.name: (f.ok, f.result) for f in b.files}
        many = tarvel.batch(t, self.dir / "many", 95, threads=4, recursive=True, never_larger=True)
        self.assertEqual({f.name: (f.ok, f.result) for f in many.files}, outcome)
        for f in many.files:
            if f.ok:
                self.assertEqual((self.dir / "many" / f.name).read_bytes(), (out / f.name).read_bytes())

    def test_batch_failures_raise(self):
        empty = self.dir / "empty"
        empty.mkdir()
        (empty / "readme.txt").write_text("x")
        with self.assertRaisesRegex(tarvel.TarvelError, f"no images found in {empty}"):
            tarvel.batch(empty, self.dir / "o1")
        missing = self.dir / "missing"
        with self.assertRaisesRegex(tarvel.TarvelError, str(missing)):
            tarvel.batch(missing, self.dir / "o2")
        bad = self.dir / "bad"
        bad.mkdir()
        (bad / "x.png").write_bytes(b"junk")
        (bad / "y.jpg").write_bytes(b"junk")
        with self.assertRaises(tarvel.BatchError) as caught:
            tarvel.batch(bad, self.dir / "o3")
        self.assertEqual(sorted(f.name for f in caught.exception.result.failed), ["x.png", "y.jpg"])
        self.assertEqual(caught.exception.result.count, 0)


class ThreadTest(TempDirTest):
    def test_calls_from_many_threads_each_get_their_own_result(self):
        # Inputs of distinct sizes: a result crossed with another thread's
        # would name the wrong input size. The calls run at once (no lock),
        # and each thread's Result and error must be its own.
        srcs = [self.png(f"s{i}.png", 12 + 6 * i, 10 + 3 * i, seed=i) for i in range(8)]
        problems = []

        def work(i):
            for k in range(12):
                src = srcs[(i + k) % len(srcs)]
                dst = self.dir / f"t{i}_{k}.{'jpg' if k % 2 else 'png'}"
                try:
                    op = [lambda: tarvel.quality(src, dst, 40 + k), lambda: tarvel.lossless(src, dst),
                          lambda: tarvel.compress_bytes(src.read_bytes(), format="png")[1]][k % 3]
                    r = op()
                    if r.input_size != os.path.getsize(src) or (k % 3 != 2 and r.output_size != os.path.getsize(dst)):
                        problems.append((src, dst, r))
                    tarvel.quality(self.dir / f"none{i}.png", dst)
                    problems.append("no error for a missing input")
                except tarvel.ReadError as e:
                    if not str(e).startswith(f"cannot read {self.dir / f'none{i}.png'}"):
                        problems.append(str(e))
                except tarvel.TarvelError as e:
                    problems.append(str(e))

        threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(problems, [])


class LoadTest(TempDirTest):
    """How the module finds the library, each case in a fresh interpreter."""

    def run_python(self, code, env_changes, package_root):
        env = dict(os.environ)
        env.pop("TARVEL_LIBRARY", None)
        env["PYTHONPATH"] = str(package_root)
        env.update(env_changes)
        return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)

    def copy_package(self, with_library):
        root = self.dir / "site"
        shutil.copytree(PACKAGE_DIR, root / "tarvel", ignore=shutil.ignore_patterns("__pycache__"))
        if with_library:
            shutil.copy(tarvel.library_path(), root / "tarvel" / "libtarvel.so.0")
        return root

    def test_library_beside_the_package_is_found(self):
        root = self.copy_package(with_library=True)
        src = self.png()
        code = (f"import tarvel; r = tarvel.lossless({str(src)!r}, {str(self.dir / 'o.png')!r}); "
                "print(tarvel.library_path()); print(r.output_size)")
        p = self.run_python(code, {}, root)
        self.assertEqual(p.returncode, 0, p.stderr)
        where, size = p.stdout.split()
        self.assertEqual(where, str(root / "tarvel" / "libtarvel.so.0"))
        self.assertEqual(int(size), os.path.getsize(self.dir / "o.png"))

    def test_system_linker_path_and_an_installed_tree_on_path(self):
        root = self.copy_package(with_library=False)
        libdir = os.path.dirname(tarvel.library_path())
        prefix = self.dir / "prefix"
        (prefix / "bin").mkdir(parents=True)
        (prefix / "lib").mkdir()
        shutil.copy(tarvel.library_path(), prefix / "lib" / "libtarvel.so.0")
        (prefix / "bin" / "tarvel").write_text("#!/bin/sh\n")
        os.chmod(prefix / "bin" / "tarvel", 0o755)
        code = "import tarvel; print(tarvel.library_path()); print(tarvel.formats())"
        for label, env, expect in [
            ("linker path", {"LD_LIBRARY_PATH": libdir, "PATH": "/usr/bin:/bin"}, "libtarvel.so.0"),
            ("beside the command", {"PATH": f"{prefix / 'bin'}:/usr/bin:/bin", "LD_LIBRARY_PATH": ""},
             str(prefix / "lib" / "libtarvel.so.0")),
        ]:
            with self.subTest(label):
                p = self.run_python(code, env, root)
                self.assertEqual(p.returncode, 0, p.stderr)
                where, names = p.stdout.splitlines()
                self.assertTrue(where.endswith(expect), where)
                self.assertIn("'png'", names)

    def test_explicit_path_is_the_only_one_tried(self):
        root = self.copy_package(with_library=True)
        bogus = str(self.dir / "nope" / "libtarvel.so.0")
        code = "import tarvel\ntry:\n    tarvel.quality('a.png', 'b.jpg')\nexcept tarvel.LoadError as e:\n    print(e)"
        p = self.run_python(code, {"TARVEL_LIBRARY": bogus}, root)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(f"cannot load libtarvel: {bogus}", p.stdout)
        code = f"import tarvel\ntry:\n    tarvel.load({bogus!r})\nexcept tarvel.LoadError as e:\n    print(e)"
        p = self.run_python(code, {}, root)
        self.assertIn(f"cannot load libtarvel: {bogus}", p.stdout)


if __name__ == "__main__":
    unittest.main()
