"""Make image files smaller: a ctypes binding of libtarvel.

    >>> import tarvel
    >>> r = tarvel.quality("photo.png", "photo.jpg", quality=80)
    >>> r.output_size, r.ratio, (r.output_width, r.output_height)
    (41210, 93.61, (1920, 1080))
    >>> data, r = tarvel.compress_bytes(open("photo.png", "rb").read(), format="jpeg", quality=60)

Every call on files returns a Result, read from the library's result
record; compress_bytes returns the output's bytes with it, and batch a
BatchResult. Failures raise a TarvelError carrying the library's one line of
text; the subclass says what went wrong (ReadError, DecodeError, WriteError,
TargetNotReachedError). An argument the binding refuses before any work
raises ArgumentError, which is both a TarvelError and a ValueError, for a
bad value and for a value of the wrong type alike (quality=True, 50.5, 0,
a budget of 3_000_000_000). Paths may be str, bytes or os.PathLike; they are
encoded with the file-system encoding.

The library does the work and keeps the rules: it recognises formats by
their bytes, writes every output whole through a temporary file and a
rename (a replaced file keeps its mode, its owner where the process may set
it, and a symbolic link stays a link), replaces an output that is its own
input only on success, and with never_larger keeps the input's bytes when
the output would not be smaller.

Any number of threads may call these functions at once, on different
outputs. ctypes lets go of the interpreter lock during each library call,
and the library keeps each thread's error text apart.

The library is found, in this order: at the path given to load() or in the
environment variable TARVEL_LIBRARY; beside this package; beside the tarvel
command on PATH (an installed tree keeps the library in the lib directory
next to bin, so the module and the command use one library); on the
system's linker path; in /usr/local, where `cmake --install` puts it by
default.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import json
import operator
import os
import re
import shutil
import threading
from dataclasses import dataclass, field
from typing import Optional, Union

__all__ = [
    "TarvelError",
    "ArgumentError",
    "LoadError",
    "ReadError",
    "DecodeError",
    "WriteError",
    "TargetNotReachedError",
    "BatchError",
    "Result",
    "BatchFile",
    "BatchResult",
    "load",
    "library_path",
    "formats",
    "sniff",
    "compress",
    "compress_bytes",
    "quality",
    "target_size",
    "lossless",
    "look",
    "batch",
]

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

_INT_MAX = 2**31 - 1
_MAX_PIXELS = _INT_MAX // 4  # the library's own bound: the decoded RGBA picture fits in INT_MAX bytes
_SONAME = "libtarvel.so.0"

# The options API's constants (tarvel.h).
_OP_QUALITY, _OP_LOSSLESS, _OP_TARGET_SIZE, _OP_TARGET_LOOK = 0, 1, 2, 3
_LOOK_LEVELS = {"high": 0, "medium": 1, "low": 2}
_METADATA = {"default": 0, "keep": 1, "strip": 2}
_DECODE_STRICT, _DECODE_LENIENT = 0, 1


# ---------------------------------------------------------------------------
# Errors
# ---------------------------------------------------------------------------


class TarvelError(Exception):
    """An operation failed; str(err) is the library's error text."""


class ArgumentError(TarvelError, ValueError):
    """An argument refused before any work: a value out of range or of the
    wrong type, an unknown format or extension, a batch into its own input
    without in_place."""


class LoadError(TarvelError):
    """No candidate for the library could be loaded."""


class ReadError(TarvelError):
    """The input could not be read ("cannot read ...")."""


class DecodeError(TarvelError):
    """The input is not an image this library reads, or is damaged."""


class WriteError(TarvelError):
    """The output could not be written whole ("cannot write ...")."""


class TargetNotReachedError(TarvelError):
    """No encoding fitted the byte budget; best is the smallest size reached
    (None when the text does not say)."""

    def __init__(self, text: str):
        super().__init__(text)
        m = re.search(r"\(best: (\d+)\)", text)
        self.best: Optional[int] = int(m.group(1)) if m else None


