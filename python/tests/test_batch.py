"""Batch bakes on a two-worker local Dask cluster: the files are the tool's
bytes, a failed variant is named while the others finish, a rerun bakes only
what is missing."""

import contextlib
import json
import os
import re
import socket
import subprocess
import sys

import pytest

from grazel import batch
from conftest import PYTHON_ENV, tool

# A min/max pair of one row is set as the tool sets it from one command:
# the scene's maxWidth (0.01) holds neither minWidth nor maxWidth.
CSV = """name,seed,minAngle,numScratches,color1,map2,coords.uTiling,maxDepth@10,time,minWidth,maxWidth
plain,1,-5,400,"1,0,0",,,,,0.05,0.06
tiled,2,,1000,,checker,2,,,,
bad,abc,,,,,,,,,
keyed,3,-30.5,200,"0.2,0.4,0.6",none,,0.1,4,,
"""

# The same variants as the tool's options, for the one-by-one bakes.
TOOL_ARGS = {
    "plain": ["--set", "seed=1", "--set", "minAngle=-5", "--set", "numScratches=400",
              "--set", "color1=1,0,0", "--set", "minWidth=0.05", "--set", "maxWidth=0.06"],
    "tiled": ["--set", "seed=2", "--set", "numScratches=1000", "--map2", "checker",
              "--set", "coords.uTiling=2"],
    "keyed": ["--set", "seed=3", "--set", "minAngle=-30.5", "--set", "numScratches=200",
              "--set", "color1=0.2,0.4,0.6", "--map2", "none", "--key", "maxDepth@10=0.1",
              "--time", "4"],
}


@pytest.fixture(scope="module")
def client():
    with batch.local_cluster(2) as cluster, batch.Client(cluster) as c:
        yield c


def test_variants_bake_to_the_tools_bytes_and_reruns_skip(client, tmp_path):
    table = tmp_path / "variants.csv"
    table.write_text(CSV)
    scene = tmp_path / "look.json"
    tool("scene", "save", str(scene), "--set", "layer=on", "--set", "maxWidth=0.01")
    job = batch.Job(out_dir=str(tmp_path / "out"), scene=str(scene),
                    outputs=("color", "coverage"), size=(64, 48), samples=2)
    results = batch.run(client, job, batch.read_variants(str(table)))

    assert [r.name for r in results] == ["plain", "tiled", "bad", "keyed"]
    assert results[2].error == "seed takes an integer, not 'abc'" and not results[2].written
    for name, args in TOOL_ARGS.items():
        for output in job.outputs:
            expected = tmp_path / f"{name}_{output}.tool.png"
            tool("render", "--quiet", "--scene", str(scene), *args, "--output", output,
                 "--size", "64x48", "--samples", "2", "--out", str(expected))
            assert open(batch.file_of(job, name, output), "rb").read() == expected.read_bytes()
    assert len(os.listdir(job.out_dir)) == 6  # no temporaries left

    # A rerun bakes only the missing file; the others stay as they are.
    os.remove(batch.file_of(job, "tiled", "coverage"))
    kept = os.stat(batch.file_of(job, "plain", "color")).st_mtime_ns
    again = {r.name: r for r in batch.run(client, job, batch.read_variants(str(table)))}
    assert again["tiled"].written == [batch.file_of(job, "tiled", "coverage")]
    assert not again["plain"].written and len(again["plain"].skipped) == 2
    assert os.stat(batch.file_of(job, "plain", "color")).st_mtime_ns == kept
    assert again["bad"].error


def test_each_worker_loads_the_module_once(client, tmp_path):
    def sessions():
        return client.run(lambda dask_worker: id(dask_worker.plugins["grazel-session"].session))

    job = batch.Job(out_dir=str(tmp_path), size=(8, 8))
    batch.run(client, job, [batch.Variant(f"a{i}", [("seed", str(i))]) for i in range(8)])
    first = sessions()
    assert len(first) == 2 and len(set(first.values())) == 2
    # Another batch on the same cluster keeps each worker's session. (A task
    # that loaded the module itself would be refused: "loaded already".)
    batch.run(client, job, [batch.Variant(f"b{i}", [("seed", str(i))]) for i in range(8)])
    assert sessions() == first
    assert len(os.listdir(tmp_path)) == 16


