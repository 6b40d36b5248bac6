"""Reference fits must reproduce their recorded outputs byte for byte, on one worker thread and
on eight: saved models, predictions, fitted values and training-event rows. They are compared with
the outputs recorded for this C math library's variant; a library matching none skips, naming how,
or fails where VRN_GOLDEN_MUST_COMPARE is set (to anything but "" or "0")."""
import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
CASES = os.path.join(HERE, "golden", "cases.py")


# Besides the machine's own variant, glibc's plain exp/log/cosh where it has FMA ones (the
# setting is ignored elsewhere), so that the plain record is compared too.
PLAIN_GLIBC = "glibc.cpu.hwcaps=-AVX2,-FMA"


@pytest.mark.parametrize("tunables", [None, PLAIN_GLIBC], ids=["own_libm", "plain_glibc"])
@pytest.mark.parametrize("threads", [1, 8])
def test_outputs_match_recorded_bytes(tmp_path, threads, tunables):
    sys.path.insert(0, os.path.join(HERE, "golden"))
    try:
        import cases
    finally:
        sys.path.pop(0)
    env = dict(os.environ, VRN_NUM_THREADS=str(threads))
    if tunables is not None:
        env["GLIBC_TUNABLES"] = tunables
    subprocess.run([sys.executable, CASES, str(tmp_path)], env=env, check=True)
    with open(tmp_path / cases.LIBM_FILE) as f:
        libm = json.load(f)
    with open(cases.MANIFEST) as f:
        variants = json.load(f)
    expected = next((rec["outputs"] for rec in variants.values() if rec["libm"] == libm), None)
    if expected is None:
        differ = "; ".join(f"{name}: {', '.join(fn for fn in libm if rec['libm'].get(fn) != libm[fn])}"
                           for name, rec in sorted(variants.items()))
        reason = (f"outputs not compared: this C math library rounds differently from every recorded "
                  f"variant (functions that differ from each: {differ})")
        if os.environ.get("VRN_GOLDEN_MUST_COMPARE", "") not in ("", "0"):
            pytest.fail(reason)
        pytest.skip(reason)
    actual = cases.digests(str(tmp_path))
    changed = sorted(name for name in expected if actual.get(name) != expected[name])
    assert not changed, f"outputs differ from the recorded ones: {changed}"
    assert sorted(actual) == sorted(expected)
