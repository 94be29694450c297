"""Bakes against the tool's: arrays against its EXRs bit for bit, files
against its files byte for byte, scenes both ways."""

import os

import numpy as np
import pytest

import grazel
from conftest import read_exr, same_bits, tool

# Looks as the tool's options; apply() gives a map the same edits.
LOOKS = {
    "defaults": [],
    "layered": ["--set", "numScratches=1500", "--set", "layer=on", "--set", "soften=on",
                "--set", "minAngle=-40", "--set", "maxWidth=0.01", "--set", "color1=0.6,0.1,0.1",
                "--map2", "checker", "--uv-tiling", "2,3"],
    "animated": ["--key", "seed@0=1", "--key", "seed@10=9", "--key", "maxDepth@10=0.2",
                 "--set", "rounded=on", "--time", "4"],
}


def apply(m, args):
    pairs = dict(zip(args[::2], args[1::2]))
    for option, value in zip(args[::2], args[1::2]):
        if option == "--set":
            m.set(*value.split("=", 1))
        elif option == "--key":
            name, rest = value.split("@", 1)
            frame, text = rest.split("=", 1)
            m.key(name, int(frame), text)
        elif option == "--map2":
            m.set_map(2, value)
        elif option == "--uv-tiling":
            u, v = value.split(",")
            m.set("coords.uTiling", u)
            m.set("coords.vTiling", v)
    m.time = int(pairs.get("--time", 0))
    return m


@pytest.mark.parametrize("look", LOOKS)
def test_every_output_equals_the_tools_exr(session, tmp_path, look):
    m = apply(session.new_map(), LOOKS[look])
    arrays = m.render(list(grazel.OUTPUTS), size=(40, 24), samples=3)
    assert list(arrays) == list(grazel.OUTPUTS)
    for output, array in arrays.items():
        exr = tmp_path / f"{output}.exr"
        tool("render", "--quiet", "--size", "40x24", "--samples", "3", "--output", output,
             "--out", str(exr), *LOOKS[look])
        assert same_bits(array, read_exr(exr)), output


def test_normal_maps_take_the_tools_amount_and_convention(session, tmp_path):
    m = apply(session.new_map(), LOOKS["layered"])
    exr = tmp_path / "n.exr"
    tool("render", "--quiet", "--size", "30x20", "--output", "normal", "--bump-amount", "0.35",
         "--normal-convention", "directx", "--out", str(exr), *LOOKS["layered"])
    ours = m.render("normal", size=(30, 20), bump_amount=0.35, normal_convention="directx")
    assert same_bits(ours, read_exr(exr))


def test_a_png_in_a_slot_bakes_as_the_tools(session, tmp_path):
    image = tmp_path / "wood.png"
    tool("render", "--quiet", "--size", "16", "--set", "numScratches=30", "--out", str(image))
    m = session.new_map()
    m.set("numScratches", 900)
    m.set_map(1, image)
    exr = tmp_path / "look.exr"
    tool("render", "--quiet", "--size", "24", "--set", "numScratches=900", "--map1", str(image),
         "--out", str(exr))
    assert same_bits(m.render(size=24), read_exr(exr))


def test_one_output_is_an_array_and_threads_change_nothing(session):
    m = apply(session.new_map(), LOOKS["layered"])
    one = m.render("color", size=(70, 65), threads=1)
    assert one.shape == (65, 70, 4) and one.dtype == np.float32 and one.flags.c_contiguous
    assert same_bits(one, m.render(size=(70, 65), threads=5))
    assert m.render("mono", size=8).shape == (8, 8, 1)


@pytest.mark.parametrize("ext", ["png", "exr"])
@pytest.mark.parametrize("output", ["color", "coverage", "height", "mask", "bump"])
def test_files_are_the_tools_bytes(session, tmp_path, ext, output):
    m = apply(session.new_map(), LOOKS["layered"])
    ours, theirs = tmp_path / f"ours.{ext}", tmp_path / f"theirs.{ext}"
    m.render_file(ours, output, size=(33, 20), samples=2)
    tool("render", "--quiet", "--size", "33x20", "--samples", "2", "--output", output,
         "--out", str(theirs), *LOOKS["layered"])
    assert ours.read_bytes() == theirs.read_bytes()
    assert sorted(os.listdir(tmp_path)) == [ours.name, theirs.name]  # no temporary left


