"""Targets whose positive and negative parts balance (standardised, centred, centred logs) and
targets of tiny magnitude: the two components start equal or nearly so, and the fit must still
learn rather than return the mean predictor."""
import os

import numpy as np
import pytest

import _vrn_py
from conftest import make_data, run_with_worker_setting

HERE = os.path.dirname(os.path.abspath(__file__))
DIABETES = os.path.join(HERE, "..", "..", "examples", "data", "diabetes.csv")


def training_r2(x, y, epochs=3):
    model, _ = _vrn_py.VRN.fit(x, y, epochs, verbosity=0)
    p = model.predict(x)
    return 1.0 - np.sum((y - p) ** 2) / np.sum((y - y.mean()) ** 2)


def standardised(y):
    return (y - y.mean()) / y.std()


@pytest.mark.parametrize("name, target, least", [
    ("standardised", standardised, 0.95),
    ("standardised, scaled by 1e-3", lambda y: standardised(y) * 1e-3, 0.95),
    ("magnitude 1e-7", lambda y: y * 1e-7, 0.75),
    ("standardised, magnitude 1e-7", lambda y: standardised(y) * 1e-7, 0.75),
])
def test_balanced_and_tiny_targets_learn(name, target, least):
    x, y = make_data(n=3000)
    assert training_r2(x, target(y)) >= least, name


def test_centred_log_diabetes_target_beats_the_mean_predictor():
    d = np.loadtxt(DIABETES, delimiter=",", skiprows=1)
    x, y = d[:330, :-1], np.log(d[:330, -1])
    assert training_r2(x, y - y.mean(), epochs=5) > 0.3


STANDARDISED_FIT = """
import sys
import _vrn_py
from conftest import make_data
x, y = make_data(n=2000)
model, _ = _vrn_py.VRN.fit(x, (y - y.mean()) / y.std(), 3, verbosity=0)
model.save(sys.argv[1])
"""


def test_standardised_fit_is_the_same_at_any_thread_count(tmp_path):
    models = []
    for threads in (1, 8):
        path = tmp_path / f"threads-{threads}.bin"
        run_with_worker_setting(STANDARDISED_FIT, str(threads), path)
        models.append(path.read_bytes())
    assert models[0] == models[1]
