"""The calling protocol: binding by position and keyword, conversions and their error types."""
import operator

import numpy as np
import pytest

import _vrn_py
from conftest import quiet_fit

VRN = _vrn_py.VRN


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


@pytest.mark.parametrize("call, message", [
    (lambda x, y: VRN.fit(x, y), "VRN.fit() missing required argument 'epochs' (pos 3)"),
    (lambda x, y: VRN.fit(x, y, 1, bogus=2), "VRN.fit() got an unexpected keyword argument 'bogus'"),
    (lambda x, y: VRN.fit(x, y, 1, epochs=2), "VRN.fit() got multiple values for argument 'epochs'"),
    (lambda x, y: VRN.fit(x, y, *range(24)), "VRN.fit() takes from 3 to 25 positional arguments but 26 were given"),
    (lambda x, y: _vrn_py.GridTensor.fit(x, y, 1, 1), "GridTensor.fit() missing required argument 'colsample_bytree' (pos 5)"),
    (lambda x, y: VRN.load(), "VRN.load() missing required argument 'path' (pos 1)"),
])
def test_binding_errors_name_the_method(data, call, message):
    x, y = data
    with pytest.raises(TypeError) as err:
        call(x, y)
    assert str(err.value) == message


def test_binding_errors_of_instance_methods(fitted):
    model, _ = fitted
    with pytest.raises(TypeError, match=r"^VRN.predict\(\) takes 1 positional argument but 2 were given$"):
        model.predict(np.zeros((1, 3)), 1)
    with pytest.raises(TypeError, match=r"^VRN.save\(\) got an unexpected keyword argument 'file'$"):
        model.save(file="x")


@pytest.mark.parametrize("name, value", [
    ("x", [[1.0, 2.0]]),
    ("x", np.zeros((4, 3), dtype=np.float32)),
    ("x", np.zeros(4)),
    ("y", np.zeros((4, 1))),
    ("y", np.arange(4)),
    ("n_trees", 2.0),
    ("decay", "1.0"),
    ("must_fill_all_k", 1),
    ("bagged", 0),
    ("split_strategy", 3),
    ("visualdb", b"run.db"),
])
def test_conversion_type_errors_carry_the_argument_name_and_cause(name, value):
    args = {"x": np.zeros((4, 3)), "y": np.zeros(4), "epochs": 1, "verbosity": 0}
    args[name] = value
    with pytest.raises(TypeError) as err:
        VRN.fit(**args)
    assert str(err.value).startswith(f"argument '{name}': ")
    cause = err.value.__cause__
    assert isinstance(cause, TypeError)
    assert str(err.value) == f"argument '{name}': {cause}"


@pytest.mark.parametrize("name, value", [("epochs", -1), ("seed", 2**64), ("verbosity", 256), ("verbosity", -1)])
def test_integers_out_of_range_raise_overflow_unwrapped(name, value):
    args = {"x": np.zeros((4, 3)), "y": np.zeros(4), "epochs": 1}
    args[name] = value
    with pytest.raises(OverflowError) as err:
        VRN.fit(**args)
    assert not str(err.value).startswith("argument")


def test_lenient_conversions_accepted(data):
    x, y = data
    # __index__ objects for counts, ints and __float__ objects for reals, NumPy bools for bools.
    a, ra = quiet_fit(x, y, epochs=Index(1), n_trees=np.uint8(3), decay=1, colsample_bytree=np.float32(0.5),
                      must_fill_all_k=np.bool_(False), bagged=np.bool_(True), seed=Index(7))
    b, rb = quiet_fit(x, y, epochs=1, n_trees=3, decay=1.0, colsample_bytree=float(np.float32(0.5)),
                      must_fill_all_k=False, bagged=False, seed=7)
    np.testing.assert_array_equal(a.predict(x), b.predict(x))
    assert ra.err == rb.err


