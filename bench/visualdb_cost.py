#!/usr/bin/env python3
"""What recording the training events costs: the same default fit as bench/default_fit.py run as
whole processes without and with a database, in alternating pairs so that both halves of a pair
see the same machine load. Prints every pair, then the median time and peak-memory ratios.

    PYTHONPATH=build/python /usr/bin/python3 bench/visualdb_cost.py --threads 2 --rows 100000
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def run(args, visualdb):
    cmd = [sys.executable, os.path.join(HERE, "default_fit.py"), "--rows", str(args.rows), "--features",
           str(args.features), "--epochs", str(args.epochs)]
    if visualdb:
        cmd += ["--visualdb", visualdb]
    env = dict(os.environ, VRN_NUM_THREADS=str(args.threads))
    out = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True).stdout
    fields = dict(re.findall(r"(\w+)=(\S+)", out))
    return float(fields["fit_s"]), float(fields["peak_rss_MiB"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--features", type=int, default=10)
    parser.add_argument("--epochs", type=int, default=5)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--pairs", type=int, default=3)
    args = parser.parse_args()
    time_ratios, memory_ratios = [], []
    with tempfile.TemporaryDirectory() as tmp:
        for k in range(args.pairs):
            db = os.path.join(tmp, f"run{k}.db")
            # alternate which half goes first, so a drift in load does not favour one side
            if k % 2 == 0:
                plain = run(args, None)
                recorded = run(args, db)
            else:
                recorded = run(args, db)
                plain = run(args, None)
            size = os.path.getsize(db) / 2**20
            time_ratios.append(recorded[0] / plain[0])
            memory_ratios.append(recorded[1] / plain[1])
            print(f"pair {k}: {plain[0]:.2f} s {plain[1]:.0f} MiB -> {recorded[0]:.2f} s {recorded[1]:.0f} MiB "
                  f"(database {size:.0f} MiB)", flush=True)
    print(f"rows={args.rows} features={args.features} epochs={args.epochs} threads={args.threads} "
          f"time_ratio={statistics.median(time_ratios):.2f} peak_memory_ratio={statistics.median(memory_ratios):.2f}")


if __name__ == "__main__":
    main()
