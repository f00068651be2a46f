"""Run by scripts/test with the Python of a fresh virtual environment into
which `pip install ./python` put the package, with the installed tree's bin
on PATH: the module imported is the installed one, it loads the library
`cmake --install` put beside the command, and an image goes through it and
back, checked by Pillow."""

import io
import os
import sys

from PIL import Image

import tarvel

prefix = os.path.realpath(sys.argv[1])
here = os.path.realpath(tarvel.__file__)
assert here.startswith(os.path.realpath(sys.prefix) + os.sep), f"imported {here}, not the installed package"
lib = os.path.realpath(tarvel.library_path())
assert lib.startswith(prefix + os.sep), f"loaded {lib}, not the library installed under {prefix}"

picture = Image.new("RGB", (64, 48))
picture.putdata([(x * 4, y * 5, (x * y) % 256) for y in range(48) for x in range(64)])
png = io.BytesIO()
picture.save(png, format="PNG")
out, r = tarvel.compress_bytes(png.getvalue(), format="jpeg", quality=70)
with Image.open(io.BytesIO(out)) as im:
    assert (im.format, im.size) == ("JPEG", (64, 48)), (im.format, im.size)
assert (r.input_size, r.output_size, r.format) == (len(png.getvalue()), len(out), "jpeg"), r
print(f"installed module {here} with {lib}: {r.input_size} -> {r.output_size} bytes")
