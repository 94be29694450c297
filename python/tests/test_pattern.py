"""The pattern read back: the stroke table against `grazel strokes`, coverage
against `grazel sample`."""

import csv
import io

import numpy as np
import pytest

from conftest import same_bits, tool

FIELDS = ["--set", "numScratches=3000", "--set", "minAngle=-180", "--set", "maxAngle=180",
          "--set", "layer=on", "--key", "seed@0=3", "--key", "seed@8=40", "--time", "6"]


def field_map(session):
    m = session.new_map()
    m.set("numScratches", 3000)
    m.set("minAngle", -180)
    m.set("maxAngle", 180)
    m.set("layer", True)
    m.key("seed", 0, 3)
    m.key("seed", 8, 40)
    m.time = 6
    return m


def test_strokes_are_the_tools_table(session):
    strokes = field_map(session).strokes()
    rows = list(csv.reader(io.StringIO(tool("strokes", "--format", "csv", *FIELDS))))
    assert list(strokes.dtype.names) == rows[0]
    assert len(strokes) == len(rows) - 1 == 3000
    for column, name in enumerate(rows[0]):
        texts = [r[column] for r in rows[1:]]
        expected = np.array(texts, dtype=np.float64).astype(strokes.dtype[name])
        assert same_bits(strokes[name], expected), name


def test_coverage_is_the_tools_sample(session):
    rng = np.random.default_rng(7)
    u = rng.uniform(-1.5, 2.5, 500).astype(np.float32)
    v = rng.uniform(-1.5, 2.5, 500).astype(np.float32)
    # Points that reach the tool as the same floats.
    lines = "".join(f"{float(a)!r} {float(b)!r}\n" for a, b in zip(u, v))
    answers = [line.split() for line in tool("sample", *FIELDS, stdin=lines).splitlines()]
    expected = np.array([a[2] for a in answers], dtype=np.float64).astype(np.float32)
    assert same_bits(field_map(session).coverage(u, v), expected)


def test_coverage_on_threads_is_coverage_on_one(session):
    m = field_map(session)
    points = np.random.default_rng(3).uniform(-1, 2, (2, 200_001)).astype(np.float32)
    assert same_bits(m.coverage(*points, threads=1), m.coverage(*points, threads=7))
    with pytest.raises(ValueError, match="threads must be from 0"):
        m.coverage(points[0], points[1], threads=-2)


def test_coverage_takes_any_shape_and_broadcasts(session):
    m = field_map(session)
    u = np.linspace(0, 1, 12, dtype=np.float32).reshape(3, 4)
    v = np.float32(0.3)
    grid = m.coverage(u[None, :, :], np.full((2, 1, 1), v))
    assert grid.shape == (2, 3, 4) and grid.dtype == np.float32
    assert same_bits(grid[1], m.coverage(u, v))
    flat = m.coverage(u.ravel().tolist(), [0.3] * 12)  # lists and float64 go to float32
    assert same_bits(flat, m.coverage(u, v).ravel())
    assert m.coverage([], []).shape == (0,)
    with pytest.raises(ValueError):
        m.coverage(np.zeros(3), np.zeros(4))
    assert np.all((grid >= 0) & (grid <= 1))


def test_coverage_beyond_memory_is_a_memory_error(session):
    m = session.new_map()
    column, row = np.zeros((10**6, 1), np.float32), np.zeros((1, 10**6))
    for u, v in [(column, row), (row, column)]:
        with pytest.raises(MemoryError):
            m.coverage(u, v)
    assert m.coverage(column[:4], row[:, :3]).shape == (4, 3)


@pytest.mark.parametrize(
    "u, v, error, message",
    [
        (None, 0.5, TypeError, "u takes an array of numbers, not NoneType"),
        (0.5, ["x"], ValueError, "v takes an array of numbers: could not convert string to float"),
        ({}, 0.5, TypeError, "u takes an array of numbers: float"),
        (0.5, [[1, 2], [3]], ValueError, "v takes an array of numbers: setting an array element"),
    ],
)
def test_points_that_are_not_arrays_of_numbers_are_refused(session, u, v, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(")):
        session.new_map().coverage(u, v)
