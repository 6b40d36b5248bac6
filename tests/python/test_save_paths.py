"""Saving a model to odd paths: a save acts as writing the file at the path would (created, or
truncated if it exists, through any symbolic link), and an unusable path fails with the system's
own error for it. Loading from a pipe handles signals as the save does."""
import contextlib
import errno
import fcntl
import os
import platform
import resource
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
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


class Child:
    """Runs `work` in a forked child that drops root (which ignores permissions); outcome() is the
    text `work` returned, or the type and text of what it raised. The child ends with os._exit
    whatever is raised, in `work` or after it, so that no failure runs the rest of pytest in it."""

    def __init__(self, work):
        read_end, write_end = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            try:
                os.close(read_end)
                try:
                    if os.geteuid() == 0:
                        os.setgid(65534)
                        os.setuid(65534)
                    outcome = work()
                except BaseException as e:
                    outcome = f"{type(e).__name__}: {e}"
                # A signal from now on waits for the exit; a handler already due raises, and the child
                # then ends below without reporting, which outcome() shows as such.
                signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals())
                os.write(write_end, outcome.encode())
            finally:
                os._exit(0)
        os.close(write_end)
        self._read_end = read_end

    def ended(self, timeout=0):
        """Whether the child has reported (or ended) within `timeout` seconds."""
        return bool(select.select([self._read_end], [], [], timeout)[0])

    def outcome(self, timeout=120):
        ready = self.ended(timeout)
        if not ready:
            os.kill(self.pid, signal.SIGKILL)
        with os.fdopen(self._read_end, "rb") as r:
            self._read_end = None
            outcome = r.read().decode() if ready else None
        os.waitpid(self.pid, 0)
        assert ready, f"the child did not end within {timeout} s"
        assert outcome, "the child ended without reporting"
        return outcome

    def kill(self):
        """Ends the child unless outcome() has: for a test that fails before it asks for that."""
        if self._read_end is not None:
            os.kill(self.pid, signal.SIGKILL)
            os.close(self._read_end)
            self._read_end = None
            os.waitpid(self.pid, 0)

    def wait_until_it_opened(self, path, timeout=60):
        """Until the child has the file open: a save is then past the open and at the lock."""
        deadline = time.monotonic() + timeout
        while not self.descriptors_of(path):
            assert time.monotonic() < deadline, "the child never opened the file"
            time.sleep(0.01)

    def descriptors_of(self, path):
        fds, path = f"/proc/{self.pid}/fd", os.path.realpath(path)
        return {int(fd) for fd in os.listdir(fds) if readlink_if_there(os.path.join(fds, fd)) == path}

    def wait_until_blocked_in(self, call, path, timeout=60):
        """Until the child sleeps in `call` on the file: "open" while it does not hold the file yet,
        "read" on its descriptor for it. The system shows a call's number and arguments only
        while the caller sleeps in it, so a signal sent then interrupts that very call."""
        numbers = SYSCALL_NUMBERS[platform.machine()][call]
        deadline = time.monotonic() + timeout
        while True:
            if self.ended():
                raise AssertionError(f"the child ended before it blocked in {call}: {self.outcome()}")
            with open(f"/proc/{self.pid}/syscall") as f:
                shown = f.read().split() or ["running"]
            if shown[0].isdigit() and int(shown[0]) in numbers:
                held = self.descriptors_of(path)
                if (call == "open" and not held) or (call == "read" and int(shown[1], 16) in held):
                    return
            assert time.monotonic() < deadline, f"the child never blocked in {call}"
            time.sleep(0.001)


# The calls a load from a pipe blocks in, by the numbers /proc/<pid>/syscall shows.
SYSCALL_NUMBERS = {
    "x86_64": {"open": {2, 257}, "read": {0}},  # open, openat; read
    "aarch64": {"open": {56}, "read": {63}},  # openat; read
}


def readlink_if_there(link):
    try:
        return os.readlink(link)
    except FileNotFoundError:  # a descriptor closed since its directory was listed
        return None


