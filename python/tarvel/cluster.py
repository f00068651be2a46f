"""Batches across machines: tarvel's batch on a Dask distributed cluster.

    from distributed import Client
    import tarvel.cluster
    with Client("tcp://scheduler:8786") as client:
        run = tarvel.cluster.batch(client, "/data/photos", "/data/small", quality=70, recursive=True)
    print(run.failed, "failed of", len(run.files))

The client lists the files with the tarvel command (`tarvel batch --list`),
so the tree rules are the command's own; every worker needs the library
(and this package) and sees the same paths. Files go to the workers in
tasks of many files each. A task that runs again (its worker died and the
scheduler gave it to another) only rewrites whole files: the library writes
each output under a temporary name and renames it into place. The run lists
every file once. A worker killed in the middle of a write can leave that
one hidden temporary file (.tarvel-XXXXXX) behind.

Workers should run one thread each (`dask worker --nthreads 1 --nworkers N`,
or LocalCluster(threads_per_worker=1)): the library is called one file at
a time per process.
"""

from __future__ import annotations

import json
import math
import os
import shutil
import subprocess
import sys
from dataclasses import dataclass, field
from typing import Callable, Optional

import tarvel


class UsageError(tarvel.ArgumentError):
    """The request itself is wrong (e.g. OUT_DIR is IN_DIR without in_place)."""


@dataclass
class FileOutcome:
    name: str  # path relative to IN_DIR (undecodable bytes as surrogates, like os.fsdecode)
    result: Optional[tarvel.Result]  # what the library did, None when the file failed
    error: Optional[str] = None  # the library's error text when it failed

    @property
    def ok(self) -> bool:
        return self.result is not None

    @property
    def kept(self) -> bool:
        """never_larger wrote the input's bytes."""
        return self.result is not None and self.result.kept


@dataclass
class BatchRun:
    files: list[FileOutcome] = field(default_factory=list)  # in name order, each file once

    @property
    def failed(self) -> int:
        return sum(not f.ok for f in self.files)


def command_path() -> str:
    """The tarvel command used for listing: TARVEL_COMMAND, else tarvel on
    PATH, else the one beside the library (build tree or installed)."""
    env = os.environ.get("TARVEL_COMMAND")
    if env:
        return env
    found = shutil.which("tarvel")
    if found:
        return found
    lib = tarvel.library_path()
    if os.path.isabs(lib):
        here = os.path.dirname(os.path.realpath(lib))
        for rel in ("cli/tarvel", "../bin/tarvel", "../../bin/tarvel"):
            candidate = os.path.normpath(os.path.join(here, rel))
            if os.access(candidate, os.X_OK):
                return candidate
    raise tarvel.TarvelError("cannot find the tarvel command: set TARVEL_COMMAND or put tarvel on PATH")


def list_files(in_dir: str, out_dir: str, recursive: bool = False, in_place: bool = False,
               formats: Optional[str] = None) -> list[dict]:
    """The command's selection for this batch: {"file": name} entries, and
    {"file": name, "error": text} for entries that fail before any work
    (with formats, "jpeg,webp", two inputs that could write one output)."""
    args = [command_path(), "batch", "--list", "--json", in_dir, out_dir]
    args += ["-r"] * recursive + ["--in-place"] * in_place + ["--formats", formats] * (formats is not None)
    p = subprocess.run(args, capture_output=True)
    entries = [json.loads(line.decode("utf-8")) for line in p.stdout.splitlines()]
    message = p.stderr.decode("utf-8", "surrogateescape").strip()
    if p.returncode == 2:
        raise UsageError(message.removeprefix("tarvel: "))
    if not entries:
        raise tarvel.TarvelError(message.removeprefix("tarvel: ") or f"batch: no images found in {in_dir}")
    return entries


def _ensure_parent(out_root: str, name: str) -> None:
    # OUT_DIR one level, like the command; below it as deep as the tree. A
    # failure shows up as the library's own text when it writes the file.
    try:
        os.mkdir(out_root)
    except OSError:
        pass
    parent = os.path.dirname(name)
    if parent:
        try:
            os.makedirs(os.path.join(out_root, parent), exist_ok=True)
        except OSError:
            pass


def compress_files(items: list, in_root: str, out_root: str, quality: Optional[int], never_larger: bool,
                   look: Optional[dict] = None) -> list:
    """One task: compresses each (index, name) of items, and returns
    (index, Result or None, error text or None) for each. Runs on a worker.
    look, when given, holds tarvel.compress's look, distance and formats."""
    results = []
    for index, name in items:
        _ensure_parent(out_root, name)
        try:
            r = tarvel.compress(os.path.join(in_root, name), os.path.join(out_root, name), quality=quality,
                                never_larger=never_larger, **(look or {}))
            results.append((index, r, None))
        except tarvel.TarvelError as e:
            results.append((index, None, str(e)))
    return results


