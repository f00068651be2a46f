"""libavif is loaded by the library the first time AVIF is read or written,
not at start-up: what a host sees of that, in fresh processes of the built
command (TARVEL_CLI) over the built library (TARVEL_LIBRARY). The loader's
own trace (glibc's LD_DEBUG=libs) shows which libraries a process maps;
libavif made unreadable in a private mount namespace (util-linux's
unshare) shows what a host without it gets."""

import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import unittest

import images
from PIL import Image

CLI = os.environ["TARVEL_CLI"]
LIBRARY = os.environ["TARVEL_LIBRARY"]
AVIF_LIBRARY = os.environ["TARVEL_AVIF_LIBRARY"]  # the libavif the build found


def run(*args, env=None):
    return subprocess.run([*map(str, args)], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ if env is None else env, LC_ALL="C.UTF-8"))


def loaded(*args):
    """The command's run, and the file names of the libraries it mapped."""
    p = run(CLI, *args, env=dict(os.environ, LD_DEBUG="libs"))
    names = re.findall(r"find library=(\S+)|calling init: (\S+)", p.stderr)
    return p, {pathlib.Path(n).name for pair in names for n in pair if n}


def avif_among(names):
    return [n for n in names if n.startswith("libavif")]


def needed(path):
    out = run("readelf", "-d", path).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


class LazyAvifTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = pathlib.Path(tmp.name)
        self.png = images.write_png(self.dir / "in.png", 48, 32)

    def test_neither_library_nor_command_needs_libavif(self):
        for path in (LIBRARY, CLI):
            with self.subTest(path=path):
                names = needed(path)
                self.assertTrue(names, "readelf found no NEEDED entries")
                self.assertFalse(avif_among(names), names)
        self.assertIn("libtarvel.so.0", needed(CLI))

    def test_only_avif_work_maps_libavif(self):
        jpg, png, avif, back = (self.dir / n for n in ("o.jpg", "o.png", "o.avif", "back.png"))
        for args in (["--version"], ["quality", self.png, jpg], ["lossless", self.png, png],
                     ["look", self.png, jpg, "--formats", "jpeg,webp,png"]):
            with self.subTest(args=args[:1]):
                p, names = loaded(*args)
                self.assertEqual(p.returncode, 0, p.stderr[-2000:])
                self.assertIn("libtarvel.so.0", names)
                self.assertFalse(avif_among(names), sorted(names))
        with Image.open(jpg) as im:
            self.assertEqual(im.size, (48, 32))
        # Written and read back in fresh processes, each of which loads it.
        p, names = loaded("quality", self.png, avif, "-q", "60")
        self.assertEqual(p.returncode, 0, p.stderr[-2000:])
        self.assertTrue(avif_among(names), sorted(names))
        self.assertEqual(run("avifdec", avif, self.dir / "avifdec.png").returncode, 0)
        with Image.open(self.dir / "avifdec.png") as im:
            self.assertEqual(im.size, (48, 32))
        p, names = loaded("lossless", avif, back)
        self.assertEqual(p.returncode, 0, p.stderr[-2000:])
        self.assertTrue(avif_among(names), sorted(names))
        with Image.open(back) as im:
            self.assertEqual(im.size, (48, 32))

    def test_without_libavif_avif_fails_in_one_line_and_the_rest_works(self):
        if not shutil.which("unshare") or run("unshare", "-rm", "true").returncode != 0:
            self.skipTest("no private mount namespace here (unshare -rm)")
        avif = self.dir / "in.avif"
        self.assertEqual(run(CLI, "quality", self.png, avif, "-q", "60").returncode, 0)
        empty = self.dir / "empty"
        empty.write_bytes(b"")
        outs = [self.dir / n for n in ("o.avif", "o.png", "o.jpg", "look.jpg", "look2.jpg")]
        commands = [["quality", self.png, outs[0]], ["quality", avif, outs[1]], ["quality", self.png, outs[2]],
                    ["look", self.png, outs[3], "--formats", "jpeg,avif"], ["look", self.png, outs[4], "--formats", "jpeg,webp"]]
        # One shell in the namespace runs each command and prints its status
        # and error text between markers.
        script = ["mount --bind \"$1\" \"$2\" || exit 99", "shift 2"]
        for i, c in enumerate(commands):
            script.append(" ".join(f"'{a}'" for a in [CLI, *map(str, c)]) + f" >/dev/null 2>err{i}; echo \"$?\" >rc{i}")
        p = subprocess.run(["unshare", "-rm", "sh", "-c", "\n".join(script), "sh", str(empty),
                            os.path.realpath(AVIF_LIBRARY)], capture_output=True, text=True, timeout=300,
                           cwd=self.dir, env=dict(os.environ, LC_ALL="C.UTF-8"))
        self.assertEqual(p.returncode, 0, p.stderr)
        rc = [int((self.dir / f"rc{i}").read_text()) for i in range(len(commands))]
        err = [(self.dir / f"err{i}").read_text() for i in range(len(commands))]
        why = r"\(libavif cannot be loaded: [^\n]*libavif[^\n]*\)\n"
        self.assertEqual(rc[:2] + rc[3:4], [1, 1, 1], err)
        self.assertRegex(err[0], rf"^tarvel: quality: cannot write {re.escape(str(outs[0]))} {why}$")
        self.assertRegex(err[1], rf"^tarvel: cannot decode {re.escape(str(avif))} {why}$")
        self.assertRegex(err[3], rf"^tarvel: target_look: cannot write {re.escape(str(outs[3]))} {why}$")
        for out in (outs[0], outs[1], outs[3]):
            self.assertFalse(out.exists(), out)
        # Every other format, and a look among them, as with libavif there.
        self.assertEqual((rc[2], err[2], rc[4], err[4]), (0, "", 0, ""))
        for out in (outs[2], outs[4]):
            with Image.open(out) as im:
                self.assertEqual(im.size, (48, 32))


if __name__ == "__main__":
    unittest.main()
