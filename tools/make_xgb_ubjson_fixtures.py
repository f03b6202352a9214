#!/usr/bin/python3
"""Writes XGBoost models as UBJSON (XGBoost's binary JSON) for the tests of
the UBJSON reader, each next to a route that shows what it must read as.

    /usr/bin/python3 tools/make_xgb_ubjson_fixtures.py

Uses Debian's python3-xgboost (1.7). Files written under
tests/testthat/fixtures/:
  xgb_cat_model.ubj      xgb_cat_model.json (categorical splits, NaN
                         thresholds) loaded and saved again as UBJSON
  xgb_binary_model.ubj   xgb_binary_model.json (binary:logistic) likewise
  xgb_l1_model.ubj       a reg:absoluteerror model
  xgb_huber_model.ubj    a reg:pseudohubererror model
  xgb_objectives_rows.csv  rows, then xgboost's predictions of both
                           models for them (columns l1, huber)
Loading a JSON model and saving it as UBJSON keeps every number: the UBJSON
holds the single-precision values the JSON text was written from.
"""
import os

import numpy as np
import xgboost as xgb

from fixture_csv import write_csv

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "testthat", "fixtures")

for name in ["xgb_cat_model", "xgb_binary_model"]:
    booster = xgb.Booster(model_file=os.path.join(out, name + ".json"))
    booster.save_model(os.path.join(out, name + ".ubj"))

rng = np.random.default_rng(20261218)
n = 200
x = rng.normal(size=(n, 3)).astype(np.float32)
y = (x[:, 0] + 0.5 * x[:, 1] * x[:, 2] + 0.3 * rng.standard_t(3, size=n)).astype(np.float32)
d = xgb.DMatrix(x, label=y, feature_names=["u", "v", "w"])
rows = x[:40]
preds = []
for name, objective in [("xgb_l1_model", "reg:absoluteerror"),
                        ("xgb_huber_model", "reg:pseudohubererror")]:
    params = {"objective": objective, "max_depth": 3, "eta": 0.3, "nthread": 1, "seed": 1,
              "tree_method": "exact"}
    booster = xgb.train(params, d, num_boost_round=5)
    booster.save_model(os.path.join(out, name + ".ubj"))
    preds.append(booster.predict(xgb.DMatrix(rows, feature_names=["u", "v", "w"])))
write_csv(os.path.join(out, "xgb_objectives_rows.csv"), ["u", "v", "w", "l1", "huber"],
          (list(map(float, rows[i])) + [float(preds[0][i]), float(preds[1][i])]
           for i in range(rows.shape[0])))
