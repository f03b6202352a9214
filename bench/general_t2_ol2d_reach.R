# Numerical reach of _mivra_T2_ol2d: the largest relative difference from
# _mivra_T2 (and from an independent elementary-symmetric oracle) on trees
# whose paths carry 4, 8, 12, 16 and 20 distinct features. Two shapes:
#   chain: one path of k splits on distinct features, a leaf beside every
#          split; every leaf pair carries at most k features (d = k);
#   fork:  the root splits on one feature, each arm is a chain over its own
#          k - 1 features; a pair of leaves from both arms carries up to
#          2k - 1 features (d = 2k - 1), while pairs within an arm carry few.
#   Rscript bench/general_t2_ol2d_reach.R build/dev/lib
args <- commandArgs(trailingOnly = TRUE)
if (length(args) > 0) .libPaths(c(args[[1]], .libPaths()))
library(mivra)

# The tree shapes and the oracle are those of the tests.
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1]))
source(file.path(here, "..", "tests", "testthat", "helper-general-trees.R"))

# Largest deviation relative to each row's largest absolute reference value.
rel <- function(got, want) max(abs(got - want) / pmax(apply(abs(want), 1, max), 1e-300))

set.seed(2026)
cat(sprintf("%-6s %3s %4s %12s %12s %12s\n", "shape", "k", "d", "ol2d vs T2", "ol2d vs DP", "T2 vs DP"))
for (shape in c("chain", "fork")) {
  for (k in c(4L, 8L, 12L, 16L, 20L)) {
    worst <- c(0, 0, 0)
    for (rep in 1:3) {
      tree <- if (shape == "chain") chain_general_tree(k) else fork_general_tree(k)
      p <- max(tree$feature) + 1L
      x <- matrix(rnorm(6 * p), 6, p)
      tabs <- mivra:::mivra_tables(p)
      a <- .Call("_mivra_T2_ol2d", x, tree, tabs$V, tabs$Z, FALSE, PACKAGE = "mivra")
      b <- .Call("_mivra_T2", x, tree, tabs$V, tabs$Z, FALSE, PACKAGE = "mivra")
      o <- pair_product_oracle(x, tree)
      worst <- pmax(worst, c(rel(a, b), rel(a, o), rel(b, o)))
    }
    d <- if (shape == "chain") k else 2L * k - 1L
    cat(sprintf("%-6s %3d %4d %12.2e %12.2e %12.2e\n", shape, k, d, worst[1], worst[2], worst[3]))
  }
}