class BatchError(TarvelError):
    """Every image of a batch failed; result lists each file and its error,
    str(err) is the last failure's text."""

    def __init__(self, text: str, result: "BatchResult"):
        super().__init__(text)
        self.result = result


# The library's texts start with what failed; an operation's name may come first.
_KINDS = [
    (re.compile(r"(?:\w+: )?(?:cannot read|empty file)\b"), ReadError),
    (re.compile(r"(?:\w+: )?(?:cannot decode|unsupported image format|not an image)\b"), DecodeError),
    (re.compile(r"(?:\w+: )?(?:cannot write|short write)\b"), WriteError),
    (re.compile(r"(?:\w+: )?could not get output <="), TargetNotReachedError),
]


def _classified(text: str) -> TarvelError:
    for pattern, kind in _KINDS:
        if pattern.match(text):
            return kind(text)
    return TarvelError(text)


# ---------------------------------------------------------------------------
# Records
# ---------------------------------------------------------------------------


class _Options(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("operation", ctypes.c_int),
        ("quality", ctypes.c_int),
        ("target_bytes", ctypes.c_int64),
        ("format", ctypes.c_int),
        ("format_name", ctypes.c_char_p),
        ("never_larger", ctypes.c_int),
        ("metadata", ctypes.c_int),
        ("max_pixels", ctypes.c_int64),
        ("strictness", ctypes.c_int),
        ("threads", ctypes.c_int),
        ("shrink_png", ctypes.c_int),
        ("look_distance", ctypes.c_double),
        ("look_level", ctypes.c_int),
        ("look_formats", ctypes.c_uint),
    ]


class _Result(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("input_bytes", ctypes.c_int64),
        ("output_bytes", ctypes.c_int64),
        ("input_width", ctypes.c_int),
        ("input_height", ctypes.c_int),
        ("output_width", ctypes.c_int),
        ("output_height", ctypes.c_int),
        ("format", ctypes.c_int),
        ("quality", ctypes.c_int),
        ("scale", ctypes.c_int),
        ("input_kept", ctypes.c_int),
        ("distance", ctypes.c_double),
        ("encodes", ctypes.c_int),
        ("look_missed", ctypes.c_int),
        ("output_path", ctypes.c_char * 4096),
    ]


_DirFn = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(_Result),
                          ctypes.c_char_p)


@dataclass(frozen=True)
class Result:
    """What one operation did, from the library's result record."""

    input_size: int
    output_size: int
    ratio: float  # per cent of the input saved, as the library rounds it; negative when the output is larger
    saved_bytes: int  # input_size - output_size; negative when the output is larger
    kept: bool = False  # the output holds the input's own bytes (never_larger)
    input_width: int = 0  # as decoded and turned upright; 0 when not decoded
    input_height: int = 0
    output_width: int = 0
    output_height: int = 0
    format: Optional[str] = None  # the output's format: "jpeg", "png", ...
    quality: Optional[int] = None  # the encoder quality used; None where none applies
    scale: int = 100  # per cent of each side kept
    distance: Optional[float] = None  # look: the output's perceptual distance from the input
    encodes: int = 0  # look: candidates encoded and measured
    look_missed: bool = False  # look: no candidate came within the bound (the closest was written)
    # The file written (look with formats may change its extension); None from
    # bytes. Where, not what: two Results of the same work compare equal.
    output_path: Optional[str] = field(default=None, compare=False)
    json: str = field(default="", repr=False, compare=False)  # the library's one-line JSON of this record

    def to_json(self) -> str:
        """The record as the library writes it: tarvel_stats()' four keys
        first, then the dimensions, the format, the quality, the scale and
        whether the input was kept."""
        return self.json


@dataclass(frozen=True)
class BatchFile:
    """One image of a batch: its path relative to the input directory
    (undecodable bytes as surrogates, as os.fsdecode), and its Result or
    the library's error text."""

    name: str
    result: Optional[Result]
    error: Optional[str] = None

    @property
    def ok(self) -> bool:
        return self.result is not None


