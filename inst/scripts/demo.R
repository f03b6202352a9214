# mivra demo: the evaluation tables behind the general-tree decomposition.
library(mivra)
tabs <- mivra_tables(4)
cat("Inverse Vandermonde table V (rows d = 0..4):\n")
print(round(tabs$V, 6))
cat("\nRoots-of-unity table Z (rows d = 0..4):\n")
print(round(tabs$Z, 6))
cat("\nRow 4 of V read off the monomials z^j (Shapley weights 1/(4 choose(3, j))):\n")
print(round(sapply(0:3, function(j) Re(sum(tabs$V[5, ] * tabs$Z[5, ]^j))), 12))
