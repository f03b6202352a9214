#include "ensemble/subset_values.h"

#include <algorithm>

#include "common/interrupt.h"

namespace mivra_ensemble {

namespace {
// Tables from this size on are long enough for a poll at every node to cost
// nothing; smaller ones are polled by the callers, once per row and tree.
constexpr std::size_t kPollTableSize = 4096;
}  // namespace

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
  // Over many players one row's tables take long: polls node by node.
  if (size >= kPollTableSize) mivra::poll_interrupt(size);
}

}  // namespace mivra_ensemble
