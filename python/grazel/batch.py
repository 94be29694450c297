"""Batch bakes of many variants of a look, on a Dask cluster.

    python3 -m grazel.batch VARIANTS --out DIR [--scene FILE] [--output color,coverage]
                            [--size 512] [--samples 4] [--format png|exr]
                            [--scheduler ADDRESS [--connect-timeout 10] | --workers N]

VARIANTS is a table of variants, CSV or JSON (by its extension), UTF-8 (a
byte-order mark is taken). CSV: a header row, a column ``name`` and one column
a parameter (internal names as the tool's --set takes them, ``coords.NAME``
for the UV generator's, ``NAME@FRAME`` for a key as --key sets it,
``map1``/``map2`` for a sub-map: a PNG file, ``checker`` or ``none``, and
``time`` for the frame of the sets and the bake, as --time); each cell is a
value as --set reads it (a quoted cell may hold commas and line breaks), an
empty cell leaves the parameter as the scene has it; rows with no value at all
are skipped. JSON: a list of objects, each with a ``name`` and parameters the
same way (numbers keep their exact text; a colour is a list of three numbers
or "r,g,b"; true and false are 1 and 0; null leaves the parameter). A name
names files: it is unique in the table, holds no '/', NUL or control
character, is not '.' or '..', and is at most 242 bytes of UTF-8, so that
NAME_coverage.png fits a file name.

Each variant starts from the scene (or the defaults), takes its parameters
together as the tool takes the --set and --key options of one command (a
min/max pair holds neither against the scene's value; of one parameter the
last wins) and bakes every output to DIR/NAME_OUTPUT.png (or .exr): the
same bytes as ``grazel render --scene FILE --set ... --output OUTPUT --out``.
Each worker loads the plug-in module once. A file is written under a temporary
name beside it (NAME_OUTPUT.png.tmp-XXXXXX) and renamed once complete, so a
rerun skips every file that is present; a run first removes the temporaries of
the files it is about to write that a killed run left behind. A variant that
fails is reported by name; the others finish.

SIGINT (Ctrl-C), SIGTERM and SIGHUP stop a run at once. On a local cluster
the workers end, their bakes in flight abandoned and those bakes' temporaries
removed; on a scheduler's cluster the scheduler drops the run's tasks and the
bakes in flight finish their files. One line says how far the run got, and the
command dies of the signal as the tool does (a shell shows 130, 143 or 129).
A standard output closed early (``| head``) stops a run the same way, as
SIGPIPE. A worker sent one of the signals alone while it bakes removes its
bakes' temporaries and ends; Dask hands its variants to another worker.

Exit status: 0 when every variant's files are present, 1 when any variant
failed, 2 for a bad argument or table, an output directory that cannot be
written, or a scheduler that does not answer (one line, nothing baked).
"""

import argparse
import asyncio
import contextlib
import csv
import io
import json
import logging
import math
import os
import re
import select
import shutil
import signal
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from multiprocessing import resource_tracker
from typing import Iterable, List, Optional, Sequence, Tuple

# The signals that stop a run, on the driver and on the workers.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

if __name__ == "__main__":
    # Until main() takes them: a stop signal while the rest loads ends the
    # command at once (nothing has started), on one line.
    def _stop_loading(signum, frame):
        with contextlib.suppress(OSError):
            print(f"grazel batch: stopped by {signal.Signals(signum).name}", file=sys.stderr)
        signal.signal(signum, signal.SIG_DFL)
        signal.raise_signal(signum)

    for _sig in STOP_SIGNALS:
        if signal.getsignal(_sig) != signal.SIG_IGN:
            signal.signal(_sig, _stop_loading)

try:
    import psutil
    from distributed import Client, LocalCluster, WorkerPlugin, as_completed, get_worker
    from distributed.comm import connect
    from distributed.security import Security
except ModuleNotFoundError as _missing:
    # The package only suggests Dask's distributed (which brings psutil).
    if (_missing.name or "").partition(".")[0] not in ("psutil", "distributed"):
        raise
    _NEEDS = (f"the batch needs Dask's distributed ({_missing.name} is not installed): "
              "apt install python3-distributed")
    if __name__ == "__main__":
        print(f"grazel batch: error: {_NEEDS}", file=sys.stderr)
        sys.exit(2)
    raise ModuleNotFoundError(_NEEDS, name=_missing.name) from None

