"""Interpretation methods of VRN on a fitted model: identities that tie them to the prediction,
the error texts and their order, and the shapes of empty models and empty inputs."""
import re

import numpy as np
import pytest

import _vrn_py

VRN = _vrn_py.VRN
P = 4


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(240, P))
    x[:, 3] = 0.5  # a constant column cannot be split
    y = np.sin(x[:, 0]) + x[:, 1] * x[:, 2] + 0.1 * rng.normal(size=240)
    return x, y


@pytest.fixture(scope="module")
def model(data):
    x, y = data
    return VRN.fit(x, y, 3, n_trees=4, n_iter=16, verbosity=0, seed=5)[0]


@pytest.fixture(scope="module")
def empty_model(data):
    x, y = data
    m = VRN.fit(x, y, 0, verbosity=0)[0]
    assert m.stage_predictors == []
    return m


def stage_parts(stage, x):
    """Scaled f+ part and negated scaled f- part of a stage, from its grid's getters."""
    g = stage.combined_grid_tensor
    plus = np.full(len(x), g.lambda_plus)
    minus = np.full(len(x), g.lambda_minus)
    for j, (splits, b, t) in enumerate(zip(g.splits, g.backbone_values, g.tilt_values)):
        k = np.minimum(np.searchsorted(np.array(splits), x[:, j], side="right"), len(b) - 1)
        b, t = np.array(b)[k], np.array(t)[k]
        plus *= np.exp(t) * b
        minus *= np.exp(-t) * b
    s_plus = 1.0 if stage.scaling_plus is None else stage.scaling_plus
    s_minus = 0.0 if stage.scaling_minus is None else stage.scaling_minus
    return s_plus * plus, -(s_minus * minus)


def test_ice_elements_sum_to_the_prediction_of_the_modified_observation(model, data):
    x, _ = data
    obs = x[:12]
    x_range = np.array([-2.0, -0.3, 0.0, 0.7, 2.5])
    for f in range(P):
        curves = model.compute_ice_curves(obs, f, x_range, x)
        assert curves.shape == (12, 5, 2 * 3) and curves.dtype == np.float64
        for k, v in enumerate(x_range):
            modified = obs.copy()
            modified[:, f] = v
            np.testing.assert_allclose(curves[:, k, :].sum(axis=1), model.predict(modified), rtol=1e-12, atol=1e-12)
            for s, stage in enumerate(model.stage_predictors):
                plus, minus = stage_parts(stage, modified)
                np.testing.assert_allclose(curves[:, k, 2 * s], plus, rtol=1e-12)
                np.testing.assert_allclose(curves[:, k, 2 * s + 1], minus, rtol=1e-12)


def test_fixing_every_feature_gives_the_stage_parts(model, data):
    x, _ = data
    order = [2, 0, 3, 1]
    points = x[:20][:, order]
    constants, values = model.compute_partial_dependence_function(order, points, x)
    assert values.shape == (20, 6)
    for s, stage in enumerate(model.stage_predictors):
        g = stage.combined_grid_tensor
        s_minus = 0.0 if stage.scaling_minus is None else stage.scaling_minus
        assert constants[s][0] == pytest.approx(stage.scaling_plus * g.lambda_plus, rel=1e-12)
        assert constants[s][1] == pytest.approx(-(s_minus * g.lambda_minus), rel=1e-12)
        plus, minus = stage_parts(stage, x[:20])
        np.testing.assert_allclose(values[:, 2 * s], plus, rtol=1e-12)
        np.testing.assert_allclose(values[:, 2 * s + 1], minus, rtol=1e-12)
    np.testing.assert_allclose(values.sum(axis=1), model.predict(x[:20]), rtol=1e-12, atol=1e-12)


def test_first_order_equals_the_general_method_for_each_feature(model, data):
    x, _ = data
    values_x = x[:30]
    first = model.compute_first_order_partial_dependence_functions(values_x, x)
    assert len(first) == P
    for j, (constants, values) in enumerate(first):
        general_constants, general_values = model.compute_partial_dependence_function([j], values_x[:, [j]], x)
        np.testing.assert_allclose(np.array(constants), np.array(general_constants), rtol=1e-12)
        np.testing.assert_allclose(values, general_values, rtol=1e-12)


def test_results_do_not_depend_on_the_memory_layout(model, data):
    x, _ = data
    fortran = np.asfortranarray(x)
    strided = np.repeat(x[:10], 2, axis=1)[:, ::2]
    assert not strided.flags.c_contiguous
    x_range = np.linspace(-1, 1, 4)
    assert np.array_equal(model.compute_ice_curves(strided, 1, np.repeat(x_range, 2)[::2], fortran),
                          model.compute_ice_curves(x[:10], 1, x_range, x))
    a = model.compute_first_order_partial_dependence_functions(strided, fortran)
    b = model.compute_first_order_partial_dependence_functions(x[:10], x)
    assert all(ca == cb and np.array_equal(va, vb) for (ca, va), (cb, vb) in zip(a, b))
    for method in ("compute_per_stage_feature_importance", "compute_aggregated_feature_importance"):
        for ra, rb in zip(getattr(model, method)(fortran), getattr(model, method)(x)):
            assert np.array_equal(ra, rb)