@dataclass(frozen=True)
class BatchResult:
    """Outcome of batch(): count images written; last, the Result of the
    last file that succeeded in the order the files were worked; files,
    every image in that order."""

    count: int
    last: Optional[Result]
    files: list[BatchFile] = field(default_factory=list)

    @property
    def failed(self) -> list[BatchFile]:
        """The files that failed, each with its error text."""
        return [f for f in self.files if not f.ok]


# ---------------------------------------------------------------------------
# Loading
# ---------------------------------------------------------------------------

_load_lock = threading.Lock()  # one load() at a time; calls themselves take no lock
_lib: Optional[ctypes.CDLL] = None
_lib_path: Optional[str] = None


def _beside_command() -> list[str]:
    """The library of an installed tree whose bin/tarvel is on PATH."""
    command = shutil.which("tarvel")
    if not command:
        return []
    prefix = os.path.dirname(os.path.dirname(os.path.realpath(command)))
    found = []
    for libdir in ("lib", "lib64", "lib/x86_64-linux-gnu"):
        candidate = os.path.join(prefix, libdir, _SONAME)
        if os.path.exists(candidate):
            found.append(candidate)
    return found


def _candidates(path: Optional[PathArg]) -> list[str]:
    if path is not None:
        return [os.fsdecode(path)]
    env = os.environ.get("TARVEL_LIBRARY")
    if env:
        return [env]
    here = os.path.dirname(os.path.abspath(__file__))
    found = [os.path.join(here, n) for n in (_SONAME, "libtarvel.so") if os.path.exists(os.path.join(here, n))]
    found += _beside_command()
    found.append(ctypes.util.find_library("tarvel") or _SONAME)
    found += [os.path.join("/usr/local", d, _SONAME) for d in ("lib", "lib/x86_64-linux-gnu")]
    unique = []
    for c in found:
        if c not in unique:
            unique.append(c)
    return unique


def _bind(lib: ctypes.CDLL) -> None:
    c_int, c_char_p, c_size_t, c_void_p = ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p
    options, result = ctypes.POINTER(_Options), ctypes.POINTER(_Result)
    signatures = {
        "tarvel_init": ([], c_int),
        "tarvel_last_error": ([], c_char_p),
        "tarvel_options_init": ([c_void_p], c_int),
        "tarvel_compress": ([c_char_p, c_char_p, options, result], c_int),
        "tarvel_compress_memory": (
            [c_char_p, c_size_t, ctypes.POINTER(c_void_p), ctypes.POINTER(c_size_t), options, result], c_int),
        "tarvel_free": ([c_void_p], None),
        "tarvel_format_name": ([c_int], c_char_p),
        "tarvel_format_from_name": ([c_char_p], c_int),
        "tarvel_formats": ([ctypes.POINTER(c_int), c_int], c_int),
        "tarvel_sniff": ([c_char_p, c_size_t], c_int),
        "tarvel_format_of_path": ([c_char_p], c_int),
        "tarvel_same_file": ([c_char_p, c_char_p], c_int),
        "tarvel_result_json": ([result, c_char_p, c_size_t], c_int),
        "tarvel_compress_dir": ([c_char_p, c_char_p, options, c_int, c_int, _DirFn, c_void_p], c_int),
    }
    for name, (args, res) in signatures.items():
        f = getattr(lib, name)
        f.argtypes = args
        f.restype = res