from . import OUTPUTS, Session

SUB_MAPS = {"map1": 1, "map2": 2}

# A file name is at most 255 bytes on the file systems this runs on, and the
# longest ending a variant's name is given is "_coverage.png" (".exr" is as
# long as ".png").
NAME_MAX = 255 - max(len(f"_{o}.png") for o in OUTPUTS)


@dataclass
class Variant:
    """One row of the table: a name and its parameters, in order, as text."""

    name: str
    params: List[Tuple[str, str]] = field(default_factory=list)


@dataclass
class Job:
    """What every variant shares."""

    out_dir: str
    scene: Optional[str] = None
    outputs: Tuple[str, ...] = ("color",)
    size: Tuple[int, int] = (512, 512)
    samples: int = 4
    extension: str = "png"
    plugin: Optional[str] = None


@dataclass
class Result:
    name: str
    written: List[str] = field(default_factory=list)
    skipped: List[str] = field(default_factory=list)
    error: Optional[str] = None


class TableError(ValueError):
    """A table of variants that cannot be read; the message names the file."""


class SetupError(OSError):
    """A cluster that cannot bake at all (its workers cannot load the module)."""


def _quoted(text: str, limit: int = 60) -> str:
    """`text` in single quotes on one line, as the tool's messages name what
    was typed: control characters escaped, cut after `limit` characters."""
    shown = "".join(c if c.isprintable() else repr(c)[1:-1] for c in text[:limit])
    return f"'{shown}{'...' if len(text) > limit else ''}'"


def _one_line(text: str) -> str:
    return " ".join(str(text).split())


# ---- The table -------------------------------------------------------------------


class _Pairs(list):
    """A JSON object as the (key, value) pairs it was written with, so that a
    key given twice is seen."""


def _json_text(value) -> Optional[str]:
    """A JSON value (numbers kept as their text) as --set would take it, or
    None for a value no parameter takes."""
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, str):
        return value
    if isinstance(value, list) and value and all(isinstance(v, str) for v in value):
        return ",".join(value)
    return None


_CONTROL = re.compile("[\x00-\x1f\x7f-\x9f]")


def _name_fault(name: str) -> Optional[str]:
    """Why `name` cannot name a variant's files, or None."""
    if not name or name in (".", "..") or "/" in name or "\0" in name:
        return "cannot name a file"
    try:
        size = len(name.encode("utf-8"))
    except UnicodeEncodeError:  # a lone surrogate, from a JSON escape
        return "is not UTF-8 text"
    if _CONTROL.search(name):
        return "holds a control character"
    if size > NAME_MAX:
        return f"is {size} bytes long; at most {NAME_MAX}, so that NAME_coverage.png fits"
    return None


def _first_twice(items) -> Optional[str]:
    seen = set()
    for item in items:
        if item in seen:
            return item
        seen.add(item)
    return None


def _check_name(shown: str, where: str, name: str, seen: set) -> None:
    fault = _name_fault(name)
    if fault:
        raise TableError(f"{shown}: {where}: the name {_quoted(name)} {fault}")
    if name in seen:
        raise TableError(f"{shown}: {where}: the name {_quoted(name)} is given twice")
    seen.add(name)


def _json_variants(shown: str, text: str) -> List[Variant]:
    try:
        rows = json.loads(text, parse_float=str, parse_int=str, parse_constant=str,
                          object_pairs_hook=_Pairs)
    except json.JSONDecodeError as e:
        raise TableError(f"{shown}: {e}") from None
    except RecursionError:
        raise TableError(f"{shown}: nested too deeply to be a table") from None
    if not isinstance(rows, list) or isinstance(rows, _Pairs):
        raise TableError(f"{shown}: expected a list of variants")
    variants, seen = [], set()
    for i, row in enumerate(rows):
        fields = dict(row) if isinstance(row, _Pairs) else {}
        if not isinstance(fields.get("name"), str):
            raise TableError(f"{shown}: variant {i}: expected an object with a name")
        twice = _first_twice(key for key, _ in row)
        if twice is not None:
            raise TableError(f"{shown}: variant {i}: {_quoted(twice)} is given twice")
        _check_name(shown, f"variant {i}", fields["name"], seen)
        params = []
        for key, value in row:
            if key == "name" or value is None:
                continue
            if not key:
                raise TableError(f"{shown}: variant {i}: a value with no parameter's name")
            text = _json_text(value)
            if text is None:
                raise TableError(f"{shown}: variant {i}: {_quoted(key)}: expected a number, "
                                 "text, true, false, null or a list of numbers")
            params.append((key, text))
        variants.append(Variant(fields["name"], params))
    return variants