class ChildSave(Child):
    """A save in such a child, which may not grow a file past the limit and runs `prepare` just
    before it saves; outcome() is "saved" or the error's type and text."""

    def __init__(self, model, path, file_size_limit=None, prepare=None):
        def save():
            if file_size_limit is not None:  # the interpreter ignores SIGXFSZ, so the write fails instead
                hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
                resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, hard))
            if prepare is not None:
                prepare()
            model.save(path)
            return "saved"

        super().__init__(save)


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
sys.stdin.read()  # until it is killed, or the test's process is gone
"""


@contextlib.contextmanager
def lock_held_elsewhere(path):
    """Another process holds the exclusive lock on the file through the block, or until the block
    calls the release function it is given."""
    holder = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def release():
        # Killed, not told by closing its input: a forked saver holds a copy of that pipe.
        holder.kill()
        holder.wait(timeout=60)

    try:
        assert holder.stdout.readline() == b"locked\n"
        yield release
    finally:
        release()
        holder.stdin.close()
        holder.stdout.close()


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
    with lock_held_elsewhere(path):
        saver = ChildSave(model, path, prepare=lambda: signal.signal(signal.SIGINT, signal.default_int_handler))
        saver.wait_until_it_opened(path)
        time.sleep(0.3)  # from the open into the wait
        os.kill(saver.pid, signal.SIGINT)
        sent = time.monotonic()
        outcome = saver.outcome()
        ended = time.monotonic() - sent
        with open(path, "rb") as f:
            assert f.read() == old_bytes  # read while the other process still holds the lock
    assert outcome == "KeyboardInterrupt: "
    assert ended < 1.0


def test_a_signal_anywhere_in_the_first_30_ms_of_a_wait_ends_the_save(fitted, read_only_directory):
    # The moments step through the save's set-up, its tries at the lock and the sleeps between
    # them, so a signal handled outside a sleep, which cuts nothing short, is met too.
    model, _ = fitted
    path = read_only_directory
    with open(path, "rb") as f:
        old_bytes = f.read()

    def sweep():
        def interrupt(signum, frame):
            raise KeyboardInterrupt

        signal.signal(signal.SIGALRM, interrupt)
        for step in range(1, 121):
            at = step * 0.25e-3
            start = time.monotonic()
            try:
                try:
                    signal.setitimer(signal.ITIMER_REAL, at)
                    model.save(path)
                    outcome = "saved"
                except OSError as e:
                    outcome = f"OSError: {e}"
                # A call: the handler of a signal the save missed runs here at the latest.
                signal.setitimer(signal.ITIMER_REAL, 0)
            except KeyboardInterrupt:
                outcome = "KeyboardInterrupt"
            late = time.monotonic() - start - at
            with open(path, "rb") as f:
                untouched = f.read() == old_bytes
            if outcome != "KeyboardInterrupt" or late > 0.5 or not untouched:
                return f"signal at {at * 1e3:.2f} ms: {outcome} {late:.3f} s later, file untouched: {untouched}"
        return "every signal ended its save"

    with lock_held_elsewhere(path):
        outcome = Child(sweep).outcome()
    assert outcome == "every signal ended its save"


def test_signals_whose_handler_raises_nothing_let_a_waiting_save_finish(fitted, read_only_directory, tmp_path):
    model, _ = fitted
    path = read_only_directory
    model.save(str(tmp_path / "new.bin"))
    handled_read, handled_write = os.pipe()

    def report_each_signal():
        signal.signal(signal.SIGUSR1, lambda signum, frame: os.write(handled_write, b"."))

    try:
        with lock_held_elsewhere(path) as release:
            saver = ChildSave(model, path, prepare=report_each_signal)
            os.close(handled_write)
            saver.wait_until_it_opened(path)
            # The lock stays held until the handler has run 20 times: that many signals reach the
            # wait, which spends nearly all its time in the sleeps they cut short.
            handled, deadline = 0, time.monotonic() + 60
            while handled < 20 and not saver.ended() and time.monotonic() < deadline:
                os.kill(saver.pid, signal.SIGUSR1)
                if select.select([handled_read], [], [], 0.005)[0]:
                    handled += len(os.read(handled_read, 64))
            release()
            while not saver.ended(0.005):  # and on through the write
                os.kill(saver.pid, signal.SIGUSR1)
            outcome = saver.outcome()
    finally:
        os.close(handled_read)
    assert outcome == "saved"
    assert handled >= 20
    with open(path, "rb") as f:
        assert f.read() == (tmp_path / "new.bin").read_bytes()


@pytest.fixture
def fifo():
    """A named pipe anyone may write, in a directory anyone may enter."""
    top = tempfile.mkdtemp()
    os.chmod(top, 0o755)
    path = os.path.join(top, "model.pipe")
    os.mkfifo(path)
    os.chmod(path, 0o666)
    yield path
    shutil.rmtree(top)


def test_ctrl_c_ends_a_save_into_a_pipe_that_is_no_longer_read(fitted, fifo, tmp_path):
    model, _ = fitted
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # opened, never read
    try:
        capacity = fcntl.fcntl(reader, fcntl.F_SETPIPE_SZ, 4096)
        model.save(str(tmp_path / "model.bin"))
        assert (tmp_path / "model.bin").stat().st_size > capacity  # so the write stalls
        saver = ChildSave(model, fifo, prepare=lambda: signal.signal(signal.SIGINT, signal.default_int_handler))
        # A full pipe shows the save blocked in its write, which the signal cuts short after it has
        # moved bytes: the write returns their count, not EINTR.
        deadline = time.monotonic() + 60
        while struct.unpack("i", fcntl.ioctl(reader, termios.FIONREAD, b"\0" * 4))[0] < capacity:
            assert time.monotonic() < deadline and not saver.ended(), "the save never filled the pipe"
            time.sleep(0.01)
        os.kill(saver.pid, signal.SIGINT)
        sent = time.monotonic()
        outcome = saver.outcome(timeout=10)
        ended = time.monotonic() - sent
    finally:
        os.close(reader)
    assert outcome == "KeyboardInterrupt: "
    assert ended < 2.0


def open_for_writing(fifo, reader, timeout=60):
    """The pipe's write end, opened as soon as `reader` has its read end open or waits in the open,
    and blocking from then on."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as e:
            if e.errno != errno.ENXIO:  # no reader yet
                raise
        assert time.monotonic() < deadline and not reader.ended(), "the reader never opened the pipe"
        time.sleep(0.001)
    os.set_blocking(fd, True)
    return fd


