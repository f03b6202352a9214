#!/usr/bin/python3
"""Trains a small xgboost binary:logistic model and writes it, some rows,
their labels, xgboost's predicted probabilities and its TreeSHAP values on
the margin, for the tests of binary classifiers.

    /usr/bin/python3 tools/make_xgb_binary_fixtures.py

Uses Debian's python3-xgboost (1.7). Files written to --out (default
tests/testthat/fixtures):
  xgb_binary_model.json     the model, xgboost's own JSON format
  xgb_binary_rows.csv       the rows explained, one column per feature
  xgb_binary_y.csv          their 0/1 labels (column "y")
  xgb_binary_pred.csv       the predicted probability, then the margin (log-odds)
  xgb_binary_contribs.csv   pred_contribs for those rows (on the margin): one
                            column per feature, then "bias"

The base score is set to 0.3, a probability: xgboost keeps it as such in
the JSON, and the margin starts at logit(0.3).
Values are rounded to single precision before xgboost sees them and
written with 17 significant digits, which R reads back exactly.
"""
import argparse
import os

import numpy as np
import xgboost as xgb

from fixture_csv import write_csv



def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default=os.path.join("tests", "testthat", "fixtures"))
    ap.add_argument("--rows", type=int, default=120, help="rows explained")
    ap.add_argument("--trees", type=int, default=20)
    ap.add_argument("--depth", type=int, default=3)
    args = ap.parse_args()

    rng = np.random.default_rng(11)
    n = 600 + args.rows
    x = rng.normal(size=(n, 4)).astype(np.float32)
    margin = 1.2 * x[:, 0] - 0.8 * x[:, 1] + 0.6 * x[:, 0] * x[:, 2] + 0.3 * (x[:, 3] > 0)
    y = (rng.uniform(size=n) < 1 / (1 + np.exp(-margin))).astype(np.float32)
    params = {"objective": "binary:logistic", "max_depth": args.depth, "eta": 0.3,
              "base_score": 0.3, "nthread": 1, "seed": 1, "tree_method": "exact"}
    # The explained rows are held out of the training data.
    booster = xgb.train(params, xgb.DMatrix(x[args.rows:], label=y[args.rows:]), args.trees)

    rows = x[: args.rows]
    d = xgb.DMatrix(rows)
    prob = booster.predict(d)
    marg = booster.predict(d, output_margin=True)
    contribs = booster.predict(d, pred_contribs=True)

    os.makedirs(args.out, exist_ok=True)
    booster.save_model(os.path.join(args.out, "xgb_binary_model.json"))
    names = ["f%d" % j for j in range(x.shape[1])]
    write_csv(os.path.join(args.out, "xgb_binary_rows.csv"), names, rows)
    write_csv(os.path.join(args.out, "xgb_binary_y.csv"), ["y"], ([int(v)] for v in y[: args.rows]))
    write_csv(os.path.join(args.out, "xgb_binary_pred.csv"), ["probability", "margin"], zip(prob, marg))
    write_csv(os.path.join(args.out, "xgb_binary_contribs.csv"), names + ["bias"], contribs)


if __name__ == "__main__":
    main()
