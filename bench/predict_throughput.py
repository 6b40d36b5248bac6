#!/usr/bin/env python3
"""Rows per second of VRN.predict for a default 5-epoch model on 1M rows x 10 features.

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/predict_throughput.py [--rows N] [--train-rows N]
"""
import argparse
import time

import numpy as np

import _vrn_py


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--features", type=int, default=10)
    parser.add_argument("--train-rows", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    x = rng.normal(size=(args.rows, args.features))
    coef = rng.normal(size=args.features)
    y = x @ coef + np.sin(x[:, 0]) + 0.1 * rng.normal(size=args.rows)
    x_train, y_train = x[: args.train_rows], y[: args.train_rows]

    start = time.perf_counter()
    model, result = _vrn_py.VRN.fit(x_train, y_train, 5, verbosity=0)
    fit_seconds = time.perf_counter() - start

    model.predict(x[:1000])  # warm-up
    times = []
    for _ in range(args.repeats):
        start = time.perf_counter()
        model.predict(x)
        times.append(time.perf_counter() - start)
    best, median = min(times), sorted(times)[len(times) // 2]
    print(f"fit: {args.train_rows} rows x {args.features} features, 5 epochs, {fit_seconds:.1f} s, "
          f"training MSE {result.err:.6f}")
    print(f"predict: {args.rows} rows, best {best * 1e3:.1f} ms ({args.rows / best:,.0f} rows/s), "
          f"median {median * 1e3:.1f} ms ({args.rows / median:,.0f} rows/s)")


if __name__ == "__main__":
    main()
