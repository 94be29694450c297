"""Maps and sessions go in any order and leave no host object behind, and
sessions of one module file share it; bakes on several Python threads at
once give what one thread gives, a call waiting for a map lets Python run,
and a signal stops a long call."""

import gc
import itertools
import os
import pickle
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import grazel
from grazel import _grazel
from conftest import PYTHON_ENV, same_bits


def test_nothing_is_left_whatever_goes_first(session, tmp_path):
    # A module of its own (a copy: a process loads a module file once), so
    # that the session made here is its only holder.
    plugin = tmp_path / "own.dlt"
    plugin.write_bytes(open(session.plugin, "rb").read())
    base = _grazel._host_allocations()
    for order in itertools.permutations(("session", "outer", "inner")):
        objects = {"session": grazel.Session(plugin)}
        objects["inner"] = objects["session"].new_map()
        objects["outer"] = objects["session"].new_map()
        objects["inner"].set_map(1, "checker")
        objects["outer"].set_map(2, objects["inner"])
        assert _grazel._host_allocations() > base
        for name in order:
            del objects[name]
            gc.collect()
            # What is left still works: a map keeps its session loaded.
            assert all(m.render(size=4).shape == (4, 4, 4)
                       for m in objects.values() if isinstance(m, grazel.Map))
        assert _grazel._host_allocations() == base, order


def on_threads(work, count=4):
    """Runs work(k) on `count` threads at once; answers what they raised."""
    errors = []

    def run(k):
        try:
            work(k)
        except Exception as e:  # noqa: BLE001 - reported to the caller
            errors.append(e)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return errors


def test_threads_baking_and_editing_at_once_agree_with_one(session):
    m = session.new_map()
    m.set("numScratches", 2000)
    m.set("layer", True)
    expected = m.render(["color", "coverage"], size=48)
    u = np.random.default_rng(1).random((64, 64), dtype=np.float32)
    expected_cov = m.coverage(u, u.T)
    results = []

    def work(k):
        for _ in range(4):
            if k == 0:
                m.set("seed", 5154)  # the value it has: each set forces an Update
            got = m.render(["color", "coverage"], size=48, threads=2)
            results.append(all(same_bits(got[o], expected[o]) for o in got))
            results.append(same_bits(m.coverage(u, u.T), expected_cov))

    errors = on_threads(work)
    assert not errors and len(results) == 32 and all(results)


def test_maps_made_and_dropped_on_threads_while_others_bake(session, tmp_path):
    look = session.new_map()
    look.set("numScratches", 700)
    look.set_map(1, "checker")
    scene = tmp_path / "look.json"
    look.save_scene(scene)
    expected = look.render(size=32)

    def work(k):
        for _ in range(4):
            made = [grazel.Session(session.plugin).load_scene(scene),
                    pickle.loads(pickle.dumps(look)), session.new_map()]
            made[2].set_map(2, made[k % 2])
            made[2].set_map(2, None)
            for m in made[:2]:
                assert same_bits(m.render(size=32, threads=2), expected)

    assert on_threads(work) == []


def test_sessions_of_one_file_share_its_module_until_the_last_goes(session, tmp_path,
                                                                    monkeypatch):
    # A copy of its own, as above; a link to it names the same file.
    plugin = tmp_path / "own.dlt"
    plugin.write_bytes(open(session.plugin, "rb").read())
    (tmp_path / "link.dlt").symlink_to(plugin)
    base = _grazel._host_allocations()
    first = grazel.Session(plugin)
    again = grazel.Session(tmp_path / "link.dlt")  # a re-run cell
    assert again.plugin == first.plugin == str(plugin)
    held = again.new_map()
    first.new_map().set_map(1, held)  # one session: the sub-map is taken
    del first, again
    gc.collect()
    # The map keeps the module loaded, and a new session is its session.
    assert grazel.Session(plugin).new_map().set_map(2, held) is None
    del held
    gc.collect()
    assert _grazel._host_allocations() == base
    # Unloaded, the file loads afresh, named by its whole path (so that a
    # pickle names it from anywhere).
    monkeypatch.chdir(tmp_path)
    fresh = grazel.Session("own.dlt")
    assert fresh.plugin == str(plugin)
    assert fresh.new_map().render(size=2).shape == (2, 2, 4)
    del fresh
    gc.collect()
    assert _grazel._host_allocations() == base


def run_python(code, timeout=120):
    """Runs `code` in a new interpreter that has imported nothing of ours."""
    return subprocess.run([sys.executable, "-c", code], env=PYTHON_ENV, capture_output=True,
                          text=True, timeout=timeout)


def test_threads_of_a_fresh_interpreter_render_and_cover_at_once():
    # Without NumPy imported first: the module's first calls on two threads
    # once held each other up for good.
    run = run_python("""
import grazel, threading
m = grazel.Session().new_map()
calls = [lambda: m.render("color", size=64), lambda: m.coverage([0.5] * 9, 0.25),
         lambda: m.render("coverage", size=32), lambda: m.strokes()]
threads = [threading.Thread(target=call) for call in calls]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("done")
""", timeout=60)
    assert (run.returncode, run.stdout, run.stderr) == (0, "done\n", "")


def slow_map(session):
    """A map whose points are slow to work out: many long, wide scratches."""
    m = session.new_map()
    for name, value in [("numScratches", 10000), ("maxWidth", 0.05), ("minWidth", 0.04),
                        ("maxLength", 1.0), ("minLength", 0.9)]:
        m.set(name, value)
    return m


def test_a_call_that_waits_for_a_map_lets_python_run(session):
    m = slow_map(session)
    stamps, stop = [], threading.Event()

    def tick():
        while not stop.is_set():
            stamps.append(time.monotonic())
            time.sleep(0.001)

    baking = threading.Thread(target=lambda: m.render("mono", size=256, samples=64, threads=1))
    ticking = threading.Thread(target=tick)
    baking.start()
    time.sleep(0.1)  # the bake holds the map
    ticking.start()
    start = time.monotonic()
    m.set("seed", 3)  # waits for the bake
    end = time.monotonic()
    stop.set()
    baking.join()
    ticking.join()
    assert end - start > 0.2, "the set did not wait for the bake"
    assert sum(start + 0.05 < t < end for t in stamps) > 10


class Stop(Exception):
    """What the test's SIGINT handler raises."""


# A long bake or coverage on the main thread hears a signal within a tile or
# run of points, raises what its handler raised, and leaves no file; each
# would take many seconds uninterrupted.
@pytest.mark.parametrize("call", ["render", "render_file", "coverage"])
def test_a_signal_stops_a_long_call_and_leaves_nothing(session, tmp_path, call):
    m = slow_map(session) if call == "coverage" else session.new_map()
    out = tmp_path / "long.png"
    points = np.random.default_rng(0).random(10**7, dtype=np.float32) if call == "coverage" else 0
    calls = {
        "render": lambda: m.render("mono", size=4096, samples=16, threads=2),
        "render_file": lambda: m.render_file(out, "mono", size=4096, samples=16, threads=2),
        "coverage": lambda: m.coverage(points, points[::-1], threads=1),
    }

    def handler(signum, frame):
        raise Stop()

    previous = signal.signal(signal.SIGINT, handler)
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
    try:
        start = time.monotonic()
        timer.start()
        with pytest.raises(Stop):
            calls[call]()
        elapsed = time.monotonic() - start
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, previous)
    assert elapsed < 3
    assert os.listdir(tmp_path) == []