def _csv_variants(shown: str, text: str) -> List[Variant]:
    reader = csv.reader(io.StringIO(text, newline=""))
    line = 1  # where the row being read starts
    try:
        header = next(reader, None)
        if not header or "name" not in header:
            raise TableError(f"{shown}: the first row must name the columns, one of them 'name'")
        twice = _first_twice(h for h in header if h)
        if twice is not None:
            raise TableError(f"{shown}: line 1: the column {_quoted(twice)} is given twice")
        variants, seen = [], set()
        line = reader.line_num + 1
        for row in reader:
            if any(row):  # a row of empty cells is a blank line
                if len(row) != len(header):
                    raise TableError(
                        f"{shown}: line {line}: {len(row)} cells for {len(header)} columns")
                unnamed = next((i for i, (h, v) in enumerate(zip(header, row)) if v and not h),
                               None)
                if unnamed is not None:
                    raise TableError(f"{shown}: line {line}: a value in column {unnamed + 1}, "
                                     "which has no name")
                cells = dict(zip(header, row))
                _check_name(shown, f"line {line}", cells["name"], seen)
                variants.append(Variant(cells["name"], [(k, v) for k, v in zip(header, row)
                                                        if k != "name" and v]))
            line = reader.line_num + 1
    except csv.Error as e:
        raise TableError(f"{shown}: line {line}: {e}") from None
    return variants


def read_variants(path: str) -> List[Variant]:
    """The variants of a CSV or JSON table; TableError names what is wrong."""
    shown = _quoted(path, 240)
    kind = next((k for k in (".csv", ".json") if path.lower().endswith(k)), None)
    if kind is None:
        raise TableError(f"cannot tell the table's format from {shown}: name a .csv or .json file")
    try:
        with open(path, "rb") as f:
            data = f.read()
        text = data.decode("utf-8-sig")
    except OSError as e:
        raise TableError(f"cannot read {shown}: {e.strerror}") from None
    except UnicodeDecodeError as e:
        line = data.count(b"\n", 0, e.start) + 1
        raise TableError(f"{shown}: line {line}: not UTF-8 text") from None
    except MemoryError:
        raise TableError(f"{shown}: too large to read") from None
    return (_json_variants if kind == ".json" else _csv_variants)(shown, text)


# ---- Files -----------------------------------------------------------------------


def file_of(job: Job, name: str, output: str) -> str:
    return os.path.join(job.out_dir, f"{name}_{output}.{job.extension}")


def _file_names(job: Job, variants: Sequence[Variant]) -> List[str]:
    """The names in job.out_dir of every file the variants bake."""
    return [f"{v.name}_{o}.{job.extension}" for v in variants for o in job.outputs]


# How an output file names its temporary (tools/lib/files/output_file.cpp):
# the target's file name cut to its first 200 bytes, ".tmp-" and six letters
# or digits (mkstemp's), in the target's directory.
_TEMP_STEM = 200
_TEMPORARY = re.compile(rb"(.*)\.tmp-[A-Za-z0-9]{6}", re.DOTALL)


def remove_temporaries(directory: str, names: Iterable[str]) -> int:
    """Removes from `directory` the temporaries of the files `names` (file
    names in it) that a bake killed part way left; answers how many went.
    Only regular files go; one directory listing, however many names."""
    stems = {os.fsencode(name)[:_TEMP_STEM] for name in names}
    removed = 0
    try:
        entries = os.scandir(os.fsencode(directory))
    except FileNotFoundError:
        return 0
    with entries:
        for entry in entries:
            match = _TEMPORARY.fullmatch(entry.name)
            if match and match.group(1) in stems and entry.is_file(follow_symlinks=False):
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(entry.path)
                    removed += 1
    return removed


