#include "ensemble/sampled.h"

#include <algorithm>
#include <cstring>

#include "common/fail.h"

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
  plan.node.assign(static_cast<std::size_t>(n), SampleNode{});
  plan.expectation.assign(static_cast<std::size_t>(n), 0.0);
  plan.by_player_at.assign(static_cast<std::size_t>(F) + 1, 0);
  for (int u = 0; u < n; ++u) {
    if (tree.left[u] < 0) continue;
    if (tree.left[u] != u + 1) mivra::internal("Tree %d is not in pre-order.", tree.index + 1);
    SampleNode& d = plan.node[u];
    d.right = tree.right[u];
    d.local = tree.local[u];
    d.p_left = tree.prob[u + 1];
    d.p_right = tree.prob[d.right];
    plan.node[u + 1].parent = u;
    plan.node[d.right].parent = u;
    plan.splits.push_back(u);
    ++plan.by_player_at[tree.local[u] + 1];
  }
  // Pre-order: children come after their parent, so a reverse sweep sees
  // every subtree complete.
  for (int u = n - 1; u >= 0; --u) {
    SampleNode& d = plan.node[u];
    if (tree.left[u] < 0) {
      d.end = u + 1;
      plan.expectation[u] = tree.value[u];
    } else {
      d.end = plan.node[d.right].end;
      plan.expectation[u] = tree.prob[tree.left[u]] * plan.expectation[tree.left[u]] +
                            tree.prob[tree.right[u]] * plan.expectation[tree.right[u]];
    }
  }
  for (int k = 0; k < F; ++k) plan.by_player_at[k + 1] += plan.by_player_at[k];
  plan.by_player.resize(static_cast<std::size_t>(plan.by_player_at[F]));
  std::vector<int> fill(plan.by_player_at.begin(), plan.by_player_at.end() - 1);
  for (int u : plan.splits) plan.by_player[fill[tree.local[u]]++] = u;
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
  s.live.resize(plan.by_player.size());
  if (!s.masks) return;
  s.away.resize(static_cast<std::size_t>(n));
  std::uint64_t* away = s.away.data();
  away[0] = 0;
  for (int u : plan.splits) {
    const SampleNode& d = plan.node[u];
    const std::uint64_t bit = std::uint64_t(1) << d.local;
    const std::uint64_t left = std::uint64_t(0) - ((goes_left[u] >> lane) & 1U);  // all ones when the row goes left
    away[u + 1] = away[u] | (bit & ~left);
    away[d.right] = away[u] | (bit & left);
  }
}

