"""The batch command stopped by signals, as a terminal, a job system or an
out-of-memory killer stops it: each run in a process group of its own on a
two-worker local cluster, signalled once a bake is in flight (its temporary
is on disk) or once a worker exists. Whatever the signal, nothing is left:
no temporary, no process, no scratch directory."""

import os
import signal
import subprocess
import sys
import time

import psutil
import pytest

from grazel import batch


def wait_for(condition, what, timeout=120.0):
    """Polls `condition` until it answers something true, and answers that."""
    deadline = time.monotonic() + timeout
    while not (answer := condition()):
        assert time.monotonic() < deadline, f"no {what} within {timeout} s"
        time.sleep(0.01)
    return answer


def temporaries(out):
    return sorted(n for n in os.listdir(out) if ".tmp-" in n) if os.path.isdir(out) else []


def workers(driver):
    """The driver's worker processes (not Python's resource tracker)."""
    try:
        return [c for c in psutil.Process(driver.pid).children()
                if "resource_tracker" not in " ".join(c.cmdline())]
    except psutil.Error:
        return []


def alive_in_group(group):
    left = []
    for p in psutil.process_iter(["status"]):
        try:
            if os.getpgid(p.pid) == group and p.info["status"] != psutil.STATUS_ZOMBIE:
                left.append(p)
        except (ProcessLookupError, psutil.Error):
            pass
    return left


@pytest.fixture
def command(tmp_path):
    """Starts the batch over `count` variants of `size` pixels, in a process
    group of its own and with a scratch directory of its own."""
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    started = []

    def start(count, size, *options):
        table = tmp_path / "v.csv"
        table.write_text("name,seed\n" + "".join(f"v{i},{i}\n" for i in range(count)))
        driver = subprocess.Popen(
            [sys.executable, "-m", "grazel.batch", str(table), "--out", str(tmp_path / "out"),
             "--size", str(size), "--samples", "1", *(options or ("--workers", "2"))],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
            env=dict(os.environ, TMPDIR=str(scratch)))
        started.append(driver)
        return driver

    yield start
    for driver in started:  # a failed test's run
        if driver.poll() is None:
            os.killpg(driver.pid, signal.SIGKILL)
        driver.communicate()


@pytest.mark.parametrize(
    "sig, to_group, once",
    [
        (signal.SIGINT, True, "bake"),  # Ctrl-C: the driver and its workers hear it
        (signal.SIGTERM, False, "bake"),  # kill: the driver alone
        (signal.SIGINT, True, "worker"),  # Ctrl-C while the workers start
        (signal.SIGTERM, False, "worker"),
        (signal.SIGHUP, False, "bake"),  # the terminal closed
    ],
)
def test_a_stopped_run_leaves_nothing(command, tmp_path, sig, to_group, once):
    out = str(tmp_path / "out")
    driver = command(4, 8192)  # a bake of seconds
    if once == "bake":
        wait_for(lambda: temporaries(out), "temporary")
    else:
        wait_for(lambda: workers(driver), "worker process")
    (os.killpg if to_group else os.kill)(driver.pid, sig)
    stdout, stderr = driver.communicate(timeout=60)

    assert driver.returncode == -sig  # dead of the signal, as the tool dies
    name = signal.Signals(sig).name
    assert stderr == (f"grazel batch: stopped by {name}: 0 of 4 variants finished; "
                      "a rerun bakes the rest\n")
    assert temporaries(out) == []
    wait_for(lambda: not alive_in_group(driver.pid), "end of the run's processes", 10)
    assert os.listdir(tmp_path / "tmp") == []  # the workers' scratch space went too


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL])
def test_a_worker_stopped_alone_is_replaced_and_leaves_nothing(command, tmp_path, sig):
    out = str(tmp_path / "out")
    driver = command(4, 4096)
    temp = os.path.join(out, wait_for(lambda: temporaries(out), "temporary")[0])
    baker = wait_for(lambda: [w for w in workers(driver)
                              if any(f.path == temp for f in w.open_files())], "its worker")[0]
    baker.send_signal(sig)
    baker.wait(60)
    if sig == signal.SIGTERM:  # gone with its worker; a SIGKILL's goes by the end of the run
        assert not os.path.exists(temp)
    stdout, stderr = driver.communicate(timeout=300)

    assert (driver.returncode, stderr) == (0, "")
    assert sorted(os.listdir(out)) == [f"v{i}_color.png" for i in range(4)]
    assert sorted(stdout.splitlines()) == [f"v{i}: {out}/v{i}_color.png" for i in range(4)]


def test_a_closed_standard_output_stops_the_run(command, tmp_path):
    out = str(tmp_path / "out")
    driver = command(40, 1024)  # a line every few hundredths of a second
    assert driver.stdout.readline().startswith("v")
    driver.stdout.close()  # as `| head -1` does
    driver.wait(60)

    assert driver.returncode == -signal.SIGPIPE
    assert driver.stderr.read().startswith("grazel batch: stopped by SIGPIPE: ")
    assert temporaries(out) == []


def test_a_run_stopped_on_a_schedulers_cluster_leaves_its_workers_whole(command, tmp_path):
    out = str(tmp_path / "out")
    with batch.local_cluster(2) as cluster:
        driver = command(4, 4096, "--scheduler", cluster.scheduler_address)
        wait_for(lambda: temporaries(out), "temporary")
        os.killpg(driver.pid, signal.SIGINT)
        stdout, stderr = driver.communicate(timeout=60)

        assert driver.returncode == -signal.SIGINT
        assert stderr.startswith("grazel batch: stopped by SIGINT: ") and stderr.count("\n") == 1
        # The cluster is not the run's: its workers finish the files in flight
        # and stay, and nothing else of the run's is baked.
        wait_for(lambda: not temporaries(out), "end of the bakes in flight", 60)
        assert len(cluster.scheduler_info["workers"]) == 2
    assert len(os.listdir(out)) < 4