def _remove_temporaries_of(paths: Iterable[str]) -> None:
    by_directory = {}
    for path in paths:
        by_directory.setdefault(os.path.dirname(path) or ".", []).append(os.path.basename(path))
    for directory, names in by_directory.items():
        remove_temporaries(directory, names)


def _frame(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise ValueError(f"a frame is an integer, not '{text}'") from None


def bake_variant(session, job: Job, variant: Variant, baking: Optional[set] = None) -> Result:
    """Bakes the variant's missing files; a failure is kept in the result.
    `baking` holds the path of each file while it is being baked."""
    baking = set() if baking is None else baking
    result = Result(variant.name)
    todo = []
    for output in job.outputs:
        path = file_of(job, variant.name, output)
        # A directory or a FIFO of the name is not a bake: render_file names it.
        (result.skipped if os.path.isfile(path) else todo).append(path)
    if not todo:
        return result
    try:
        look = session.load_scene(job.scene) if job.scene else session.new_map()
        # As the tool's --time: the frame of every set and of the bake.
        for name, text in variant.params:
            if name == "time":
                look.time = _frame(text)
        for name, text in variant.params:
            if name in SUB_MAPS:
                look.set_map(SUB_MAPS[name], None if text == "none" else text)
        # Together, as the tool takes the --set and --key options of one
        # command: a min/max pair holds neither against the scene's value.
        look.update([(name, text) for name, text in variant.params
                     if name not in SUB_MAPS and name != "time"])
        for output in job.outputs:
            path = file_of(job, variant.name, output)
            if path in todo:
                baking.add(path)
                try:
                    # One thread a bake: the workers fill the cores.
                    look.render_file(path, output, size=job.size, samples=job.samples, threads=1)
                finally:
                    baking.discard(path)
                result.written.append(path)
    except (KeyError, ValueError, TypeError, OSError, MemoryError) as e:
        result.error = _one_line(e.args[0] if e.args else type(e).__name__)
    return result


# ---- Signals ---------------------------------------------------------------------


def _die_of(signum: int) -> None:
    """Ends the process of the signal, as it would have ended with no handler."""
    for stream in (sys.stdout, sys.stderr):
        with contextlib.suppress(Exception):
            stream.flush()
    signal.signal(signum, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [signum])
    signal.raise_signal(signum)
    os._exit(128 + signum)


def _no_op(signum, frame) -> None:
    pass


# ---- On Dask --------------------------------------------------------------------

_PLUGIN_NAME = "grazel-session"


class SessionPlugin(WorkerPlugin):
    """Gives each Dask worker one session, loaded when the worker starts, and
    removes the temporaries of its bakes in flight when it is stopped by a
    signal.

    On a worker of the batch's own local cluster (`own_workers`) a stop
    signal ends the worker at once; such workers start with the signals
    blocked (see _Driver.start_local) and take them from here on. On another
    cluster's worker a signal while nothing is baking goes to the handler
    the worker had."""

    name = _PLUGIN_NAME

    def __init__(self, plugin: Optional[str], own_workers: bool = False):
        self.plugin = plugin
        self.own_workers = own_workers
        self.session = None
        self.baking = set()
        self._previous = {}

    def setup(self, worker):
        self.session = Session(self.plugin)
        if threading.current_thread() is not threading.main_thread():
            return  # a worker on a thread of another program: its signals are its own
        for sig in STOP_SIGNALS:
            previous = signal.getsignal(sig)
            # A signal ignored when the worker started (nohup) stays ignored.
            if previous != signal.SIG_IGN:
                self._previous[sig] = previous
                signal.signal(sig, self._stop)
        if self.own_workers:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)

    def teardown(self, worker):
        for sig, previous in self._previous.items():
            signal.signal(sig, signal.SIG_DFL if previous is None else previous)
        self._previous = {}
        self.session = None

    def _stop(self, signum, frame):
        baking = list(self.baking)
        if baking:
            # A bake cannot be stopped part way: its temporaries go, then the
            # worker, so that nothing makes another.
            with contextlib.suppress(OSError):
                _remove_temporaries_of(baking)
        previous = self._previous.get(signum)
        if baking or self.own_workers or not callable(previous):
            _die_of(signum)
        previous(signum, frame)


