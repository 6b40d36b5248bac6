"""Reference fits whose outputs are kept byte for byte: any change to the fitting code must leave
every saved model, every prediction and every training-event row exactly as they are.

The outputs also depend on how the C math library rounds exp, log and cosh, which differs between
libraries and between variants of one (glibc picks an FMA or a plain variant per process by CPU).
The record file (tests/golden/golden.json) therefore keeps, per variant, a fingerprint of those
functions beside the SHA-256 of every output. The C++ runner (tests/golden/golden_test.cpp) fits the
boosted cases through the library itself and compares their models and predictions with the same
records, under the same fingerprint: a case changed here must be changed there too.

Run as a script: `cases.py OUT_DIR` fits every case and writes its outputs, and the fingerprint of
this process's C math library as LIBM_FILE, into OUT_DIR; `cases.py OUT_DIR --manifest VARIANT`
also records both in the record file under VARIANT, keeping every other variant as recorded.
The two glibc x86-64 records were made on a processor with FMA, the plain one with glibc's FMA
and AVX2 variants turned off:

    cases.py OUT --manifest glibc-x86-64-fma
    GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA cases.py OUT --manifest glibc-x86-64-sse2"""
import argparse
import csv
import ctypes
import ctypes.util
import hashlib
import json
import math
import os
import random
import sqlite3
import struct

import numpy as np

import _vrn_py

HERE = os.path.dirname(os.path.abspath(__file__))
MANIFEST = os.path.join(HERE, "..", "..", "golden", "golden.json")
LIBM_FILE = "libm.json"
DATA = os.path.join(HERE, "..", "..", "..", "examples", "data", "diabetes.csv")


def load_data():
    with open(DATA, newline="") as f:
        rows = list(csv.reader(f))[1:]
    values = np.array([[float(v) for v in r] for r in rows], dtype=np.float64)
    # 300 rows keep the fixtures small; the columns keep their ties (sex has two values).
    return np.ascontiguousarray(values[:300, :-1]), np.ascontiguousarray(values[:300, -1])


def small(**kw):
    base = dict(n_trees=4, n_iter=8, verbosity=0, seed=7)
    base.update(kw)
    return base


# name -> (target kind, keyword arguments). "one" keeps the non-negative target (one-part mode),
# "two" centres it so that both components are fitted.
BOOSTED = {
    "random_l2_one": ("one", small()),
    "random_l2_two": ("two", small()),
    "best_split_two": ("two", small(split_strategy="best_split")),
    "top_k_two": ("two", small(split_strategy="top_k", top_k=3, must_fill_all_k=False)),
    "huber_alpha_two": ("two", small(refinement_strategy="huber", alpha=0.5)),
    "huber_one": ("one", small(refinement_strategy="huber", split_strategy="best_split")),
    "trim_decay_two": ("two", small(similarity_threshold=0.5, decay=0.6, n_trees=5)),
    "tilt_rho_two": ("two", small(tilt_rho=0.3, min_interval_samples=5, colsample_bytree=0.5)),
}
EPOCHS = 3
DB_CASE = "trim_decay_two"


def target(y, kind):
    return y if kind == "one" else y - y.mean()


