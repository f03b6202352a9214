#!/usr/bin/python3
"""Trains a small xgboost regression model with categorical splits and writes
it, some rows and xgboost's own predictions and TreeSHAP values for them, for
the tests of xgboost_model() on categorical features.

    /usr/bin/python3 tools/make_xgb_categorical_fixtures.py

Uses Debian's python3-xgboost (1.7). The features are a number, a
categorical feature of six categories (split by sets of categories:
max_cat_to_onehot = 4 is below its six categories) and one of three (split one
category against the others); the six-category one has missing values.
Files written to tests/testthat/fixtures:
  xgb_cat_model.json     the model, xgboost's own JSON format
  xgb_cat_rows.csv       the rows explained: held-out rows, then rows with a
                         category never seen, a negative value, fractions and
                         a huge value; NA marks a missing value
  xgb_cat_contribs.csv   pred_contribs for those rows: one column per feature, then "bias"
  xgb_cat_pred.csv       the prediction, then the leaf reached in each tree (pred_leaf)

Every value is first rounded to single precision, so the rows that xgboost
sees and the rows written out are the same numbers; the CSV files carry them
with 17 significant digits, which R reads back exactly.
"""
import os

import numpy as np
import xgboost as xgb

from fixture_csv import write_csv

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "testthat", "fixtures")



def main():
    rng = np.random.default_rng(20240611)
    n, held_out = 400, 60
    num = rng.normal(size=n)
    c6 = rng.integers(0, 6, size=n).astype(np.float64)
    c3 = rng.integers(0, 3, size=n).astype(np.float64)
    effect6 = np.array([0.0, 1.5, -1.0, 0.5, 1.5, -0.5])
    y = num + effect6[c6.astype(int)] + 0.8 * (c3 == 1) + rng.normal(scale=0.2, size=n)
    c6[rng.random(n) < 0.08] = np.nan
    x = np.column_stack([num, c6, c3]).astype(np.float32)
    y = ((y - y.mean()) / y.std()).astype(np.float32)
    types = ["q", "c", "c"]
    params = {"objective": "reg:squarederror", "max_depth": 4, "eta": 0.3, "base_score": 0.0,
              "nthread": 1, "seed": 1, "tree_method": "hist", "max_cat_to_onehot": 4}
    train = xgb.DMatrix(x[held_out:], label=y[held_out:], feature_names=["num", "c6", "c3"],
                        feature_types=types, enable_categorical=True)
    booster = xgb.train(params, train, num_boost_round=15)

    edge = np.array([[0.3, 7, 1], [-0.2, -1, 0], [0.1, 2.7, 1.5], [0.5, -0.5, 2],
                     [-1.0, 1e9, 0], [0.0, np.nan, 1], [1.2, 4, -3]], dtype=np.float32)
    rows = np.vstack([x[:held_out], edge])
    d = xgb.DMatrix(rows, feature_names=["num", "c6", "c3"], feature_types=types,
                    enable_categorical=True)
    contribs = booster.predict(d, pred_contribs=True)
    pred = booster.predict(d)
    leaves = booster.predict(d, pred_leaf=True).astype(np.int64)

    os.makedirs(OUT, exist_ok=True)
    booster.save_model(os.path.join(OUT, "xgb_cat_model.json"))
    names = ["num", "c6", "c3"]
    write_csv(os.path.join(OUT, "xgb_cat_rows.csv"), names, rows)
    write_csv(os.path.join(OUT, "xgb_cat_contribs.csv"), names + ["bias"], contribs)
    write_csv(os.path.join(OUT, "xgb_cat_pred.csv"),
              ["prediction"] + ["leaf%d" % t for t in range(leaves.shape[1])],
              ([p] + list(l) for p, l in zip(pred, leaves)))


if __name__ == "__main__":
    main()
