#!/usr/bin/python3
"""Trains a small xgboost regression model and writes it with some rows and
xgboost's own SHAP interaction values for them (pred_interactions), for the
tests of mivra_shap(interactions = TRUE).

    /usr/bin/python3 tools/make_xgb_interaction_fixtures.py

Uses Debian's python3-xgboost (1.7). Files written to tests/testthat/fixtures:
  xgb_inter_model.json  the model: 20 trees of depth 4 over 5 features, with
                        the feature names f0..f4
  xgb_inter_rows.csv    30 held-out rows, one column per feature, some missing
  xgb_inter_values.csv  pred_interactions for them: one line per row and
                        feature pair, columns row, j, k (1-based, the bias
                        last, as 6) and value

The data are rounded to single precision first, so that xgboost and the
written rows see the same numbers.
"""
import os

import numpy as np
import xgboost as xgb

from fixture_csv import write_csv

OUT = os.path.join("tests", "testthat", "fixtures")


def main():
    rng = np.random.default_rng(2027)
    n, p, rows = 600, 5, 30
    x = rng.uniform(-1, 1, size=(n, p)).astype(np.float32)
    y = (np.sin(2 * x[:, 0] * x[:, 1]) + x[:, 2] * x[:, 3] + 0.5 * x[:, 4] ** 2
         + 0.1 * rng.normal(size=n)).astype(np.float32)
    x[rng.uniform(size=x.shape) < 0.05] = np.nan
    names = ["f%d" % j for j in range(p)]
    params = {"objective": "reg:squarederror", "max_depth": 4, "eta": 0.3, "base_score": 0.2,
              "nthread": 1, "seed": 1, "tree_method": "exact"}
    booster = xgb.train(params, xgb.DMatrix(x[rows:], label=y[rows:], feature_names=names), 20)
    held = x[:rows]
    inter = booster.predict(xgb.DMatrix(held, feature_names=names), pred_interactions=True)
    os.makedirs(OUT, exist_ok=True)
    booster.save_model(os.path.join(OUT, "xgb_inter_model.json"))
    write_csv(os.path.join(OUT, "xgb_inter_rows.csv"), names, held.astype(np.float64))
    lines = ((i + 1, j + 1, k + 1, float(inter[i, j, k]))
             for i in range(rows) for j in range(p + 1) for k in range(p + 1))
    write_csv(os.path.join(OUT, "xgb_inter_values.csv"), ["row", "j", "k", "value"], lines)


if __name__ == "__main__":
    main()
