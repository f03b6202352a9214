# Softmax boosters: TreeSHAP per class against xgboost's pred_contribs, and
# the multinomial log-loss shares (each boosting round's K trees one game)
# against TreeSHAP, on a 3-class multi:softprob booster of 100 rounds of
# depth 6 over 20 features, 1,000 rows, one thread, CPU seconds best of 2.
# Targets: mivra_shap / pred_contribs <= 0.1; mivra_rsq / mivra_shap <= 3
# with max mc_se / se <= 0.1.
#
#   Rscript bench/multiclass.R      (from the package root; mivra installed,
#                                    Debian's /usr/bin/python3 with xgboost)
library(mivra)
source(file.path("bench", "cpu_time.R"))

dir <- file.path(tempdir(), "multiclass_bench")
xgb_cpu <- as.numeric(system2("/usr/bin/python3", c(file.path("bench", "make_xgb_multiclass.py"), dir, "2"),
                              stdout = TRUE))
model <- xgboost_model(file.path(dir, "model.json"))
x <- as.matrix(utils::read.csv(file.path(dir, "rows.csv")))
y <- utils::read.csv(file.path(dir, "y.csv"))$y

shap <- cpu_best(mivra_shap(model, x, threads = 1), 2L)
rsq <- cpu_best(mivra_rsq(model, x, y, threads = 1), 2L)
plan <- mivra_plan(model, x, y, threads = 1)
r <- rsq$value
ratio_mc <- max(r$mc_se / r$se)

cat(sprintf("Model: %d trees (%d rounds of %d), %d features, %d rows; rounds sampled: %d of %d\n",
            length(model$trees), max(model$tree_round) + 1L, model$n_classes, model$n_features,
            nrow(x), sum(plan$kernel == "sampled") / model$n_classes, max(model$tree_round) + 1L))
cat(sprintf("xgboost pred_contribs        %8.3f s\n", xgb_cpu))
cat(sprintf("mivra_shap                   %8.3f s   ratio to pred_contribs %.3f (target <= 0.1)\n",
            shap$cpu, shap$cpu / xgb_cpu))
cat(sprintf("mivra_rsq                    %8.3f s   ratio to mivra_shap %.2f (target <= 3)\n",
            rsq$cpu, rsq$cpu / shap$cpu))
cat(sprintf("max mc_se / se               %8.3f     (target <= 0.1), %d pair(s)\n", ratio_mc, r$pairs))
cat(sprintf("pseudo-R-squared %.4f, sum of shares %.4f\n", r$model_rsq, sum(r$rsq)))
