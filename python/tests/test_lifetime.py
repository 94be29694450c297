"""Maps and sessions go in any order and leave no host object behind; bakes
on several Python threads at once give what one thread gives."""

import gc
import itertools
import threading

import numpy as np

import grazel
from grazel import _grazel
from conftest import same_bits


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


def test_threads_baking_and_editing_at_once_agree_with_one(session):
    m = session.new_map()
    m.set("numScratches", 2000)
    m.set("layer", True)
    expected = m.render(["color", "coverage"], size=48)
    u = np.random.default_rng(1).random((64, 64), dtype=np.float32)
    expected_cov = m.coverage(u, u.T)
    results, errors = [], []

    def work(k):
        try:
            for _ in range(4):
                if k == 0:
                    m.set("seed", 5154)  # the value it has: each set forces an Update
                got = m.render(["color", "coverage"], size=48, threads=2)
                results.append(all(same_bits(got[o], expected[o]) for o in got))
                results.append(same_bits(m.coverage(u, u.T), expected_cov))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and len(results) == 32 and all(results)
