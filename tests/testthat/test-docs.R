# The help pages of the installed package: every page of an exported function
# shows how to use it, and internal helpers stay out of the namespace.

rd_sections <- function(rd) vapply(rd, function(s) attr(s, "Rd_tag"), "")
rd_values <- function(rd, tag) {
  vapply(rd[rd_sections(rd) == tag], function(s) trimws(paste(unlist(s), collapse = "")), "")
}

test_that("every help page of an exported function or method has examples", {
  pages <- tools::Rd_db("mivra")
  exported <- getNamespaceExports("mivra")
  s3 <- getNamespaceInfo("mivra", "S3methods")
  aliases <- lapply(pages, rd_values, "\\alias")
  public <- vapply(aliases, function(a) any(a %in% c(exported, paste(s3[, 1], s3[, 2], sep = "."))),
                   TRUE)
  # Every export has a page, so the pages checked below cover them all.
  expect_setequal(intersect(unlist(aliases[public]), exported), exported)
  no_examples <- names(pages)[public & !vapply(pages, function(rd) {
    "\\examples" %in% rd_sections(rd)
  }, TRUE)]
  expect_identical(no_examples, character())
})

test_that("the evaluation tables are internal", {
  expect_false("mivra_tables" %in% getNamespaceExports("mivra"))
  expect_true(is.function(mivra:::mivra_tables))
})
