#!/usr/bin/python3
"""Trains the booster of bench/multiclass.R and times xgboost's
pred_contribs on it: a 3-class multi:softprob model, 100 rounds of depth 6
over 20 features, explained on 1,000 held-out rows.

    /usr/bin/python3 bench/make_xgb_multiclass.py OUT_DIR [REPEATS]

Writes OUT_DIR/model.json, OUT_DIR/rows.csv (the rows explained) and
OUT_DIR/y.csv (their class codes), and prints the best CPU seconds of
pred_contribs on one thread over REPEATS runs (default 2).
"""
import os
import sys
import time

import numpy as np
import xgboost as xgb

out = sys.argv[1]
repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 2
rng = np.random.default_rng(2026)
n, p, k = 4000, 20, 3
x = rng.normal(size=(n, p)).astype(np.float32)
score = np.stack([x[:, 0] - x[:, 1] + 0.5 * x[:, 2] * x[:, 3],
                  x[:, 4] * x[:, 5] + 0.5 * np.sin(2 * x[:, 6]),
                  -x[:, 0] + 0.7 * (x[:, 7] > 0) - 0.3 * x[:, 8]], axis=1)
prob = np.exp(score) / np.exp(score).sum(axis=1, keepdims=True)
y = np.array([rng.choice(k, p=q) for q in prob], dtype=np.float32)
names = ["x%d" % j for j in range(p)]
rows = 1000
params = {"objective": "multi:softprob", "num_class": k, "max_depth": 6, "eta": 0.1,
          "nthread": 1, "seed": 1, "tree_method": "hist"}
booster = xgb.train(params, xgb.DMatrix(x[rows:], label=y[rows:], feature_names=names), 100)
os.makedirs(out, exist_ok=True)
booster.save_model(os.path.join(out, "model.json"))
np.savetxt(os.path.join(out, "rows.csv"), x[:rows], delimiter=",", header=",".join(names), comments="",
           fmt="%.9g")
np.savetxt(os.path.join(out, "y.csv"), y[:rows].astype(int), header="y", comments="", fmt="%d")
d = xgb.DMatrix(x[:rows], feature_names=names, nthread=1)
booster.set_param({"nthread": 1})
best = float("inf")
for _ in range(repeats):
    start = time.process_time()
    booster.predict(d, pred_contribs=True)
    best = min(best, time.process_time() - start)
print("%.6f" % best)
