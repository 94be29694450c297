"""Fixtures shared by the module's tests: a session, and the tool that the
module is held to (GRAZEL_TOOL, GRAZEL_EXR_DUMP as CTest gives them; by default
the build tree's, beside the package)."""

import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

import grazel

BIN = Path(grazel.__file__).resolve().parent.parent.parent / "bin"
TOOL = os.environ.get("GRAZEL_TOOL") or str(BIN / "grazel")
EXR_DUMP = os.environ.get("GRAZEL_EXR_DUMP") or str(BIN.parent / "tests" / "exr_dump")
# The environment for another interpreter that imports this package, from
# any directory.
PYTHON_ENV = {**os.environ, "PYTHONPATH": str(Path(grazel.__file__).resolve().parent.parent)}


@pytest.fixture(scope="session")
def session():
    return grazel.Session()


def tool(*args, stdin=None):
    """Runs the tool; answers its standard output, failing the test on an error."""
    run = subprocess.run([TOOL, *args], input=stdin, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    return run.stdout


def read_exr(path):
    """The float pixels of an EXR as H x W x C, through exr_dump."""
    if not os.path.exists(EXR_DUMP):
        pytest.skip("this build writes no EXR")
    data = subprocess.run([EXR_DUMP, str(path)], capture_output=True, check=True).stdout
    header, _, raw = data.partition(b"\n")
    w, h, c = (int(x) for x in header.split()[:3])
    return np.frombuffer(raw, dtype=np.float32).reshape(h, w, c)


def same_bits(a, b):
    """Equal bit for bit (NaN and signed zero included), shape and all."""
    return (a.shape == b.shape and a.dtype == b.dtype
            and np.array_equal(a.view(np.uint32), b.view(np.uint32)))