def load(path: Optional[PathArg] = None) -> ctypes.CDLL:
    """Loads libtarvel and makes it the one this module calls.

    With a path (or TARVEL_LIBRARY set), only that file is tried; otherwise
    the places listed in the module's help, in order. Raises LoadError when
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
        raise LoadError("cannot load libtarvel: " + "; ".join(errors))


def library_path() -> str:
    """The path or name the library was loaded from (loading it if needed)."""
    _library()
    assert _lib_path is not None
    return _lib_path


def _library() -> ctypes.CDLL:
    return _lib if _lib is not None else load()


def formats() -> list[str]:
    """The short names of the formats the library reads ("jpeg", "png", ...)."""
    lib = _library()
    n = lib.tarvel_formats(None, 0)
    codes = (ctypes.c_int * max(n, 1))()
    n = min(n, lib.tarvel_formats(codes, n))
    return [lib.tarvel_format_name(codes[i]).decode("ascii") for i in range(n)]


def sniff(data: bytes) -> Optional[str]:
    """The format of an image from its leading bytes, None when it is none
    the library reads."""
    lib = _library()
    b = bytes(data)
    code = lib.tarvel_sniff(b, len(b))
    return lib.tarvel_format_name(code).decode("ascii") if code > 0 else None


# ---------------------------------------------------------------------------
# Arguments: one rule, ArgumentError for any value refused
# ---------------------------------------------------------------------------


def _int(name: str, value, lo: int, hi: int) -> int:
    if isinstance(value, bool):
        raise ArgumentError(f"{name} must be a whole number, got {value!r}")
    try:
        n = operator.index(value)
    except TypeError:
        raise ArgumentError(f"{name} must be a whole number, got {value!r}") from None
    if not lo <= n <= hi:
        raise ArgumentError(f"{name} must be {lo} to {hi}, got {n}")
    return n


def _flag(name: str, value) -> bool:
    if not isinstance(value, bool):
        raise ArgumentError(f"{name} must be True or False, got {value!r}")
    return value


def _path(p: PathArg, what: str) -> bytes:
    try:
        b = os.fsencode(p)
    except TypeError:
        raise ArgumentError(f"{what} must be a path (str, bytes or os.PathLike), got {p!r}") from None
    if not b:
        raise ArgumentError(f"{what} is empty")
    if b"\0" in b:
        raise ArgumentError(f"{what}: embedded null byte")
    return b


def _format_code(lib: ctypes.CDLL, name) -> int:
    if name is None:
        return 0
    if not isinstance(name, str):
        raise ArgumentError(f"format must be a format name such as 'jpeg' or 'png', got {name!r}")
    code = lib.tarvel_format_from_name(name.encode("ascii", "replace"))
    if code <= 0:
        raise ArgumentError(f"unknown format {name!r}: tarvel reads {', '.join(formats())}")
    return code


def _format_bits(lib: ctypes.CDLL, formats) -> int:
    """formats ("jpeg,webp" or a sequence of names) as the library's bits."""
    names = formats.split(",") if isinstance(formats, str) else formats
    try:
        names = list(names)
    except TypeError:
        raise ArgumentError(f"formats must be format names such as 'jpeg,webp,avif', got {formats!r}") from None
    if not names:
        raise ArgumentError("formats names no format")
    bits = 0
    for name in names:
        if not isinstance(name, str) or not name:
            raise ArgumentError(f"formats must be format names such as 'jpeg,webp,avif', got {formats!r}")
        bits |= 1 << _format_code(lib, name)
    return bits


