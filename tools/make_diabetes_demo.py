#!/usr/bin/python3
"""Regenerates the bundled demo data: an XGBoost model of scikit-learn's
diabetes data and 150 rows of those data, with the features' own names
(age, sex, bmi, bp, s1 ... s6).

Trains a 30-tree reg:squarederror booster (depth 4) on all 442 rows with
missing values planted in x (12% of the cells), and writes under
inst/extdata/:
  diabetes_xgb.json     the booster, as xgboost saves it
  diabetes_sample.csv   150 of the rows (NA marks a missing value) and their
                        response in column y
Run with Debian's python3 (packages python3-xgboost, python3-sklearn):

    /usr/bin/python3 tools/make_diabetes_demo.py [--out DIR] [--names f]

`--names f` names the features f0 ... f9 instead (the names xgboost gives
by default), for comparing with the test fixtures of the same recipe.
"""
import argparse
import os

import numpy as np
import xgboost as xgb
from sklearn.datasets import load_diabetes


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default=os.path.join(here, "..", "inst", "extdata"))
    ap.add_argument("--names", choices=["real", "f"], default="real")
    args = ap.parse_args()

    rng = np.random.default_rng(20261216)
    data = load_diabetes()
    x = data.data.astype(np.float64)
    y = data.target.astype(np.float64)
    x[rng.random(x.shape) < 0.12] = np.nan
    if args.names == "real":
        names = list(data.feature_names)
    else:
        names = ["f%d" % j for j in range(x.shape[1])]

    dtrain = xgb.DMatrix(x, label=y, missing=np.nan, feature_names=names)
    params = {"objective": "reg:squarederror", "max_depth": 4, "eta": 0.3,
              "base_score": float(y.mean()), "nthread": 1, "seed": 1}
    booster = xgb.train(params, dtrain, num_boost_round=30)
    os.makedirs(args.out, exist_ok=True)
    booster.save_model(os.path.join(args.out, "diabetes_xgb.json"))

    rows = rng.choice(x.shape[0], size=150, replace=False)
    with open(os.path.join(args.out, "diabetes_sample.csv"), "w") as f:
        f.write(",".join(names + ["y"]) + "\n")
        for xi, yi in zip(x[rows], y[rows]):
            cells = ["NA" if np.isnan(v) else repr(float(v)) for v in xi]
            f.write(",".join(cells + [repr(float(yi))]) + "\n")


if __name__ == "__main__":
    main()
