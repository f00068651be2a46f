"""Tests of the tarvel Python binding against the built libtarvel.

CTest sets TARVEL_LIBRARY to the built library and puts python/ on
PYTHONPATH."""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

import images
import tarvel

PACKAGE_DIR = pathlib.Path(tarvel.__file__).resolve().parent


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
        self.assertAlmostEqual(r.ratio, round(r.saved_bytes * 100 / r.input_size, 2), places=2)


class OperationTest(TempDirTest):
    def test_each_operation_writes_the_format_its_name_asks_for(self):
        src = self.png(w=48, h=32)
        bmp = images.write_bmp(self.dir / "in.bmp", 30, 20)
        cases = [
            ("quality jpg", lambda d: tarvel.quality(src, d, 60), src, "out.jpg", "jpeg"),
            ("quality JPEG, default quality", lambda d: tarvel.quality(src, d), src, "out.JPEG", "jpeg"),
            ("quality bmp", lambda d: tarvel.quality(src, d, 10), src, "out.bmp", "bmp"),
            ("no extension keeps the input's format", lambda d: tarvel.quality(bmp, d, 50), bmp, "out", "bmp"),
            ("lossless png", lambda d: tarvel.lossless(bmp, d), bmp, "out.png", "png"),
            ("target jpg", lambda d: tarvel.target_size(src, d, 4000), src, "t.jpg", "jpeg"),
        ]
        for label, op, used, name, fmt in cases:
            with self.subTest(label):
                dst = self.dir / name
                r = op(dst)
                self.assertEqual(images.kind(dst), fmt)
                self.assert_result_matches(r, used, dst)

    def test_png_quality_keeps_about_that_share_of_the_pixels(self):
        src = self.png(w=40, h=40)
        for q, side in [(100, 40), (25, 20), (1, 4)]:
            with self.subTest(quality=q):
                dst = self.dir / f"q{q}.png"
                tarvel.quality(src, dst, q)
                self.assertEqual(images.png_size(dst), (side, side))

    def test_quality_outside_1_to_100_is_refused_before_any_work(self):
        src = self.png()
        (self.dir / "in_dir").mkdir()
        for q in [0, -5, 101, 500]:
            for label, op in [("quality", lambda: tarvel.quality(src, self.dir / "o.png", q)),
                              ("batch", lambda: tarvel.batch(self.dir / "in_dir", self.dir / "out", quality=q))]:
                with self.subTest(label, quality=q):
                    with self.assertRaisesRegex(ValueError, f"quality must be 1 to 100, got {q}"):
                        op()
        self.assertFalse((self.dir / "o.png").exists())
        self.assertFalse((self.dir / "out").exists())

    def test_lossless_png_keeps_pixels_and_target_fits_budget(self):
        src = self.png(w=64, h=64, alpha=True)
        r = tarvel.lossless(src, self.dir / "l.png")
        self.assertEqual(images.png_size(self.dir / "l.png"), (64, 64))
        self.assert_result_matches(r, src, self.dir / "l.png")
        # BMP ladder: 64x64 is 12342 bytes, the 40 % step (26x26) 2134.
        r = tarvel.target_size(src, self.dir / "t.bmp", 3000)
        self.assertLessEqual(r.output_size, 3000)
        self.assertEqual(r.output_size, os.path.getsize(self.dir / "t.bmp"))

    def test_larger_output_shows_negative_saving(self):
        src = self.png(w=32, h=32, noise=0)
        r = tarvel.lossless(src, self.dir / "big.bmp")
        self.assertGreater(r.output_size, r.input_size)
        self.assertLess(r.saved_bytes, 0)
        self.assertLess(r.ratio, 0)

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
                self.assertTrue(os.path.exists(dst))
                self.assertEqual(r.output_size, os.path.getsize(dst))
        with self.assertRaisesRegex(ValueError, "null byte"):
            tarvel.quality(src, str(self.dir / "x\0.jpg"))
        with self.assertRaises(TypeError):
            tarvel.quality(src, self.dir / "x.jpg", 50.5)