def test_json_tables_keep_the_numbers_text(tmp_path):
    table = tmp_path / "v.json"
    table.write_text(json.dumps([
        {"name": "a", "minLength": 0.1, "seed": 7, "layer": True, "color2": [0.5, 0.25, 1]},
        {"name": "b", "color2": "1,1,0", "seed": None},
    ]).replace("0.1", "0.10000000000000000001"))
    assert [(v.name, v.params) for v in batch.read_variants(str(table))] == [
        ("a", [("minLength", "0.10000000000000000001"), ("seed", "7"), ("layer", "1"),
               ("color2", "0.5,0.25,1")]),
        ("b", [("color2", "1,1,0")]),
    ]


def test_csv_tables_are_read_as_the_csv_module_reads_them(tmp_path):
    # A byte-order mark, CRLF line ends, a quoted cell over two lines, a row
    # of empty cells and an unnamed empty column (a spreadsheet's export).
    table = tmp_path / "v.csv"
    table.write_bytes(b'\xef\xbb\xbfname,map1,color1,\r\n'
                      b'a,"two\nlines.png","1,0,0",\r\n'
                      b',,,\r\n'
                      b'b,,,\r\n')
    assert [(v.name, v.params) for v in batch.read_variants(str(table))] == [
        ("a", [("map1", "two\nlines.png"), ("color1", "1,0,0")]),
        ("b", []),
    ]
    table.write_text("name,seed\n")
    assert batch.read_variants(str(table)) == []
    # Nothing to bake is no error, and starts nothing.
    assert batch.main([str(table), "--out", str(tmp_path / "out")]) == 0
    assert not (tmp_path / "out").exists()


LONG = "x" * (batch.NAME_MAX + 1)


