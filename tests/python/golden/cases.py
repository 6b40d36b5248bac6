"""Reference fits whose outputs are kept byte for byte: any change to the fitting code must leave
every saved model, every prediction and every training-event row exactly as they are.

Run as a script: `cases.py OUT_DIR` fits every case and writes its outputs into OUT_DIR;
`cases.py OUT_DIR --manifest` also rewrites golden.json, the SHA-256 of every output."""
import csv
import hashlib
import json
import os
import sqlite3
import sys

import numpy as np

import _vrn_py

HERE = os.path.dirname(os.path.abspath(__file__))
MANIFEST = os.path.join(HERE, "golden.json")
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


def digests(out):
    result = {}
    for name in sorted(os.listdir(out)):
        with open(os.path.join(out, name), "rb") as f:
            data = f.read()
        result[name] = {"bytes": len(data), "sha256": hashlib.sha256(data).hexdigest()}
    return result


if __name__ == "__main__":
    run(sys.argv[1])
    if "--manifest" in sys.argv[2:]:
        with open(MANIFEST, "w") as f:
            json.dump(digests(sys.argv[1]), f, indent=1, sort_keys=True)
            f.write("\n")