namespace {

// One permutation's walk over `columns` trees of one structure (the m
// siblings of sample_sibling_squares(), or one tree): value holds their
// subtree expectations node-major (value[u * columns + i] for tree i),
// starting with no player known. After each player k becomes known,
// step(k, value) sees the root's values value[0 .. columns - 1]. Columns is
// the number of trees when fixed at compile time (1 for a single tree, whose
// walk is the hot loop of deep forests), or 0 for m trees at run time.
template <int Columns, class Step>
void walk_columns(const PreparedTree& tree, const SamplePlan& plan, int m, const unsigned* goes_left,
                  const int* order, bool reverse, double* value, SampleScratch& s, Step&& step) {
  const int columns = Columns > 0 ? Columns : m;
  const int F = plan.players;
  const int n = tree.size;
  const int lane = s.lane;
  const SampleNode* node = plan.node.data();
  if (!s.masks) s.dead.assign(static_cast<std::size_t>(n) + 1, 0);
  s.known.assign(static_cast<std::size_t>(F), 0);
  const unsigned char* known = s.known.data();
  int* live = s.live.data();
  // A known split weighs the row's branch by 1 and the other by 0, which
  // gives the row's branch's value exactly; the weights are picked by bit
  // masks rather than branches, which would be mispredicted. One pair of
  // weights serves every tree.
  auto recompute = [&](int a) {
    const SampleNode& d = node[a];
    const std::uint64_t is_known = std::uint64_t(0) - known[d.local];
    const std::uint64_t left = std::uint64_t(0) - ((goes_left[a] >> lane) & 1U);
    const std::uint64_t one = 0x3ff0000000000000ULL;  // the bits of 1.0
    std::uint64_t pl, pr;
    std::memcpy(&pl, &d.p_left, sizeof pl);
    std::memcpy(&pr, &d.p_right, sizeof pr);
    pl = (pl & ~is_known) | (one & left & is_known);
    pr = (pr & ~is_known) | (one & ~left & is_known);
    double wl, wr;
    std::memcpy(&wl, &pl, sizeof wl);
    std::memcpy(&wr, &pr, sizeof wr);
    double* to = value + static_cast<std::size_t>(a) * columns;
    const double* l = value + static_cast<std::size_t>(a + 1) * columns;
    const double* r = value + static_cast<std::size_t>(d.right) * columns;
    for (int i = 0; i < columns; ++i) to[i] = wl * l[i] + wr * r[i];
  };
  std::uint64_t known_mask = 0;
  for (int walked = 0; walked < F; ++walked) {
    const int k = order[reverse ? F - 1 - walked : walked];
    s.known[k] = 1;
    int count = 0;
    if (s.masks) {
      known_mask |= std::uint64_t(1) << k;
      // Kept unless a known split above (this player's included) sends the
      // row elsewhere.
      for (int b = plan.by_player_at[k]; b < plan.by_player_at[k + 1]; ++b) {
        const int u = plan.by_player[b];
        live[count] = u;
        count += (s.away[u] & known_mask) == 0;
      }
    } else {
      for (int b = plan.by_player_at[k]; b < plan.by_player_at[k + 1]; ++b) {
        const int u = plan.by_player[b];
        if (covered(s.dead, u)) continue;
        const int other = (goes_left[u] >> lane) & 1U ? node[u].right : u + 1;
        range_add(s.dead, other, node[other].end);
        live[count++] = u;
      }
    }
    // Children before parents, each node once: from the last live node in
    // pre-order up to (not including) the first ancestor it shares with the
    // live node before it, which recomputes that one later; the first live
    // node goes up to the root.
    for (int i = count - 1; i >= 0; --i) {
      const int next = i > 0 ? live[i - 1] : -1;
      int a = live[i];
      recompute(a);
      for (a = node[a].parent; a >= 0 && !(next >= a && next < node[a].end); a = node[a].parent) recompute(a);
    }
    step(k, static_cast<const double*>(value));
  }
}

// The trees' subtree expectations with no player known, node-major in
// s.value (as walk_columns() reads them).
template <int Columns>
double* start_values(const PreparedTree& tree, const SamplePlan* const* plans, int m, SampleScratch& s) {
  const int columns = Columns > 0 ? Columns : m;
  const int n = tree.size;
  if (columns == 1) {
    s.value.assign(plans[0]->expectation.begin(), plans[0]->expectation.end());
    return s.value.data();
  }
  s.value.resize(static_cast<std::size_t>(n) * columns);
  double* value = s.value.data();
  for (int i = 0; i < columns; ++i) {
    const double* e = plans[i]->expectation.data();
    for (int u = 0; u < n; ++u) value[static_cast<std::size_t>(u) * columns + i] = e[u];
  }
  return value;
}

// walk_permutation() for m trees: increments[i * F + k] as
// walk_permutation() writes increments[k] for tree i, with c[i] its midpoint.
void walk_siblings(const PreparedTree& tree, const SamplePlan* const* plans, int m, const unsigned* goes_left,
                   const int* order, bool reverse, const double* c, double* increments, SampleScratch& s) {
  const int F = plans[0]->players;
  double* value = start_values<0>(tree, plans, m, s);
  s.root.assign(value, value + m);
  double* v = s.root.data();
  walk_columns<0>(tree, *plans[0], m, goes_left, order, reverse, value, s, [&](int k, const double* root) {
    for (int i = 0; i < m; ++i) {
      const double next = root[i];
      increments[static_cast<std::size_t>(i) * F + k] = (next - c[i]) * (next - c[i]) - (v[i] - c[i]) * (v[i] - c[i]);
      v[i] = next;
    }
  });
}

// sample_sibling_squares() for `columns` trees (Columns as walk_columns()
// takes it): sample_squares() is the case of one tree, whose bound of the
// sum is its own.
template <int Columns>
void sample_columns(const PreparedTree& tree, const SamplePlan* const* plans, int m, const unsigned* goes_left,
                    int lane, const double* c, std::uint64_t key, int pairs, double* t2, std::int64_t tree_stride,
                    double* var, int stride, SampleScratch& s) {
  const int columns = Columns > 0 ? Columns : m;
  const SamplePlan& plan = *plans[0];
  const int F = plan.players;
  if (F == 0) return;
  prepare_row(tree, plan, goes_left, lane, s);
  s.order.resize(static_cast<std::size_t>(F));
  for (int h = 0; h < 2; ++h) s.half[h].assign(static_cast<std::size_t>(F) * columns, 0.0);
  std::uint64_t state = key;
  const double inv_pairs = 1.0 / pairs;
  for (int pair = 0; pair < pairs; ++pair) {
    random_permutation(state, F, s.order.data());
    // The permutation, then its reverse.
    for (int h = 0; h < 2; ++h) {
      // One tree's walk stays a call of its own: inlined here, its hot loop
      // ran a few per cent slower.
      if constexpr (Columns == 1) {
        walk_permutation(tree, plan, goes_left, s.order.data(), h == 1, c[0], s.half[h].data(), s);
      } else {
        walk_siblings(tree, plans, m, goes_left, s.order.data(), h == 1, c, s.half[h].data(), s);
      }
    }
    for (int k = 0; k < F; ++k) {
      double a_sum = 0.0, b_sum = 0.0;
      for (int i = 0; i < columns; ++i) {
        const double a = s.half[0][static_cast<std::size_t>(i) * F + k];
        const double b = s.half[1][static_cast<std::size_t>(i) * F + k];
        t2[i * tree_stride + k * stride] += 0.5 * (a + b) * inv_pairs;
        a_sum += a;
        b_sum += b;
      }
      // Var((a + b) / 2) <= Var(a) <= E[a^2] = E[(a^2 + b^2) / 2]: an upper
      // bound whatever the correlation of the two halves; for siblings, of
      // the sum over the trees, whose halves share their permutations.
      var[k * stride] += 0.5 * (a_sum * a_sum + b_sum * b_sum) * inv_pairs * inv_pairs;
    }
  }
}

}  // namespace