def _options(lib: ctypes.CDLL, *, quality, target_size, lossless, format_code, never_larger, metadata,
             max_pixels, strict, threads, shrink_png, look=None, distance=None, formats=None) -> _Options:
    """The options record: the library's defaults, then the caller's
    choices. The library may know a larger record than this one: it is
    filled in a scratch block, and the size this binding knows is what the
    library is told."""
    _flag("lossless", lossless)
    looking = look is not None or distance is not None or formats is not None
    operations = (quality is not None) + (target_size is not None) + lossless + looking
    if operations > 1:
        raise ArgumentError("give one of quality, target_size, lossless and look (or distance, formats)")
    scratch = (ctypes.c_char * 4096)()
    lib.tarvel_options_init(scratch)
    o = _Options.from_buffer_copy(bytes(scratch)[: ctypes.sizeof(_Options)])
    o.size = min(o.size, ctypes.sizeof(_Options))  # an older library reads only the fields it has
    if looking:
        o.operation = _OP_TARGET_LOOK
        if look is not None:
            if look not in _LOOK_LEVELS:
                raise ArgumentError(f"look must be one of {', '.join(map(repr, _LOOK_LEVELS))}, got {look!r}")
            o.look_level = _LOOK_LEVELS[look]
        if distance is not None:
            if isinstance(distance, bool) or not isinstance(distance, (int, float)) or not 0.01 <= distance <= 100:
                raise ArgumentError(f"distance must be a number from 0.01 to 100, got {distance!r}")
            o.look_distance = float(distance)
        if formats is not None:
            o.look_formats = _format_bits(lib, formats)
    elif lossless:
        o.operation = _OP_LOSSLESS
    elif target_size is not None:
        o.operation = _OP_TARGET_SIZE
        o.target_bytes = _int("target_size", target_size, 1, _INT_MAX)
    else:
        o.operation = _OP_QUALITY
        if quality is not None:
            o.quality = _int("quality", quality, 1, 100)
    o.format = format_code
    o.never_larger = int(_flag("never_larger", never_larger))
    if metadata not in _METADATA:
        raise ArgumentError(f"metadata must be one of {', '.join(map(repr, _METADATA))}, got {metadata!r}")
    o.metadata = _METADATA[metadata]
    if max_pixels is not None:
        o.max_pixels = _int("max_pixels", max_pixels, 1, _MAX_PIXELS)
    o.strictness = _DECODE_STRICT if _flag("strict", strict) else _DECODE_LENIENT
    o.threads = _int("threads", threads, 1, 1024)
    o.shrink_png = int(_flag("shrink_png", shrink_png))
    return o


def _record() -> _Result:
    r = _Result()
    r.size = ctypes.sizeof(_Result)
    return r


def _from_record(lib: ctypes.CDLL, rec: _Result) -> Result:
    buf = ctypes.create_string_buffer(512)
    need = lib.tarvel_result_json(ctypes.byref(rec), buf, len(buf))
    if need >= len(buf):
        buf = ctypes.create_string_buffer(need + 1)
        lib.tarvel_result_json(ctypes.byref(rec), buf, len(buf))
    line = buf.value.decode("utf-8")
    name = lib.tarvel_format_name(rec.format)
    return Result(
        input_size=rec.input_bytes,
        output_size=rec.output_bytes,
        ratio=float(json.loads(line)["ratio"]),
        saved_bytes=rec.input_bytes - rec.output_bytes,
        kept=bool(rec.input_kept),
        input_width=rec.input_width,
        input_height=rec.input_height,
        output_width=rec.output_width,
        output_height=rec.output_height,
        format=name.decode("ascii") if name else None,
        quality=None if rec.quality < 0 else rec.quality,
        scale=rec.scale,
        distance=rec.distance if rec.encodes > 0 else None,
        encodes=rec.encodes,
        look_missed=bool(rec.look_missed),
        output_path=os.fsdecode(rec.output_path) if rec.output_path else None,
        json=line,
    )


def _error(lib: ctypes.CDLL, fallback: str) -> TarvelError:
    text = lib.tarvel_last_error().decode("utf-8", "surrogateescape")  # paths keep their bytes, as os.fsdecode
    return _classified(text or fallback)


def _check_output_name(lib: ctypes.CDLL, d: bytes, format_code: int) -> None:
    """An output name whose extension names no format written is refused,
    as the command refuses it; so is one that contradicts format."""
    by_name = lib.tarvel_format_of_path(d)
    if by_name < 0:
        ext = os.path.splitext(os.fsdecode(d))[1]
        raise ArgumentError(f"the extension '{ext}' of {os.fsdecode(d)} is not a format tarvel writes "
                            "(a name with no extension keeps the input's format)")
    if format_code and by_name and by_name != format_code:
        raise ArgumentError(f"{os.fsdecode(d)} names {lib.tarvel_format_name(by_name).decode()} output, "
                            f"but format asks for {lib.tarvel_format_name(format_code).decode()}")


# ---------------------------------------------------------------------------
# Operations
# ---------------------------------------------------------------------------


