// Eigen's dense core for the numeric cores (no decompositions are used).
//
// Eigen's SSE packet types carry vector attributes that g++ 6 and later drop
// when such a type becomes a template argument, with one -Wignored-attributes
// warning per use: hundreds per file, all inside Eigen. RcppEigen ships Eigen
// with Eigen's own silencing of that warning switched off. Marking this
// header as a system header lets the compiler treat Eigen as the library
// code it is, keeping its warnings out of the build without compiler flags
// or diagnostic pragmas; warnings in mivra's own code are still reported.
// Every Eigen include goes through here (or entry/rcpp_eigen.h).
#pragma once
#pragma GCC system_header

#include <Eigen/Core>
