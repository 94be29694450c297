"""Parameters by name in the rollup's units, their refusals, keys and time,
held to what the tool stores for the same options."""

import json
import subprocess
import warnings

import numpy as np
import pytest

from conftest import TOOL, tool


def test_values_read_back_in_the_rollups_units(session):
    m = session.new_map()
    m.set("minAngle", -5.0)  # degrees
    m["scale"] = 150  # percent
    m["layer"] = True
    m["color1"] = (0.5, 0.25, 1.0)
    m["coords.uTiling"] = 2.5
    m["seed"] = "77"  # text, as --set reads it
    assert m["minAngle"] == -5.0
    assert m.get("scale") == 150.0
    assert m["layer"] is True
    assert m["color1"] == (0.5, 0.25, 1.0)
    assert m["coords.uTiling"] == 2.5
    assert m["seed"] == 77


# Values given as Python numbers and as the tool's text store the same bits.
SETS = [
    ("minAngle", -5.3, "-5.3"),
    ("maxLength", 0.1, "0.1"),
    ("scale", 33.3, "33.3"),
    ("minWidth", 0.0007, "0.0007"),
    ("numScratches", 400, "400"),
    ("rounded", True, "on"),
    ("color2", (0.1, 0.2, 0.3), "0.1,0.2,0.3"),
    ("coords.angle", 12.5, "12.5"),
    ("coords.vOffset", -0.3, "-0.3"),
]


def test_params_match_the_tools_json(session):
    m = session.new_map()
    args = []
    for name, value, text in SETS:
        m.set(name, value)
        args += ["--set", f"{name}={text}"]
    assert m.params() == json.loads(tool("params", "--format", "json", *args))


def test_keys_and_time_match_the_tool(session):
    m = session.new_map()
    m.key("seed", 0, 1)
    m.key("seed", 10, 9)
    m.key("minAngle", 10, -20.0)
    m.time = 5
    expected = tool("params", "--format", "json", "--key", "seed@0=1", "--key", "seed@10=9",
                    "--key", "minAngle@10=-20", "--time", "5")
    assert m.params() == json.loads(expected)
    assert m["seed"] == 5


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda m: m.set("nope", 1), KeyError,
         "unknown parameter 'nope'; the parameters are numScratches"),
        (lambda m: m["coords.nope"], KeyError, "unknown parameter 'coords.nope'"),
        (lambda m: m.set("map1", 1), KeyError, "map1 is a sub-map"),
        (lambda m: m.set("seed", "abc"), ValueError, "seed takes an integer, not 'abc'"),
        (lambda m: m.set("seed", 1.5), ValueError, "seed takes an integer, not '1.5'"),
        (lambda m: m.set("minLength", float("nan")), ValueError,
         "minLength takes a number, not 'nan'"),
        (lambda m: m.set("layer", "maybe"), ValueError,
         "layer takes 0/1, on/off or true/false, not 'maybe'"),
        (lambda m: m.set("color1", (1, 2)), ValueError, "color1 takes a colour r,g,b"),
        (lambda m: m.key("layer", 3, True), ValueError, "layer is not animatable"),
        (lambda m: m.key("seed", 10**9, 1), ValueError,
         "the frame must be from -13421771 to 13421771"),
        (lambda m: m.set("seed", None), TypeError, "seed takes a number"),
        (lambda m: m.set("seed", b"7"), TypeError, "seed takes a number, a switch, a colour"),
        (lambda m: m.set("color1", (0.5, None, 1)), TypeError, "color1 takes a number"),
        (lambda m: m.set(5, 1), TypeError, "name takes text (a str), not int"),
        (lambda m: m.get(None), TypeError, "name takes text (a str), not NoneType"),
        (lambda m: m.key("seed", 1.5, 1), TypeError, "frame takes an integer, not float"),
        (lambda m: setattr(m, "time", 10**9), ValueError, "the frame must be from"),
        # Several at once: all are read before any is set.
        (lambda m: m.update({"seed": 3, "nope": 1}), KeyError, "unknown parameter 'nope'"),
        (lambda m: m.update({"seed": 3, "minWidth": "wide"}), ValueError,
         "minWidth takes a number, not 'wide'"),
        (lambda m: m.update([("seed", 3), ("layer@5", 1)]), ValueError, "layer is not animatable"),
        (lambda m: m.update({"seed@x": 3}), ValueError,
         "'seed@x': a key is NAME@FRAME, the frame an integer"),
        (lambda m: m.update([("seed", 3, 4)]), TypeError,
         "values takes a mapping or (name, value) pairs, not tuple"),
        (lambda m: m.update("seed=3"), TypeError,
         "values takes a mapping or (name, value) pairs, not str"),
    ],
)
def test_bad_names_and_values_are_refused_and_change_nothing(session, call, error, message):
    m = session.new_map()
    before = m.params()
    with pytest.raises(error) as raised:
        call(m)
    assert message in raised.value.args[0]
    assert m.params() == before


