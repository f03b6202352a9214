#!/usr/bin/python3
"""Trains small xgboost multiclass models and writes them, some rows, their
class codes, xgboost's predictions (probabilities and margins per class) and
its TreeSHAP values per class on the margin, for the tests of softmax
boosters.

    /usr/bin/python3 tools/make_xgb_multiclass_fixtures.py

Uses Debian's python3-xgboost (1.7). Files written to --out (default
tests/testthat/fixtures):
  xgb_multi_model.json      a 3-class multi:softprob model, xgboost's JSON
  xgb_multi_model.ubj       the same model as UBJSON
  xgb_multi_rows.csv        the rows explained, one column per feature
  xgb_multi_y.csv           their class codes 0..2 (column "y")
  xgb_multi_pred.csv        probabilities p0..p2, then margins m0..m2
  xgb_multi_contribs.csv    pred_contribs, class after class: for class c the
                            columns f0_c..f3_c, then bias_c
  xgb_multi_forest.json     a 3-class multi:softmax model with
                            num_parallel_tree 2 (6 trees per round)
  xgb_multi_forest_pred.csv its margins m0..m2 for the same rows

The base score is set to 0.2: for multiclass objectives xgboost adds it to
every class's margin as it is. Values are rounded to single precision before
xgboost sees them and written with 17 significant digits, which R reads
back exactly.
"""
import argparse
import os

import numpy as np
import xgboost as xgb

from fixture_csv import write_csv


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default=os.path.join("tests", "testthat", "fixtures"))
    ap.add_argument("--rows", type=int, default=60, help="rows explained")
    ap.add_argument("--rounds", type=int, default=6)
    ap.add_argument("--depth", type=int, default=3)
    args = ap.parse_args()

    rng = np.random.default_rng(26)
    n = 500 + args.rows
    p, k = 4, 3
    x = rng.normal(size=(n, p)).astype(np.float32)
    # Some missing values, so that default directions are read too.
    x[rng.uniform(size=(n, p)) < 0.05] = np.nan
    z = np.nan_to_num(x)
    score = np.stack([z[:, 0] - z[:, 1], 0.8 * z[:, 1] * z[:, 2], -z[:, 0] + 0.5 * (z[:, 3] > 0)], axis=1)
    prob = np.exp(score) / np.exp(score).sum(axis=1, keepdims=True)
    y = np.array([rng.choice(k, p=pr) for pr in prob], dtype=np.float32)
    names = ["f%d" % j for j in range(p)]
    train = xgb.DMatrix(x[args.rows:], label=y[args.rows:], feature_names=names)
    params = {"objective": "multi:softprob", "num_class": k, "max_depth": args.depth, "eta": 0.4,
              "base_score": 0.2, "nthread": 1, "seed": 1, "tree_method": "exact"}
    booster = xgb.train(params, train, args.rounds)
    forest = xgb.train(dict(params, objective="multi:softmax", num_parallel_tree=2, max_depth=2,
                            subsample=0.8, colsample_bynode=0.8),
                       train, 3)

    rows = x[: args.rows]
    d = xgb.DMatrix(rows, feature_names=names)
    probability = booster.predict(d)
    margin = booster.predict(d, output_margin=True)
    contribs = booster.predict(d, pred_contribs=True)  # rows x classes x (p + 1)
    forest_margin = forest.predict(d, output_margin=True)

    os.makedirs(args.out, exist_ok=True)
    booster.save_model(os.path.join(args.out, "xgb_multi_model.json"))
    booster.save_model(os.path.join(args.out, "xgb_multi_model.ubj"))
    forest.save_model(os.path.join(args.out, "xgb_multi_forest.json"))
    write_csv(os.path.join(args.out, "xgb_multi_rows.csv"), names, rows)
    write_csv(os.path.join(args.out, "xgb_multi_y.csv"), ["y"], ([int(v)] for v in y[: args.rows]))
    write_csv(os.path.join(args.out, "xgb_multi_pred.csv"),
              ["p%d" % c for c in range(k)] + ["m%d" % c for c in range(k)],
              np.hstack([probability, margin]))
    header = ["%s_%d" % (f, c) for c in range(k) for f in names + ["bias"]]
    write_csv(os.path.join(args.out, "xgb_multi_contribs.csv"), header, contribs.reshape(args.rows, -1))
    write_csv(os.path.join(args.out, "xgb_multi_forest_pred.csv"), ["m%d" % c for c in range(k)], forest_margin)


if __name__ == "__main__":
    main()