def test_scenes_go_both_ways(session, tmp_path):
    # A map with another map in a slot, saved by the module, baked by the tool.
    inner = session.new_map()
    inner.set("numScratches", 300)
    inner.set_map(1, "checker")
    outer = apply(session.new_map(), LOOKS["animated"])
    outer.set_map(2, inner)
    inner.set("numScratches", 5)  # the slot holds a copy as it stood
    scene = tmp_path / "look.json"
    outer.save_scene(scene)
    exr = tmp_path / "look.exr"
    tool("render", "--quiet", "--scene", str(scene), "--time", "4", "--size", "32",
         "--out", str(exr))
    assert same_bits(outer.render(size=32), read_exr(exr))
    # The same edits save to the tool's bytes.
    ours = tmp_path / "ours.json"
    apply(session.new_map(), LOOKS["layered"]).save_scene(ours)
    tool("scene", "save", str(scene), *LOOKS["layered"])
    assert ours.read_bytes() == scene.read_bytes()
    # Saved by the tool, restored by the module.
    restored = session.load_scene(scene)
    fresh = apply(session.new_map(), LOOKS["layered"])
    assert same_bits(restored.render(size=32), fresh.render(size=32))


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda m, d: m.render("nope"), ValueError, "unknown output 'nope'; the outputs are color"),
        (lambda m, d: m.render([], size=4), ValueError, "output names no output; the outputs are"),
        (lambda m, d: m.render(size=(0, 4)), ValueError,
         "size expects (W, H), each from 1 to 16384"),
        (lambda m, d: m.render(samples=0), ValueError, "samples must be from 1 to 1024"),
        (lambda m, d: m.render(threads=-1), ValueError, "threads must be from 0"),
        (lambda m, d: m.render(bump_amount=float("nan")), ValueError,
         "bump_amount must be from -1e6 to 1e6, not nan"),
        (lambda m, d: m.render(normal_convention="up"), ValueError,
         "normal_convention is opengl or directx, not 'up'"),
        (lambda m, d: grazel.Session(d / "none.dlt"), OSError, "none.dlt"),
        (lambda m, d: m.render_file(d / "x.tif", size=4), ValueError, "x.tif"),
        (lambda m, d: m.render_file(d / "no" / "x.png", size=4), OSError, "cannot write"),
        (lambda m, d: m.save_scene(d / "no" / "x.json"), OSError, "cannot write"),
        (lambda m, d: m.set_map(1, d / "missing.png"), OSError, "missing.png"),
        (lambda m, d: m.set_map(3, "checker"), ValueError, "the sub-map slots are 1 and 2"),
        (lambda m, d: m.session.load_scene(d / "missing.json"), OSError, "cannot read"),
        (lambda m, d: m.session.load_scene(d / "bad.json"), ValueError, "bad.json"),
    ],
)
def test_bad_bakes_files_and_slots_are_refused(session, tmp_path, call, error, message):
    (tmp_path / "bad.json").write_text('{"format": "grazel-scene", "version": 1, "map": 3}')
    m = session.new_map()
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(error) as raised:
        call(m, tmp_path)
    assert message in str(raised.value)
    assert sorted(os.listdir(tmp_path)) == before


def test_a_failed_write_replaces_nothing_and_leaves_nothing(session, tmp_path):
    # A directory in the file's place: the bake is written, the rename fails.
    target = tmp_path / "keep.png"
    target.mkdir()
    (target / "inside").write_text("kept")
    with pytest.raises(OSError, match="cannot write .*keep.png"):
        session.new_map().render_file(target, size=4)
    assert os.listdir(tmp_path) == ["keep.png"] and (target / "inside").read_text() == "kept"


def test_a_map_of_another_session_is_refused(session, tmp_path):
    # One process loads a module file once; a copy is another module.
    other = tmp_path / "other.dlt"
    other.write_bytes(open(session.plugin, "rb").read())
    stranger = grazel.Session(other).new_map()
    with pytest.raises(ValueError, match="a sub-map must come from the same session as its map"):
        session.new_map().set_map(1, stranger)


def test_numpy_integers_and_numbers_are_taken_where_python_ones_are(session):
    m = apply(session.new_map(), LOOKS["animated"])
    m.time = np.int64(3)
    assert m.time == 3 and type(m.time) is int
    ours = m.render(["mono", "normal"], size=(np.int32(12), np.uint16(8)), samples=np.int8(2),
                    time=np.int64(2), threads=np.uint64(3), bump_amount=np.float32(0.5))
    theirs = m.render(["mono", "normal"], size=(12, 8), samples=2, time=2, threads=3,
                      bump_amount=0.5)
    assert all(same_bits(ours[o], theirs[o]) for o in ours)
    assert same_bits(m.render("mono", size=np.int64(8)), m.render("mono", size=8))