def compress(src: PathArg, dst: PathArg, *, quality: Optional[int] = None, target_size: Optional[int] = None,
             lossless: bool = False, format: Optional[str] = None, never_larger: bool = False,
             metadata: str = "default", max_pixels: Optional[int] = None, strict: bool = True, threads: int = 1,
             shrink_png: bool = True, look: Optional[str] = None, distance: Optional[float] = None,
             formats=None) -> Result:
    """Compresses the image file src into dst and returns its Result.

    The operation is one of: quality (1..100; the default, at 75),
    target_size (at most that many bytes, 1..2**31-1) or lossless=True.
    format ("jpeg", "png", "bmp", ...) picks the output format; by default
    dst's extension, else src's own format. An extension that names no
    format written, or one that contradicts format, is refused.
    never_larger: an output not smaller than src, in src's format, is
    src's own bytes (Result.kept). metadata: "default" (orientation applied;
    an ICC profile kept unless it describes sRGB), "keep" (every profile) or
    "strip" (none). max_pixels: larger inputs are refused. strict=False
    decodes what a damaged input holds. threads: how many threads the call
    may use.

    Or the smallest file that looks like src (as look() below): look
    ("high", "medium", "low"), distance (the bound itself) or formats (the
    formats to choose among, "jpeg,webp,avif" or a list of names).
    """
    s, d = _path(src, "src"), _path(dst, "dst")
    lib = _library()
    code = _format_code(lib, format)
    o = _options(lib, quality=quality, target_size=target_size, lossless=lossless, format_code=code,
                 never_larger=never_larger, metadata=metadata, max_pixels=max_pixels, strict=strict,
                 threads=threads, shrink_png=shrink_png, look=look, distance=distance, formats=formats)
    _check_output_name(lib, d, code)
    rec = _record()
    if not lib.tarvel_compress(s, d, ctypes.byref(o), ctypes.byref(rec)):
        raise _error(lib, f"compress: failed for {os.fsdecode(s)}")
    return _from_record(lib, rec)


def compress_bytes(data: bytes, *, quality: Optional[int] = None, target_size: Optional[int] = None,
                   lossless: bool = False, format: Optional[str] = None, never_larger: bool = False,
                   metadata: str = "default", max_pixels: Optional[int] = None, strict: bool = True,
                   threads: int = 1, shrink_png: bool = True, look: Optional[str] = None,
                   distance: Optional[float] = None, formats=None) -> tuple[bytes, Result]:
    """compress() from bytes to bytes, with no file: returns the output's
    bytes and its Result. The output format is format, else the input's."""
    if isinstance(data, str) or not isinstance(data, (bytes, bytearray, memoryview)):
        raise ArgumentError(f"data must be bytes, got {type(data).__name__}")
    b = bytes(data)
    lib = _library()
    code = _format_code(lib, format)
    o = _options(lib, quality=quality, target_size=target_size, lossless=lossless, format_code=code,
                 never_larger=never_larger, metadata=metadata, max_pixels=max_pixels, strict=strict,
                 threads=threads, shrink_png=shrink_png, look=look, distance=distance, formats=formats)
    out = ctypes.c_void_p()
    size = ctypes.c_size_t()
    rec = _record()
    if not lib.tarvel_compress_memory(b, len(b), ctypes.byref(out), ctypes.byref(size), ctypes.byref(o),
                                      ctypes.byref(rec)):
        raise _error(lib, "compress_bytes: failed")
    try:
        output = ctypes.string_at(out, size.value)
    finally:
        lib.tarvel_free(out)
    return output, _from_record(lib, rec)


def quality(src: PathArg, dst: PathArg, quality: int = 75, never_larger: bool = False) -> Result:
    """Compresses src into dst at quality, 1..100.

    JPEG output: the encoder's quality. PNG output: below 100 the image is
    shrunk to about quality per cent of its pixels, then stored losslessly.
    BMP output ignores quality. The format follows dst's extension.
    """
    return compress(src, dst, quality=quality, never_larger=never_larger)


def target_size(src: PathArg, dst: PathArg, max_bytes: int, never_larger: bool = False) -> Result:
    """Writes dst at most max_bytes long (1 .. 2**31-1).

    Raises TargetNotReachedError when no trial fits (its best is the
    smallest size reached); dst then holds the last trial, unless dst is src.
    """
    return compress(src, dst, target_size=max_bytes, never_larger=never_larger)


