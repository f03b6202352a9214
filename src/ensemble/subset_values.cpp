#include "ensemble/subset_values.h"

#include <algorithm>

namespace mivra_ensemble {

void subtree_values(const PreparedTree& tree, const unsigned char* left, int u, double* out, double* below,
                    std::size_t size) {
  if (tree.left[u] < 0) {
    std::fill(out, out + size, tree.value[u]);
    return;
  }
  double* l = below;
  double* r = below + size;
  subtree_values(tree, left, tree.left[u], l, below + 2 * size, size);
  subtree_values(tree, left, tree.right[u], r, below + 2 * size, size);
  const std::size_t bit = std::size_t(1) << tree.local[u];
  const double pl = tree.prob[tree.left[u]], pr = tree.prob[tree.right[u]];
  const double* known = left[u] ? l : r;
  for (std::size_t s = 0; s < size; ++s) out[s] = (s & bit) ? known[s] : pl * l[s] + pr * r[s];
}

}  // namespace mivra_ensemble
