#!/usr/bin/python3
"""Prints the best time in seconds of xgboost's pred_contribs on one thread.

    /usr/bin/python3 bench/time_xgb_contribs.py MODEL.json ROWS.csv [REPEATS]
"""
import sys
import time

import numpy as np
import xgboost as xgb

model_path, rows_path = sys.argv[1], sys.argv[2]
repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 5
booster = xgb.Booster(model_file=model_path)
booster.set_param({"nthread": 1})
rows = np.loadtxt(rows_path, delimiter=",", skiprows=1, dtype=np.float32, ndmin=2)
d = xgb.DMatrix(rows, nthread=1)
best = float("inf")
for _ in range(repeats):
    start = time.perf_counter()
    booster.predict(d, pred_contribs=True)
    best = min(best, time.perf_counter() - start)
print("%.6f" % best)
