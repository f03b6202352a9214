#!/usr/bin/python3
"""Trains a small xgboost regression model and writes it, some rows and
xgboost's own TreeSHAP values for them, for the tests of compute_treeshap.

    /usr/bin/python3 tools/make_xgb_fixtures.py            # test fixtures
    /usr/bin/python3 tools/make_xgb_fixtures.py --out build/bench/large \
        --data friedman --train-rows 5000 --rows 5000 --trees 200

Uses Debian's python3-xgboost (1.7) and python3-sklearn. Files written to
--out (default tests/testthat/fixtures):
  xgb_model.json     the model, xgboost's own JSON format
  xgb_rows.csv       the rows explained, one column per feature
  xgb_contribs.csv   pred_contribs for those rows: one column per feature, then "bias"
  xgb_pred.csv       the prediction, then the leaf reached in each tree (pred_leaf)

Every value is first rounded to single precision, so the rows that xgboost
sees and the rows written out are the same numbers; the CSV files carry them
with 17 significant digits, which R reads back exactly.
"""
import argparse
import os

import numpy as np
import xgboost as xgb

from fixture_csv import write_csv
from sklearn.datasets import load_diabetes, make_friedman1


def load_data(name, n):
    if name == "diabetes":
        data = load_diabetes()
        return data.data, data.target
    x, y = make_friedman1(n_samples=n, n_features=10, noise=1.0, random_state=7)
    return x, y



def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default=os.path.join("tests", "testthat", "fixtures"))
    ap.add_argument("--data", choices=["diabetes", "friedman"], default="diabetes")
    ap.add_argument("--train-rows", type=int, default=5000, help="rows of the synthetic data")
    ap.add_argument("--rows", type=int, default=200, help="rows explained")
    ap.add_argument("--trees", type=int, default=50)
    ap.add_argument("--depth", type=int, default=6)
    args = ap.parse_args()

    x, y = load_data(args.data, args.train_rows)
    x = x.astype(np.float32)
    # Centre and scale the response: contributions of order 1 keep xgboost's
    # single-precision rounding well below the tests' tolerance.
    y = ((y - y.mean()) / y.std()).astype(np.float32)
    params = {"objective": "reg:squarederror", "max_depth": args.depth, "eta": 0.3,
              "base_score": 0.0, "nthread": 1, "seed": 1, "tree_method": "exact"}
    # The explained rows are held out when the data allow it: a training row
    # never meets a threshold (xgboost splits halfway between the values of a
    # node's rows), a held-out row on the diabetes data's grid often does.
    held_out = args.rows if args.rows < x.shape[0] else 0
    booster = xgb.train(params, xgb.DMatrix(x[held_out:], label=y[held_out:]), args.trees)

    rows = x[: args.rows]
    d = xgb.DMatrix(rows)
    contribs = booster.predict(d, pred_contribs=True)
    pred = booster.predict(d)
    leaves = booster.predict(d, pred_leaf=True).astype(np.int64)

    os.makedirs(args.out, exist_ok=True)
    booster.save_model(os.path.join(args.out, "xgb_model.json"))
    names = ["f%d" % j for j in range(x.shape[1])]
    write_csv(os.path.join(args.out, "xgb_rows.csv"), names, rows)
    write_csv(os.path.join(args.out, "xgb_contribs.csv"), names + ["bias"], contribs)
    write_csv(os.path.join(args.out, "xgb_pred.csv"),
              ["prediction"] + ["leaf%d" % t for t in range(leaves.shape[1])],
              ([p] + list(l) for p, l in zip(pred, leaves)))


if __name__ == "__main__":
    main()