# Each refusal is the argument's name and what it takes, on one line, with
# no name from the binding's C++ side.
@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda m: m.render(size=64.0), TypeError,
         "size takes an integer or (width, height), not float"),
        (lambda m: m.render(size=True), TypeError,
         "size takes an integer or (width, height), not bool"),
        (lambda m: m.render(size=(64, 32.0)), TypeError,
         "size takes (width, height) of integers, not float"),
        (lambda m: m.render(size=(1, 2, 3)), ValueError,
         "size takes an integer or (width, height), not 3 values"),
        (lambda m: m.render(time="1"), TypeError, "time takes an integer frame or None, not str"),
        (lambda m: m.render(samples=2.5), TypeError, "samples takes an integer, not float"),
        (lambda m: m.render(threads=2**40), ValueError,
         "threads must be from 0 (one per core) to 4096, not 1099511627776"),
        (lambda m: m.render(threads=-2**70), ValueError,
         "threads is out of range: -1180591620717411303424"),
        (lambda m: m.render(output=5), TypeError,
         "output takes an output's name or a list of them, not int"),
        (lambda m: m.render(output=b"color"), TypeError,
         "output takes an output's name or a list of them, not bytes"),
        (lambda m: m.render(size=b"ab"), TypeError,
         "size takes an integer or (width, height), not bytes"),
        (lambda m: m.render(output="color\udcff"), ValueError,
         "output takes text that UTF-8 can encode, not text with a lone surrogate"),
        (lambda m: m.set("seed\ud800", 1), ValueError,
         "name takes text that UTF-8 can encode, not text with a lone surrogate"),
        (lambda m: m.set("seed", "1\ud800"), ValueError,
         "seed takes text that UTF-8 can encode, not text with a lone surrogate"),
        (lambda m: m.set_map(1, "\ud800.png"), ValueError,
         "source takes a file name that the file system can encode, not text with a lone "
         "surrogate"),
        (lambda m: m.render(output=["color", None]), TypeError,
         "output takes an output's name or a list of them, not NoneType"),
        (lambda m: m.render(bump_amount="1"), TypeError, "bump_amount takes a number, not str"),
        (lambda m: m.render(normal_convention=None), TypeError,
         "normal_convention takes text (a str), not NoneType"),
        (lambda m: m.render_file(5), TypeError,
         "path takes a file name (str or os.PathLike), not int"),
        (lambda m: m.render_file("x.png", output=["color"]), TypeError,
         "output takes text (a str), not list"),
        (lambda m: m.coverage([0.5], [0.5], threads=1.0), TypeError,
         "threads takes an integer or None, not float"),
        (lambda m: setattr(m, "time", 1.5), TypeError, "time takes an integer frame, not float"),
        (lambda m: m.set_map(np.float64(1), "checker"), TypeError,
         "slot takes an integer, not numpy.float64"),
        (lambda m: m.set_map(1, 5), TypeError,
         "source takes a PNG file's path, 'checker', None or a Map, not int"),
        (lambda m: m.session.load_scene(None), TypeError,
         "path takes a file name (str or os.PathLike), not NoneType"),
        (lambda m: grazel.Session(5), TypeError,
         "plugin takes a file name (str or os.PathLike), not int"),
        (lambda m: grazel.Session(""), ValueError,
         "plugin names no file: give a module file, or None for grazel.dlt beside the package"),
        (lambda m: grazel.Map(), TypeError,
         "a Map is made by a session: session.new_map() or session.load_scene(path)"),
        # Made without __init__, a map would be none (its calls read nothing).
        (lambda m: grazel.Map.__new__(grazel.Map), TypeError,
         "a Map is made by a session: session.new_map() or session.load_scene(path)"),
        (lambda m: type("Mine", (grazel.Map,), {})(), TypeError,
         "a Map is made by a session: session.new_map() or session.load_scene(path)"),
        # Calls bound as Python binds them.
        (lambda m: m.render(sizee=3), TypeError,
         "render() got an unexpected keyword argument 'sizee'"),
        (lambda m: m.set("seed"), TypeError, "set() missing required argument 'value'"),
        (lambda m: m.coverage(1, 2, 3, 4), TypeError,
         "coverage() takes at most 3 arguments (4 given)"),
        (lambda m: m.render_file("x.png", path="y.png"), TypeError,
         "render_file() got multiple values for argument 'path'"),
        (lambda m: m.strokes(1), TypeError, "strokes() takes no arguments (1 given)"),
    ],
)
def test_wrong_arguments_are_refused_by_name_in_one_line(session, call, error, message):
    with pytest.raises(error) as raised:
        call(session.new_map())
    assert str(raised.value) == message