def _holds_session(plugin: Optional[str], own_workers: bool, dask_worker) -> bool:
    held = dask_worker.plugins.get(_PLUGIN_NAME)
    return (held is not None and held.plugin == plugin and held.session is not None
            and getattr(held, "own_workers", False) == own_workers)


def _task(job: Job, variant: Variant) -> Result:
    plugin = get_worker().plugins.get(_PLUGIN_NAME)
    if plugin is None or plugin.session is None:  # a worker that joined later and failed
        return Result(variant.name, error="its worker could not load the plug-in")
    return bake_variant(plugin.session, job, variant, plugin.baking)


def _lost(future) -> str:
    """Why a task that did not answer a result failed, on one line."""
    if future.status != "error":
        return f"its task was {future.status} on the cluster"
    e = future.exception()
    if type(e).__name__ == "KilledWorker":  # Dask's message is five sentences
        return "every worker that baked it died"
    return _one_line(f"{type(e).__name__}: {e}")


def run(client, job: Job, variants: Sequence[Variant], report=None) -> List[Result]:
    """Bakes every variant on the client's cluster; `report(result)` hears of
    each as it finishes. Answers the results in the table's order. Raises
    SetupError when the workers cannot load the module."""
    os.makedirs(job.out_dir, exist_ok=True)
    # What a run killed part way left (a worker's SIGKILL, a lost machine).
    names = _file_names(job, variants)
    remove_temporaries(job.out_dir, names)
    # The workers of a local cluster are this process's children.
    own_workers = client.cluster is not None
    # Workers that hold a session of the module already keep it; registering
    # again would load the module anew on every worker (and the scheduler
    # hands the plugin to workers that join later).
    held = client.run(_holds_session, job.plugin, own_workers)
    if not held or not all(held.values()):
        try:
            loads = client.register_worker_plugin(SessionPlugin(job.plugin, own_workers),
                                                  name=_PLUGIN_NAME)
        except Exception as e:  # this Dask raises a worker's error
            raise SetupError(f"a worker cannot load the plug-in: {_one_line(e)}") from None
        for worker, answer in loads.items():
            if answer.get("status") != "OK":
                why = _one_line(answer.get("exception_text", answer))
                raise SetupError(f"worker {worker} cannot load the plug-in: {why}")
    futures = {
        client.submit(_task, job, v, key=f"grazel-{i}-{v.name}", pure=False): v
        for i, v in enumerate(variants)
    }
    results = {}
    for future in as_completed(futures):
        if future.status == "finished":
            r = future.result()
        else:  # the task itself failed: its workers lost, say
            r = Result(futures[future].name, error=_lost(future))
        results[r.name] = r
        if report:
            report(r)
    # A worker killed during this run left its temporary (Dask baked the
    # variant again on another): nothing of the run's is in flight now.
    remove_temporaries(job.out_dir, names)
    return [results[v.name] for v in variants]


def local_cluster(workers: int, local_directory: Optional[str] = None) -> LocalCluster:
    """Worker processes of one thread each (a bake runs on one thread), quiet,
    with no dashboard; their scratch space in `local_directory` (Dask's
    default when None)."""
    # The scheduler serves its HTTP routes even with no dashboard, on 8787 by
    # default, and warns (on four lines) when another cluster has it.
    return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                        dashboard_address=None, scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                        silence_logs=logging.ERROR, local_directory=local_directory)


# ---- The command -----------------------------------------------------------------


class _Interrupted(BaseException):
    """A stop signal heard by the command, raised where its main thread was."""

    def __init__(self, signum: int):
        super().__init__(signum)
        self.signum = signum


@contextlib.contextmanager
def _stop_signals_raise():
    """Within: a stop signal raises _Interrupted in the main thread, once;
    the signals that follow are let go while the run is put away."""
    installed = {}

    def stop(signum, frame):
        for sig in installed:
            signal.signal(sig, _no_op)
        raise _Interrupted(signum)

    if threading.current_thread() is threading.main_thread():
        for sig in STOP_SIGNALS:
            if signal.getsignal(sig) != signal.SIG_IGN:
                installed[sig] = signal.signal(sig, stop)
    try:
        yield
    finally:
        for sig, previous in installed.items():
            signal.signal(sig, signal.SIG_DFL if previous is None else previous)


