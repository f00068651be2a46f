"""Make JPEG, PNG and BMP files smaller: a ctypes binding of libtarvel.

    >>> import tarvel
    >>> r = tarvel.quality("photo.png", "photo.jpg", quality=80)
    >>> r.output_size, r.ratio
    (41210, 93.61)

Every operation returns a Result (batch: a BatchResult) and raises
TarvelError, carrying the library's error text, when it fails. Paths may be
str, bytes or os.PathLike; they are encoded with the file-system encoding.

Any number of threads may call these functions at once, on different
files (two calls at the same time must not write the same output). ctypes
lets go of the interpreter lock during each library call, so threads run
their images in parallel, and the library keeps each thread's error text
and statistics apart: every call reports its own.

The library is found, in this order, at the path given to load() or in the
environment variable TARVEL_LIBRARY, beside this package, and on the
system's linker path.
"""

from __future__ import annotations

import concurrent.futures
import ctypes
import ctypes.util
import json
import operator
import os
import threading
from dataclasses import dataclass
from typing import Optional, Union

__all__ = [
    "TarvelError",
    "Result",
    "BatchResult",
    "load",
    "library_path",
    "quality",
    "target_size",
    "lossless",
    "batch",
]

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

_INT_MAX = 2**31 - 1
_SONAME = "libtarvel.so.0"


class TarvelError(Exception):
    """An operation failed; str(err) is the library's error text."""


@dataclass(frozen=True)
class Result:
    """Sizes of one operation, from the library's statistics record."""

    input_size: int
    output_size: int
    ratio: float  # per cent of the input saved; negative when the output is larger
    saved_bytes: int  # input_size - output_size; negative when the output is larger
    kept: bool = False  # never_larger wrote the input's bytes: nothing saved


@dataclass(frozen=True)
class BatchResult:
    """Outcome of batch(): the number of images written, and in last the
    Result of the last file that succeeded, in the order the directory lists
    its entries (not name order); None when the library left no record."""

    count: int
    last: Optional[Result]


_load_lock = threading.Lock()  # one load() at a time; calls themselves take no lock
_lib: Optional[ctypes.CDLL] = None
_lib_path: Optional[str] = None


def _candidates(path: Optional[PathArg]) -> list[str]:
    if path is not None:
        return [os.fsdecode(path)]
    env = os.environ.get("TARVEL_LIBRARY")
    if env:
        return [env]
    here = os.path.dirname(os.path.abspath(__file__))
    found = [os.path.join(here, n) for n in (_SONAME, "libtarvel.so") if os.path.exists(os.path.join(here, n))]
    system = ctypes.util.find_library("tarvel")
    found.append(system or _SONAME)
    if system and system != _SONAME:
        found.append(_SONAME)
    return found


def _bind(lib: ctypes.CDLL) -> None:
    for name in ("tarvel_quality", "tarvel_target_size", "tarvel_batch"):
        f = getattr(lib, name)
        f.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
        f.restype = ctypes.c_int
    lib.tarvel_lossless.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.tarvel_lossless.restype = ctypes.c_int
    for name in ("tarvel_stats", "tarvel_last_error"):
        f = getattr(lib, name)
        f.argtypes = []
        f.restype = ctypes.c_char_p
    lib.tarvel_init.argtypes = []
    lib.tarvel_init.restype = ctypes.c_int
    lib.tarvel_cleanup.argtypes = []
    lib.tarvel_cleanup.restype = None


def load(path: Optional[PathArg] = None) -> ctypes.CDLL:
    """Loads libtarvel and makes it the one this module calls.

    With a path (or TARVEL_LIBRARY set), only that file is tried; otherwise
    the copy beside this package, then the system's. Raises TarvelError when
    no candidate loads. Without a call to load(), the first operation loads
    the library with these defaults.
    """
    global _lib, _lib_path
    with _load_lock:
        errors = []
        for candidate in _candidates(path):
            try:
                lib = ctypes.CDLL(candidate)
                _bind(lib)
            except (OSError, AttributeError) as e:
                errors.append(f"{candidate}: {e}")
                continue
            _lib, _lib_path = lib, candidate
            return lib
        raise TarvelError("cannot load libtarvel: " + "; ".join(errors))


def library_path() -> str:
    """The path or name the library was loaded from (loading it if needed)."""
    _library()
    assert _lib_path is not None
    return _lib_path


def _library() -> ctypes.CDLL:
    return _lib if _lib is not None else load()


def _path(p: PathArg, what: str) -> bytes:
    b = os.fsencode(p)
    if b"\0" in b:
        raise ValueError(f"{what}: embedded null byte")
    return b


