# Shared pieces of the model-interface tests.

fixture <- function(name) test_path("fixtures", name)

read_fixture_matrix <- function(name) as.matrix(utils::read.csv(fixture(name)))

# Sum over trees and rows of the change in squared error that each centred
# tree g_t = l_t (f_t - E f_t) brings (E f_t: its cover-weighted expectation),
#   sum_t sum_i (r_i - g_t(x_i))^2 - r_i^2,
# with r the residual before tree t, from y less the model's expectation.
# `tree_pred` is n x T (f_t(x_i)).
loss_change_total <- function(y, base, tree_pred, expectation, scale = 1) {
  scale <- rep_len(scale, ncol(tree_pred))
  # The centred trees in order from the model's expectation: their changes
  # add up to the squared error of the predictions less that of E F.
  r <- y - base - sum(scale * expectation)
  total <- 0
  for (t in seq_len(ncol(tree_pred))) {
    g <- scale[t] * (tree_pred[, t] - expectation[t])
    total <- total + sum((r - g)^2 - r^2)
    r <- r - g
  }
  total
}
