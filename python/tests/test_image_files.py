"""An image that a script or a scene names is opened only if it is a regular
file: a FIFO, a device or a directory is refused by name, and a FIFO is
never waited on for a writer."""

import json
import os
import pickle
import subprocess

import pytest

import grazel

from conftest import tool

SPECIAL = [("fifo.png", "it is a FIFO"), ("dir.png", "it is a directory"),
           ("/dev/zero", "it is a device")]


@pytest.fixture
def files(tmp_path):
    os.mkfifo(tmp_path / "fifo.png")
    (tmp_path / "dir.png").mkdir()
    # A guard, not the check: a read that waits on the FIFO gets a writer
    # after a while, ends, and fails on its message instead of hanging. (A
    # process of its own: a call that waits may hold the interpreter's lock.)
    guard = subprocess.Popen(["sh", "-c", "sleep 20 && : > fifo.png"], cwd=tmp_path)
    yield tmp_path
    guard.kill()
    guard.wait()


@pytest.mark.parametrize("name, why", SPECIAL)
def test_set_map_refuses_what_is_not_a_file(session, files, name, why):
    m = session.new_map()
    path = files / name
    with pytest.raises(Exception, match=f"cannot read '{path}': {why}"):
        m.set_map(1, str(path))


@pytest.mark.parametrize("name, why", SPECIAL)
def test_a_scene_whose_image_is_not_a_file_is_refused(session, files, name, why):
    tool("render", "--size", "4", "--out", str(files / "tex.png"))
    tool("scene", "save", str(files / "s.json"), "--map1", str(files / "tex.png"))
    scene = json.loads((files / "s.json").read_text())
    scene["map"]["references"][2]["path"] = name
    (files / "s.json").write_text(json.dumps(scene))
    with pytest.raises(Exception, match=f"map.references\\[2\\].path: cannot read '.*{why}"):
        session.load_scene(str(files / "s.json"))


@pytest.mark.parametrize("name, why", SPECIAL)
def test_a_scene_file_that_is_not_a_file_is_refused(session, files, name, why):
    path = files / name
    with pytest.raises(OSError, match=f"^cannot read '{path}': {why}$"):
        session.load_scene(str(path))


def test_files_named_in_no_utf8_are_used_as_the_file_system_names_them(session, tmp_path):
    # As os.listdir names them: the bytes that are not UTF-8 as surrogates.
    png = tmp_path / "plain.png"
    tool("render", "--size", "4", "--out", str(png))
    image = os.path.join(os.fsdecode(tmp_path), os.fsdecode(b"caf\xe9.png"))
    os.rename(png, image)
    m = session.new_map()
    m.set_map(1, image)
    assert m.render(size=4).shape == (4, 4, 4)
    assert "caf\\xe9.png'" in repr(m)
    # No scene can name the file: the refusal names it and writes nothing.
    with pytest.raises(ValueError, match=r"a scene cannot name the image '.*caf\\xe9.png'"):
        m.save_scene(tmp_path / "s.json")
    assert not (tmp_path / "s.json").exists()

    # A module file in such a place: its session names it as Python does,
    # and its maps pickle.
    place = tmp_path / os.fsdecode(b"d\xe9p\xf4t")
    place.mkdir()
    plugin = os.path.join(place, "grazel.dlt")
    with open(session.plugin, "rb") as original, open(plugin, "wb") as copy:
        copy.write(original.read())
    there = grazel.Session(plugin)
    assert there.plugin == plugin and repr(there) == f"grazel.Session({plugin!r})"
    look = there.new_map()
    look.set("seed", 4)
    again = pickle.loads(pickle.dumps(look))
    assert again.session.plugin == plugin and again["seed"] == 4