def _result(record: bytes) -> Optional[Result]:
    data = json.loads(record.decode("utf-8"))
    if not data:
        return None
    return Result(
        input_size=int(data["input_size"]),
        output_size=int(data["output_size"]),
        ratio=float(data["ratio"]),
        saved_bytes=int(data["saved_bytes"]),
    )


def _error(lib: ctypes.CDLL, fallback: str) -> TarvelError:
    text = lib.tarvel_last_error().decode("utf-8", "surrogateescape")  # paths keep their bytes, as os.fsdecode
    return TarvelError(text or fallback)


def _call(lib: ctypes.CDLL, name: str, s: bytes, d: bytes, extra: tuple) -> tuple[Optional[Result], bytes]:
    """One library call: its Result and its raw record. The text and the
    record are the calling thread's own, so no lock is needed."""
    lib.tarvel_init()  # so the record read below is this call's own
    ok = getattr(lib, "tarvel_" + name)(s, d, *extra)
    if not ok:
        raise _error(lib, f"{name}: failed for {os.fsdecode(s)}")
    record = lib.tarvel_stats()
    return _result(record), record


def _same_file(a: bytes, b: bytes) -> bool:
    try:
        sa, sb = os.stat(a), os.stat(b)
    except OSError:
        return False
    return (sa.st_dev, sa.st_ino) == (sb.st_dev, sb.st_ino)


def _temp_name(d: bytes) -> bytes:
    """A hidden name beside d, unique to the calling thread (its kernel
    thread id, which is the process id on the main thread and unique across
    processes), with d's extension (or its lack of one) so the library
    picks the same format."""
    head, base = os.path.split(d)
    prefix = b".tarvel-%d" % threading.get_native_id()
    if len(base) <= 200:
        return os.path.join(head, prefix + b"-" + base)
    ext = os.path.splitext(base)[1]
    return os.path.join(head, prefix + (ext if len(ext) <= 16 else b""))


def _magic(path: bytes) -> Optional[str]:
    try:
        with open(path, "rb") as f:
            head = f.read(12)
    except OSError:
        return None
    if head[:3] == b"\xff\xd8\xff":
        return "jpeg"
    if head[:4] == b"\x89PNG":
        return "png"
    if head[:2] == b"BM":
        return "bmp"
    if head[:4] == b"RIFF" and head[8:12] == b"WEBP":
        return "webp"
    if head[4:12] in (b"ftypavif", b"ftypavis"):
        return "avif"
    return None


def _unchanged(size: int) -> bytes:
    return b'{"input_size":%d,"output_size":%d,"ratio":0.00,"saved_bytes":0}' % (size, size)


def _run(name: str, src: PathArg, dst: PathArg, *extra: int, never_larger: bool = False) -> tuple[Result, bytes]:
    """One operation and its raw statistics record. With never_larger, or
    when dst is src, the library writes a temporary file beside dst, which
    then replaces dst whole, unless it is not smaller than src and of src's
    format: dst then gets src's bytes. A failure leaves dst as it was."""
    s, d = _path(src, "src"), _path(dst, "dst")
    lib = _library()
    same = _same_file(s, d)
    if not never_larger and not same:
        r, record = _call(lib, name, s, d, extra)
    else:
        tmp = _temp_name(d)
        try:
            try:
                r, record = _call(lib, name, s, tmp, extra)
            except TarvelError as e:
                raise TarvelError(str(e).replace(os.fsdecode(tmp), os.fsdecode(d))) from None
            fmt = _magic(s)
            if never_larger and r is not None and r.output_size >= r.input_size and fmt and _magic(tmp) == fmt:
                os.unlink(tmp)
                if not same:
                    with open(s, "rb") as f_in, open(tmp, "wb") as f_out:
                        while chunk := f_in.read(1 << 20):
                            f_out.write(chunk)
                    os.replace(tmp, d)
                n = r.input_size
                return Result(input_size=n, output_size=n, ratio=0.0, saved_bytes=0, kept=True), _unchanged(n)
            os.replace(tmp, d)
        finally:
            try:
                os.unlink(tmp)
            except FileNotFoundError:
                pass
    if r is None:
        # The library writes no record when it could not measure the input.
        out = os.path.getsize(d)
        r = Result(input_size=0, output_size=out, ratio=0.0, saved_bytes=-out)
    return r, record


def _quality(q: int) -> int:
    n = operator.index(q)
    if not 1 <= n <= 100:
        raise ValueError(f"quality must be 1 to 100, got {n}")
    return n


