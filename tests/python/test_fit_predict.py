"""Fits and predictions from Python: layouts of x, determinism, the FitResult of a fit, the log
level chosen by verbosity, the training-event database and the worker-count setting."""
import os
import sqlite3

import numpy as np
import pytest

import _vrn_py
from conftest import make_data, quiet_fit, run_with_worker_setting

VRN = _vrn_py.VRN
GridTensor = _vrn_py.GridTensor


def layouts(x):
    """The same values in other layouts: Fortran order, a strided slice, reversed rows, and memory
    that is not aligned to whole elements."""
    wide = np.zeros((x.shape[0] * 2, x.shape[1] * 3))
    wide[::2, ::3] = x
    reversed_rows = np.ascontiguousarray(x[::-1])[::-1]
    unaligned = np.zeros(x.size * 8 + 1, dtype=np.uint8)[1:].view(np.float64).reshape(x.shape)
    unaligned[...] = x
    assert not unaligned.flags.aligned
    return {"fortran": np.asfortranarray(x), "sliced": wide[::2, ::3], "negative strides": reversed_rows,
            "unaligned": unaligned}


def test_vrn_fit_on_any_layout_equals_the_row_major_fit(data):
    x, y = data
    x_before = x.copy()
    y_strided = np.zeros(2 * len(y))
    y_strided[::2] = y
    base_model, base = quiet_fit(x, y, epochs=1)
    for name, view in layouts(x).items():
        model, result = quiet_fit(view, y_strided[::2], epochs=1)
        assert result.err == base.err, name
        np.testing.assert_array_equal(result.y_hat, base.y_hat, err_msg=name)
        np.testing.assert_array_equal(model.predict(view), base_model.predict(x), err_msg=name)
    np.testing.assert_array_equal(x, x_before)  # the caller's arrays are never written


def test_grid_tensor_fit_is_deterministic_and_layout_free(data):
    x, y = data
    a, ra = GridTensor.fit(x, y, 8, 3, 0.9, seed=5)
    b, rb = GridTensor.fit(np.asfortranarray(x), y.copy(), n_iter=8, split_try=3, colsample_bytree=0.9, seed=5)
    assert ra.err == rb.err
    np.testing.assert_array_equal(ra.residuals, rb.residuals)
    assert a.splits == b.splits and a.backbone_values == b.backbone_values and a.tilt_values == b.tilt_values
    assert (a.lambda_plus, a.lambda_minus, a.scaling) == (b.lambda_plus, b.lambda_minus, b.scaling)
    np.testing.assert_array_equal(a.predict(x), ra.y_hat)


def split_events(db):
    """Every recorded split but its value: which rows went where, and what it gained."""
    with sqlite3.connect(db) as con:
        return con.execute("SELECT epoch, tree_id, iter_no, action, col, left_interval_idx, update_a, update_b, "
                           "left_count, right_count, gain, err_before, err_after FROM events "
                           "ORDER BY epoch, tree_id, iter_no").fetchall()


@pytest.mark.parametrize("code", ["sign", "constant"])
def test_a_feature_coded_as_infinities_fits_as_the_same_feature_coded_as_ones(tmp_path, code):
    # Equal infinities are one value: a cut never lands inside their run, and a split at +inf
    # sends every +inf row right, in training as in prediction.
    x, y = make_data(n=1000)
    ones = x.copy()
    ones[:, 0] = np.sign(x[:, 0]) if code == "sign" else 1.0
    infinities = ones * np.array([np.inf, 1.0, 1.0])
    fits = {}
    for name, xx in (("ones", ones), ("infinities", infinities)):
        db = tmp_path / f"{name}.db"
        model, result = VRN.fit(xx, y, 3, verbosity=0, visualdb=str(db))
        tensor, tensor_result = GridTensor.fit(xx, y, 10, 10, 1.0)
        fits[name] = (model.predict(xx), result, split_events(db), tensor, tensor.predict(xx), tensor_result)
    (vrn_a, ra, events_a, ta, pa, tra), (vrn_b, rb, events_b, tb, pb, trb) = fits["ones"], fits["infinities"]
    assert rb.err == ra.err and len(events_b) == len(events_a) > 0
    assert events_b == events_a
    np.testing.assert_array_equal(rb.y_hat, ra.y_hat)
    np.testing.assert_array_equal(vrn_b, vrn_a)
    assert trb.err == tra.err
    np.testing.assert_array_equal(pb, pa)
    np.testing.assert_array_equal(trb.y_hat, tra.y_hat)
    assert tb.backbone_values == ta.backbone_values and tb.tilt_values == ta.tilt_values
    assert tb.splits[1:] == ta.splits[1:]
    assert tb.splits[0] == [np.inf] * len(ta.splits[0])
    if code == "sign":
        assert 1 - ra.err / np.var(y) > 0.5  # the feature is used, not cut at random


