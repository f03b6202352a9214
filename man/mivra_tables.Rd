\name{mivra_tables}
\alias{mivra_tables}
\title{Evaluation tables for the general-tree decomposition}
\usage{
mivra_tables(n)
}
\arguments{
\item{n}{Largest number of evaluation points, a single non-negative whole number.}
}
\value{
A list with the complex matrices \code{V} (inverse Vandermonde rows applied
to the Shapley weights) and \code{Z} (roots of unity), each of \code{n + 1}
rows and \code{n} columns.
}
\description{
Builds the inverse Vandermonde table \code{V} and the roots-of-unity table
\code{Z} for every number of evaluation points up to \code{n}. Row \code{d}
serves polynomials of degree below \code{d}: for such a polynomial \eqn{P},
\eqn{\sum_r V_{d,r} P(Z_{d,r})} is the Shapley-weighted sum of its
coefficients.
}
\examples{
tabs <- mivra_tables(4)
Re(sum(tabs$V[4, ]))  # 1/4
}
