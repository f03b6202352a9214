# mivra demo: which features carry the R-squared of a boosted model?
#
# A 30-tree XGBoost regression model on scikit-learn's diabetes data (age,
# sex, body mass index, blood pressure and six blood serum measurements
# s1..s6), with missing values in the features, and 150 rows of those data.
# The plot of the shares goes to the PNG file named by the environment
# variable MIVRA_DEMO_PNG, or to mivra_rsq_shares.png in the working directory.
library(mivra)
model <- xgboost_model(system.file("extdata", "diabetes_xgb.json", package = "mivra"))
data <- utils::read.csv(system.file("extdata", "diabetes_sample.csv", package = "mivra"))
x <- as.matrix(data[, setdiff(names(data), "y")])
y <- data$y
print(model)

# The shares, and on top of them the account: the model's R-squared on these
# rows = the sum of the shares + the part no feature is responsible for.
shares <- mivra_rsq(model, x, y)
print(shares)

shap <- mivra_shap(model, x)
pred <- predict(model, x)
cat(sprintf("\nTreeSHAP: %d x %d values; row sums + baseline reproduce the predictions to %.1e\n",
            nrow(shap), ncol(shap), max(abs(rowSums(shap) + attr(shap, "baseline") - pred))))

png_path <- Sys.getenv("MIVRA_DEMO_PNG", file.path(getwd(), "mivra_rsq_shares.png"))
png_type <- if (capabilities("cairo")) "cairo" else NULL
grDevices::png(png_path, width = 1600, height = 1000, res = 200, type = png_type)
if (requireNamespace("ggplot2", quietly = TRUE)) {
  print(ggplot2::autoplot(shares, top = 8))
} else {
  plot(shares, top = 8)
}
invisible(grDevices::dev.off())
cat(sprintf("Plot of the shares written to %s\n", normalizePath(png_path)))
