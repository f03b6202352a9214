/*
 * Keeps the permutation weights of a path up to date in place, with one pass over the path per
 * operation. unwind_path and unwound_path_sum solve the recurrence of extend_path backwards, the
 * first writing each weight back and the second only adding it up, so a change to the factors in
 * one must be mirrored in the other two.
 */
#include "treeshap/path_element.h"

void extend_path(PathElement* path, int length, double zero_fraction, double one_fraction,
                 int feature_index) {
  const int d = length;
  path[d] = PathElement{feature_index, zero_fraction, one_fraction, d == 0 ? 1.0 : 0.0};
  const double d1 = static_cast<double>(d + 1);
  // Runs downwards so that path[j - 1] still holds its old weight when path[j] reads it. Extending
  // the lone root (weight 1) with fractions zero 0.5 and one 1 gives path[1] = 1/2 and path[0] =
  // 0.5 / 2 = 0.25.
  for (int j = d; j >= 1; --j) {
    path[j].pweight += one_fraction * path[j - 1].pweight * static_cast<double>(j) / d1;
    path[j - 1].pweight = zero_fraction * path[j - 1].pweight * static_cast<double>(d + 1 - j) / d1;
  }
}

void unwind_path(PathElement* path, int length, int k) {
  const double z = path[k].zero_fraction;
  const double o = path[k].one_fraction;
  const double len = static_cast<double>(length);
  double next = path[length - 1].pweight;
  for (int j = length - 2; j >= 0; --j) {
    const double rest = static_cast<double>(length - 1 - j);
    if (o != 0.0) {
      // The old weight is saved before it is overwritten, because the next lower size still needs
      // it.
      const double t = path[j].pweight;
      path[j].pweight = next * len / (static_cast<double>(j + 1) * o);
      next = t - path[j].pweight * z * rest / len;
    } else {
      path[j].pweight = path[j].pweight * len / (z * rest);
    }
  }
  // The weights stay in place; only the split descriptions move down.
  for (int j = k; j < length - 1; ++j) {
    path[j].feature_index = path[j + 1].feature_index;
    path[j].zero_fraction = path[j + 1].zero_fraction;
    path[j].one_fraction = path[j + 1].one_fraction;
  }
}

double unwound_path_sum(const PathElement* path, int length, int e) {
  const double z = path[e].zero_fraction;
  const double o = path[e].one_fraction;
  const double len = static_cast<double>(length);
  double total = 0.0;
  if (o != 0.0) {
    double next = path[length - 1].pweight;
    for (int j = length - 2; j >= 0; --j) {
      const double t = next * len / (static_cast<double>(j + 1) * o);
      total += t;
      next = path[j].pweight - t * z * static_cast<double>(length - 1 - j) / len;
    }
  } else {
    for (int j = 0; j <= length - 2; ++j) {
      total += path[j].pweight * len / (z * static_cast<double>(length - 1 - j));
    }
  }
  return total;
}