def _start_resource_tracker() -> None:
    """Starts Python's resource tracker, the process that removes the
    semaphores of processes that ended without (the workers' queues, when a
    run is stopped), from the main thread and with its standard error on
    /dev/null. It would otherwise start on the cluster's event loop thread
    and unblock SIGINT and SIGTERM there, and warn of each semaphore it
    removes after a stopped run."""
    saved = os.dup(2)
    quiet = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(quiet, 2)
        resource_tracker.ensure_running()
    finally:
        os.dup2(saved, 2)
        os.close(saved)
        os.close(quiet)


def _halt(loop, timeout: float = 2.0) -> None:
    """Stops a Tornado event loop running on another thread; returns once
    it has stopped (or after `timeout` seconds)."""
    asked = threading.Event()

    def stop():
        loop.stop()
        asked.set()

    with contextlib.suppress(RuntimeError):  # closed already
        loop.add_callback(stop)
    deadline = time.monotonic() + timeout
    if asked.wait(timeout):
        # It ends the round of callbacks it is in first.
        while loop.asyncio_loop.is_running() and time.monotonic() < deadline:
            time.sleep(0.001)


def _workers_started() -> list:
    """This process's children but Python's resource tracker, which must
    outlive them: the workers, a worker being spawned included (the
    multiprocessing module lists a child only once it is sent its work, and
    one left then reads nothing and prints a traceback)."""
    children = []
    for child in psutil.Process().children():
        with contextlib.suppress(psutil.Error):
            if "multiprocessing.resource_tracker" not in " ".join(child.cmdline()):
                children.append(child)
    return children


def _end_processes(processes) -> None:
    """Kills the processes; returns once all are gone (or after 5 s)."""
    opened = []
    for p in processes:
        with contextlib.suppress(OSError):  # gone already
            opened.append(os.pidfd_open(p.pid))
    try:
        for fd in opened:
            with contextlib.suppress(ProcessLookupError):
                signal.pidfd_send_signal(fd, signal.SIGKILL)
        # A process's descriptor turns readable once it has ended.
        pending = set(opened)
        deadline = time.monotonic() + 5.0
        while pending and time.monotonic() < deadline:
            waiting = select.poll()
            for fd in pending:
                waiting.register(fd, select.POLLIN)
            for fd, _ in waiting.poll(max(0.0, deadline - time.monotonic()) * 1000):
                pending.discard(fd)
    finally:
        for fd in opened:
            os.close(fd)


def _connect_answer(address: str, timeout: float) -> Optional[str]:
    """Why no scheduler answers at `address` within `timeout` seconds, or None."""

    async def knock():
        # With the TLS settings of Dask's configuration, as the client's.
        comm = await connect(address, timeout=timeout,
                             **Security().get_connection_args("client"))
        await comm.close()

    try:
        asyncio.run(knock())
    except ValueError as e:
        return f"--scheduler {_quoted(address, 240)}: {_one_line(e)}"
    except OSError:
        return (f"no Dask scheduler answers at {_quoted(address, 240)} within {timeout:g} s "
                "(--connect-timeout)")
    return None


def _prepare_out_dir(path: str) -> Optional[str]:
    """Makes the output directory; why it cannot be written into, or None."""
    shown = _quoted(path, 240)
    if os.path.exists(path) and not os.path.isdir(path):
        return f"cannot write into {shown}: it is not a directory"
    try:
        os.makedirs(path, exist_ok=True)
    except OSError as e:
        return f"cannot make the directory {shown}: {e.strerror}"
    try:
        # An unnamed file where the system makes one (nothing shows in the
        # directory), else one removed at once.
        with tempfile.TemporaryFile(dir=path):
            pass
    except OSError as e:
        return f"cannot write into {shown}: {e.strerror}"
    return None


