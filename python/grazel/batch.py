"""Batch bakes of many variants of a look, on a Dask cluster.

    python3 -m grazel.batch VARIANTS --out DIR [--scene FILE] [--outputs color,coverage]
                            [--size 512] [--samples 4] [--format png|exr]
                            [--scheduler ADDRESS | --workers N]

VARIANTS is a table of variants, CSV or JSON (by its extension). CSV: a header
row, a column ``name`` and one column a parameter (internal names as the tool's
--set takes them, ``coords.NAME`` for the UV generator's, ``NAME@FRAME`` for a
key as --key sets it, ``map1``/``map2`` for a sub-map: a PNG file, ``checker``
or ``none``, and ``time`` for the frame of the sets and the bake, as --time);
each cell is a value as --set reads it, an empty cell leaves the parameter as
the scene has it. JSON: a list of objects, each with a ``name`` and parameters
the same way (numbers keep their exact text; a colour is a list of three
numbers or "r,g,b"; null leaves the parameter).

Each variant starts from the scene (or the defaults), takes its parameters in
the order given and bakes every output to DIR/NAME_OUTPUT.png (or .exr): the
same bytes as ``grazel render --scene FILE --set ... --output OUTPUT --out``.
Each worker loads the plug-in module once. A file is written under a temporary
name and renamed once complete, so a rerun skips every file that is present. A
variant that fails is reported by name; the others finish. Exit status 0 when
all variants are baked, 1 when any failed, 2 for bad arguments or tables.
"""

import argparse
import csv
import json
import logging
import os
import sys
from dataclasses import dataclass, field
from typing import List, Optional, Sequence, Tuple

from distributed import Client, LocalCluster, WorkerPlugin, as_completed, get_worker

from . import OUTPUTS, Session

SUB_MAPS = {"map1": 1, "map2": 2}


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


def _json_text(value) -> str:
    """A JSON value (numbers kept as their text) as --set would take it."""
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, list):
        return ",".join(_json_text(v) for v in value)
    return str(value)


def _check_name(path: str, where: str, name: str, seen: set) -> None:
    if not name or name in (".", "..") or "/" in name or "\0" in name:
        raise TableError(f"'{path}': {where}: the name {name!r} cannot name a file")
    if name in seen:
        raise TableError(f"'{path}': {where}: the name {name!r} is given twice")
    seen.add(name)


