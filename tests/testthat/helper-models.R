# Shared pieces of the model-interface tests.

fixture <- function(name) test_path("fixtures", name)

read_fixture_matrix <- function(name) as.matrix(utils::read.csv(fixture(name)))

# Sum over trees and rows of the change in squared error that each tree
# brings, measured against its cover-weighted expectation:
#   sum_t sum_i (r_i - l_t f_t(x_i))^2 - (r_i - l_t E f_t)^2,
# with r the residual before tree t. `tree_pred` is n x T (f_t(x_i)).
loss_change_total <- function(y, base, tree_pred, expectation, scale = 1) {
  scale <- rep_len(scale, ncol(tree_pred))
  r <- y - base
  total <- 0
  for (t in seq_len(ncol(tree_pred))) {
    f <- scale[t] * tree_pred[, t]
    total <- total + sum((r - f)^2 - (r - scale[t] * expectation[t])^2)
    r <- r - f
  }
  total
}
