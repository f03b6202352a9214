#!/usr/bin/python3
"""Trains the XGBoost models of the engine benchmark on synthetic regression
data and writes them with their evaluation rows into a directory.

    /usr/bin/python3 bench/make_engine_models.py OUT_DIR [NAME ...]

With names, only those models are trained.

Writes, for each model NAME: NAME.json (the model), NAME_x.csv (5,000
evaluation rows, with a header of feature names) and NAME_y.csv (their
response, header y) and NAME_contribs.csv (xgboost's pred_contribs for
the first 100 evaluation rows, bias last, no header), which the R side
compares with mivra_shap. Features and response are in separate files because
bench/time_xgb_contribs.py reads every column of its CSV as a feature. The
data: 20,000 training rows, features uniform on [0, 1], y a nonlinear
function of every feature plus noise, so that deep trees split on many
features.
"""
import os
import sys

import numpy as np
import xgboost as xgb

N_TRAIN = 20000
N_EVAL = 5000

# name, trees, depth, features
MODELS = [
    ("d6_p20", 200, 6, 20),
    ("d8_p20", 200, 8, 20),
    ("d8_p10", 200, 8, 10),
    ("d4_p20", 1000, 4, 20),
]


def response(x, rng):
    p = x.shape[1]
    y = (10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2
         + 10 * x[:, 3] + 5 * x[:, 4])
    # Every further feature adds a smaller nonlinear term, so all are used.
    for j in range(5, p):
        y += (3.0 / (1 + j - 5) ** 0.5) * np.cos(2 * np.pi * x[:, j] + j) * x[:, (j + 1) % p]
    return y + rng.normal(scale=1.0, size=x.shape[0])


def main():
    out = sys.argv[1]
    wanted = set(sys.argv[2:])
    os.makedirs(out, exist_ok=True)
    for name, trees, depth, p in MODELS:
        if wanted and name not in wanted:
            continue
        rng = np.random.default_rng(20261216 + p)
        x = rng.uniform(size=(N_TRAIN + N_EVAL, p))
        y = response(x, rng)
        names = ["f%d" % j for j in range(p)]
        # No feature names in the model: bench/time_xgb_contribs.py builds its
        # DMatrix without names, which xgboost accepts only for such models.
        dtrain = xgb.DMatrix(x[:N_TRAIN], label=y[:N_TRAIN], nthread=1)
        params = {"max_depth": depth, "eta": 0.1, "subsample": 0.8,
                  "objective": "reg:squarederror", "tree_method": "hist",
                  "nthread": 1, "seed": 1}
        booster = xgb.train(params, dtrain, num_boost_round=trees)
        booster.save_model(os.path.join(out, name + ".json"))
        np.savetxt(os.path.join(out, name + "_x.csv"), x[N_TRAIN:], delimiter=",",
                   header=",".join(names), comments="", fmt="%.17g")
        np.savetxt(os.path.join(out, name + "_y.csv"), y[N_TRAIN:], header="y",
                   comments="", fmt="%.17g")
        deval = xgb.DMatrix(x[N_TRAIN:N_TRAIN + 100].astype(np.float32), nthread=1)
        np.savetxt(os.path.join(out, name + "_contribs.csv"),
                   booster.predict(deval, pred_contribs=True), delimiter=",", fmt="%.9g")
        print("wrote %s: %d trees, depth %d, %d features" % (name, trees, depth, p))


if __name__ == "__main__":
    main()
