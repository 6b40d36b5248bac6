"""Saving a model to odd paths: a save acts as writing the file at the path would (created, or
truncated if it exists, through any symbolic link), and an unusable path fails with the system's
own error for it."""
import fcntl
import os
import resource
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np
import pytest

import _vrn_py
from conftest import quiet_fit


@pytest.mark.parametrize("link_text", ["absolute", "relative"])
def test_save_through_a_dangling_link_writes_its_target_and_keeps_the_link(fitted, data, tmp_path, link_text):
    model, _ = fitted
    x, _ = data
    (tmp_path / "models").mkdir()
    target = tmp_path / "models" / "v1.bin"
    link = tmp_path / "latest.bin"
    os.symlink(str(target) if link_text == "absolute" else "models/v1.bin", link)
    model.save(str(link))
    assert link.is_symlink()
    assert target.is_file()
    np.testing.assert_array_equal(_vrn_py.VRN.load(str(target)).predict(x), model.predict(x))


def test_save_to_a_link_loop_fails_and_leaves_the_links(fitted, tmp_path):
    model, _ = fitted
    first, second = tmp_path / "l1", tmp_path / "l2"
    os.symlink(second, first)
    os.symlink(first, second)
    with pytest.raises(OSError) as err:
        model.save(str(first))
    assert str(err.value) == f"Failed to write to file {first}: Too many levels of symbolic links (os error 40)"
    assert first.is_symlink() and second.is_symlink()


@pytest.mark.parametrize("spelling", ["absolute", "dot"])
def test_save_to_a_directory_reports_is_a_directory(fitted, tmp_path, monkeypatch, spelling):
    model, _ = fitted
    monkeypatch.chdir(tmp_path)
    path = str(tmp_path) if spelling == "absolute" else "."
    with pytest.raises(OSError) as err:
        model.save(path)
    assert str(err.value) == f"Failed to write to file {path}: Is a directory (os error 21)"
    assert os.listdir(tmp_path) == []


@pytest.fixture
def read_only_directory():
    """A directory that takes no new file, with a file anyone may write in it: a save there has
    to write the file in place."""
    top = tempfile.mkdtemp()
    os.chmod(top, 0o755)
    path = os.path.join(top, "shared.bin")
    with open(path, "wb") as f:
        f.write(b"old model")
    os.chmod(path, 0o666)
    os.chmod(top, 0o555)
    yield path
    os.chmod(top, 0o755)
    shutil.rmtree(top)


class ChildSave:
    """A save in a child that drops root (which ignores permissions), may not grow a file past
    the limit and runs `prepare` just before it saves; outcome() is "saved" or the error's type
    and text."""

    def __init__(self, model, path, file_size_limit=None, prepare=None):
        read_end, write_end = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            os.close(read_end)
            outcome = b"saved"
            try:
                if os.geteuid() == 0:
                    os.setgid(65534)
                    os.setuid(65534)
                if file_size_limit is not None:  # the interpreter ignores SIGXFSZ, so the write fails instead
                    hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
                    resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, hard))
                if prepare is not None:
                    prepare()
                model.save(path)
            except BaseException as e:
                outcome = f"{type(e).__name__}: {e}".encode()
            os.write(write_end, outcome)
            os._exit(0)
        os.close(write_end)
        self._read_end = read_end

    def outcome(self, timeout=120):
        ready, _, _ = select.select([self._read_end], [], [], timeout)
        if not ready:
            os.kill(self.pid, signal.SIGKILL)
        with os.fdopen(self._read_end, "rb") as r:
            outcome = r.read().decode() if ready else None
        os.waitpid(self.pid, 0)
        assert ready, f"the save did not end within {timeout} s"
        return outcome

    def wait_until_it_opened(self, path, timeout=60):
        """Until the child has the file open: its save is then past the open and at the lock."""
        fds, path = f"/proc/{self.pid}/fd", os.path.realpath(path)
        deadline = time.monotonic() + timeout
        while not any(os.readlink(os.path.join(fds, fd)) == path for fd in os.listdir(fds)):
            assert time.monotonic() < deadline, "the save never opened the file"
            time.sleep(0.01)


def save_in_child(model, path, file_size_limit=None):
    return ChildSave(model, path, file_size_limit).outcome()


def test_save_over_a_writable_file_in_a_read_only_directory(fitted, data, read_only_directory):
    # A plain write needs only the file's permission; a save must not need the directory's.
    model, _ = fitted
    x, _ = data
    path = read_only_directory
    assert save_in_child(model, path) == "saved"
    np.testing.assert_array_equal(_vrn_py.VRN.load(path).predict(x), model.predict(x))


def test_failed_save_in_place_keeps_the_old_model(fitted, data, read_only_directory, tmp_path):
    model, _ = fitted
    x, y = data
    path = read_only_directory
    old_model, _ = quiet_fit(x, y, epochs=1)
    assert save_in_child(old_model, path) == "saved"
    with open(path, "rb") as f:
        old_bytes = f.read()
    model.save(str(tmp_path / "new.bin"))
    assert (tmp_path / "new.bin").stat().st_size > len(old_bytes) + 100  # so the write runs into the limit
    outcome = save_in_child(model, path, file_size_limit=len(old_bytes) + 100)
    assert outcome == f"OSError: Failed to write to file {path}: File too large (os error 27)"
    with open(path, "rb") as f:
        assert f.read() == old_bytes
    np.testing.assert_array_equal(_vrn_py.VRN.load(path).predict(x), old_model.predict(x))
    assert save_in_child(model, path) == "saved"
    with open(path, "rb") as f:
        assert f.read() == (tmp_path / "new.bin").read_bytes()


# An in-place save waits for another save of the file for this long (vrn-py/README.md).
TURN_WAIT_LIMIT = 5.0

LOCK_HOLDER = """
import fcntl, sys
f = open(sys.argv[1], "rb")
fcntl.flock(f, fcntl.LOCK_EX)
print("locked", flush=True)
sys.stdin.read()  # until the test closes it
"""


def test_save_behind_its_own_lock_gives_up_at_the_limit(fitted, read_only_directory):
    model, _ = fitted
    path = read_only_directory
    with open(path, "rb") as f:
        old_bytes = f.read()
    held = []

    def lock_own_file():
        held.append(open(path, "rb"))
        fcntl.flock(held[0], fcntl.LOCK_SH)

    start = time.monotonic()
    outcome = ChildSave(model, path, prepare=lock_own_file).outcome()
    assert outcome == f"OSError: Failed to write to file {path}: Resource temporarily unavailable (os error 11)"
    assert time.monotonic() - start < TURN_WAIT_LIMIT + 10  # the limit ended it, where it had hung
    with open(path, "rb") as f:
        assert f.read() == old_bytes


def test_ctrl_c_ends_a_save_waiting_behind_another_process(fitted, read_only_directory):
    model, _ = fitted
    path = read_only_directory
    with open(path, "rb") as f:
        old_bytes = f.read()
    holder = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == b"locked\n"
        saver = ChildSave(model, path, prepare=lambda: signal.signal(signal.SIGINT, signal.default_int_handler))
        saver.wait_until_it_opened(path)
        time.sleep(0.3)  # from the open into the wait
        os.kill(saver.pid, signal.SIGINT)
        sent = time.monotonic()
        outcome = saver.outcome()
        ended = time.monotonic() - sent
        with open(path, "rb") as f:
            assert f.read() == old_bytes  # read while the other process still holds the lock
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)
    assert outcome == "KeyboardInterrupt: "
    assert ended < 1.0
