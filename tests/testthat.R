library(testthat)
library(mivra)

test_check("mivra")