def dump_db(path):
    """Every row of every table without row ids and clock stamps. Bags finish in any order, so
    their rows are written in any order too: each table's rows are sorted."""
    con = sqlite3.connect(path)
    lines = []
    tables = [r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")]
    for table in tables:
        cols = [r[1] for r in con.execute(f"PRAGMA table_info({table})") if r[1] not in ("id", "created_at")]
        lines.append(f"# {table}: {', '.join(cols)}")
        rows = ["|".join(render(v) for v in row) for row in con.execute(f"SELECT {', '.join(cols)} FROM {table}")]
        lines.extend(sorted(rows))
    con.close()
    return "\n".join(lines) + "\n"


def render(v):
    if isinstance(v, float):
        return v.hex()
    if isinstance(v, bytes):
        return "x" + v.hex()
    return repr(v)


def run(out):
    x, y = load_data()
    os.makedirs(out, exist_ok=True)
    for name, (kind, kw) in BOOSTED.items():
        yt = target(y, kind)
        args = dict(kw)
        if name == DB_CASE:
            db = os.path.join(out, "run.db")
            if os.path.exists(db):
                os.remove(db)
            args["visualdb"] = db
        model, result = _vrn_py.VRN.fit(x, yt, EPOCHS, **args)
        model.save(os.path.join(out, name + ".model"))
        with open(os.path.join(out, name + ".pred"), "wb") as f:
            f.write(model.predict(x).tobytes())
            f.write(np.asarray(result.y_hat).tobytes())
        if name == DB_CASE:
            with open(os.path.join(out, name + ".rows"), "w") as f:
                f.write(dump_db(db).replace(db, "<db>"))
            for suffix in ("", "-wal", "-shm"):
                if os.path.exists(db + suffix):
                    os.remove(db + suffix)
    for kind in ("one", "two"):
        tensor, result = _vrn_py.GridTensor.fit(x, target(y, kind), 12, 10, 0.8, seed=3)
        with open(os.path.join(out, f"grid_tensor_{kind}.pred"), "wb") as f:
            f.write(tensor.predict(x).tobytes())
            f.write(np.asarray(result.y_hat).tobytes())
            f.write(repr([tensor.splits, tensor.backbone_values, tensor.tilt_values,
                          tensor.lambda_plus, tensor.lambda_minus]).encode())


def libm_inputs():
    """Fixed arguments for each C math function the fits call, over the ranges they call it on, and
    enough of them that glibc's FMA and plain variants disagree on some of each. The other functions
    the fits call (sqrt, floor, ceil, round, abs, fmin, fmax) are exact in IEEE arithmetic."""
    rng = random.Random(5)  # random() alone keeps its sequence across Python versions
    n = 1 << 15

    def uniform(lo, hi):
        return [lo + (hi - lo) * rng.random() for _ in range(n)]

    return {
        # tilts of a few units, clamped at 50; logs of clamped values and their differences within 47
        "exp": uniform(-4.0, 4.0) + uniform(-50.0, 50.0),
        # values clamped to [1e-10, 1e10], ratios near 1, ratios of sums
        "log": [math.ldexp(1.0 + rng.random(), int(68 * rng.random()) - 34) for _ in range(n)]
        + [1.0 + math.ldexp(rng.random() - 0.5, -int(40 * rng.random())) for _ in range(n)]
        + uniform(0.5, 2.0),
        "cosh": uniform(-4.0, 4.0) + uniform(-50.0, 50.0),
    }


def libm_fingerprint():
    """SHA-256 of each function's results on the fixed inputs, one per function so a mismatch names it."""
    # ctypes, not math: the very libm symbols the extension module binds, no interpreter code between.
    libm = ctypes.CDLL(ctypes.util.find_library("m"))
    result = {}
    for name, xs in libm_inputs().items():
        f = getattr(libm, name)
        f.restype, f.argtypes = ctypes.c_double, [ctypes.c_double]
        result[name] = hashlib.sha256(struct.pack(f"<{len(xs)}d", *map(f, xs))).hexdigest()
    return result


def digests(out):
    result = {}
    for name in sorted(set(os.listdir(out)) - {LIBM_FILE}):
        with open(os.path.join(out, name), "rb") as f:
            data = f.read()
        result[name] = {"bytes": len(data), "sha256": hashlib.sha256(data).hexdigest()}
    return result


def record(variant, libm, outputs):
    with open(MANIFEST) as f:
        variants = json.load(f)
    same = [name for name, rec in variants.items() if name != variant and rec["libm"] == libm]
    if same:
        raise SystemExit(f"this C math library is already recorded as {same[0]}")
    variants[variant] = {"libm": libm, "outputs": outputs}
    with open(MANIFEST, "w") as f:
        json.dump(variants, f, indent=1, sort_keys=True)
        f.write("\n")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--manifest", metavar="VARIANT")
    args = parser.parse_args()
    run(args.out)
    # Taken here, in the process that ran the fits: the library picks its variant per process.
    libm = libm_fingerprint()
    with open(os.path.join(args.out, LIBM_FILE), "w") as f:
        json.dump(libm, f)
    if args.manifest:
        record(args.manifest, libm, digests(args.out))