@pytest.mark.parametrize(
    "name, data, message",
    [
        ("v.csv", b"seed\n1\n", "the first row must name the columns, one of them 'name'"),
        ("v.csv", b"name,seed\na,1,2\n", "line 2: 3 cells for 2 columns"),
        ("v.csv", b"name,seed\na,1\na,2\n", "line 3: the name 'a' is given twice"),
        # A quoted line break counts: the bad row starts on line 4.
        ("v.csv", b'name,map1\na,"x\ny"\nb,1,2\n', "line 4: 3 cells for 2 columns"),
        ("v.csv", b"name,seed\n../up,1\n", "the name '../up' cannot name a file"),
        ("v.csv", b"name,seed\n..,1\n", "the name '..' cannot name a file"),
        ("v.csv", b"name,seed\n,1\n", "the name '' cannot name a file"),
        ("v.csv", b'name,seed\n"a\nb",1\n', r"the name 'a\nb' holds a control character"),
        ("v.csv", b"name,seed\n" + LONG.encode() + b",1\n", "bytes long; at most 242"),
        ("v.csv", b"name,seed,seed\na,1,2\n", "line 1: the column 'seed' is given twice"),
        ("v.csv", b"name,,seed\na,5,1\n", "line 2: a value in column 2, which has no name"),
        ("v.csv", b"name,seed\na,1\n\xff,2\n", "line 3: not UTF-8 text"),
        ("v.csv", b"name,seed\na," + b"1" * 200000 + b"\n", "line 2: field larger than"),
        ("v.json", b'{"name": "a"}', "expected a list of variants"),
        ("v.json", b'[{"seed": 1}]', "variant 0: expected an object with a name"),
        ("v.json", b'[{"name": "a"}, 7]', "variant 1: expected an object with a name"),
        ("v.json", b'[{"name": "a", "seed": 1, "seed": 2}]', "variant 0: 'seed' is given twice"),
        ("v.json", b'[{"name": "a", "seed": {"x": 1}}]', "variant 0: 'seed': expected a number"),
        ("v.json", b'[{"name": "a", "color1": [[1]]}]', "'color1': expected a number"),
        ("v.json", b'[{"name": "a", "": 1}]', "variant 0: a value with no parameter's name"),
        ("v.json", b'[{"name": "\\ud800"}]', r"the name '\ud800' is not UTF-8 text"),
        ("v.json", b"[" * 100000 + b"]" * 100000, "nested too deeply to be a table"),
        ("v.json", b"[", "v.json"),
        ("v.txt", b"", "name a .csv or .json file"),
    ],
)
def test_bad_tables_are_refused_by_name(tmp_path, capsys, name, data, message):
    table = tmp_path / name
    table.write_bytes(data)
    with pytest.raises(batch.TableError, match=re.escape(message)):
        batch.read_variants(str(table))
    # The command says so in one line, exit 2, before any cluster starts.
    assert batch.main([str(table), "--out", str(tmp_path / "out")]) == 2
    assert capsys.readouterr().err.count("\n") == 1
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    "options, message",
    [
        (["--output", "color,shine"], "unknown output 'shine'; the outputs are color"),
        (["--outputs", "color,shine"], "unknown output 'shine'; the outputs are color"),
        (["--size", "0"], "--size expects W or WxH, each from 1 to 16384, not '0'"),
        (["--size", "12xfoo"], "not '12xfoo'"),
        (["--samples", "0"], "--samples must be from 1 to 1024"),
        (["--samples", "many"], "argument --samples: invalid int value: 'many'"),
        (["--workers", "0"], "--workers must be from 1 to 1024, not 0"),
        (["--workers", "100000"], "--workers must be from 1 to 1024, not 100000"),
        (["--connect-timeout", "0"], "--connect-timeout expects a number of seconds above 0"),
        (["--connect-timeout", "inf"], "not 'inf'"),
        (["--scene", "missing.json"], "cannot read 'missing.json' (--scene): no such file"),
        (["--plugin", "missing.dlt"], "cannot read 'missing.dlt' (--plugin): no such file"),
        (["--scheduler", "nowhere"], "--scheduler 'nowhere': missing port number"),
    ],
)
def test_bad_options_are_refused_before_anything_starts(tmp_path, capsys, options, message):
    table = tmp_path / "v.csv"
    table.write_text("name,seed\na,1\n")
    with contextlib.suppress(SystemExit):  # argparse's own refusals exit
        assert batch.main([str(table), "--out", str(tmp_path / "out"), *options]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and message in err, err
    assert not (tmp_path / "out").exists()


def test_a_scheduler_that_does_not_answer_is_one_line(tmp_path, capsys):
    table = tmp_path / "v.csv"
    table.write_text("name,seed\na,1\n")
    # It takes the connection and says nothing.
    with socket.socket() as mute:
        mute.bind(("127.0.0.1", 0))
        mute.listen()
        address = "tcp://127.0.0.1:%d" % mute.getsockname()[1]
        code = batch.main([str(table), "--out", str(tmp_path / "out"), "--scheduler", address,
                           "--connect-timeout", "0.5"])
    assert code == 2
    assert capsys.readouterr().err == (f"grazel batch: error: no Dask scheduler answers at "
                                       f"'{address}' within 0.5 s (--connect-timeout)\n")
    assert not (tmp_path / "out").exists()


def run_command(*args, prefix=()):
    return subprocess.run([*prefix, sys.executable, "-m", "grazel.batch", *args],
                          capture_output=True, text=True)


READ_ONLY = ("unshare", "-rm", "sh", "-c", 'mount -t tmpfs -o ro tmpfs "$0" && exec "$@"')


@pytest.mark.parametrize(
    "out, read_only, message",
    [
        ("file", False, "cannot write into '{out}': it is not a directory"),
        ("file/sub", False, "cannot make the directory '{out}': Not a directory"),
        ("ro", True, "cannot write into '{out}': Read-only file system"),
        ("ro/sub", True, "cannot make the directory '{out}': Read-only file system"),
    ],
)
def test_an_output_directory_that_cannot_be_written_is_one_line(tmp_path, out, read_only,
                                                                  message):
    table = tmp_path / "v.csv"
    table.write_text("name,seed\na,1\n")
    (tmp_path / "file").write_text("")
    (tmp_path / "ro").mkdir()
    out = str(tmp_path / out)
    prefix = ()
    if read_only:
        if subprocess.run([*READ_ONLY, str(tmp_path / "ro"), "true"]).returncode != 0:
            pytest.skip("no read-only mount can be made here")
        prefix = (*READ_ONLY, str(tmp_path / "ro"))
    done = run_command(str(table), "--out", out, prefix=prefix)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == "grazel batch: error: " + message.format(out=out) + "\n"


def test_a_run_removes_the_temporaries_a_killed_run_left(client, tmp_path):
    # Named as the tool's output files name them: the file's name cut to its
    # first 200 bytes (here inside a character), ".tmp-" and six characters.
    long = "a" + "\u00e9" * 114
    job = batch.Job(out_dir=str(tmp_path), outputs=("color", "coverage"), size=(4, 4))
    variants = [batch.Variant("done"), batch.Variant("todo"), batch.Variant(long)]
    for output in job.outputs:
        with open(batch.file_of(job, "done", output), "wb"):
            pass
    ours = [b"done_color.png.tmp-AbC123", b"done_coverage.png.tmp-000000",
            b"todo_color.png.tmp-zz9ZZ9",
            os.fsencode(f"{long}_color.png")[:200] + b".tmp-Qw3rty"]
    kept = [b"other_color.png.tmp-AbC123",  # not the table's
            b"done_color.png.tmp-AbC12", b"done_color.png.tmp-AbC1234",  # not the pattern
            b"done_color.png.tmp-AbC12-", b"done_color.tmp-AbC123"]
    for name in ours + kept:
        with open(os.path.join(os.fsencode(tmp_path), name), "wb"):
            pass
    os.mkdir(os.path.join(os.fsencode(tmp_path), b"todo_coverage.png.tmp-Dir456"))
    results = batch.run(client, job, variants)

    assert [r.error for r in results] == [None] * 3
    left = set(os.listdir(os.fsencode(tmp_path)))
    assert not left & set(ours)
    assert left >= set(kept) | {b"todo_coverage.png.tmp-Dir456"}  # a directory stays


def test_only_a_file_counts_as_baked(client, tmp_path):
    job = batch.Job(out_dir=str(tmp_path), size=(4, 4))
    os.mkdir(batch.file_of(job, "a", "color"))
    [result] = batch.run(client, job, [batch.Variant("a")])
    assert not result.skipped and "it is a directory" in result.error


def test_a_plug_in_the_workers_cannot_load_is_one_line(tmp_path, capsys):
    table = tmp_path / "v.csv"
    table.write_text("name,seed\na,1\n")
    not_a_module = tmp_path / "empty.dlt"
    not_a_module.write_bytes(b"")
    assert batch.main([str(table), "--out", str(tmp_path / "out"), "--workers", "1",
                       "--plugin", str(not_a_module)]) == 2
    err = capsys.readouterr().err
    assert err.startswith("grazel batch: error: a worker cannot load the plug-in: ")
    assert err.count("\n") == 1 and str(not_a_module) in err
    assert os.listdir(tmp_path / "out") == []


@pytest.mark.parametrize("absent", ["distributed", "psutil"])
def test_a_machine_without_dask_is_told_what_to_install(tmp_path, absent):
    # The package only suggests python3-distributed; as if it were absent.
    run_batch = ("import runpy, sys; sys.modules[sys.argv[1]] = None; "
                 "sys.argv = ['grazel.batch', *sys.argv[2:]]; "
                 "runpy.run_module('grazel.batch', run_name='__main__')")
    run = subprocess.run([sys.executable, "-c", run_batch, absent, "v.csv", "--out", "out"],
                         cwd=tmp_path, capture_output=True, text=True, env=PYTHON_ENV)
    assert run.returncode == 2
    assert run.stderr == (f"grazel batch: error: the batch needs Dask's distributed ({absent} "
                          "is not installed): apt install python3-distributed\n")
    imported = subprocess.run(
        [sys.executable, "-c", f"import sys; sys.modules['{absent}'] = None; import grazel.batch"],
        capture_output=True, text=True, env=PYTHON_ENV)
    assert imported.stderr.splitlines()[-1] == (
        f"ModuleNotFoundError: the batch needs Dask's distributed ({absent} is not installed): "
        "apt install python3-distributed")
