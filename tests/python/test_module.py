"""Module start-up and the four classes: names, refusing constructors, no instance state, the
once-only initialisation and InternalError's place outside Exception."""
import subprocess
import sys

import numpy as np
import pytest

import _vrn_py

CLASSES = ["GridTensor", "FitResult", "StagePredictor", "VRN"]


def test_module_exposes_exactly_the_four_classes():
    assert _vrn_py.__all__ == CLASSES
    assert _vrn_py.__doc__ == ""
    public = [n for n in dir(_vrn_py) if not n.startswith("__")]
    assert sorted(public) == sorted(CLASSES)
    assert not hasattr(_vrn_py, "InternalError")


@pytest.mark.parametrize("name", CLASSES)
def test_class_identity_and_refused_constructor(name):
    cls = getattr(_vrn_py, name)
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == name and cls.__name__ == name
    assert cls.__doc__ is None
    for args, kwargs in [((), {}), ((1, 2), {"a": 3})]:
        with pytest.raises(TypeError) as err:
            cls(*args, **kwargs)
        assert str(err.value) == f"cannot create 'builtins.{name}' instances"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_instances_take_no_new_attributes(fitted):
    model, result = fitted
    for obj in [model, result, model.stage_predictors[0], model.stage_predictors[0].combined_grid_tensor]:
        with pytest.raises(AttributeError):
            obj.extra = 1


def test_text_signatures_and_documentation():
    assert _vrn_py.VRN.predict.__text_signature__ == "($self, x)"
    assert _vrn_py.VRN.load.__text_signature__ == "($cls, path)"
    assert _vrn_py.GridTensor.fit.__text_signature__ == (
        "($cls, x, y, n_iter, split_try, colsample_bytree, complexity_penalty=0.0, seed=42)")
    assert _vrn_py.VRN.compute_combined_feature_importance.__text_signature__ == "($self, data_x, gamma=None)"
    assert _vrn_py.VRN.fit.__text_signature__ == (
        '($cls, x, y, epochs, decay=1.0, n_trees=10, n_iter=10, split_try=10, colsample_bytree=0.8, alpha=0.0, '
        'complexity_penalty=0.0, min_split_loss=0.0, min_interval_samples=1, refinement_strategy="l2", '
        'prior_sample_size=0.0, update_clamp=..., tilt_tau=0.01, tilt_rho=0.0, split_strategy="random", top_k=10, '
        'must_fill_all_k=True, similarity_threshold=0.0, bagged=False, seed=42, verbosity=1, visualdb=None)')
    assert _vrn_py.VRN.fit.__doc__ is None and _vrn_py.VRN.predict.__doc__ is None
    assert _vrn_py.VRN.save.__doc__ == (
        "Save the VRN model to a binary file (preserves exact floating point values).\n\n"
        "**Note**: Binary format is same-version-only. Models saved with one version of vrn-py\n"
        "may not load with a different version due to schema changes. For portability across\n"
        "versions, consider exporting model parameters or predictions instead.")
    assert _vrn_py.VRN.load.__doc__ == (
        "Load an VRN model from a binary file.\n\n"
        "**Note**: Binary format is same-version-only. Models saved with one version of vrn-py\n"
        "may not load with a different version due to schema changes.")
    assert _vrn_py.VRN.compute_ice_curves.__doc__.startswith(
        "Compute Individual Conditional Expectation (ICE) curves for a single feature.")


def test_second_initialisation_raises_import_error_and_first_module_stays():
    script = """
import sys
import _vrn_py
first = _vrn_py
del sys.modules['_vrn_py']
try:
    import _vrn_py
except ImportError as e:
    assert str(e).endswith('may only be initialized once per interpreter process'), e
else:
    raise SystemExit('second import succeeded')
import importlib
try:
    importlib.reload(first)
except ImportError:
    pass
else:
    raise SystemExit('reload succeeded')
try:
    import _xxsubinterpreters as subinterpreters
except ImportError:
    subinterpreters = None
if subinterpreters is not None:  # a second interpreter of the same process is refused as well
    try:
        subinterpreters.run_string(subinterpreters.create(), 'import _vrn_py')
    except subinterpreters.RunFailedError as e:
        assert 'may only be initialized once per interpreter process' in str(e), e
    else:
        raise SystemExit('import in a second interpreter succeeded')
assert first.VRN.__name__ == 'VRN'
print('ok')
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == "ok", out.stderr


def test_internal_error_is_not_an_exception(fitted):
    model, _ = fitted
    too_wide = np.zeros((2, 4))
    with pytest.raises(BaseException) as err:
        try:
            model.predict(too_wide)
        except Exception:  # must not catch it
            pytest.fail("InternalError was caught as Exception")
    assert type(err.value).__name__ == "InternalError"
    assert type(err.value).__bases__ == (BaseException,)
    assert str(err.value)
    with pytest.raises(BaseException) as again:
        model.predict(too_wide)
    assert type(again.value) is type(err.value)  # one type for the whole process
