# mivra demo: which features carry the R-squared of a boosted model?
#
# A 30-tree XGBoost regression model on scikit-learn's diabetes data, with
# missing values in the features, and 150 rows of those data.
library(mivra)
model <- xgboost_model(system.file("extdata", "diabetes_xgb.json", package = "mivra"))
data <- utils::read.csv(system.file("extdata", "diabetes_sample.csv", package = "mivra"))
x <- as.matrix(data[, setdiff(names(data), "y")])
y <- data$y
print(model)

shares <- mivra_rsq(model, x, y)
print(shares)
pred <- predict(model, x)
cat(sprintf("\nModel R-squared on these rows: %.4f\n", 1 - sum((y - pred)^2) / sum((y - mean(y))^2)))

shap <- mivra_shap(model, x)
cat(sprintf("TreeSHAP: %d x %d values; row sums + baseline reproduce the predictions to %.1e\n",
            nrow(shap), ncol(shap), max(abs(rowSums(shap) + attr(shap, "baseline") - pred))))