void walk_permutation(const PreparedTree& tree, const SamplePlan& plan, const unsigned* goes_left, const int* order,
                      bool reverse, double c, double* increments, SampleScratch& s, double* values) {
  const SamplePlan* plans[1] = {&plan};
  double* value = start_values<1>(tree, plans, 1, s);
  double v = value[0];
  walk_columns<1>(tree, plan, 1, goes_left, order, reverse, value, s, [&](int k, const double* root) {
    const double next = root[0];
    if (increments) increments[k] = (next - c) * (next - c) - (v - c) * (v - c);
    if (values) values[k] = next;
    v = next;
  });
}

void sample_squares(const PreparedTree& tree, const SamplePlan& plan, const unsigned* goes_left, int lane, double c,
                    std::uint64_t key, int pairs, double* t2, double* var, int stride, SampleScratch& s) {
  const SamplePlan* plans[1] = {&plan};
  sample_columns<1>(tree, plans, 1, goes_left, lane, &c, key, pairs, t2, 0, var, stride, s);
}

void sample_sibling_squares(const PreparedTree& tree, const SamplePlan* const* plans, int m,
                            const unsigned* goes_left, int lane, const double* c, std::uint64_t key, int pairs,
                            double* t2, std::int64_t tree_stride, double* var, int stride, SampleScratch& s) {
  sample_columns<0>(tree, plans, m, goes_left, lane, c, key, pairs, t2, tree_stride, var, stride, s);
}

}  // namespace mivra_ensemble