def lossless(src: PathArg, dst: PathArg, never_larger: bool = False) -> Result:
    """Re-encodes src into dst at full quality, never shrinking the image."""
    return compress(src, dst, lossless=True, never_larger=never_larger)


def look(src: PathArg, dst: PathArg, level: str = "high", *, distance: Optional[float] = None, formats=None,
         never_larger: bool = False) -> Result:
    """Writes the smallest dst that looks like src: every candidate quality
    is encoded, decoded and measured with the library's perceptual distance,
    which must stay within the level's bound ("high", "medium", "low") or
    distance (0.01..100). formats ("jpeg,webp,avif" or a list of names):
    the smallest file among them wins, and dst's extension becomes the
    winner's (Result.output_path names the file written). When no candidate
    comes within the bound the closest one no larger than src is written and
    Result.look_missed is True.
    """
    return compress(src, dst, look=level, distance=distance, formats=formats, never_larger=never_larger)


def batch(src_dir: PathArg, dst_dir: PathArg, quality: Optional[int] = None, threads: int = 1, *,
          recursive: bool = False, never_larger: bool = False, in_place: bool = False, look: Optional[str] = None,
          distance: Optional[float] = None, formats=None) -> BatchResult:
    """Compresses every image of src_dir (an entry whose extension names a
    format the library reads) into dst_dir under the same name, at quality
    1..100 (default 75), or as look() with look, distance or formats (each
    output then named with the winner's extension); dst_dir is made when
    missing. recursive: every level, mirrored
    (symbolic links to directories are not entered). dst_dir naming src_dir
    is refused unless in_place=True. The images run one after another;
    threads is how many threads the library may use on each.

    Returns a BatchResult listing every image with its Result or its error.
    Raises BatchError when every image failed, and a TarvelError when no
    image was found or the run could not start (src_dir cannot be listed,
    dst_dir cannot be made).
    """
    s, d = _path(src_dir, "src_dir"), _path(dst_dir, "dst_dir")
    lib = _library()
    looking = look is not None or distance is not None or formats is not None
    if quality is None and not looking:
        quality = 75
    o = _options(lib, quality=quality, target_size=None, lossless=False, format_code=0,
                 never_larger=never_larger, metadata="default", max_pixels=None, strict=True, threads=threads,
                 shrink_png=True, look=look, distance=distance, formats=formats)
    deep, here = _flag("recursive", recursive), _flag("in_place", in_place)
    if not here and lib.tarvel_same_file(s, d):
        raise ArgumentError(f"batch: dst_dir is src_dir ({os.fsdecode(s)}), so every original would be "
                            "replaced; give in_place=True to do that")

    files: list[BatchFile] = []
    problems: list[BaseException] = []

    def heard(_context, name, ok, rec, error):  # on the calling thread, during tarvel_compress_dir
        try:
            entry = BatchFile(
                name=os.fsdecode(name),
                result=_from_record(lib, rec.contents) if ok and rec else None,
                error=None if ok else (error or b"").decode("utf-8", "surrogateescape"),
            )
            files.append(entry)
        except BaseException as e:  # an exception cannot cross the library; raised below
            problems.append(e)

    callback = _DirFn(heard)
    lib.tarvel_init()  # this thread's error text, so that a run that says nothing is not read as an old failure
    n = lib.tarvel_compress_dir(s, d, ctypes.byref(o), int(deep), int(here), callback, None)
    if problems:
        raise problems[0]
    if n < 0:
        raise _error(lib, f"batch: failed for {os.fsdecode(s)}")
    done = [f for f in files if f.ok]
    if not files:
        raise _error(lib, f"batch: no images found in {os.fsdecode(s)}")
    result = BatchResult(count=n, last=done[-1].result if done else None, files=files)
    if not done:
        raise BatchError(files[-1].error or f"batch: every image failed in {os.fsdecode(s)}", result)
    return result
