"""Batch bakes on a two-worker local Dask cluster: the files are the tool's
bytes, a failed variant is named while the others finish, a rerun bakes only
what is missing."""

import json
import os

import pytest

from grazel import batch
from conftest import tool

CSV = """name,seed,minAngle,numScratches,color1,map2,coords.uTiling,maxDepth@10,time
plain,1,-5,400,"1,0,0",,,,
tiled,2,,1000,,checker,2,,
bad,abc,,,,,,,
keyed,3,-30.5,200,"0.2,0.4,0.6",none,,0.1,4
"""

# The same variants as the tool's options, for the one-by-one bakes.
TOOL_ARGS = {
    "plain": ["--set", "seed=1", "--set", "minAngle=-5", "--set", "numScratches=400",
              "--set", "color1=1,0,0"],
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


@pytest.mark.parametrize(
    "name, text, message",
    [
        ("v.csv", "seed\n1\n", "the first row must name the columns, one of them 'name'"),
        ("v.csv", "name,seed\na,1,2\n", "line 2: 3 cells for 2 columns"),
        ("v.csv", "name,seed\na,1\na,2\n", "line 3: the name 'a' is given twice"),
        ("v.csv", "name,seed\n../up,1\n", "the name '../up' cannot name a file"),
        ("v.json", "{\"name\": \"a\"}", "expected a list of variants"),
        ("v.json", "[{\"seed\": 1}]", "variant 0: expected an object with a name"),
        ("v.json", "[", "v.json"),
        ("v.txt", "", "name a .csv or .json file"),
    ],
)
def test_bad_tables_are_refused_by_name(tmp_path, capsys, name, text, message):
    table = tmp_path / name
    table.write_text(text)
    with pytest.raises(batch.TableError, match=message.replace("(", r"\(").replace(".", r"\.")):
        batch.read_variants(str(table))
    # The command says so in one line, exit 2, before any cluster starts.
    assert batch.main([str(table), "--out", str(tmp_path / "out")]) == 2
    assert capsys.readouterr().err.count("\n") == 1
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    "options, message",
    [
        (["--outputs", "color,shine"], "unknown output 'shine'; the outputs are color"),
        (["--size", "0"], "--size expects W or WxH, each from 1 to 16384, not '0'"),
        (["--size", "12xfoo"], "not '12xfoo'"),
        (["--samples", "0"], "--samples must be from 1 to 1024"),
        (["--workers", "0"], "--workers must be at least 1"),
        (["--scene", "missing.json"], "cannot read 'missing.json'"),
    ],
)
def test_bad_options_are_refused_before_anything_starts(tmp_path, capsys, options, message):
    table = tmp_path / "v.csv"
    table.write_text("name,seed\na,1\n")
    assert batch.main([str(table), "--out", str(tmp_path / "out"), *options]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and message in err
    assert not (tmp_path / "out").exists()