def quality(src: PathArg, dst: PathArg, quality: int = 75, never_larger: bool = False) -> Result:
    """Compresses src into dst at quality, 1..100 (ValueError otherwise).

    JPEG output: the encoder's quality. PNG output: below 100 the image is
    shrunk to about quality per cent of its pixels, then stored losslessly.
    BMP output ignores quality. The format follows dst's extension.
    With never_larger, an output that is not smaller than src and has src's
    format is replaced by src's bytes (Result.kept, nothing saved).
    """
    return _run("quality", src, dst, _quality(quality), never_larger=never_larger)[0]


def target_size(src: PathArg, dst: PathArg, max_bytes: int, never_larger: bool = False) -> Result:
    """Writes dst at most max_bytes long (1 .. 2**31-1).

    Raises TarvelError when no trial fits; dst then holds the last trial and
    the error text names the best size reached.
    """
    n = operator.index(max_bytes)
    if n > _INT_MAX:
        raise ValueError(f"max_bytes must be at most {_INT_MAX}, got {n}")
    return _run("target_size", src, dst, max(n, -1), never_larger=never_larger)[0]


def lossless(src: PathArg, dst: PathArg, never_larger: bool = False) -> Result:
    """Re-encodes src into dst at full quality, never shrinking the image."""
    return _run("lossless", src, dst, never_larger=never_larger)[0]


def batch(src_dir: PathArg, dst_dir: PathArg, quality: int = 75, threads: int = 1) -> BatchResult:
    """Compresses every .jpg/.jpeg/.png/.bmp entry of src_dir (not
    recursively) into dst_dir under the same name; dst_dir is created (one
    level) when missing.

    quality is 1..100 (ValueError otherwise). Returns the number of images
    written and, in last, the Result of the last file that succeeded, in the
    directory's own listing order.
    Raises TarvelError when no entry has an image extension, when src_dir
    cannot be listed, or when every image failed (with the last failure's
    text). When some images fail and others succeed, count says how many
    were written.

    threads: with 1 (the default) the library's own batch runs the files
    one after another; with more, that many threads run them at once (use
    os.cpu_count() for one per core). The files, the outputs, the count,
    last and the texts are the same either way.
    """
    s, d = _path(src_dir, "src_dir"), _path(dst_dir, "dst_dir")
    q = _quality(quality)
    n_threads = operator.index(threads)
    if n_threads < 1:
        raise ValueError(f"threads must be at least 1, got {n_threads}")
    lib = _library()
    if n_threads > 1:
        return _batch_threads(lib, s, d, q, n_threads)
    lib.tarvel_init()
    n = lib.tarvel_batch(s, d, q)
    if n <= 0:
        raise _error(lib, f"batch: failed for {os.fsdecode(s)}")
    return BatchResult(count=n, last=_result(lib.tarvel_stats()))


_IMAGE_EXTENSIONS = (b"jpg", b"jpeg", b"png", b"bmp")
_PATH_BUFFER = 1024  # the library's batch refuses a path that does not fit its buffer


def _is_image_name(name: bytes) -> bool:
    """The library's rule: the text after the last dot names an image
    format, in any ASCII letter case."""
    dot = name.rfind(b".")
    return name not in (b".", b"..") and dot >= 0 and name[dot + 1 :].lower() in _IMAGE_EXTENSIONS


def _one_line(text: bytes) -> str:
    """A name quoted in an error text, control bytes shown as '?' as the
    library shows them."""
    return bytes(b if 0x20 <= b != 0x7F else 0x3F for b in text).decode("utf-8", "surrogateescape")


def _batch_threads(lib: ctypes.CDLL, s: bytes, d: bytes, q: int, n_threads: int) -> BatchResult:
    """batch() over a pool of threads, with the library's batch rules: the
    same entries in the same listing order, the same texts and outcome."""
    try:
        names = [n for n in os.listdir(s) if _is_image_name(n)]
    except OSError:
        raise TarvelError(f"batch: cannot open input dir {_one_line(s)}") from None
    try:
        os.mkdir(d, 0o755)
    except OSError:
        pass  # an existing directory is fine; one that cannot be made shows up as failed writes

    def one(name: bytes) -> tuple[bool, bytes]:
        src, dst = s + b"/" + name, d + b"/" + name
        if len(src) >= _PATH_BUFFER or len(dst) >= _PATH_BUFFER:
            return False, b"batch: path too long for " + name
        lib.tarvel_init()
        if lib.tarvel_quality(src, dst, q):
            return True, lib.tarvel_stats()
        return False, lib.tarvel_last_error()

    if not names:
        raise TarvelError(f"batch: no images found in {_one_line(s)}")
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(n_threads, len(names))) as pool:
        outcomes = list(pool.map(one, names))
    done = [record for ok, record in outcomes if ok]
    if not done:
        raise TarvelError(_one_line(outcomes[-1][1]) or f"batch: failed for {os.fsdecode(s)}")
    return BatchResult(count=len(done), last=_result(done[-1]))
