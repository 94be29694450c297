"""The module as a notebook meets it: its version, what a session and a map
show of themselves, the help on every call, maps pickled to another process,
and an import that says what to build when the binding is missing."""

import inspect
import os
import pickle
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import grazel
from conftest import PYTHON_ENV, same_bits, tool


def test_the_version_is_the_tools(session):
    assert tool("--version").splitlines()[0] == f"grazel {grazel.__version__}"


def test_reprs_show_what_differs_from_the_defaults(session, tmp_path):
    assert repr(session) == "grazel.Session()"
    copy = tmp_path / "own.dlt"
    copy.write_bytes(open(session.plugin, "rb").read())
    assert repr(grazel.Session(copy)) == f"grazel.Session({str(copy)!r})"
    m = session.new_map()
    assert repr(m) == "<grazel.Map: the defaults>"
    m["numScratches"] = 400
    m["layer"] = True
    m["minAngle"] = -5  # the default: not shown
    m["coords.uTiling"] = 2.5
    m.key("seed", 0, 1)
    m.key("seed", 10, 9)
    m.set_map(2, "checker")
    m.time = 5
    assert repr(m) == ("<grazel.Map: numScratches=400, layer=True, seed=5 (keyed), "
                       "coords.uTiling=2.5, map2=Checker, time=5>")


def test_every_call_has_help_and_a_signature():
    for cls in (grazel.Session, grazel.Map):
        assert cls.__module__ == "grazel" and cls.__doc__
        for name, member in vars(cls).items():
            if name.startswith("_") and name not in ("__init__", "__repr__", "__reduce__",
                                                     "__getitem__", "__setitem__"):
                continue
            assert member.__doc__, f"{cls.__name__}.{name}"
            if callable(member):
                inspect.signature(member)  # raises where the text gives none
    params = inspect.signature(grazel.Map.render).parameters
    assert list(params) == ["output", "size", "samples", "time", "threads", "bump_amount",
                                "normal_convention"]
    assert params["size"].default == 1024


def look(session, tmp_path):
    """A map with keys, a time, a PNG in one slot and a copy of a map in the other."""
    image = tmp_path / "wood.png"
    tool("render", "--quiet", "--size", "16", "--set", "numScratches=30", "--out", str(image))
    inner = session.new_map()
    inner.set_map(1, image)
    m = session.new_map()
    m.set("numScratches", 900)
    m.key("seed", 0, 3)
    m.key("seed", 8, 40)
    m.set_map(1, inner)
    m.set_map(2, "checker")
    m.time = 6
    return m


def test_a_map_pickles_as_its_scene_into_a_map_of_the_same_module(session, tmp_path):
    m = look(session, tmp_path)
    back = pickle.loads(pickle.dumps(m))
    assert repr(back) == repr(m) and back.time == 6
    assert same_bits(back.render(size=24), m.render(size=24))
    # Of the same session: each takes the other as a sub-map.
    back.set_map(2, m)
    m.set_map(2, back)
    # A pickle whose image has gone names the image, not a file of its own.
    os.remove(tmp_path / "wood.png")
    with pytest.raises(ValueError) as raised:
        pickle.loads(pickle.dumps(m))
    message = str(raised.value)
    assert message.startswith("cannot restore the pickled map: map.references["), message
    assert "wood.png': No such file or directory" in message, message


def test_a_pickled_map_bakes_the_same_in_another_process(session, tmp_path):
    m = look(session, tmp_path)
    (tmp_path / "map.pickle").write_bytes(pickle.dumps(m))
    # Run from elsewhere: the images are named from the root.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    code = ("import pickle, numpy, sys; m = pickle.load(open(sys.argv[1], 'rb')); "
            "numpy.save(sys.argv[2], m.render(size=24))")
    subprocess.run([sys.executable, "-c", code, str(tmp_path / "map.pickle"),
                    str(tmp_path / "theirs.npy")], cwd=elsewhere, env=PYTHON_ENV, check=True)
    assert same_bits(np.load(tmp_path / "theirs.npy"), m.render(size=24))


def test_a_package_without_its_binding_says_what_to_build(tmp_path):
    package = tmp_path / "grazel"
    package.mkdir()
    shutil.copy(Path(grazel.__file__), package / "__init__.py")
    run = subprocess.run([sys.executable, "-c", "import grazel"], cwd=tmp_path,
                         env={**PYTHON_ENV, "PYTHONPATH": str(tmp_path)}, capture_output=True,
                         text=True)
    assert run.returncode == 1
    assert run.stderr.splitlines()[-1] == (
        "ModuleNotFoundError: grazel's binding is not built: build the CMake target "
        "grazel_python (cmake --build --preset default --target grazel_python)")
