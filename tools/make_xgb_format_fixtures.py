#!/usr/bin/python3
"""Writes two tiny XGBoost models for the tests of the formats xgboost_model() reads.

    /usr/bin/python3 tools/make_xgb_format_fixtures.py

Files written under tests/testthat/fixtures/:
  xgb_tiny.ubj          a two-tree reg:squarederror booster saved as UBJSON
                        (XGBoost's binary JSON)
  xgb_tiny.json         the same booster saved as JSON
  xgb_categorical.json  a two-tree booster trained on a pandas categorical
                        column, so that its trees hold categorical splits
Run with Debian's python3 (packages python3-xgboost, python3-pandas).
"""
import os

import numpy as np
import pandas as pd
import xgboost as xgb

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "testthat", "fixtures")
rng = np.random.default_rng(20261216)
n = 60
params = {"objective": "reg:squarederror", "max_depth": 2, "nthread": 1, "seed": 1}

x = rng.normal(size=(n, 2)).astype(np.float32)
y = (x[:, 0] - x[:, 1]).astype(np.float32)
booster = xgb.train(params, xgb.DMatrix(x, label=y, feature_names=["a", "b"]), num_boost_round=2)
booster.save_model(os.path.join(out, "xgb_tiny.ubj"))
booster.save_model(os.path.join(out, "xgb_tiny.json"))

df = pd.DataFrame({"num": rng.normal(size=n),
                   "cat": pd.Categorical(rng.choice(["u", "v", "w"], size=n))})
yc = df["num"].to_numpy() + 2.0 * (df["cat"] == "v").to_numpy()
# max_cat_to_onehot = 1 makes xgboost partition the categories (a set of
# categories per split) rather than split one category against the rest.
booster = xgb.train(dict(params, tree_method="hist", max_cat_to_onehot=1),
                    xgb.DMatrix(df, label=yc, enable_categorical=True), num_boost_round=2)
booster.save_model(os.path.join(out, "xgb_categorical.json"))
