#!/usr/bin/python3
"""Regenerates the XGBoost fixtures of the R interface tests.

Trains a small reg:squarederror booster on scikit-learn's bundled diabetes
data with missing values planted in x, and writes under
tests/testthat/fixtures/:
  xgb_na_model.json     the booster, as xgboost saves it
  xgb_na_x.csv          the rows (NA marks a missing value)
  xgb_na_y.csv          their response
  xgb_na_contribs.csv   xgboost's pred_contribs (last column: bias)
  xgb_na_pred.csv       xgboost's predictions
  xgb_na_leaf.csv       the leaf each row reaches in each tree (pred_leaf)
Run with Debian's python3 (packages python3-xgboost, python3-sklearn).
"""
import os

import numpy as np
import xgboost as xgb
from sklearn.datasets import load_diabetes

from fixture_csv import write_matrix

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "testthat", "fixtures")
rng = np.random.default_rng(20261216)
data = load_diabetes()
x = data.data.astype(np.float64)
y = data.target.astype(np.float64)
x[rng.random(x.shape) < 0.12] = np.nan

dtrain = xgb.DMatrix(x, label=y, missing=np.nan, feature_names=[f"f{j}" for j in range(x.shape[1])])
params = {"objective": "reg:squarederror", "max_depth": 4, "eta": 0.3, "base_score": float(y.mean()),
          "nthread": 1, "seed": 1}
booster = xgb.train(params, dtrain, num_boost_round=30)
booster.save_model(os.path.join(out, "xgb_na_model.json"))

rows = rng.choice(x.shape[0], size=150, replace=False)
xs, ys = x[rows], y[rows]
dtest = xgb.DMatrix(xs, missing=np.nan, feature_names=dtrain.feature_names)


def save(name, arr, header=None):
    write_matrix(os.path.join(out, name), arr, header)


names = dtrain.feature_names
save("xgb_na_x.csv", xs, names)
save("xgb_na_y.csv", ys, ["y"])
save("xgb_na_contribs.csv", booster.predict(dtest, pred_contribs=True), names + ["bias"])
save("xgb_na_pred.csv", booster.predict(dtest), ["pred"])
save("xgb_na_leaf.csv", booster.predict(dtest, pred_leaf=True),
     [f"t{t}" for t in range(booster.num_boosted_rounds())])