def batch(client, in_dir: str, out_dir: str, quality: Optional[int] = None, recursive: bool = False,
          never_larger: bool = False, in_place: bool = False, files_per_task: Optional[int] = None,
          on_progress: Optional[Callable[[list[Optional[FileOutcome]], list[int]], None]] = None,
          look: Optional[str] = None, distance: Optional[float] = None, formats=None) -> BatchRun:
    """Runs a batch on the cluster behind client. files_per_task defaults to
    about eight tasks per worker thread (at most 1000 files each).
    on_progress, when given, is called with the outcomes so far (None for a
    file not done yet) and the indices just done: once before the first task
    ends (with the files that failed before any work), then as each task ends. Raises UsageError and
    TarvelError as the command would exit with 2 and 1 before any work.
    look, distance and formats ask for the smallest file that looks like
    each input, as tarvel.look() (with formats, each output takes the
    winner's extension); quality then goes unused and may not be given."""
    looking = {k: v for k, v in (("look", look), ("distance", distance), ("formats", formats)) if v is not None}
    if looking and quality is not None:
        raise UsageError("give quality or look (distance, formats), not both")
    quality = None if looking else tarvel._int("quality", 75 if quality is None else quality, 1, 100)
    if looking:  # refused here, before any listing or task, as the command refuses it
        try:
            tarvel._options(tarvel._library(), quality=None, target_size=None, lossless=False, format_code=0,
                            never_larger=False, metadata="default", max_pixels=None, strict=True, threads=1,
                            shrink_png=True, **looking)
        except tarvel.ArgumentError as e:
            raise UsageError(str(e)) from None
    never_larger, in_place = tarvel._flag("never_larger", never_larger), tarvel._flag("in_place", in_place)
    in_dir, out_dir = os.fsdecode(in_dir), os.fsdecode(out_dir)
    names = formats.split(",") if isinstance(formats, str) else formats
    entries = list_files(in_dir, out_dir, recursive, in_place, ",".join(names) if names is not None else None)
    outcomes: list[Optional[FileOutcome]] = [None] * len(entries)
    pending = []
    for i, e in enumerate(entries):
        if "error" in e:
            outcomes[i] = FileOutcome(e["file"], None, e["error"])
        else:
            pending.append((i, e["file"]))
    if pending:
        if files_per_task is None:
            threads = max(1, sum(client.nthreads().values()))
            files_per_task = min(1000, max(1, math.ceil(len(pending) / (8 * threads))))
        # The most work first, as the command's batch starts its files: the
        # run then does not end waiting on one large file started last. The
        # listing gives each file's work (the bytes of its decoded pixels
        # from its header, else its size).
        pending.sort(key=lambda item: entries[item[0]].get("work", 0), reverse=True)
        chunks = [pending[k:k + files_per_task] for k in range(0, len(pending), files_per_task)]
        from distributed import as_completed

        futures = [client.submit(compress_files, chunk, in_root=in_dir, out_root=out_dir, quality=quality,
                                 never_larger=never_larger, look=looking or None, pure=False,
                                 key=f"tarvel-batch-{k}",
                                 priority=len(chunks) - k)
                   for k, chunk in enumerate(chunks)]
        if on_progress:
            on_progress(outcomes, [i for i, o in enumerate(outcomes) if o is not None])
        for future in as_completed(futures):
            done = []
            for index, result, error in future.result():
                outcomes[index] = FileOutcome(entries[index]["file"], result, error)
                done.append(index)
            future.release()
            if on_progress:
                on_progress(outcomes, done)
    missing = [entries[i]["file"] for i, o in enumerate(outcomes) if o is None]
    if missing:  # every task's result carries all of its files; this cannot be reached by a finished run
        raise tarvel.TarvelError(f"batch: no outcome for {len(missing)} files, e.g. {missing[0]}")
    return BatchRun(files=outcomes)  # type: ignore[arg-type]


# ---------------------------------------------------------------------------
# The lines the command prints
# ---------------------------------------------------------------------------

def _utf8() -> bool:
    import locale

    try:
        return locale.nl_langinfo(locale.CODESET) == "UTF-8"
    except (AttributeError, ValueError):
        return False


def human_bytes(n: int) -> str:
    if n < 0:
        return "-" + human_bytes(-n)
    if n < 1000:
        return f"{n} B"
    v, u = n / 1000, 0
    while u < 5 and round(v * 10) >= 10000:
        v, u = v / 1000, u + 1
    return f"{v:.1f} {['kB', 'MB', 'GB', 'TB', 'PB', 'EB'][u]}"


