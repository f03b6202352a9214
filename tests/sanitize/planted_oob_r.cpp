// A deliberate out-of-bounds read reached through .Call: R running the
// sanitizer build must stop on it.
#include <Rinternals.h>

#include <vector>

extern "C" SEXP planted_oob(SEXP k) {
  std::vector<double> v(4, 1.0);
  return Rf_ScalarReal(v.data()[Rf_asInteger(k)]);
}
