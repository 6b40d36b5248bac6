"""Getters hand out copies (FitResult hands out its own arrays) and FitResult's representation."""
import math
from decimal import Decimal

import numpy as np
import pytest

import _vrn_py
from conftest import SINGLE_INTERVAL_TENSOR, model_bytes, stage_bytes, tensor_bytes


def plain(x):
    """Shortest round-trip digits without an exponent; integral values without a fraction."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    text = format(Decimal(repr(x)).normalize(), "f")
    return "-0" if text == "0" and math.copysign(1, x) < 0 else text


def test_getters_return_new_equal_objects(fitted):
    model, _ = fitted
    first, second = model.stage_predictors, model.stage_predictors
    assert first is not second and first[0] is not second[0]
    a, b = first[0].combined_grid_tensor, second[0].combined_grid_tensor
    assert a is not b
    for name in ["splits", "intervals", "backbone_values", "tilt_values", "grid_values", "scaling", "lambda_plus"]:
        assert getattr(a, name) == getattr(b, name), name
    assert a.splits is not a.splits
    assert first[0].candidate_indices == second[0].candidate_indices
    assert len(first[0].grid_tensors) == 4


def test_mutating_a_returned_list_changes_nothing(fitted):
    model, _ = fitted
    tensor = model.stage_predictors[0].combined_grid_tensor
    splits = tensor.splits
    splits[0].append(123.0)
    assert tensor.splits != splits


def test_fit_result_arrays_are_the_same_objects(fitted):
    _, result = fitted
    assert result.residuals is result.residuals and result.y_hat is result.y_hat
    before = result.y_hat[0]
    result.y_hat[0] += 1.0
    assert result.y_hat[0] == before + 1.0
    result.y_hat[0] = before


def test_fit_result_repr(fitted):
    _, result = fitted
    assert repr(result) == f"FitResult(error={plain(result.err)}, residuals={result.residuals}, y_hat={result.y_hat})"


@pytest.mark.parametrize("value, text", [(0.5, "0.5"), (1.0, "1"), (1e-7, "0.0000001"), (1e21, "1000000000000000000000"),
                                         (-0.0, "-0"), (math.inf, "inf"), (-math.inf, "-inf")])
def test_plain_number_form(value, text):
    assert plain(value) == text


def test_tensor_getters_on_a_known_tensor(load_bytes):
    tensor = tensor_bytes([[1.0], []], [[2.0, 3.0], [4.0]], [[0.0, 0.5], [0.0]], lambda_plus=1.5, lambda_minus=0.5,
                          scaling=2.0)
    stage = stage_bytes(tensor, bags=[SINGLE_INTERVAL_TENSOR], candidates=None, scaling_plus=None,
                        scaling_minus=None)
    sp = load_bytes(model_bytes([stage])).stage_predictors[0]
    g = sp.combined_grid_tensor
    assert g.splits == [[1.0], []]
    assert g.intervals == [[(-math.inf, 1.0), (1.0, math.inf)], [(-math.inf, math.inf)]]
    assert g.grid_values == g.mean_factor == [[2.0, 3.0 * math.cosh(0.5)], [4.0]]
    assert (g.scaling, g.lambda_plus, g.lambda_minus) == (2.0, 1.5, 0.5)
    assert sp.candidate_indices == [] and sp.scaling_plus is None and sp.scaling_minus is None
    assert len(sp.grid_tensors) == 1 and sp.grid_tensors[0].backbone_values == [[2.0]]


def test_combined_tensor_prediction_ignores_the_stage_scalings(load_bytes):
    tensor = tensor_bytes([[0.0]], [[1.0, 2.0]], [[0.1, -0.1]], lambda_plus=1.0, lambda_minus=0.5)
    sp = load_bytes(model_bytes([stage_bytes(tensor, scaling_plus=2.0, scaling_minus=0.5)])).stage_predictors[0]
    x = np.array([[-1.0], [1.0]])
    f_plus = np.array([1.0 * (math.exp(0.1) * 1.0), 1.0 * (math.exp(-0.1) * 2.0)])
    f_minus = np.array([0.5 * (math.exp(-0.1) * 1.0), 0.5 * (math.exp(0.1) * 2.0)])
    np.testing.assert_array_equal(sp.predict(x), f_plus * 2.0 + (-f_minus) * 0.5)
    np.testing.assert_array_equal(sp.combined_grid_tensor.predict(x), f_plus - f_minus)