def test_equal_seeds_give_equal_fits_and_other_seeds_differ(data):
    x, y = data
    a, ra = quiet_fit(x, y, seed=3)
    b, rb = quiet_fit(x, y, seed=3)
    c, rc = quiet_fit(x, y, seed=4)
    np.testing.assert_array_equal(a.predict(x), b.predict(x))
    assert ra.err == rb.err
    assert not np.array_equal(a.predict(x), c.predict(x))


@pytest.mark.parametrize("fit", [
    lambda x, y: quiet_fit(x, y),
    lambda x, y: GridTensor.fit(x, y, 6, 2, 1.0),
])
def test_fit_result_holds_the_training_error_and_arrays(data, fit):
    x, y = data
    model, result = fit(x, y)
    assert result.residuals.shape == (len(y),) and result.y_hat.shape == (len(y),)
    assert result.residuals.dtype == np.float64
    np.testing.assert_allclose(result.residuals, y - result.y_hat, rtol=0, atol=1e-12)
    assert result.err == pytest.approx(np.mean(result.residuals ** 2), rel=1e-12)
    # The boosted fit's y_hat comes from its least-squares projection: equal up to rounding.
    np.testing.assert_allclose(model.predict(x), result.y_hat, rtol=1e-9, atol=1e-9)


def test_strategies_and_bagged_flag(data):
    x, y = data
    for strategy in ["best_split", "top_k"]:
        _, r = quiet_fit(x, y, epochs=1, split_strategy=strategy, top_k=3, must_fill_all_k=False)
        assert np.isfinite(r.err)
    # Arguments of other split variants are ignored; bagged has no effect.
    _, a = quiet_fit(x, y, epochs=1, split_strategy="best_split", split_try=1, colsample_bytree=0.1, top_k=99)
    _, b = quiet_fit(x, y, epochs=1, split_strategy="best_split", bagged=True)
    assert a.err == b.err
    _, h = quiet_fit(x, y, epochs=1, refinement_strategy="huber")
    assert np.isfinite(h.err)


@pytest.mark.parametrize("verbosity, level", [(0, None), (1, "info"), (2, "debug"), (3, "trace"), (4, "info"),
                                              (255, "info")])
def test_verbosity_selects_the_log_level(capfd, verbosity, level):
    x, y = make_data(n=40)
    VRN.fit(x, y, 1, n_trees=2, n_iter=2, verbosity=verbosity)
    out = capfd.readouterr().out
    if level is None:
        assert out == ""
    else:
        assert f'log_level: "{level}",' in out


def test_visualdb_records_the_run_only_when_asked(tmp_path, data):
    x, y = data
    db = tmp_path / "run.db"
    quiet_fit(x, y)
    assert list(tmp_path.iterdir()) == []
    quiet_fit(x, y, visualdb=str(db))
    with sqlite3.connect(db) as con:
        assert con.execute("SELECT COUNT(*) FROM runs").fetchone() == (1,)
        assert con.execute("SELECT COUNT(*) FROM combined_grids").fetchone()[0] == 2


def test_prediction_edge_cases(fitted, load_bytes):
    model, _ = fitted
    empty = model.predict(np.zeros((0, 3)))
    assert empty.dtype == np.float64 and empty.shape == (0,)
    assert model.predict(np.zeros((5, 2))).shape == (5,)  # missing features take no part
    with pytest.raises(BaseException) as err:
        model.predict(np.zeros((5, 4)))
    assert type(err.value).__name__ == "InternalError"
    np.testing.assert_array_equal(load_bytes(bytes(8)).predict(np.ones((3, 2))), np.zeros(3))


def test_stage_predictions_sum_to_the_model_prediction(fitted, data):
    model, _ = fitted
    x, _ = data
    total = np.zeros(len(x))
    for stage in model.stage_predictors:
        total = total + stage.predict(x)
    np.testing.assert_array_equal(total, model.predict(x))


def params_block(out):
    """The hyperparameter text that the fit logs first, from its opening brace to the closing one."""
    start = out.index("VRNBoostedParams {")
    return out[start:out.index("\n}", start) + 2]


def expected_params(epochs="1", decay="1.0", n_trees="10", n_iter="10", split="RandomSplit {\n"
                    "                split_try: 10,\n                colsample_bytree: 0.8,\n"
                    "                min_interval_samples: 1,\n                min_split_loss: 0.0,\n"
                    "                complexity_penalty: 0.0,\n            }", kind="L2", alpha="0.0", tilt_tau="0.01",
                    tilt_rho="0.0", prior="0.0", clamp="inf", similarity="0.0", seed="42", level="info",
                    visualdb="None"):
    return (f"VRNBoostedParams {{\n    epochs: {epochs},\n    decay: {decay},\n"
            f"    sp_params: StagePredictorParams {{\n        n_trees: {n_trees},\n"
            f"        tg_params: GridTensorParams {{\n            n_iter: {n_iter},\n"
            f"            split_strategy_params: {split},\n"
            f"            refinement_strategy_params: RefinementStrategyParams {{\n"
            f"                kind: {kind},\n                alpha: {alpha},\n                tilt_tau: {tilt_tau},\n"
            f"                tilt_rho: {tilt_rho},\n                prior_sample_size: {prior},\n"
            f"                update_clamp: {clamp},\n            }},\n            max_bins: None,\n        }},\n"
            f"        similarity_threshold: {similarity},\n        aggregation_method: Combined,\n    }},\n"
            f"    seed: {seed},\n    log_level: \"{level}\",\n    visualdb_path: {visualdb},\n}}")


