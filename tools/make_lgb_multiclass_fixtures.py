#!/usr/bin/python3
"""Writes LightGBM multiclass dumps for the tests of multiclass boosters
where LightGBM itself is not installed, from the trees of the binary
fixture lgb_binary_model.json (made by tools/make_lgb_fixtures.R with
LightGBM 4): its first 6 trees become two iterations of a 3-class model,
tree t of class t % 3, as LightGBM lays out its multiclass dumps.

    /usr/bin/python3 tools/make_lgb_multiclass_fixtures.py

Files written to --out (default tests/testthat/fixtures):
  lgb_multi_model.json  objective "multiclass num_class:3"
  lgb_ova_model.json    objective "multiclassova num_class:3 sigmoid:1.5"
Rows: those of lgb_binary_rows.csv. The trees are LightGBM's own, the
header is rewritten here, so the predictions of these models are checked
in the tests against LightGBM's prediction rule written out on the dump's
nodes (helper-lightgbm.R), not against LightGBM.
"""
import argparse
import json
import os


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default=os.path.join("tests", "testthat", "fixtures"))
    args = ap.parse_args()
    with open(os.path.join(args.out, "lgb_binary_model.json")) as f:
        dump = json.load(f)
    trees = dump["tree_info"][:6]
    for t, tree in enumerate(trees):
        tree["tree_index"] = t
    for name, objective in (("lgb_multi_model.json", "multiclass num_class:3"),
                            ("lgb_ova_model.json", "multiclassova num_class:3 sigmoid:1.5")):
        out = dict(dump, num_class=3, num_tree_per_iteration=3, objective=objective, tree_info=trees)
        with open(os.path.join(args.out, name), "w") as f:
            json.dump(out, f)


if __name__ == "__main__":
    main()
