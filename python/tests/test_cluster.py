"""Tests of tarvel.cluster and python3 -m tarvel batch on a local Dask
cluster. CTest sets TARVEL_LIBRARY, TARVEL_COMMAND (the built command, used
for listing and as the reference) and PYTHONPATH."""

import json
import logging
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import unittest

from distributed import Client, LocalCluster
from PIL import Image

import images
import tarvel
import tarvel.cluster

COMMAND = os.environ["TARVEL_COMMAND"]


def write_jpeg(path, width, height, quality, seed=1):
    Image.frombytes("RGB", (width, height), b"".join(images.pixels(width, height, seed))).save(path, quality=quality)


def decoded_size(path):
    with Image.open(path) as im:
        im.load()
        return im.size


def make_tree(root, count):
    """count images spread over nested directories, plus a symbolic link
    loop, a link to a directory named like an image, a non-image and a
    broken image."""
    t = root / "tree"
    names = []
    for i in range(count):
        sub = pathlib.Path(*[f"d{i % 3}", f"e{i % 2}"][: i % 3])
        (t / sub).mkdir(parents=True, exist_ok=True)
        w, h = 120 + 7 * i, 90 + 5 * i
        if i % 3 == 0:
            name = sub / f"img{i:02}.jpg"
            write_jpeg(t / name, w, h, 85, seed=i)
        elif i % 3 == 1:
            name = sub / f"img{i:02}.png"
            images.write_png(t / name, w, h, seed=i)
        else:
            name = sub / f"img{i:02}.bmp"
            images.write_bmp(t / name, w, h, seed=i)
        names.append(str(name))
    (t / "d1" / "notes.txt").write_text("not an image")
    (t / "d1" / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\n cut short")
    os.symlink("..", t / "d2" / "loop")
    os.symlink("../d1", t / "d2" / "dir.jpg")
    return t, sorted(names), ["d1/broken.png", "d2/dir.jpg"]


class TempDirTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = pathlib.Path(tmp.name)


class KilledWorkerTest(TempDirTest):
    def test_a_worker_killed_mid_run_leaves_every_file_done_once(self):
        tree, good, bad = make_tree(self.dir, 36)
        out = self.dir / "out"
        with LocalCluster(n_workers=3, threads_per_worker=1, processes=True, dashboard_address=None,
                          silence_logs=logging.CRITICAL) as local, Client(local) as client:
            pids = client.run(os.getpid)
            killed = {}

            def on_progress(outcomes, done):
                # Once the first task is back, kill a worker that holds tasks.
                if killed or all(o is None for o in outcomes):
                    return
                for address, keys in client.processing().items():
                    if keys:
                        killed[address] = list(keys)
                        os.kill(pids[address], signal.SIGKILL)
                        return

            run = tarvel.cluster.batch(client, tree, out, quality=60, recursive=True, never_larger=True,
                                       files_per_task=2, on_progress=on_progress)
            client.wait_for_workers(3, timeout=30)  # the nanny's new worker, before the cluster closes
        self.assertEqual(len(killed), 1, "no worker held a task to kill")
        self.assertTrue(all(k.startswith("tarvel-batch-") for k in next(iter(killed.values()))))
        names = [f.name for f in run.files]
        self.assertEqual(names, sorted(good + bad))  # each file once, in name order
        self.assertEqual(sorted(f.name for f in run.files if not f.ok), bad)
        for f in run.files:
            if f.ok:
                got = decoded_size(out / f.name)  # every output decodes in full
                if not f.name.endswith(".png"):  # PNG output at -q 60 is downscaled
                    self.assertEqual(got, decoded_size(tree / f.name))
                self.assertLessEqual(os.path.getsize(out / f.name), os.path.getsize(tree / f.name))
        files = [str(p.relative_to(out)) for p in out.rglob("*") if p.is_file()]
        written = sorted(n for n in files if not os.path.basename(n).startswith(".tarvel-"))
        self.assertEqual(written, good)  # nothing else
        # The killed worker may have died inside one write, leaving its hidden
        # temporary file; nothing else is left behind.
        self.assertLessEqual(len(files) - len(written), 1, files)


class CommandLineTest(TempDirTest):
    def run_module(self, *args):
        return subprocess.run([sys.executable, "-m", "tarvel", *map(str, args)], capture_output=True, timeout=120,
                              env=dict(os.environ, LC_ALL="C.UTF-8"))

    def run_command(self, *args):
        return subprocess.run([COMMAND, *map(str, args)], capture_output=True, timeout=120,
                              env=dict(os.environ, LC_ALL="C.UTF-8"))

    def test_the_same_files_lines_and_status_as_the_command(self):
        tree, good, bad = make_tree(self.dir, 8)
        images.write_png(os.fsencode(tree) + b"/caf\xe9.png", 10, 10)  # a name that is not UTF-8
        for extra in [["-q", "40"], ["--json", "--never-larger", "-q", "90"]]:
            with self.subTest(extra):
                ours = self.run_module("batch", "-r", tree, self.dir / "by_dask", "--local", "2", *extra)
                theirs = self.run_command("batch", "-r", tree, self.dir / "by_command", *extra)
                self.assertEqual((ours.returncode, ours.stderr), (theirs.returncode, theirs.stderr))
                if "--json" in extra:
                    # Each line carries the library's whole result record; the
                    # command's may carry only its first keys: every key it
                    # prints must be there with the same value, "file" first.
                    ours_lines, their_lines = ours.stdout.splitlines(), theirs.stdout.splitlines()
                    self.assertEqual(len(ours_lines), len(their_lines))
                    for mine, reference in zip(ours_lines, their_lines):
                        mine_d, reference_d = json.loads(mine), json.loads(reference)
                        self.assertEqual(list(mine_d)[0], "file")
                        self.assertEqual({k: mine_d.get(k) for k in reference_d}, reference_d)
                else:
                    self.assertEqual(ours.stdout, theirs.stdout)
                self.assertEqual(ours.returncode, 1)
                for name in good + ["caf\udce9.png"]:
                    self.assertEqual((self.dir / "by_dask" / name).read_bytes(),
                                     (self.dir / "by_command" / name).read_bytes())

    def test_look_options_give_the_command_s_files_and_lines(self):
        tree = self.dir / "tree"
        tree.mkdir()
        write_jpeg(tree / "photo.jpg", 64, 48, 95)
        images.write_png(tree / "flat.png", 64, 48, noise=0)
        images.write_png(tree / "photo.png", 16, 16)  # photo.jpg and photo.png could write one file
        extra = ["--look", "medium", "--formats", "jpeg,png", "--json"]
        ours = self.run_module("batch", tree, self.dir / "by_dask", "--local", "2", *extra)
        theirs = self.run_command("batch", tree, self.dir / "by_command", *extra)
        self.assertEqual((ours.returncode, ours.stderr.replace(b"by_dask", b"by_command")),
                         (theirs.returncode, theirs.stderr))
        self.assertEqual(ours.returncode, 1)
        self.assertIn(b"photo.png would write", ours.stderr)
        names = sorted(p.name for p in (self.dir / "by_command").iterdir())
        self.assertEqual(sorted(p.name for p in (self.dir / "by_dask").iterdir()), names)
        self.assertEqual(len(names), 2)
        for mine, reference in zip(ours.stdout.splitlines(), theirs.stdout.splitlines()):
            mine_d, reference_d = json.loads(mine), json.loads(reference)
            if "error" in reference_d:
                self.assertEqual(mine_d["error"].replace("by_dask", "by_command"), reference_d["error"])
                continue
            self.assertEqual(os.path.basename(mine_d["output"]), os.path.basename(reference_d["output"]))
            self.assertIn(os.path.basename(mine_d["output"]), names)
            for key in ("file", "format", "output_size", "quality", "distance", "look_missed"):
                self.assertEqual(mine_d[key], reference_d[key], key)
        bad = self.run_module("batch", tree, self.dir / "o", "--local", "1", "--distance", "0")
        self.assertEqual(bad.returncode, 2, bad.stderr)
        self.assertIn(b"distance must be", bad.stderr)

    def test_refusals(self):
        tree, _, _ = make_tree(self.dir, 3)
        cases = [
            (["batch", tree, tree, "--local", "1"], 2, "tarvel: batch: OUT_DIR is IN_DIR"),
            (["batch", tree, self.dir / "o", "--local", "1", "-q", "0"], 2, "0 is out of range"),
            (["batch", tree, self.dir / "o", "-q", "50"], 2, "one of the arguments --scheduler --local is required"),
            (["batch", self.dir / "missing", self.dir / "o", "--local", "1"], 1,
             f"tarvel: batch: cannot open input dir {self.dir / 'missing'}"),
        ]
        for args, code, text in cases:
            with self.subTest(args):
                p = self.run_module(*args)
                self.assertEqual((p.returncode, p.stdout), (code, b""))
                self.assertIn(text, p.stderr.decode())
        self.assertFalse((self.dir / "o").exists())

    def test_no_cluster_is_one_line_and_status_1(self):
        tree, _, _ = make_tree(self.dir, 3)
        # A Python without Dask's distributed module: the import is made to fail.
        hide = ("import sys, runpy; sys.modules['distributed'] = None; sys.argv[0] = 'tarvel'; "
                "runpy.run_module('tarvel', run_name='__main__')")
        cases = [
            ("no distributed", [sys.executable, "-c", hide, "batch", tree, self.dir / "o", "--local", "1"],
             "needs Dask's distributed module"),
            ("no scheduler", [sys.executable, "-m", "tarvel", "batch", tree, self.dir / "o", "--scheduler",
                              "tcp://127.0.0.1:9", "--connect-timeout", "1"],
             "cannot reach the Dask scheduler at tcp://127.0.0.1:9"),
        ]
        for label, args, text in cases:
            with self.subTest(label):
                p = subprocess.run([str(a) for a in args], capture_output=True, timeout=120,
                                   env=dict(os.environ, LC_ALL="C.UTF-8"))
                lines = p.stderr.decode().splitlines()
                self.assertEqual((p.returncode, p.stdout, len(lines)), (1, b"", 1), p.stderr.decode())
                self.assertTrue(lines[0].startswith("tarvel: ") and text in lines[0], lines[0])
        self.assertFalse((self.dir / "o").exists())


if __name__ == "__main__":
    unittest.main()
