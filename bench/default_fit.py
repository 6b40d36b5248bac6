#!/usr/bin/env python3
"""Wall time and peak resident memory of a default VRN.fit(x, y, 5) on Friedman-1 data
(100k rows x 10 features by default). The pool size comes from VRN_NUM_THREADS, so run one
process per thread count, e.g. side by side for two builds:

    VRN_NUM_THREADS=8 PYTHONPATH=build/python /usr/bin/python3 bench/default_fit.py

With --save PATH the fitted model is also saved, so two builds' models can be compared byte for byte;
with --visualdb PATH the fit records its training events there (bench/visualdb_cost.py compares
the two).
"""
import argparse
import os
import resource
import time

import numpy as np

import _vrn_py


def friedman1(rows, features, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(rows, features))
    y = (10.0 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20.0 * (x[:, 2] - 0.5) ** 2 + 10.0 * x[:, 3]
         + 5.0 * x[:, 4] + rng.normal(size=rows))
    return x, y


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--features", type=int, default=10)
    parser.add_argument("--epochs", type=int, default=5)
    parser.add_argument("--save")
    parser.add_argument("--visualdb")
    args = parser.parse_args()
    x, y = friedman1(args.rows, args.features, 0)
    start = time.perf_counter()
    model, result = _vrn_py.VRN.fit(x, y, args.epochs, verbosity=0, visualdb=args.visualdb)
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"threads={os.environ.get('VRN_NUM_THREADS', 'all')} rows={args.rows} fit_s={seconds:.2f} "
          f"peak_rss_MiB={peak:.0f} mse={result.err:.6f}")
    if args.save:
        model.save(args.save)


if __name__ == "__main__":
    main()