@dataclass
class _Driver:
    """What the command holds while it runs, so that a signal can put it
    away at any point."""

    job: Optional[Job] = None  # once the table is read
    variants: Sequence[Variant] = ()
    cluster: Optional[LocalCluster] = None
    client: Optional[Client] = None
    workspace: Optional[str] = None  # the local workers' scratch space
    finished: int = 0

    def report(self, result: Result) -> None:
        self.finished += 1
        try:
            if result.error is not None:
                print(f"grazel batch: {result.name}: failed: {result.error}", file=sys.stderr)
            elif result.written:
                print(f"{result.name}: " + " ".join(result.written), flush=True)
            else:
                print(f"{result.name}: complete, skipped", flush=True)
        except BrokenPipeError:  # a reader that took what it wanted: `| head`
            raise _Interrupted(signal.SIGPIPE) from None

    def start_local(self, workers: int) -> None:
        """A local cluster, its scheduler started from a thread that blocks
        the stop signals: the cluster's event loop thread (which spawns and
        respawns the workers) inherits the mask, and the workers start with
        it, taking the signals only once their plugin can clean up after
        them. The driver's main thread alone hears the signals; it waits
        here as it would anywhere. The workers are asked for once the
        cluster is held, so that a stop finds every one."""
        self.workspace = tempfile.mkdtemp(prefix="grazel-batch-")
        _start_resource_tracker()
        made = {}

        def start():
            signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
            try:
                made["cluster"] = local_cluster(0, self.workspace)
            except BaseException as e:  # handed to the main thread
                made["error"] = e

        starter = threading.Thread(target=start, name="grazel-batch-start", daemon=True)
        starter.start()
        starter.join()
        if "error" in made:
            raise made["error"]
        self.cluster = made["cluster"]
        self.cluster.scale(workers)
        self.client = Client(self.cluster)
        # The module is loaded on the workers there are: all of them.
        try:
            self.client.wait_for_workers(workers, timeout=max(60.0, 4.0 * workers))
        except TimeoutError:  # Dask's, which is the built-in one here
            started = len(self.client.scheduler_info()["workers"])
            raise OSError(f"{started} of {workers} workers started in time") from None

    def close(self) -> None:
        """Puts the cluster away in order, the work done."""
        if self.client is not None:
            self.client.close()
        if self.cluster is not None:
            self.cluster.close()
        if self.workspace is not None:
            shutil.rmtree(self.workspace, ignore_errors=True)

    def stop(self) -> None:
        """Puts the run away at once, leaving nothing: the local workers are
        killed (a bake cannot be stopped part way), then the temporaries of
        their bakes in flight go. On a scheduler's cluster nothing is done:
        the scheduler lets go of the tasks once the client is gone, and the
        bakes in flight finish their files."""
        if self.workspace is None:
            return
        logging.disable(logging.CRITICAL)
        if self.cluster is not None:
            # Nothing more runs on the cluster's event loop, so no worker is
            # started (a nanny that is starting one would start it again).
            _halt(self.cluster.loop)
        # A worker whose start the loop had handed on may start meanwhile.
        for _ in range(3):
            workers = _workers_started()
            if not workers:
                break
            _end_processes(workers)
        if self.job is not None:
            with contextlib.suppress(OSError):
                remove_temporaries(self.job.out_dir, _file_names(self.job, self.variants))
        shutil.rmtree(self.workspace, ignore_errors=True)


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        print(f"grazel batch: error: {message} (see --help)", file=sys.stderr)
        sys.exit(2)


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="python3 -m grazel.batch",
        description="Bake many variants of a Grazel look on a Dask cluster.",
    )
    parser.add_argument("variants", help="the table of variants: a .csv or .json file")
    parser.add_argument("--out", required=True, help="the directory to bake into")
    parser.add_argument("--scene", help="the scene every variant starts from (grazel scene save)")
    parser.add_argument("--output", "--outputs", dest="output", default="color",
                        metavar="OUTPUTS", help="comma-separated: " + ", ".join(OUTPUTS))
    parser.add_argument("--size", default="512", help="pixels, W or WxH (default 512)")
    parser.add_argument("--samples", type=int, default=4, help="samples per pixel (default 4)")
    parser.add_argument("--format", choices=("png", "exr"), default="png")
    parser.add_argument("--scheduler", help="a Dask scheduler's address; default a local cluster")
    parser.add_argument("--connect-timeout", default="10", metavar="SECONDS",
                        help="how long the scheduler has to answer (default 10)")
    parser.add_argument("--workers", type=int, default=os.cpu_count(),
                        help="local workers, 1 to 1024 (default: one per core)")
    parser.add_argument("--plugin",
                        help="the plug-in module (default: grazel.dlt beside the package)")
    return parser