def test_importance_of_an_unsplit_feature_is_zero(model, data):
    x, _ = data
    unsplit = [j for j in range(P)
               if all(len(st.combined_grid_tensor.splits[j]) == 0 for st in model.stage_predictors)]
    assert 3 in unsplit
    backbone, tilt = model.compute_per_stage_feature_importance(x)
    assert backbone.shape == tilt.shape == (3, P)
    for j in unsplit:
        assert np.all(np.abs(backbone[:, j]) < 1e-25) and np.all(np.abs(tilt[:, j]) < 1e-25)
    assert np.all(backbone[:, 0] > 0)


def test_aggregated_and_combined_importance(model, data):
    x, _ = data
    backbone, tilt = model.compute_per_stage_feature_importance(x)
    i_b, i_d, w = model.compute_aggregated_feature_importance(x)
    assert i_b.shape == i_d.shape == (P,) and w.shape == (3,)
    energy = np.array([np.mean(st.predict(x) ** 2) for st in model.stage_predictors])
    np.testing.assert_allclose(w, energy / energy.sum(), rtol=1e-12)
    np.testing.assert_allclose(i_b, w @ backbone, rtol=1e-12)
    np.testing.assert_allclose(i_d, w @ tilt, rtol=1e-12)
    for gamma, expected in ((None, i_b + i_d), (1.0, i_b + i_d), (0.0, i_b), (2.5, i_b + 2.5 * i_d)):
        args = () if gamma is None else (gamma,)
        c, cb, cd = model.compute_combined_feature_importance(x, *args)
        assert np.array_equal(c, expected) and np.array_equal(cb, i_b) and np.array_equal(cd, i_d)
    assert np.array_equal(model.compute_combined_feature_importance(x, gamma=None)[0], i_b + i_d)


def test_inputs_without_rows(model, data):
    x, _ = data
    none = np.empty((0, P))
    constants, values = model.compute_partial_dependence_function([1], x[:3, [1]], none)
    assert np.isnan(np.array(constants)).all() and values.shape == (3, 6) and np.isnan(values).all()
    assert model.compute_ice_curves(none, 0, np.array([1.0, 2.0]), x).shape == (0, 2, 6)
    backbone, tilt = model.compute_per_stage_feature_importance(none)
    assert np.isnan(backbone).all() and np.isnan(tilt).all()
    i_b, i_d, w = model.compute_aggregated_feature_importance(none)
    assert np.isnan(i_b).all() and np.isnan(i_d).all() and np.array_equal(w, np.full(3, 1 / 3))


def test_model_without_stages(empty_model, data):
    x, _ = data
    constants, values = empty_model.compute_partial_dependence_function([0, 2], x[:5, [0, 2]], x)
    assert constants == [] and values.shape == (5, 0)
    first = empty_model.compute_first_order_partial_dependence_functions(x[:5], x)
    assert len(first) == P and all(c == [] and v.shape == (5, 0) for c, v in first)
    assert empty_model.compute_ice_curves(x[:5], 1, np.array([0.0]), x).shape == (5, 1, 0)
    backbone, tilt = empty_model.compute_per_stage_feature_importance(x)
    assert backbone.shape == tilt.shape == (0, P)


def test_result_too_large_to_hold_raises_memory_error(data):
    # NumPy accepts a (2**59, 0) array; 16 stages would make the result 2**64 elements, a count
    # that wraps to 0 when multiplied unchecked.
    x, y = data
    sixteen = VRN.fit(x, y, 16, n_trees=1, n_iter=1, verbosity=0)[0]
    points = np.empty((2**59, 0))
    for m in (sixteen, VRN.fit(x, y, 1, n_trees=1, n_iter=1, verbosity=0)[0]):
        with pytest.raises(MemoryError):
            m.compute_partial_dependence_function([], points, x)