def test_read_only_arrays_are_accepted(data):
    x, y = data
    x_ro, y_ro = x.copy(), y.copy()
    x_ro.flags.writeable = False
    y_ro.flags.writeable = False
    model, _ = quiet_fit(x_ro, y_ro, epochs=1)
    assert model.predict(x_ro).shape == (len(y),)


@pytest.mark.parametrize("split, refinement, message", [
    ("Random", "l2", "Unknown split_strategy: 'Random'. Valid: 'random', 'best_split', 'top_k'"),
    ("random ", "l2", "Unknown split_strategy: 'random '. Valid: 'random', 'best_split', 'top_k'"),
    ("random", "L2", "Unknown refinement_strategy: 'L2'. Valid: 'l2', 'huber'"),
    ("best", "absolute", "Unknown split_strategy: 'best'. Valid: 'random', 'best_split', 'top_k'"),
    ("ran\0dom", "l2", "Unknown split_strategy: 'ran\0dom'. Valid: 'random', 'best_split', 'top_k'"),
])
def test_unknown_strategies_raise_before_fitting(tmp_path, split, refinement, message):
    db = tmp_path / "run.db"
    with pytest.raises(ValueError) as err:
        VRN.fit(np.zeros((4, 2)), np.zeros(4), 1, split_strategy=split, refinement_strategy=refinement,
                visualdb=str(db))
    assert str(err.value) == message
    assert not db.exists()


@pytest.mark.parametrize("fit", [
    lambda x, y: VRN.fit(x, y, 1, verbosity=0),
    lambda x, y: _vrn_py.GridTensor.fit(x, y, 3, 2, 1.0),
])
@pytest.mark.parametrize("rows, length", [(5, 4), (0, 0)])
def test_inputs_outside_the_shape_contract_raise_value_error(fit, rows, length):
    with pytest.raises(ValueError):
        fit(np.zeros((rows, 2)), np.zeros(length))


@pytest.mark.parametrize("fit", [
    lambda x, y, db: VRN.fit(x, y, 1, verbosity=0, visualdb=str(db)),
    lambda x, y, db: _vrn_py.GridTensor.fit(x, y, 3, 2, 1.0),
], ids=["VRN", "GridTensor"])
@pytest.mark.parametrize("bad, text", [(np.nan, "NaN"), (np.inf, "inf"), (-np.inf, "-inf")])
def test_non_finite_targets_raise_before_any_work(tmp_path, fit, bad, text):
    # y is every other element of its buffer: the check must walk the stride, so the NaN in a
    # skipped slot is not reported, and the first bad element is named, not the later one.
    buffer = np.zeros(80)
    buffer[11] = np.nan
    y = buffer[::2]
    y[17] = bad
    y[30] = np.nan
    db = tmp_path / "run.db"
    with pytest.raises(ValueError) as err:
        fit(np.zeros((40, 2)), y, db)
    assert str(err.value) == f"y must be finite; y[17] is {text}"
    assert not db.exists()


@pytest.mark.parametrize("fit", [
    lambda x, y, db: VRN.fit(x, y, 1, verbosity=0, visualdb=str(db)),
    lambda x, y, db: _vrn_py.GridTensor.fit(x, y, 3, 2, 1.0),
], ids=["VRN", "GridTensor"])
@pytest.mark.parametrize("big, text", [(3e75, "3e+75"), (-1.5e71, "-1.5e+71"), (np.finfo(float).max, "1.7976931348623157e+308")])
def test_targets_too_large_to_fit_raise_before_any_work(tmp_path, fit, big, text):
    x = np.random.default_rng(1).normal(size=(40, 2))
    y = np.ones(40)
    y[5] = 1e70  # the bound itself fits
    _, result = fit(x, y, tmp_path / "bound.db")
    assert np.isfinite(result.err)
    y[17], y[30] = big, -big
    db = tmp_path / "run.db"
    with pytest.raises(ValueError) as err:
        fit(x, y, db)
    assert str(err.value) == f"y[17] = {text} is too large to fit; rescale y below 1e70 in magnitude"
    assert not db.exists()