class ErrorTest(TempDirTest):
    def test_failures_raise_with_the_library_text(self):
        src = self.png()
        missing = str(self.dir / "missing.png")
        nodir = str(self.dir / "no" / "such" / "out.jpg")
        junk = self.dir / "junk.png"
        junk.write_bytes(b"not an image at all")
        cases = [
            ("missing input", lambda: tarvel.quality(missing, self.dir / "o.jpg"), f"cannot read {missing}"),
            ("unwritable output", lambda: tarvel.quality(src, nodir), f"cannot write {nodir} \\(No such file or directory\\)"),
            ("lossless, unwritable", lambda: tarvel.lossless(src, nodir), f"cannot write {nodir} \\(No such file or directory\\)"),
            ("not an image", lambda: tarvel.lossless(junk, self.dir / "o.png"), f"unsupported image format: {junk}"),
            ("budget of 0", lambda: tarvel.target_size(src, self.dir / "o.jpg", 0), "target_bytes must be > 0"),
            ("negative budget", lambda: tarvel.target_size(src, self.dir / "o.jpg", -2**40), "target_bytes must be > 0"),
            ("budget too small", lambda: tarvel.target_size(src, self.dir / "o.bmp", 100),
             r"could not get output <= 100 bytes \(best: \d+\)"),
        ]
        for label, op, text in cases:
            with self.subTest(label):
                with self.assertRaisesRegex(tarvel.TarvelError, text):
                    op()
        with self.assertRaisesRegex(ValueError, "at most 2147483647"):
            tarvel.target_size(src, self.dir / "o.jpg", 2**31)

    def test_a_failure_does_not_report_an_earlier_success(self):
        src = self.png()
        tarvel.quality(src, self.dir / "ok.jpg")
        with self.assertRaises(tarvel.TarvelError):
            tarvel.quality(self.dir / "missing.png", self.dir / "x.jpg")
        # A success right after a failure reports its own sizes.
        r = tarvel.lossless(src, self.dir / "again.bmp")
        self.assert_result_matches(r, src, self.dir / "again.bmp")


class BatchTest(TempDirTest):
    def test_batch_counts_and_reports_the_last_success(self):
        src = self.dir / "in"
        src.mkdir()
        images.write_png(src / "a.png", 30, 30, seed=1)
        images.write_png(src / "B.JPG.png", 20, 20, seed=2)
        images.write_bmp(src / "c.BMP", 16, 16, seed=3)
        (src / "notes.txt").write_text("skipped")
        (src / "broken.jpg").write_bytes(b"\xff\xd8\xff broken")
        out = self.dir / "out"
        r = tarvel.batch(src, out, quality=50)
        self.assertIsInstance(r, tarvel.BatchResult)
        self.assertEqual(r.count, 3)
        self.assertEqual(sorted(os.listdir(out)), ["B.JPG.png", "a.png", "c.BMP"])
        # The record describes one of the written files exactly.
        written = {(os.path.getsize(src / n), os.path.getsize(out / n)) for n in os.listdir(out)}
        self.assertIn((r.last.input_size, r.last.output_size), written)

    def test_batch_failures_raise(self):
        empty = self.dir / "empty"
        empty.mkdir()
        (empty / "readme.txt").write_text("x")
        with self.assertRaisesRegex(tarvel.TarvelError, f"batch: no images found in {empty}"):
            tarvel.batch(empty, self.dir / "o1")
        missing = self.dir / "missing"
        with self.assertRaisesRegex(tarvel.TarvelError, f"batch: cannot open input dir {missing}"):
            tarvel.batch(missing, self.dir / "o2")
        bad = self.dir / "bad"
        bad.mkdir()
        (bad / "x.png").write_bytes(b"junk")
        with self.assertRaisesRegex(tarvel.TarvelError, "unsupported image format: .*x.png"):
            tarvel.batch(bad, self.dir / "o3")