def error_cases():
    x = np.zeros((5, P))
    wide = np.zeros((5, P + 1))
    r2 = np.array([0.0, 1.0])
    no_range = np.array([])
    return [
        # Shape checks before index checks.
        ("model", "compute_partial_dependence_function", ([1, 1], np.zeros((2, 3)), x),
         "fixed_values must have 2 columns (one per fixed_indices), got 3"),
        ("model", "compute_partial_dependence_function", ([1, 1], np.zeros((2, 2)), x),
         "fixed_indices must contain unique values"),
        ("model", "compute_partial_dependence_function", ([0, P], np.zeros((2, 2)), x),
         f"Feature index {P} out of bounds (n_features={P})"),
        ("model", "compute_first_order_partial_dependence_functions", (np.zeros((2, 3)), np.zeros((0, 2))),
         "data_x must contain at least one sample"),
        ("model", "compute_first_order_partial_dependence_functions", (np.zeros((2, 3)), x),
         f"values_x and data_x must have the same number of columns, got 3 and {P}"),
        ("model", "compute_first_order_partial_dependence_functions", (wide, wide),
         f"Feature count mismatch: values_x has {P + 1} columns but grid has {P}"),
        ("model", "compute_ice_curves", (np.zeros((2, 3)), 3, no_range, x),
         "feature_index 3 out of bounds (n_features=3)"),
        ("model", "compute_ice_curves", (np.zeros((2, 3)), 0, no_range, np.zeros((1, 4))),
         "observations and data_x must have the same number of columns, got 3 and 4"),
        ("model", "compute_ice_curves", (x, 0, no_range, x), "x_range must contain at least one value"),
        ("model", "compute_ice_curves", (wide, 0, r2, wide),
         f"Feature count mismatch: observations has {P + 1} columns but grid has {P}"),
        ("model", "compute_ice_curves", (wide[:0], 0, r2, wide),
         f"Feature count mismatch: observations has {P + 1} columns but grid has {P}"),
        ("empty_model", "compute_ice_curves", (x, P, r2, x), f"feature_index {P} out of bounds (n_features={P})"),
        # A feature-count mismatch comes before a missing model; a missing model only without stages.
        ("model", "compute_per_stage_feature_importance", (wide,),
         f"Feature dimension mismatch: data has {P + 1} features, but model has {P}"),
        ("model", "compute_aggregated_feature_importance", (x[:, :2],),
         f"Feature dimension mismatch: data has 2 features, but model has {P}"),
        ("model", "compute_combined_feature_importance", (wide, 0.5),
         f"Feature dimension mismatch: data has {P + 1} features, but model has {P}"),
        ("empty_model", "compute_aggregated_feature_importance", (x,), "Model has no stages"),
        ("empty_model", "compute_combined_feature_importance", (wide,), "Model has no stages"),
    ]


@pytest.mark.parametrize("which,method,args,message", error_cases())
def test_value_error_texts(request, which, method, args, message):
    target = request.getfixturevalue(which)
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        getattr(target, method)(*args)


@pytest.mark.parametrize("method,args,error,name", [
    ("compute_partial_dependence_function", ([-1], np.zeros((1, 1)), np.zeros((1, P))), OverflowError, None),
    ("compute_partial_dependence_function", (3, np.zeros((1, 1)), np.zeros((1, P))), TypeError, "fixed_indices"),
    ("compute_ice_curves", (np.zeros((1, P)), 0, [0.0], np.zeros((1, P))), TypeError, "x_range"),
    ("compute_ice_curves", (np.zeros((1, P)), 1.0, np.zeros(1), np.zeros((1, P))), TypeError, "feature_index"),
    ("compute_first_order_partial_dependence_functions", (np.zeros((1, P), np.float32), np.zeros((1, P))),
     TypeError, "values_x"),
    ("compute_combined_feature_importance", (np.zeros((1, P)), "x"), TypeError, "gamma"),
    # data_x is converted before the model is looked at.
    ("compute_aggregated_feature_importance", ([[0.0] * P],), TypeError, "data_x"),
])
def test_conversion_errors(empty_model, method, args, error, name):
    with pytest.raises(error) as info:
        getattr(empty_model, method)(*args)
    if name is not None:
        assert str(info.value).startswith(f"argument '{name}': ")


def test_signatures_and_first_doc_lines():
    expected = {
        "compute_partial_dependence_function": ("($self, fixed_indices, fixed_values, data_x)",
                                                "Compute partial dependence function: E_{X_S^c}[f(X_S, X_S^c)]"),
        "compute_first_order_partial_dependence_functions": (
            "($self, values_x, data_x)", "Compute first-order partial dependence functions for every feature."),
        "compute_ice_curves": ("($self, observations, feature_index, x_range, data_x)",
                               "Compute Individual Conditional Expectation (ICE) curves for a single feature."),
        "compute_per_stage_feature_importance": ("($self, data_x)", "Compute per-stage feature importance metrics."),
        "compute_aggregated_feature_importance": ("($self, data_x)", "Compute aggregated global feature importance."),
        "compute_combined_feature_importance": ("($self, data_x, gamma=None)",
                                                "Compute combined feature importance score."),
    }
    for name, (signature, first_line) in expected.items():
        method = getattr(VRN, name)
        assert method.__text_signature__ == signature
        assert method.__doc__.splitlines()[0] == first_line


def test_keyword_arguments_bind_by_name(model, data):
    x, _ = data
    by_position = model.compute_ice_curves(x[:3], 2, np.array([0.1]), x)
    by_name = model.compute_ice_curves(data_x=x, x_range=np.array([0.1]), feature_index=2, observations=x[:3])
    assert np.array_equal(by_position, by_name)
    with pytest.raises(TypeError):
        model.compute_ice_curves(x[:3], 2, np.array([0.1]))
    with pytest.raises(TypeError):
        model.compute_per_stage_feature_importance(x, gamma=1.0)
