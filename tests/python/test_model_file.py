"""VRN.save and VRN.load: exact round trips, the documented byte layouts, every decoder error and
file error, a corruption sweep, and saves that never destroy an existing model."""
import math
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np
import pytest

import _vrn_py
from conftest import SINGLE_INTERVAL_TENSOR, model_bytes, stage_bytes, tensor_bytes, u64

VRN = _vrn_py.VRN
MINIMAL_MODEL = model_bytes([stage_bytes(SINGLE_INTERVAL_TENSOR, scaling_plus=1.0, scaling_minus=0.5)])
CANDIDATE_TAG_OFFSET = 8 + 8 + 138


def is_internal_error(exc):
    return type(exc).__name__ == "InternalError"


def test_round_trip_predicts_bit_for_bit(fitted, data, tmp_path):
    model, _ = fitted
    x, _ = data
    path = tmp_path / "model.bin"
    model.save(str(path))
    loaded = VRN.load(path=str(path))
    np.testing.assert_array_equal(loaded.predict(x), model.predict(x))
    loaded.save(str(tmp_path / "again.bin"))
    assert (tmp_path / "again.bin").read_bytes() == path.read_bytes()


def test_minimal_stage_file_is_178_bytes_and_saves_back_identically(load_bytes, tmp_path):
    assert len(MINIMAL_MODEL) == 178
    model = load_bytes(MINIMAL_MODEL)
    model.save(str(tmp_path / "out.bin"))
    assert (tmp_path / "out.bin").read_bytes() == MINIMAL_MODEL
    expected = 1.0 * (1.5 * (math.exp(0.5) * 2.0)) + (-(0.25 * (math.exp(-0.5) * 2.0))) * 0.5
    assert model.predict(np.zeros((1, 1)))[0] == expected


def test_empty_model_is_eight_zero_bytes(load_bytes, tmp_path):
    model = load_bytes(bytes(8))
    assert model.stage_predictors == []
    model.save(str(tmp_path / "empty.bin"))
    assert (tmp_path / "empty.bin").read_bytes() == bytes(8)


def test_special_reals_survive_save_and_load(load_bytes, tmp_path):
    nan_payload = struct.unpack("<d", struct.pack("<Q", 0x7FF8DEAD0000BEEF))[0]
    tensor = tensor_bytes([[-0.0, 1.0]], [[1.0, -0.0, math.inf]], [[0.0, 0.0, 0.0]], lambda_plus=nan_payload,
                          lambda_minus=-math.inf, scaling=-0.0,
                          intervals=[[(-math.inf, math.inf), (math.inf, -math.inf), (1.0, math.inf)]])
    raw = model_bytes([stage_bytes(tensor, candidates=[2, 0], aggregation=1, scaling_plus=nan_payload,
                                   scaling_minus=-0.0, energy=math.inf)])
    model = load_bytes(raw)
    model.save(str(tmp_path / "out.bin"))
    assert (tmp_path / "out.bin").read_bytes() == raw
    g = model.stage_predictors[0].combined_grid_tensor
    assert math.copysign(1, g.scaling) < 0 and math.copysign(1, g.splits[0][0]) < 0
    assert g.intervals[0][1] == (math.inf, -math.inf)
    assert struct.pack("<d", g.lambda_plus) == struct.pack("<Q", 0x7FF8DEAD0000BEEF)


def test_appended_bytes_are_ignored(load_bytes, tmp_path):
    model = load_bytes(MINIMAL_MODEL + b"\x07\x00garbage")
    model.save(str(tmp_path / "out.bin"))
    assert (tmp_path / "out.bin").read_bytes() == MINIMAL_MODEL


def test_every_truncation_raises_unexpected_end(load_bytes):
    for length in range(len(MINIMAL_MODEL)):
        with pytest.raises(ValueError) as err:
            load_bytes(MINIMAL_MODEL[:length])
        assert str(err.value) == "Failed to deserialize VRN model: io error: unexpected end of file", length


@pytest.mark.parametrize("offset, value, message", [
    (CANDIDATE_TAG_OFFSET, 2, "tag for enum is not valid, found 2"),
    (CANDIDATE_TAG_OFFSET + 1, 3, "invalid value: integer `3`, expected variant index 0 <= i < 3"),
])
def test_invalid_tag_and_variant(load_bytes, offset, value, message):
    raw = bytearray(MINIMAL_MODEL)
    raw[offset] = value
    with pytest.raises(ValueError) as err:
        load_bytes(bytes(raw))
    assert str(err.value) == "Failed to deserialize VRN model: " + message


def test_interval_entry_with_one_bound_is_an_internal_stop(load_bytes):
    raw = bytearray(MINIMAL_MODEL)
    raw[8 + 8 + 16 + 24 + 16] = 1
    with pytest.raises(BaseException) as err:
        load_bytes(bytes(raw))
    assert is_internal_error(err.value)