def main(argv=None) -> int:
    driver = _Driver()
    with _stop_signals_raise():
        try:
            return _command(argv, driver)
        except _Interrupted as stop:
            driver.stop()
            line = f"grazel batch: stopped by {signal.Signals(stop.signum).name}"
            if driver.job is not None:
                line += (f": {driver.finished} of {len(driver.variants)} variants finished; "
                         "a rerun bakes the rest")
            with contextlib.suppress(OSError):
                print(line, file=sys.stderr)
            _die_of(stop.signum)
            raise  # not reached


def _bake(args, timeout: float, driver: _Driver) -> List[Result]:
    """Starts or reaches the cluster and bakes; SetupError when the cluster
    cannot bake at all."""
    if args.scheduler:
        try:
            driver.client = Client(args.scheduler, timeout=timeout)
        except (OSError, ValueError) as e:  # it went between its answer and the client's
            raise SetupError(f"cannot connect to the scheduler {_quoted(args.scheduler, 240)}: "
                             + _one_line(e)) from None
    else:
        try:
            driver.start_local(args.workers)
        except Exception as e:
            raise SetupError(f"cannot start a local Dask cluster: {_one_line(e)}") from None
    return run(driver.client, driver.job, driver.variants, report=driver.report)


def _command(argv, driver: _Driver) -> int:
    args = _parser().parse_args(argv)

    def bad(message: str) -> int:
        print(f"grazel batch: error: {message}", file=sys.stderr)
        return 2

    outputs = tuple(dict.fromkeys(args.output.split(",")))
    unknown = [o for o in outputs if o not in OUTPUTS]
    if unknown:
        return bad(f"unknown output {_quoted(unknown[0])}; the outputs are " + ", ".join(OUTPUTS))
    w, _, h = args.size.partition("x")
    size = (int(w), int(h or w)) if w.isdigit() and (h or w).isdigit() else (0, 0)
    if not all(1 <= side <= 16384 for side in size):
        return bad(f"--size expects W or WxH, each from 1 to 16384, not {_quoted(args.size)}")
    if not 1 <= args.samples <= 1024:
        return bad(f"--samples must be from 1 to 1024, not {args.samples}")
    if not 1 <= args.workers <= 1024:  # each a process of its own
        return bad(f"--workers must be from 1 to 1024, not {args.workers}")
    try:
        timeout = float(args.connect_timeout)
    except ValueError:
        timeout = math.nan
    if not (math.isfinite(timeout) and timeout > 0):
        return bad("--connect-timeout expects a number of seconds above 0, not "
                   + _quoted(args.connect_timeout))
    for option, path in (("scene", args.scene), ("plugin", args.plugin)):
        if path is not None and not os.path.isfile(path):
            return bad(f"cannot read {_quoted(path, 240)} (--{option}): no such file")
    try:
        variants = read_variants(args.variants)
    except TableError as e:
        return bad(str(e))
    if not variants:
        print(f"grazel batch: {_quoted(args.variants, 240)} holds no variants: nothing to bake",
              file=sys.stderr)
        return 0
    job = Job(
        out_dir=args.out,
        scene=os.path.abspath(args.scene) if args.scene else None,
        outputs=outputs,
        size=size,
        samples=args.samples,
        extension=args.format,
        plugin=os.path.abspath(args.plugin) if args.plugin else None,
    )
    # Nothing is made for a scheduler that does not answer.
    why = _connect_answer(args.scheduler, timeout) if args.scheduler else None
    why = why or _prepare_out_dir(job.out_dir)
    if why:
        return bad(why)
    driver.job, driver.variants = job, variants
    try:
        results = _bake(args, timeout, driver)
    except SetupError as e:
        driver.close()
        return bad(str(e))
    except Exception:
        driver.close()
        raise
    driver.close()
    failed = [r.name for r in results if r.error is not None]
    if failed:
        print(f"grazel batch: {len(failed)} of {len(results)} variants failed: "
              + ", ".join(failed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