def json_string(s: str) -> str:
    """A JSON string written as the command writes one: bytes that are not
    UTF-8 (surrogates U+DC80..U+DCFF here) as \\udcXX, controls as \\u00XX."""
    out = ['"']
    for c in s:
        o = ord(c)
        if c in '"\\':
            out.append("\\" + c)
        elif o < 0x20 or 0xDC80 <= o <= 0xDCFF:
            out.append(f"\\u{o:04x}")
        else:
            out.append(c)
    return "".join(out) + '"'


class Printer:
    """Prints outcomes as the tarvel command does: lines in name order as
    far as every earlier file is done, a progress bar on a terminal, and the
    summary (not with json)."""

    def __init__(self, json_lines: bool, out=None, err=None):
        self.json = json_lines
        self.out = out or sys.stdout
        self.err = err or sys.stderr
        self.tty = self.out.isatty()
        utf8 = _utf8()
        self.arrow, self.minus = ("\u2192", "\u2212") if utf8 else ("->", "-")
        self.times = "\u00d7" if utf8 else "x"
        self.printed = 0
        self.done = 0
        self.saved = 0
        self.bar = False

    def change(self, n_in: int, n_out: int) -> str:
        if n_in <= 0:
            return "n/a"
        pct = (n_out - n_in) * 100 / n_in
        s = f"{abs(pct):.1f} %"
        return s if s == "0.0 %" else (self.minus if pct < 0 else "+") + s

    def line(self, f: FileOutcome) -> str:
        if self.json:
            head = '{"file":' + json_string(f.name)
            if not f.ok:
                return head + ',"error":' + json_string(f.error or "") + "}"
            record = f.result.to_json()
            if f.result.encodes > 0 and f.result.output_path and len(record) > 2:  # as the command names it
                record = '{"output":' + json_string(f.result.output_path) + "," + record[1:]
            return head + ("," + record[1:] if len(record) > 2 else "}")
        a, b = f.result.input_size, f.result.output_size
        kept = ", input kept" if f.kept else ""
        label = f.name
        written = f.result.output_path
        # Format choice may have written the file under another extension.
        if written and os.path.basename(written) != os.path.basename(f.name):
            label += f" {self.arrow} " + os.path.join(os.path.dirname(f.name), os.path.basename(written))
        text = f"{label}  {human_bytes(a)} {self.arrow} {human_bytes(b)}  ({self.change(a, b)}{kept})"
        r = f.result
        # A picture whose dimensions changed says so, as the command's line does.
        if r.input_width > 0 and r.output_width > 0 and (r.input_width, r.input_height) != (r.output_width, r.output_height):
            text += (f"  {r.input_width}{self.times}{r.input_height} {self.arrow} "
                     f"{r.output_width}{self.times}{r.output_height}")
        return text

    def progress(self, outcomes: list[Optional[FileOutcome]], done: list[int]) -> None:
        """Takes the newly done files; prints what is ready, then the bar."""
        for i in done:
            f = outcomes[i]
            self.done += 1
            if f.ok:
                self.saved += f.result.saved_bytes
        if self.bar:
            self.out.write("\r\033[K")
            self.bar = False
        while self.printed < len(outcomes) and outcomes[self.printed] is not None:
            f = outcomes[self.printed]
            self.printed += 1
            if not f.ok:
                if self.json:
                    self.out.write(self.line(f) + "\n")
                self.out.flush()
                self.err.write(f"tarvel: {f.error}\n")
                self.err.flush()
            else:
                self.out.write(self.line(f) + "\n")
        if self.tty and self.printed < len(outcomes):
            fill = self.done * 30 // len(outcomes)
            self.out.write(f"\r\033[K[{'#' * fill}{'.' * (30 - fill)}] {self.done}/{len(outcomes)} files, "
                           f"{'grown' if self.saved < 0 else 'saved'} {human_bytes(abs(self.saved))}")
            self.bar = True
        self.out.flush()

    def summary(self, run: BatchRun, never_larger: bool) -> None:
        if self.json:
            return
        n = len(run.files)
        total_in = total_out = 0
        for f in run.files:
            if f.ok:
                total_in, total_out = total_in + f.result.input_size, total_out + f.result.output_size
        line = f"batch: {n} {'file' if n == 1 else 'files'}, {run.failed} failed"
        if never_larger:
            line += f", {sum(f.kept for f in run.files)} kept as they were"
        saved = total_in - total_out
        line += f"; {human_bytes(total_in)} {self.arrow} {human_bytes(total_out)}, "
        line += f"saved {human_bytes(saved)}" if saved >= 0 else f"grew by {human_bytes(-saved)}"
        line += f" ({self.change(total_in, total_out)})"
        self.out.write(line + "\n")
        self.out.flush()
