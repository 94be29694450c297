"""Variants per second for a colour-and-coverage bake (512 x 512, 4 samples,
PNG files), three ways, in one run:

  tool      `grazel render` started once per variant and output, as a script does
  module    one Python process and one session, each bake on every core
  arrays    the same, into NumPy arrays instead of files (what a pipeline that
            trains on the images would take; the tool's figure does not count
            reading its PNGs back)
  threads   one process and one session, a variant a Python thread on every core
            (bakes let go of the GIL), a bake a thread
  dask      the batch on a local Dask cluster, one worker per core, a bake a thread

    PYTHONPATH=build/default/python /usr/bin/python3 python/bench/bench_batch.py \
        [--variants 60] [--size 512] [--workers N] [--tool build/default/bin/grazel]

Each way bakes the same variants (seed i, 2000 scratches, layered) into a
directory of its own; the files of the three are compared byte for byte at
the end.
"""

import argparse
import filecmp
import os
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import grazel
from grazel import batch

OUTPUTS = ("color", "coverage")


def variants(n):
    return [batch.Variant(f"v{i:03d}", [("seed", str(i + 1)), ("numScratches", "2000"),
                                        ("layer", "on")]) for i in range(n)]


def by_tool(tool, job, vs):
    for v in vs:
        sets = [f"--set={k}={t}" for k, t in v.params]
        for output in job.outputs:
            subprocess.run([tool, "render", "--quiet", *sets, "--output", output,
                            "--size", f"{job.size[0]}x{job.size[1]}", "--samples", str(job.samples),
                            "--out", batch.file_of(job, v.name, output)], check=True)


def bake(session, job, v, threads=None):
    m = session.new_map()
    for k, t in v.params:
        m.set(k, t)
    for output in job.outputs:
        m.render_file(batch.file_of(job, v.name, output), output, size=job.size,
                      samples=job.samples, threads=threads)


def by_module(session, job, vs):
    for v in vs:
        bake(session, job, v)


def by_arrays(session, job, vs):
    for v in vs:
        m = session.new_map()
        for k, t in v.params:
            m.set(k, t)
        m.render(list(job.outputs), size=job.size, samples=job.samples)


def by_threads(session, job, vs, workers):
    with ThreadPoolExecutor(workers) as pool:
        list(pool.map(lambda v: bake(session, job, v, threads=1), vs))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--variants", type=int, default=60)
    parser.add_argument("--size", type=int, default=512)
    parser.add_argument("--workers", type=int, default=os.cpu_count())
    here = os.path.dirname(os.path.abspath(grazel.__file__))
    parser.add_argument("--tool", default=os.path.join(here, "..", "..", "bin", "grazel"))
    args = parser.parse_args()
    vs = variants(args.variants)

    with tempfile.TemporaryDirectory() as root:
        jobs = {w: batch.Job(out_dir=os.path.join(root, w), outputs=OUTPUTS,
                             size=(args.size, args.size), samples=4)
                for w in ("tool", "module", "threads", "dask")}
        for job in jobs.values():
            os.makedirs(job.out_dir)
        rates = {}

        start = time.perf_counter()
        by_tool(args.tool, jobs["tool"], vs)
        rates["tool"] = len(vs) / (time.perf_counter() - start)

        session = grazel.Session()
        start = time.perf_counter()
        by_module(session, jobs["module"], vs)
        rates["module"] = len(vs) / (time.perf_counter() - start)
        start = time.perf_counter()
        by_arrays(session, jobs["module"], vs)
        rates["arrays"] = len(vs) / (time.perf_counter() - start)
        start = time.perf_counter()
        by_threads(session, jobs["threads"], vs, args.workers)
        rates["threads"] = len(vs) / (time.perf_counter() - start)
        del session

        start = time.perf_counter()
        with batch.local_cluster(args.workers) as cluster, batch.Client(cluster) as client:
            client.wait_for_workers(args.workers)
            ready = time.perf_counter()
            results = batch.run(client, jobs["dask"], vs)
            done = time.perf_counter()
        assert not any(r.error for r in results), [r.error for r in results if r.error]
        rates["dask"] = len(vs) / (done - ready)
        rates["dask, with the cluster's start"] = len(vs) / (done - start)

        names = sorted(os.listdir(jobs["tool"].out_dir))
        assert len(names) == len(vs) * len(OUTPUTS)
        for other in ("module", "threads", "dask"):
            match, mismatch, errors = filecmp.cmpfiles(jobs["tool"].out_dir, jobs[other].out_dir,
                                                       names, shallow=False)
            assert not mismatch and not errors, (other, mismatch, errors)

    print(f"{len(vs)} variants, {args.size}x{args.size}, {', '.join(OUTPUTS)}, 4 samples, PNG; "
          f"{os.cpu_count()} cores, {args.workers} Dask workers; files identical")
    for way, rate in rates.items():
        print(f"  {way:32s} {rate:7.2f} variants/s  {rate / rates['tool']:5.2f}x the tool")
    return 0


if __name__ == "__main__":
    sys.exit(main())