class ThreadTest(TempDirTest):
    def run_threads(self, work, n):
        problems = []
        threads = [threading.Thread(target=work, args=(i, problems)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(problems, [])

    def test_calls_from_many_threads_each_get_their_own_result(self):
        # Inputs of distinct sizes: a result crossed with another thread's
        # would name the wrong input size. The calls run at once (no lock),
        # and each thread's Result and error must be its own.
        srcs = [self.png(f"s{i}.png", 12 + 6 * i, 10 + 3 * i, seed=i) for i in range(8)]

        def work(i, problems):
            for k in range(12):
                src = srcs[(i + k) % len(srcs)]
                dst = self.dir / f"t{i}_{k}.{'jpg' if k % 2 else 'png'}"
                try:
                    op = [lambda: tarvel.quality(src, dst, 40 + k), lambda: tarvel.lossless(src, dst),
                          lambda: tarvel.target_size(src, dst, 1 << 20)][k % 3]
                    r = op()
                    if (r.input_size, r.output_size) != (os.path.getsize(src), os.path.getsize(dst)):
                        problems.append((src, dst, r))
                    tarvel.quality(self.dir / f"none{i}.png", dst)
                    problems.append("no error for a missing input")
                except tarvel.TarvelError as e:
                    if str(e) != f"cannot read {self.dir / f'none{i}.png'} (No such file or directory)":
                        problems.append(str(e))

        self.run_threads(work, 8)

    def test_never_larger_from_many_threads_into_one_directory(self):
        # never_larger goes through a temporary file beside the output; with
        # long names in one directory the temporary names of two threads
        # must still differ.
        srcs = [self.png(f"n{i}.png", 20 + 4 * i, 16, seed=i) for i in range(6)]
        out = self.dir / "out"
        out.mkdir()

        def work(i, problems):
            for k in range(6):
                dst = out / (f"{i}-{k}-" + "x" * 220 + ".png")
                try:
                    r = tarvel.lossless(srcs[i], dst, never_larger=True)
                except tarvel.TarvelError as e:
                    problems.append(str(e))
                    continue
                if r.output_size != os.path.getsize(dst) or images.png_size(dst) != images.png_size(srcs[i]):
                    problems.append((i, k, r))

        self.run_threads(work, 6)
        self.assertEqual(len(os.listdir(out)), 36)  # no temporary file left behind


class BatchThreadsTest(TempDirTest):
    """batch(threads=N) is the library's batch run on a pool: the same
    files, bytes, count, last Result and texts."""

    def outcome(self, src, out, threads):
        try:
            r = tarvel.batch(src, out, quality=60, threads=threads)
        except tarvel.TarvelError as e:
            return "error", str(e)
        files = {n: (out / n).read_bytes() for n in sorted(os.listdir(out))}
        return r, files

    def test_threads_give_what_the_library_batch_gives(self):
        deep = self.dir
        for c in "abcd":  # a directory path of about 900 bytes
            deep = deep / (c * 220)
        deep.mkdir(parents=True)
        scenarios = {
            "images, some failing": [("a.png", 30, 30), ("B.PNG", 20, 24), ("c.bmp", 16, 16),
                                     ("d.jpg", None, None), ("e.png", 40, 12), ("notes.txt", None, None)],
            "every image fails": [("x.png", None, None), ("y.bmp", None, None), ("z.jpg", None, None)],
            "no image names": [("readme.txt", None, None)],
        }
        dirs = {}
        for label, files in scenarios.items():
            d = self.dir / label.replace(" ", "_").replace(",", "")
            d.mkdir()
            for name, w, h in files:
                if w is None:
                    (d / name).write_bytes(b"junk " + name.encode())
                elif name.lower().endswith(".bmp"):
                    images.write_bmp(d / name, w, h, seed=w)
                else:
                    images.write_png(d / name, w, h, seed=w)
            dirs[label] = d
        images.write_png(deep / "short.png", 10, 10)
        images.write_png(deep / ("long" * 30 + ".png"), 12, 10)
        dirs["a path too long"] = deep
        dirs["missing directory"] = self.dir / "missing"

        for k, (label, d) in enumerate(dirs.items()):
            with self.subTest(label):
                alone = self.outcome(d, self.dir / f"out{k}-1", 1)
                for n in (2, 8):
                    self.assertEqual(self.outcome(d, self.dir / f"out{k}-{n}", n), alone)
        # The scenarios do what their names say.
        self.assertEqual(self.outcome(dirs["images, some failing"], self.dir / "o", 4)[0].count, 4)
        self.assertEqual(self.outcome(dirs["a path too long"], self.dir / "p", 4)[0].count, 1)
        self.assertEqual(self.outcome(dirs["no image names"], self.dir / "q", 4),
                         ("error", f"batch: no images found in {dirs['no image names']}"))
        self.assertEqual(self.outcome(dirs["missing directory"], self.dir / "r", 4),
                         ("error", f"batch: cannot open input dir {dirs['missing directory']}"))

    def test_threads_must_be_a_positive_count(self):
        (self.dir / "in").mkdir()
        images.write_png(self.dir / "in" / "a.png", 8, 8)
        for bad in (0, -1):
            with self.assertRaises(ValueError):
                tarvel.batch(self.dir / "in", self.dir / "out", threads=bad)
        with self.assertRaises(TypeError):
            tarvel.batch(self.dir / "in", self.dir / "out", threads=2.5)
        self.assertFalse((self.dir / "out").exists())


class LoadTest(TempDirTest):
    """How the module finds the library, each case in a fresh interpreter."""

    def run_python(self, code, env_changes, package_root):
        env = dict(os.environ)
        env.pop("TARVEL_LIBRARY", None)
        env["PYTHONPATH"] = str(package_root)
        env.update(env_changes)
        p = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
        return p

    def copy_package(self, with_library):
        root = self.dir / "site"
        shutil.copytree(PACKAGE_DIR, root / "tarvel", ignore=shutil.ignore_patterns("__pycache__"))
        if with_library:
            shutil.copy(tarvel.library_path(), root / "tarvel" / "libtarvel.so.0")
        return root

    def test_library_beside_the_package_is_found(self):
        root = self.copy_package(with_library=True)
        src = self.png()
        code = (
            f"import tarvel; r = tarvel.lossless({str(src)!r}, {str(self.dir / 'o.png')!r}); "
            "print(tarvel.library_path()); print(r.output_size)"
        )
        p = self.run_python(code, {}, root)
        self.assertEqual(p.returncode, 0, p.stderr)
        where, size = p.stdout.split()
        self.assertEqual(where, str(root / "tarvel" / "libtarvel.so.0"))
        self.assertEqual(int(size), os.path.getsize(self.dir / "o.png"))

    def test_system_linker_path_is_the_last_resort(self):
        root = self.copy_package(with_library=False)
        libdir = os.path.dirname(tarvel.library_path())
        src = self.png()
        code = f"import tarvel; r = tarvel.lossless({str(src)!r}, {str(self.dir / 'o.bmp')!r}); print(tarvel.library_path())"
        p = self.run_python(code, {"LD_LIBRARY_PATH": libdir}, root)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(os.path.basename(p.stdout.strip()), "libtarvel.so.0")
        self.assertEqual(images.kind(self.dir / "o.bmp"), "bmp")

    def test_explicit_path_is_the_only_one_tried(self):
        root = self.copy_package(with_library=True)
        bogus = str(self.dir / "nope" / "libtarvel.so.0")
        code = "import tarvel\ntry:\n    tarvel.quality('a.png', 'b.jpg')\nexcept tarvel.TarvelError as e:\n    print(e)"
        p = self.run_python(code, {"TARVEL_LIBRARY": bogus}, root)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(f"cannot load libtarvel: {bogus}", p.stdout)
        code = f"import tarvel\ntry:\n    tarvel.load({bogus!r})\nexcept tarvel.TarvelError as e:\n    print(e)"
        p = self.run_python(code, {}, root)
        self.assertIn(f"cannot load libtarvel: {bogus}", p.stdout)


if __name__ == "__main__":
    unittest.main()
