\docType{package}
\name{mivra-package}
\alias{mivra}
\alias{mivra-package}
\title{Shapley Decomposition of R-Squared for Tree Ensembles}
\description{
Tells how much of a tree ensemble's explained variance each feature is
responsible for: an exact Shapley decomposition of R-squared, of the squared
error and of the squared prediction, and classic per-sample TreeSHAP values.
}
\keyword{internal}
