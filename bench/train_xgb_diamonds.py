#!/usr/bin/python3
"""Trains an XGBoost regression booster for bench/diamonds_factors.R when the
R xgboost package is missing.

    train_xgb_diamonds.py TRAIN_CSV EVAL_CSV TYPES TREES MODEL_JSON PRED_CSV

TRAIN_CSV: the features then the response (last column), with a header;
EVAL_CSV: the features of the rows explained; TYPES: one letter per feature,
"q" (numeric) or "c" (categorical, given as codes from 0). Writes the booster
(JSON) and its predictions of the rows explained, one per line."""
import sys

import numpy as np
import xgboost as xgb


def read(path):
    with open(path) as f:
        names = [n.strip("\"") for n in f.readline().strip().split(",")]
    data = np.genfromtxt(path, delimiter=",", skip_header=1, missing_values="NA", filling_values=np.nan)
    return names, np.atleast_2d(data)


def main():
    train_csv, eval_csv, types, trees, model_json, pred_csv = sys.argv[1:7]
    names, train = read(train_csv)
    _, rows = read(eval_csv)
    types = list(types)
    features = names[:-1]
    categorical = "c" in types
    dtrain = xgb.DMatrix(train[:, :-1], label=train[:, -1], feature_names=features,
                         feature_types=types if categorical else None, enable_categorical=categorical)
    params = {"objective": "reg:squarederror", "max_depth": 6, "eta": 0.3, "nthread": 1,
              "tree_method": "hist"}
    booster = xgb.train(params, dtrain, num_boost_round=int(trees))
    booster.save_model(model_json)
    deval = xgb.DMatrix(rows, feature_names=features, feature_types=types if categorical else None,
                        enable_categorical=categorical)
    np.savetxt(pred_csv, booster.predict(deval).astype(np.float64), fmt="%.17g")


if __name__ == "__main__":
    main()
