#!/usr/bin/python3
"""Prints the best CPU and the best wall seconds of xgboost's
pred_interactions on one thread, as "CPU WALL".

    /usr/bin/python3 bench/time_xgb_interactions.py MODEL.json ROWS.csv [REPEATS [OUT.csv]]

OUT.csv, when given, receives the interaction values of the last run, one
line per row: the (p + 1) x (p + 1) matrix row by row, the bias last.
"""
import sys
import time

import numpy as np
import xgboost as xgb

model_path, rows_path = sys.argv[1], sys.argv[2]
repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 2
booster = xgb.Booster(model_file=model_path)
booster.set_param({"nthread": 1})
rows = np.loadtxt(rows_path, delimiter=",", skiprows=1, dtype=np.float32, ndmin=2)
d = xgb.DMatrix(rows, nthread=1)
best_cpu = best_wall = float("inf")
values = None
for _ in range(repeats):
    cpu, wall = time.process_time(), time.perf_counter()
    values = booster.predict(d, pred_interactions=True)
    best_cpu = min(best_cpu, time.process_time() - cpu)
    best_wall = min(best_wall, time.perf_counter() - wall)
if len(sys.argv) > 4 and values is not None:
    np.savetxt(sys.argv[4], values.reshape(values.shape[0], -1), delimiter=",", fmt="%.9g")
print("%.6f %.6f" % (best_cpu, best_wall))
