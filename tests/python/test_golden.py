"""Reference fits must reproduce their recorded outputs byte for byte, on one worker thread and
on eight: saved models, predictions, fitted values and training-event rows."""
import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
CASES = os.path.join(HERE, "golden", "cases.py")


@pytest.mark.parametrize("threads", [1, 8])
def test_outputs_match_recorded_bytes(tmp_path, threads):
    sys.path.insert(0, os.path.join(HERE, "golden"))
    try:
        import cases
    finally:
        sys.path.pop(0)
    env = dict(os.environ, VRN_NUM_THREADS=str(threads))
    subprocess.run([sys.executable, CASES, str(tmp_path)], env=env, check=True)
    with open(cases.MANIFEST) as f:
        expected = json.load(f)
    actual = cases.digests(str(tmp_path))
    changed = sorted(name for name in expected if actual.get(name) != expected[name])
    assert not changed, f"outputs differ from the recorded ones: {changed}"
    assert sorted(actual) == sorted(expected)