@pytest.mark.parametrize("fit, name", [
    *((lambda x, y, name: VRN.fit(x, y, 1, verbosity=0, **{name: np.nan}), name)
      for name in ["decay", "colsample_bytree", "alpha", "min_split_loss", "tilt_tau", "tilt_rho",
                   "similarity_threshold"]),
    (lambda x, y, name: _vrn_py.GridTensor.fit(x, y, 3, 2, np.nan), "colsample_bytree"),
])
def test_nan_parameters_a_fit_reads_are_refused_by_name(data, fit, name):
    with pytest.raises(ValueError) as err:
        fit(*data, name)
    assert str(err.value) == f"{name} must not be NaN"


@pytest.mark.parametrize("name", ["alpha", "tilt_tau", "tilt_rho"])
@pytest.mark.parametrize("value", [np.inf, -np.inf], ids=["inf", "-inf"])
def test_infinite_penalties_are_refused_before_any_work(data, tmp_path, capfd, name, value):
    # Each one would give a constant model, reported as a fit like any other.
    db = tmp_path / "run.db"
    with pytest.raises(ValueError) as err:
        VRN.fit(*data, 1, verbosity=1, visualdb=str(db), **{name: value})
    assert str(err.value) == f"{name} must be finite"
    assert capfd.readouterr() == ("", "")
    assert not db.exists()


def test_a_nan_is_reported_before_an_infinite_penalty(data):
    with pytest.raises(ValueError) as err:
        VRN.fit(*data, 1, verbosity=0, tilt_tau=np.inf, tilt_rho=np.nan)
    assert str(err.value) == "tilt_rho must not be NaN"


@pytest.mark.parametrize("name, value", [("tilt_tau", 1e12), ("tilt_rho", 1e300)])
def test_huge_finite_penalties_still_learn(data, name, value):
    x, y = data
    _, result = VRN.fit(x, y, 3, verbosity=0, **{name: value})
    assert 1 - result.err / np.var(y) > 0.5


def test_nan_parameters_no_fit_reads_are_kept_as_given(data):
    x, y = data
    _, result = quiet_fit(x, y, epochs=1, complexity_penalty=np.nan, prior_sample_size=np.nan, update_clamp=np.nan,
                          min_split_loss=-np.inf)
    assert np.isfinite(result.err)
    _, result = _vrn_py.GridTensor.fit(x, y, 3, 2, 1.0, complexity_penalty=np.nan)
    assert np.isfinite(result.err)


@pytest.mark.parametrize("fit", [
    lambda x, y: VRN.fit(x, y, 1, n_trees=2, n_iter=3, verbosity=0),
    lambda x, y: _vrn_py.GridTensor.fit(x, y, 3, 2, 1.0),
], ids=["VRN", "GridTensor"])
def test_infinite_features_and_tiny_or_signed_zero_targets_still_fit(data, fit):
    x, y = data[0].copy(), data[1].copy()
    x[3, 0], x[5, 1] = np.inf, -np.inf
    y[:3] = 0.0, -0.0, 5e-324
    _, result = fit(x, y)
    assert np.isfinite(result.err)


def test_self_of_another_class_is_refused(fitted):
    model, result = fitted
    with pytest.raises(TypeError):
        VRN.predict(result, np.zeros((1, 3)))
    with pytest.raises(TypeError):
        _vrn_py.StagePredictor.scaling_plus.__get__(model)


def test_sequence_claiming_a_huge_length_raises_its_own_error(fitted, data):
    # The claimed length must not be trusted for an allocation; the item error surfaces unchanged.
    class Huge:
        def __len__(self):
            return 2**62

        def __getitem__(self, i):
            if i < 1:
                return 0
            raise IndexError(i)

    model, _ = fitted
    x, _ = data
    with pytest.raises(IndexError):
        model.compute_partial_dependence_function(Huge(), np.zeros((1, 1)), x)