def test_huge_stage_count_fails_fast(load_bytes):
    with pytest.raises(ValueError, match="unexpected end of file$"):
        load_bytes(u64(2**63) + MINIMAL_MODEL[8:])


def test_byte_flips_load_or_fail_cleanly(load_bytes):
    tensor = tensor_bytes([[0.5], []], [[1.0, 2.0], [1.5]], [[0.1, -0.2], [0.0]], lambda_minus=0.5)
    raw = model_bytes([stage_bytes(tensor, bags=[tensor], candidates=[0])])
    x = np.array([[0.2, 1.0], [0.9, -3.0], [math.nan, 0.5]])
    outcomes = set()
    for offset in range(len(raw)):
        for mask in (0x01, 0x80, 0xFF):
            flipped = bytearray(raw)
            flipped[offset] ^= mask
            try:
                model = load_bytes(bytes(flipped))
            except ValueError:
                outcomes.add("value error")
                continue
            except BaseException as e:
                assert is_internal_error(e)
                outcomes.add("internal stop")
                continue
            outcomes.add("loaded")
            try:
                assert model.predict(x).shape == (3,)
            except BaseException as e:
                assert is_internal_error(e)
    assert {"loaded", "value error"} <= outcomes


def test_file_errors_name_the_path_as_given(fitted, tmp_path):
    model, _ = fitted
    path = str(tmp_path / "missing" / "model.bin")
    with pytest.raises(IOError) as err:
        model.save(path)
    assert str(err.value) == f"Failed to write to file {path}: No such file or directory (os error 2)"
    with pytest.raises(OSError) as err:
        VRN.load(path)
    assert str(err.value) == f"Failed to read from file {path}: No such file or directory (os error 2)"
    with pytest.raises(TypeError, match="^argument 'path': "):
        VRN.load(tmp_path)


def test_saving_over_a_longer_file_leaves_the_new_length(tmp_path):
    path = tmp_path / "model.bin"
    path.write_bytes(b"x" * 10000)
    model = _load(tmp_path, MINIMAL_MODEL)
    model.save(str(path))
    assert path.read_bytes() == MINIMAL_MODEL
    assert sorted(os.listdir(tmp_path)) == ["model.bin", "src.bin"]


def test_failed_save_keeps_the_existing_model(tmp_path):
    # A file-size limit makes the write fail part way, after the file was opened.
    target = tmp_path / "model.bin"
    target.write_bytes(MINIMAL_MODEL)
    script = f"""
import resource, signal, sys
import numpy as np
import _vrn_py
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
x = np.random.default_rng(0).normal(size=(50, 3))
model, _ = _vrn_py.VRN.fit(x, x[:, 0], 1, n_trees=2, n_iter=4, verbosity=0)
resource.setrlimit(resource.RLIMIT_FSIZE, (200, 200))
try:
    model.save({str(target)!r})
except OSError as e:
    print(e)
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.stdout.startswith(f"Failed to write to file {target}: File too large (os error 27)"), out
    assert target.read_bytes() == MINIMAL_MODEL
    assert os.listdir(tmp_path) == ["model.bin"]


def _load(tmp_path, raw):
    src = tmp_path / "src.bin"
    src.write_bytes(raw)
    return VRN.load(str(src))


def test_path_with_a_nul_character_is_refused(fitted, tmp_path):
    model, _ = fitted
    prefix = str(tmp_path / "model")
    path = prefix + "\0.bin"
    with pytest.raises(OSError) as err:
        model.save(path)
    assert str(err.value) == f"Failed to write to file {path}: path contains a NUL character"
    assert os.listdir(tmp_path) == []
    model.save(prefix)
    with pytest.raises(OSError) as err:
        VRN.load(path)
    assert str(err.value) == f"Failed to read from file {path}: path contains a NUL character"


def test_write_protected_model_is_not_replaced():
    # Replacing by rename must not bypass the file's own permission, as an in-place write would not.
    with tempfile.TemporaryDirectory(dir="/tmp") as folder:
        target = os.path.join(folder, "model.bin")
        with open(target, "wb") as f:
            f.write(MINIMAL_MODEL)
        os.chmod(target, 0o444)
        if os.geteuid() == 0:  # root writes anything: run the save as an unprivileged user
            os.chown(folder, 65534, -1)
            os.chown(target, 65534, -1)
        script = f"""
import os
import _vrn_py
model = _vrn_py.VRN.load({target!r})
if os.geteuid() == 0:
    os.setuid(65534)
model.save({os.path.join(folder, "other.bin")!r})  # the folder itself is writable
try:
    model.save({target!r})
except OSError as e:
    print(e)
"""
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
        assert out.stdout.strip() == f"Failed to write to file {target}: Permission denied (os error 13)", out
        with open(target, "rb") as f:
            assert f.read() == MINIMAL_MODEL
        assert sorted(os.listdir(folder)) == ["model.bin", "other.bin"]