# A switch takes Python's and NumPy's bools, 0 and 1 and the tool's words;
# an integer or a number may be NumPy's; each stores what the tool's text
# stores.
@pytest.mark.parametrize(
    "name, value, text",
    [
        ("layer", True, "on"),
        ("layer", np.True_, "1"),
        ("layer", 1, "on"),
        ("soften", False, "off"),
        ("soften", np.False_, "0"),
        ("soften", 0, "off"),
        ("rounded", "on", "1"),
        ("numScratches", np.int64(400), "400"),
        ("seed", np.uint32(77), "77"),
        ("minAngle", np.float32(-5.25), "-5.25"),
        ("maxLength", np.float64(0.1), "0.1"),
        ("color2", np.array([0.1, 0.2, 0.3]), "0.1,0.2,0.3"),
        ("color1", (1, np.float32(0.5), "0.25"), "1,0.5,0.25"),
    ],
)
def test_switches_and_numpy_values_store_what_the_tool_stores(session, name, value, text):
    m = session.new_map()
    m.set(name, value)
    assert m.params() == json.loads(tool("params", "--format", "json", "--set", f"{name}={text}"))


def test_values_held_to_their_range_warn_with_the_tools_messages(session):
    # (No minimum with its maximum: the tool applies a pair given together
    # in the order that holds neither against the old value, where each call
    # here sets one.)
    sets = [("seed", "99999"), ("minDepth", "0.9"), ("maxLength", "0.05")]
    m = session.new_map()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for name, text in sets:
            m.set(name, text)
    run = subprocess.run([TOOL, "params", *(f"--set={n}={t}" for n, t in sets)],
                         capture_output=True, text=True, check=True)
    expected = [line.removeprefix("grazel: warning: ") for line in run.stderr.splitlines()]
    assert len(expected) == 3
    assert [str(w.message) for w in caught] == expected
    assert m["seed"] == 32768


# Sets given together are applied as the tool applies the --set and --key
# options of one command: a min/max pair holds neither against the old value.
TOGETHER = [
    [("minWidth", "0.05"), ("maxWidth", "0.05")],
    [("maxLength", "0.02"), ("minLength", "0.01")],
    [("minLength", "0.9"), ("maxLength", "0.95"), ("minLength", "0.92")],
    [("minAngle@0", "-90"), ("maxAngle@0", "-80"), ("seed@10", "4")],
]


@pytest.mark.parametrize("values", TOGETHER)
def test_values_set_together_store_what_one_command_stores(session, values):
    m = session.new_map()
    m.update(values)
    args = [f"--key={n}={t}" if "@" in n else f"--set={n}={t}" for n, t in values]
    assert m.params() == json.loads(tool("params", "--format", "json", *args))
    # A mapping is taken as its pairs.
    other = session.new_map()
    other.update(dict(values))
    assert other.params() == json.loads(tool("params", "--format", "json", *args))
