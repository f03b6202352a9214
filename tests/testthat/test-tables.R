roots <- function(n) native("_mivra_store_complex_root", n)
vinvc <- function(n) native("_mivra_store_complex_v_invc", n)

test_that("both tables have n + 1 rows, n columns and zeros outside the filled triangle", {
  for (n in 0:12) {
    z <- roots(n)
    v <- vinvc(n)
    expect_true(is.complex(z) && is.complex(v))
    expect_identical(dim(z), c(n + 1L, n))
    expect_identical(dim(v), c(n + 1L, n))
    if (n > 0) {
      unfilled <- outer(0:n, 0:(n - 1), function(d, r) r >= d)
      expect_true(all(z[unfilled] == 0+0i))
      expect_true(all(v[unfilled] == 0+0i))
      expect_true(all(z[2:(n + 1), 1] == 1+0i))
      expect_true(all(Im(v[2:(n + 1), 1]) == 0))
    }
  }
})

test_that("small tables match their closed forms", {
  expect_identical(roots(1L), matrix(c(0+0i, 1+0i), 2, 1))
  expect_identical(vinvc(1L), matrix(c(0+0i, 1+0i), 2, 1))
  z2 <- roots(2L)
  expect_identical(z2[3, ], c(1+0i, complex(real = cos(pi), imaginary = sin(pi))))
  v2 <- vinvc(2L)
  expect_identical(Re(v2[3, ]), c(0.5, 0))
  expect_equal(Im(v2[3, 2]), sin(-pi) / 4, tolerance = 0)
  v4 <- vinvc(4L)
  expect_equal(vinvc(3L)[4, ], c(5 / 18, 1 / 36 + sqrt(3) / 36 * 1i, 1 / 36 - sqrt(3) / 36 * 1i),
               tolerance = 1e-15)
  expect_equal(v4[5, ], c(1 / 6, 1 / 24 + 1i / 24, 0, 1 / 24 - 1i / 24), tolerance = 1e-15)
})

test_that("roots are exp(2 pi i r / d) computed from the fixed angle", {
  z <- roots(9L)
  for (d in 1:9) for (r in seq_len(d - 1)) {
    t <- (r * 6.283185307179586) / d
    expect_identical(z[d + 1, r + 1], complex(real = cos(t), imaginary = sin(t)))
  }
})

test_that("V rows read Shapley-weighted coefficient sums off the roots, for every d <= 64", {
  n <- 64L
  z <- roots(n)
  v <- vinvc(n)
  worst <- 0
  for (d in 1:n) {
    zr <- z[d + 1, 1:d]
    vr <- v[d + 1, 1:d]
    for (j in 0:(d - 1)) {
      s <- sum(vr * zr^j)
      exact <- 1 / (d * choose(d - 1, j))
      worst <- max(worst, Mod(s - exact))
    }
  }
  expect_lt(worst, 1e-13)
  expect_equal(sapply(1:n, function(d) Re(sum(v[d + 1, 1:d]))), 1 / (1:n), tolerance = 1e-13)
})

test_that("bad bounds give R errors and R keeps running", {
  expect_error(roots(-1L), "non-negative")
  expect_error(vinvc(-3L), "non-negative")
  expect_error(roots(NA_integer_), "non-negative")
  expect_error(roots(c(1L, 2L)), "Expecting a single value: [extent=2].", fixed = TRUE)
  expect_error(vinvc("a"), "Not compatible with requested type")
  expect_error(mivra:::mivra_tables(-1), "non-negative whole number")
  expect_error(mivra:::mivra_tables(NA), "non-negative whole number")
  expect_error(mivra:::mivra_tables(c(2, 3)), "non-negative whole number")
  expect_identical(dim(roots(3L)), c(4L, 3L))
})

test_that("mivra_tables returns both tables for one bound", {
  tabs <- mivra:::mivra_tables(5)
  expect_identical(names(tabs), c("V", "Z"))
  expect_identical(tabs$V, vinvc(5L))
  expect_identical(tabs$Z, roots(5L))
})

test_that("only the registered routines are reachable through .Call", {
  reg <- getDLLRegisteredRoutines("mivra")$.Call
  nm <- vapply(reg, function(r) r$name, "")
  expect_true(all(c("_mivra_store_complex_root", "_mivra_store_complex_v_invc") %in% nm))
  expect_true(all(startsWith(nm, "_mivra_")))
  expect_error(.Call("R_init_mivra", PACKAGE = "mivra"))
  expect_error(.Call("store_complex_root", 2L, PACKAGE = "mivra"))
})