def read_variants(path: str) -> List[Variant]:
    """The variants of a CSV or JSON table; TableError names what is wrong."""
    try:
        with open(path, newline="", encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        raise TableError(f"cannot read '{path}': {e.strerror}") from None
    except UnicodeDecodeError:
        raise TableError(f"'{path}': not UTF-8 text") from None
    variants, seen = [], set()
    if path.lower().endswith(".json"):
        try:
            rows = json.loads(text, parse_float=str, parse_int=str)
        except json.JSONDecodeError as e:
            raise TableError(f"'{path}': {e}") from None
        if not isinstance(rows, list):
            raise TableError(f"'{path}': expected a list of variants")
        for i, row in enumerate(rows):
            if not isinstance(row, dict) or not isinstance(row.get("name"), str):
                raise TableError(f"'{path}': variant {i}: expected an object with a name")
            _check_name(path, f"variant {i}", row["name"], seen)
            variants.append(
                Variant(row["name"], [(k, _json_text(v)) for k, v in row.items()
                                      if k != "name" and v is not None])
            )
    elif path.lower().endswith(".csv"):
        rows = list(csv.reader(text.splitlines()))
        if not rows or "name" not in rows[0]:
            raise TableError(f"'{path}': the first row must name the columns, one of them 'name'")
        header = rows[0]
        for line, row in enumerate(rows[1:], start=2):
            if not row:
                continue
            if len(row) != len(header):
                raise TableError(
                    f"'{path}': line {line}: {len(row)} cells for {len(header)} columns"
                )
            cells = dict(zip(header, row))
            _check_name(path, f"line {line}", cells["name"], seen)
            variants.append(
                Variant(cells["name"], [(k, v) for k, v in zip(header, row) if k != "name" and v])
            )
    else:
        raise TableError(f"cannot tell the table's format from '{path}': name a .csv or .json file")
    return variants


def file_of(job: Job, name: str, output: str) -> str:
    return os.path.join(job.out_dir, f"{name}_{output}.{job.extension}")


def _frame(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise ValueError(f"a frame is an integer, not '{text}'") from None


def bake_variant(session, job: Job, variant: Variant) -> Result:
    """Bakes the variant's missing files; a failure is kept in the result."""
    result = Result(variant.name)
    todo = []
    for output in job.outputs:
        path = file_of(job, variant.name, output)
        (result.skipped if os.path.exists(path) else todo).append(path)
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
            elif "@" in name:
                param, _, frame = name.partition("@")
                look.key(param, _frame(frame), text)
            elif name != "time":
                look.set(name, text)
        for output in job.outputs:
            path = file_of(job, variant.name, output)
            if path in todo:
                # One thread a bake: the workers fill the cores.
                look.render_file(path, output, size=job.size, samples=job.samples, threads=1)
                result.written.append(path)
    except (KeyError, ValueError, OSError) as e:
        result.error = e.args[0] if e.args else str(e)
    return result


# ---- On Dask --------------------------------------------------------------------

_PLUGIN_NAME = "grazel-session"


class SessionPlugin(WorkerPlugin):
    """Gives each Dask worker one session, loaded when the worker starts."""

    name = _PLUGIN_NAME

    def __init__(self, plugin: Optional[str]):
        self.plugin = plugin
        self.session = None

    def setup(self, worker):
        self.session = Session(self.plugin)

    def teardown(self, worker):
        self.session = None


def _holds_session(plugin: Optional[str], dask_worker) -> bool:
    held = dask_worker.plugins.get(_PLUGIN_NAME)
    return held is not None and held.plugin == plugin and held.session is not None


def _task(job: Job, variant: Variant) -> Result:
    return bake_variant(get_worker().plugins[_PLUGIN_NAME].session, job, variant)


def run(client, job: Job, variants: Sequence[Variant], report=None) -> List[Result]:
    """Bakes every variant on the client's cluster; `report(result)` hears of
    each as it finishes. Answers the results in the table's order."""
    os.makedirs(job.out_dir, exist_ok=True)
    # Workers that hold a session of the module already keep it; registering
    # again would load the module anew on every worker (and the scheduler
    # hands the plugin to workers that join later).
    held = client.run(_holds_session, job.plugin)
    loads = {} if held and all(held.values()) else client.register_worker_plugin(
        SessionPlugin(job.plugin), name=_PLUGIN_NAME)
    for worker, answer in loads.items():
        if answer.get("status") != "OK":
            why = answer.get("exception_text", answer)
            raise OSError(f"worker {worker} cannot load the plug-in: {why}")
    futures = {
        client.submit(_task, job, v, key=f"grazel-{i}-{v.name}", pure=False): v
        for i, v in enumerate(variants)
    }
    results = {}
    for future in as_completed(futures):
        if future.status == "error":  # the task itself failed: a worker lost, say
            r = Result(futures[future].name, error=repr(future.exception()))
        else:
            r = future.result()
        results[r.name] = r
        if report:
            report(r)
    return [results[v.name] for v in variants]


def local_cluster(workers: int) -> LocalCluster:
    """Worker processes of one thread each (a bake runs on one thread), quiet,
    with no dashboard."""
    return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                        dashboard_address=None, silence_logs=logging.ERROR)


def _report(result: Result) -> None:
    if result.error is not None:
        print(f"grazel batch: {result.name}: failed: {result.error}", file=sys.stderr)
    elif result.written:
        print(f"{result.name}: " + " ".join(result.written))
    else:
        print(f"{result.name}: complete, skipped")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(
        prog="python3 -m grazel.batch",
        description="Bake many variants of a Grazel look on a Dask cluster.",
    )
    parser.add_argument("variants", help="the table of variants: a .csv or .json file")
    parser.add_argument("--out", required=True, help="the directory to bake into")
    parser.add_argument("--scene", help="the scene every variant starts from (grazel scene save)")
    parser.add_argument("--outputs", default="color", help="comma-separated: " + ", ".join(OUTPUTS))
    parser.add_argument("--size", default="512", help="pixels, W or WxH (default 512)")
    parser.add_argument("--samples", type=int, default=4, help="samples per pixel (default 4)")
    parser.add_argument("--format", choices=("png", "exr"), default="png")
    parser.add_argument("--scheduler", help="a Dask scheduler's address; default a local cluster")
    parser.add_argument("--workers", type=int, default=os.cpu_count(),
                        help="local workers (default: one per core)")
    parser.add_argument("--plugin",
                        help="the plug-in module (default: grazel.dlt beside the package)")
    args = parser.parse_args(argv)

    def bad(message: str) -> int:
        print(f"grazel batch: error: {message}", file=sys.stderr)
        return 2

    outputs = tuple(args.outputs.split(","))
    unknown = [o for o in outputs if o not in OUTPUTS]
    if unknown:
        return bad(f"unknown output '{unknown[0]}'; the outputs are " + ", ".join(OUTPUTS))
    w, _, h = args.size.partition("x")
    size = (int(w), int(h or w)) if w.isdigit() and (h or w).isdigit() else (0, 0)
    if not all(1 <= side <= 16384 for side in size):
        return bad(f"--size expects W or WxH, each from 1 to 16384, not '{args.size}'")
    if not 1 <= args.samples <= 1024:
        return bad(f"--samples must be from 1 to 1024, not {args.samples}")
    if args.workers < 1:
        return bad(f"--workers must be at least 1, not {args.workers}")
    if args.scene and not os.path.isfile(args.scene):
        return bad(f"cannot read '{args.scene}': no such file")
    try:
        variants = read_variants(args.variants)
    except TableError as e:
        return bad(str(e))
    job = Job(
        out_dir=args.out,
        scene=os.path.abspath(args.scene) if args.scene else None,
        outputs=outputs,
        size=size,
        samples=args.samples,
        extension=args.format,
        plugin=os.path.abspath(args.plugin) if args.plugin else None,
    )

    if args.scheduler:
        with Client(args.scheduler) as client:
            results = run(client, job, variants, report=_report)
    else:
        with local_cluster(args.workers) as cluster, Client(cluster) as client:
            results = run(client, job, variants, report=_report)
    failed = [r.name for r in results if r.error is not None]
    if failed:
        print(f"grazel batch: {len(failed)} of {len(results)} variants failed: "
              + ", ".join(failed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
