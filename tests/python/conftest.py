"""Shared fixtures: small data sets, one quiet fitted model, a script run with a worker-count
setting, and a writer of model files with chosen contents (the layout is little-endian, fixed
width, without a header)."""
import math
import os
import struct
import subprocess
import sys

import numpy as np
import pytest

import _vrn_py


def make_data(n=240, p=3, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    y = 2.0 * x[:, 0] + np.sin(x[:, 1]) + 0.1 * rng.normal(size=n)
    return x, y


def quiet_fit(x, y, epochs=2, **kw):
    kw.setdefault("n_trees", 4)
    kw.setdefault("n_iter", 6)
    kw.setdefault("verbosity", 0)
    return _vrn_py.VRN.fit(x, y, epochs, **kw)


def run_with_worker_setting(script, setting, *args):
    """Runs a Python script in a process of its own with VRN_NUM_THREADS set and this folder
    importable (so `from conftest import make_data` works); the finished process, output as text."""
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.pathsep.join(p for p in (here, os.environ.get("PYTHONPATH")) if p)
    env = dict(os.environ, VRN_NUM_THREADS=setting, PYTHONPATH=path)
    out = subprocess.run([sys.executable, "-c", script, *map(str, args)], env=env, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    return out


@pytest.fixture(scope="session")
def data():
    return make_data()


@pytest.fixture(scope="session")
def fitted(data):
    x, y = data
    model, result = quiet_fit(x, y)
    return model, result


# --- model file writer -------------------------------------------------------------------------

def u64(v):
    return struct.pack("<Q", v)


def f64(v):
    return struct.pack("<d", v)


def f64_bits(bits):
    return struct.pack("<Q", bits)


def opt_f64(v):
    return b"\x00" if v is None else b"\x01" + f64(v)


def f64_lists(lists):
    return u64(len(lists)) + b"".join(u64(len(l)) + b"".join(f64(v) for v in l) for l in lists)


def tensor_bytes(splits, backbone, tilt, lambda_plus=1.0, lambda_minus=1.0, scaling=1.0, counts=None,
                 intervals=None):
    """A grid-tensor record; intervals default to the ones the split points imply."""
    if counts is None:
        counts = [[1] * (len(s) + 1) for s in splits]
    if intervals is None:
        intervals = []
        for s in splits:
            edges = [-math.inf] + list(s) + [math.inf]
            intervals.append(list(zip(edges[:-1], edges[1:])))
    out = f64_lists(splits)
    out += u64(len(counts)) + b"".join(u64(len(c)) + b"".join(u64(v) for v in c) for c in counts)
    out += u64(len(intervals))
    for feature in intervals:
        out += u64(len(feature))
        for lower, upper in feature:
            out += u64(2) + opt_f64(None if lower == -math.inf else lower) + opt_f64(None if upper == math.inf else upper)
    out += f64(scaling) + f64_lists(backbone) + f64_lists(tilt) + f64(lambda_plus) + f64(lambda_minus)
    return out


def stage_bytes(primary, bags=(), candidates=None, aggregation=2, scaling_plus=1.0, scaling_minus=1.0, energy=None):
    out = u64(len(bags)) + b"".join(bags) + primary
    out += b"\x00" if candidates is None else b"\x01" + u64(len(candidates)) + b"".join(u64(c) for c in candidates)
    out += struct.pack("<I", aggregation) + opt_f64(scaling_plus) + opt_f64(scaling_minus) + opt_f64(energy)
    return out


def model_bytes(stages):
    return u64(len(stages)) + b"".join(stages)


SINGLE_INTERVAL_TENSOR = tensor_bytes([[]], [[2.0]], [[0.5]], lambda_plus=1.5, lambda_minus=0.25, counts=[[7]])


@pytest.fixture
def load_bytes(tmp_path):
    def load(raw, name="model.bin"):
        path = tmp_path / name
        path.write_bytes(raw)
        return _vrn_py.VRN.load(str(path))
    return load
