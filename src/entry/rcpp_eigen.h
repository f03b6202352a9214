// RcppEigen for the entry layer and the readers of R lists, included as a
// system header for the same reason as common/eigen.h: Eigen's packet types
// would otherwise flood the build with -Wignored-attributes warnings.
#pragma once
#pragma GCC system_header

#include <RcppEigen.h>