def write_and_wait_until_read(fd, data, reader, timeout=60):
    """Writes `data` into the pipe and waits until it holds none of it: the reader has it all."""
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]
    deadline = time.monotonic() + timeout
    while struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0] > 0:
        assert time.monotonic() < deadline and not reader.ended(), "the reader never took the bytes"
        time.sleep(0.001)


@pytest.fixture
def model_file_bytes(fitted, tmp_path):
    model, _ = fitted
    model.save(str(tmp_path / "model.bin"))
    return (tmp_path / "model.bin").read_bytes()


def test_a_load_from_a_pipe_goes_on_through_signals_whose_handler_raises_nothing(fitted, data, fifo, model_file_bytes):
    model, _ = fitted
    x, _ = data
    expected = model.predict(x)
    handled_read, handled_write = os.pipe()

    def load():
        signal.signal(signal.SIGUSR1, lambda signum, frame: os.write(handled_write, b"."))
        loaded = _vrn_py.VRN.load(fifo)
        return "same predictions" if np.array_equal(loaded.predict(x), expected) else "other predictions"

    def interrupt(call):
        # The handler runs only once the load has asked for it after the interrupted call; the
        # load then goes back into the same call.
        for _ in range(3):
            loader.wait_until_blocked_in(call, fifo)
            os.kill(loader.pid, signal.SIGUSR1)
            assert select.select([handled_read], [], [], 60)[0], f"the handler never ran in {call}"
            assert os.read(handled_read, 64) == b"."

    loader = Child(load)
    os.close(handled_write)
    writer = None
    try:
        interrupt("open")  # no writer yet
        writer = open_for_writing(fifo, loader)
        half = len(model_file_bytes) // 2
        write_and_wait_until_read(writer, model_file_bytes[:half], loader)
        interrupt("read")  # the writer pauses between the halves
        write_and_wait_until_read(writer, model_file_bytes[half:], loader)
        os.close(writer)
        writer = None
        outcome = loader.outcome()
    finally:
        loader.kill()
        os.close(handled_read)
        if writer is not None:
            os.close(writer)
    assert outcome == "same predictions"


def test_ctrl_c_ends_a_load_from_a_pipe_whose_writer_stalled(fifo, model_file_bytes):
    def load():
        signal.signal(signal.SIGINT, signal.default_int_handler)
        _vrn_py.VRN.load(fifo)
        return "loaded"

    loader = Child(load)
    writer = None
    try:
        writer = open_for_writing(fifo, loader)
        write_and_wait_until_read(writer, model_file_bytes[:100], loader)
        loader.wait_until_blocked_in("read", fifo)
        os.kill(loader.pid, signal.SIGINT)
        sent = time.monotonic()
        outcome = loader.outcome(timeout=10)
        ended = time.monotonic() - sent
    finally:
        loader.kill()
        if writer is not None:
            os.close(writer)  # only now: the pipe stays open and unwritten through the load
    assert outcome == "KeyboardInterrupt: "
    assert ended < 2.0
