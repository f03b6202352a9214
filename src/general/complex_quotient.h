// Complex division by a divisor whose squared modulus is already known.
#pragma once

#include <cmath>
#include <complex>

// value / divisor by the plain formula; the library division, which recovers
// infinite results, is used only when the plain quotient is not finite.
inline std::complex<double> quotient(std::complex<double> value, std::complex<double> divisor,
                                     double divisor_norm) {
  const double re = (value.real() * divisor.real() + value.imag() * divisor.imag()) / divisor_norm;
  const double im = (value.imag() * divisor.real() - value.real() * divisor.imag()) / divisor_norm;
  if (std::isfinite(re) && std::isfinite(im)) return {re, im};
  return value / divisor;
}
