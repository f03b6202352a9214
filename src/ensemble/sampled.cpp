#include "ensemble/sampled.h"

#include <algorithm>

namespace mivra_ensemble {

namespace {

std::uint64_t mix(std::uint64_t z) {  // splitmix64's finaliser
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// splitmix64: the stream of one (row, tree) key.
struct Stream {
  std::uint64_t state;
  std::uint64_t next() { return mix(state += 0x9e3779b97f4a7c15ULL); }
  // Uniform in 0..n-1 for n < 2^31 (multiply-shift on the top 32 bits; the
  // bias is below n / 2^32).
  int below(int n) { return static_cast<int>(((next() >> 32) * static_cast<std::uint64_t>(n)) >> 32); }
};

// Fenwick tree over nodes 0..n-1 holding, at every node, the number of dead
// ranges that cover it: range_add marks u .. end - 1, covered(u) reads it.
void range_add(std::vector<int>& fen, int from, int end) {
  const int n = static_cast<int>(fen.size()) - 1;
  for (int i = from + 1; i <= n; i += i & -i) ++fen[i];
  for (int i = end + 1; i <= n; i += i & -i) --fen[i];
}

bool covered(const std::vector<int>& fen, int u) {
  int sum = 0;
  for (int i = u + 1; i > 0; i -= i & -i) sum += fen[i];
  return sum > 0;
}

}  // namespace

SamplePlan make_sample_plan(const PreparedTree& tree) {
  SamplePlan plan;
  const int n = tree.size;
  const int F = static_cast<int>(tree.features.size());
  plan.players = F;
  plan.parent.assign(static_cast<std::size_t>(n), -1);
  plan.end.assign(static_cast<std::size_t>(n), 0);
  plan.expectation.assign(static_cast<std::size_t>(n), 0.0);
  plan.by_player_at.assign(static_cast<std::size_t>(F) + 1, 0);
  for (int u = 0; u < n; ++u) {
    if (tree.left[u] < 0) continue;
    plan.parent[tree.left[u]] = u;
    plan.parent[tree.right[u]] = u;
    ++plan.by_player_at[tree.local[u] + 1];
  }
  // Pre-order: children come after their parent, so a reverse sweep sees
  // every subtree complete.
  for (int u = n - 1; u >= 0; --u) {
    if (tree.left[u] < 0) {
      plan.end[u] = u + 1;
      plan.expectation[u] = tree.value[u];
    } else {
      plan.end[u] = plan.end[tree.right[u]] > plan.end[tree.left[u]] ? plan.end[tree.right[u]] : plan.end[tree.left[u]];
      plan.expectation[u] = tree.prob[tree.left[u]] * plan.expectation[tree.left[u]] +
                            tree.prob[tree.right[u]] * plan.expectation[tree.right[u]];
    }
  }
  for (int k = 0; k < F; ++k) plan.by_player_at[k + 1] += plan.by_player_at[k];
  plan.by_player.resize(static_cast<std::size_t>(plan.by_player_at[F]));
  std::vector<int> fill(plan.by_player_at.begin(), plan.by_player_at.end() - 1);
  for (int u = 0; u < n; ++u) {
    if (tree.left[u] >= 0) plan.by_player[fill[tree.local[u]]++] = u;
  }
  return plan;
}

std::uint64_t sample_key(std::uint64_t seed, std::int64_t row, int tree) {
  std::uint64_t h = mix(seed + 0x632be59bd9b4e019ULL);
  h = mix(h ^ static_cast<std::uint64_t>(row));
  return mix(h ^ (static_cast<std::uint64_t>(tree) * 0x9e3779b97f4a7c15ULL));
}

void random_permutation(std::uint64_t& state, int n, int* order) {
  Stream rng{state};
  for (int k = 0; k < n; ++k) order[k] = k;
  for (int k = n - 1; k > 0; --k) std::swap(order[k], order[rng.below(k + 1)]);
  state = rng.state;
}

void prepare_row(const PreparedTree& tree, const SamplePlan& plan, const unsigned* goes_left, int lane,
                 SampleScratch& s) {
  const int n = tree.size;
  s.lane = lane;
  s.masks = plan.players <= 64;
  s.dirty.assign((static_cast<std::size_t>(n) + 63) / 64, 0);
  if (!s.masks) return;
  s.away.resize(static_cast<std::size_t>(n));
  s.away[0] = 0;
  for (int u = 0; u < n; ++u) {
    if (tree.left[u] < 0) continue;
    const std::uint64_t bit = std::uint64_t(1) << tree.local[u];
    const bool left = (goes_left[u] >> lane) & 1U;
    s.away[tree.left[u]] = s.away[u] | (left ? 0 : bit);
    s.away[tree.right[u]] = s.away[u] | (left ? bit : 0);
  }
}

void walk_permutation(const PreparedTree& tree, const SamplePlan& plan, const unsigned* goes_left, const int* order,
                      bool reverse, double c, double* increments, SampleScratch& s, double* values) {
  const int F = plan.players;
  const int n = tree.size;
  const int lane = s.lane;
  std::uint64_t* dirty = s.dirty.data();
  auto is_dirty = [&](int a) { return (dirty[a >> 6] >> (a & 63)) & 1U; };
  auto row_child = [&](int u) { return (goes_left[u] >> lane) & 1U ? tree.left[u] : tree.right[u]; };
  s.value.assign(plan.expectation.begin(), plan.expectation.end());
  if (!s.masks) s.dead.assign(static_cast<std::size_t>(n) + 1, 0);
  s.known.assign(static_cast<std::size_t>(F), 0);
  std::uint64_t known_mask = 0;
  double v = s.value[0];
  for (int step = 0; step < F; ++step) {
    const int k = order[reverse ? F - 1 - step : step];
    s.known[k] = 1;
    if (s.masks) known_mask |= std::uint64_t(1) << k;
    bool changed = false;
    for (int b = plan.by_player_at[k]; b < plan.by_player_at[k + 1]; ++b) {
      const int u = plan.by_player[b];
      // Skipped when a known split above (this player's included) sends the
      // row elsewhere.
      if (s.masks ? (s.away[u] & known_mask) != 0 : covered(s.dead, u)) continue;
      if (!s.masks) {
        const int other = row_child(u) == tree.left[u] ? tree.right[u] : tree.left[u];
        range_add(s.dead, other, plan.end[other]);
      }
      // u and the ancestors not yet marked are recomputed below.
      for (int a = u; a >= 0 && !is_dirty(a); a = plan.parent[a]) dirty[a >> 6] |= std::uint64_t(1) << (a & 63);
      changed = true;
    }
    // Children before parents: pre-order puts every child after its
    // parent, so the marked nodes are recomputed from the highest down.
    if (changed) {
      for (int w = (n - 1) >> 6; w >= 0; --w) {
        while (dirty[w]) {
          const int bit = 63 - __builtin_clzll(dirty[w]);
          dirty[w] &= ~(std::uint64_t(1) << bit);
          const int a = (w << 6) + bit;
          const int l = tree.left[a], r = tree.right[a];
          s.value[a] = s.known[tree.local[a]] ? s.value[row_child(a)] : tree.prob[l] * s.value[l] + tree.prob[r] * s.value[r];
        }
      }
    }
    const double next = s.value[0];
    if (increments) increments[k] = (next - c) * (next - c) - (v - c) * (v - c);
    if (values) values[k] = next;
    v = next;
  }
}

void sample_squares(const PreparedTree& tree, const SamplePlan& plan, const unsigned* goes_left, int lane, double c,
                    std::uint64_t key, int pairs, double* t2, double* var, int stride, SampleScratch& s) {
  const int F = plan.players;
  if (F == 0) return;
  prepare_row(tree, plan, goes_left, lane, s);
  s.order.resize(static_cast<std::size_t>(F));
  for (int h = 0; h < 2; ++h) s.half[h].assign(static_cast<std::size_t>(F), 0.0);
  std::uint64_t state = key;
  const double inv_pairs = 1.0 / pairs;
  for (int pair = 0; pair < pairs; ++pair) {
    random_permutation(state, F, s.order.data());
    // The permutation, then its reverse.
    for (int h = 0; h < 2; ++h) walk_permutation(tree, plan, goes_left, s.order.data(), h == 1, c, s.half[h].data(), s);
    for (int k = 0; k < F; ++k) {
      const double a = s.half[0][k], b = s.half[1][k];
      t2[k * stride] += 0.5 * (a + b) * inv_pairs;
      // Var((a + b) / 2) <= Var(a) <= E[a^2] = E[(a^2 + b^2) / 2]: an upper
      // bound whatever the correlation of the two halves.
      var[k * stride] += 0.5 * (a * a + b * b) * inv_pairs * inv_pairs;
    }
  }
}

}  // namespace mivra_ensemble
