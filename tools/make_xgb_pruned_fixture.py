#!/usr/bin/python3
"""Regenerates the fixture of an XGBoost model with pruned nodes.

With gamma = 100, xgboost prunes splits whose gain is too small after growing
them, and keeps the pruned nodes in the saved arrays, unreachable from the
root (tree_param num_deleted > 0). Trains such a booster on scikit-learn's
bundled diabetes data (raw response, default tree method) and writes under
tests/testthat/fixtures/:
  xgb_pruned_model.json     the booster, as xgboost saves it
  xgb_pruned_x.csv          the rows explained (NA marks a missing value)
  xgb_pruned_contribs.csv   xgboost's pred_contribs (last column: bias)
  xgb_pruned_pred.csv       xgboost's predictions
Rows are single-precision numbers written with repr(), which R reads back
exactly. Run with Debian's python3 (packages python3-xgboost, python3-sklearn):
    /usr/bin/python3 tools/make_xgb_pruned_fixture.py
"""
import json
import os

import numpy as np
import xgboost as xgb
from sklearn.datasets import load_diabetes

from fixture_csv import write_matrix

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "testthat", "fixtures")
data = load_diabetes()
x = data.data.astype(np.float32)
y = data.target.astype(np.float32)
names = [f"f{j}" for j in range(x.shape[1])]

params = {"objective": "reg:squarederror", "max_depth": 6, "eta": 0.3, "gamma": 100,
          "nthread": 1, "seed": 1}
booster = xgb.train(params, xgb.DMatrix(x, label=y, feature_names=names), num_boost_round=10)
trees = json.loads(booster.save_raw("json"))["learner"]["gradient_booster"]["model"]["trees"]
deleted = [int(t["tree_param"]["num_deleted"]) for t in trees]
assert sum(deleted) > 0, "no pruned nodes: the fixture would not exercise them"
booster.save_model(os.path.join(out, "xgb_pruned_model.json"))

# Every tenth row, some values missing so that default directions are used.
rng = np.random.default_rng(20261216)
rows = x[::10].copy()
rows[rng.random(rows.shape) < 0.1] = np.nan
d = xgb.DMatrix(rows, missing=np.nan, feature_names=names)


def save(name, arr, header):
    write_matrix(os.path.join(out, name), arr, header)


save("xgb_pruned_x.csv", rows, names)
save("xgb_pruned_contribs.csv", booster.predict(d, pred_contribs=True), names + ["bias"])
save("xgb_pruned_pred.csv", booster.predict(d), ["pred"])
print("deleted nodes per tree:", deleted)
