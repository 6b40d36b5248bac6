"""Saving a model to odd paths: a save acts as writing the file at the path would (created, or
truncated if it exists, through any symbolic link), and an unusable path fails with the system's
own error for it."""
import os
import resource
import shutil
import tempfile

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


def save_in_child(model, path, file_size_limit=None):
    """Saves in a child that drops root (which ignores permissions) and may not grow a file past
    the limit; returns "saved" or the error's text."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        outcome = b"saved"
        try:
            if os.geteuid() == 0:
                os.setgid(65534)
                os.setuid(65534)
            if file_size_limit is not None:  # the interpreter ignores SIGXFSZ, so the write fails instead
                resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
            model.save(path)
        except BaseException as e:
            outcome = str(e).encode()
        os.write(write_end, outcome)
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as r:
        outcome = r.read().decode()
    os.waitpid(pid, 0)
    return outcome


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
    assert outcome == f"Failed to write to file {path}: File too large (os error 27)"
    with open(path, "rb") as f:
        assert f.read() == old_bytes
    np.testing.assert_array_equal(_vrn_py.VRN.load(path).predict(x), old_model.predict(x))
    assert save_in_child(model, path) == "saved"
    with open(path, "rb") as f:
        assert f.read() == (tmp_path / "new.bin").read_bytes()