def split_block(name, *fields):
    return name + " {\n" + "".join(f"                {f},\n" for f in fields) + "            }"


def test_fit_with_only_x_y_epochs_uses_the_documented_defaults(capfd):
    x, y = make_data(n=30, p=2)
    VRN.fit(x, y, 1)
    assert params_block(capfd.readouterr().out) == expected_params()


SHARED_SPLIT_FIELDS = ("min_interval_samples: 2", "min_split_loss: 0.0625", "complexity_penalty: 0.25")


@pytest.mark.parametrize("strategy, split", [
    ("random", split_block("RandomSplit", "split_try: 5", "colsample_bytree: 0.75", *SHARED_SPLIT_FIELDS)),
    ("best_split", split_block("BestSplit", *SHARED_SPLIT_FIELDS)),
    ("top_k", split_block("TopKSplits", "top_k: 3", "must_fill_all_k: false", *SHARED_SPLIT_FIELDS)),
])
def test_every_argument_reaches_its_parameter(capfd, tmp_path, strategy, split):
    x, y = make_data(n=30, p=2)
    db = str(tmp_path / "run.db")
    VRN.fit(x, y, 1, 0.5, 3, 4, 5, 0.75, 0.125, 0.25, 0.0625, 2, "huber", 1.5, 2.5, 0.02, 0.5, strategy, 3, False,
            0.375, True, 7, 4, db)
    assert params_block(capfd.readouterr().out) == expected_params(
        decay="0.5", n_trees="3", n_iter="4", split=split, kind="Huber", alpha="0.125", tilt_tau="0.02",
        tilt_rho="0.5", prior="1.5", clamp="2.5", similarity="0.375", seed="7", visualdb=f'Some(\n        "{db}",\n    )')


@pytest.mark.parametrize("kw", [{"n_trees": 2**62}, {"epochs": 2**62}])
def test_counts_no_memory_can_hold_raise_memory_error(data, kw):
    x, y = data
    kw = dict(kw)
    epochs = kw.pop("epochs", 1)
    with pytest.raises(MemoryError):
        quiet_fit(x, y, epochs, **kw)


WORKER_SETTING_FIT = """
import sys
import _vrn_py
from conftest import make_data
x, y = make_data(n=300)
_vrn_py.VRN.fit(x, y, 1, n_trees=4, verbosity=0)  # starts the pool while the log is off
for path in (sys.argv[1], sys.argv[1] + ".again"):  # two fits, one warning for the process
    model, _ = _vrn_py.VRN.fit(x, y, 2, n_trees=4)
    model.save(path)
"""


def fit_with_worker_setting(tmp_path, setting):
    """A quiet fit, then default-verbosity fits, in a process of its own with VRN_NUM_THREADS
    set: the warning lines it printed and the saved model's bytes."""
    path = tmp_path / f"threads-{os.fsencode(setting).hex()}.bin"  # a name the save can encode
    out = run_with_worker_setting(WORKER_SETTING_FIT, setting, path)
    assert path.read_bytes() == (tmp_path / f"{path.name}.again").read_bytes()
    return [line for line in out.stdout.splitlines() if "[WARN]" in line], path.read_bytes()


def test_worker_setting_above_the_cap_fits_the_same_model_and_says_so_once(tmp_path):
    plain_warnings, plain_model = fit_with_worker_setting(tmp_path, "2")
    assert plain_warnings == []
    warnings, model = fit_with_worker_setting(tmp_path, "100000")
    assert warnings == ['[vrn::stage_predictor::worker_pool] [WARN] VRN_NUM_THREADS="100000" is more worker '
                        'threads than the 256 allowed; using 256']
    assert model == plain_model


def test_worker_setting_that_is_no_utf8_gives_a_warning_a_text_reader_can_read(tmp_path):
    # fit_with_worker_setting reads the output as text, which a copy of the raw byte would make fail.
    warnings, _ = fit_with_worker_setting(tmp_path, os.fsdecode(b"\xff8"))
    assert len(warnings) == 1
    assert warnings[0].startswith('[vrn::stage_predictor::worker_pool] [WARN] VRN_NUM_THREADS="\\xff8" is not a '
                                  'positive integer of at most 9 digits; using all '), warnings
