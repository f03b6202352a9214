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

// Parent of every prepared node (-1 at the root).
std::vector<int> parents(const PreparedTree& tree) {
  std::vector<int> parent(static_cast<std::size_t>(tree.size), -1);
  for (int u = 0; u < tree.size; ++u) {
    if (tree.left[u] < 0) continue;
    parent[tree.left[u]] = u;
    parent[tree.right[u]] = u;
  }
  return parent;
}

}  // namespace

std::int64_t leaf_plan_entries(const PreparedTree& tree) {
  const std::vector<int> parent = parents(tree);
  std::int64_t entries = 0;
  std::vector<int> seen(tree.features.size(), -1);
  for (int u = 0; u < tree.size; ++u) {
    if (tree.left[u] >= 0) continue;
    for (int v = parent[u]; v >= 0; v = parent[v]) {
      if (seen[tree.local[v]] != u) ++entries;
      seen[tree.local[v]] = u;
    }
  }
  return entries;
}

LeafPlan make_leaf_plan(const PreparedTree& tree) {
  LeafPlan plan;
  const int F = static_cast<int>(tree.features.size());
  plan.players = F;
  const std::vector<int> parent = parents(tree);
  std::vector<int> entry_of(static_cast<std::size_t>(F), -1);  // entry of each player in the current leaf
  std::vector<std::vector<std::pair<int, unsigned char>>> nodes_of;
  for (int u = 0; u < tree.size; ++u) {
    if (tree.left[u] >= 0) continue;
    const int leaf = static_cast<int>(plan.leaf_value.size());
    plan.leaf_value.push_back(tree.value[u]);
    const std::size_t first = plan.entry_leaf.size();
    for (int child = u, v = parent[u]; v >= 0; child = v, v = parent[v]) {
      const int k = tree.local[v];
      int e = entry_of[k];
      if (e < 0 || static_cast<std::size_t>(e) < first) {
        e = static_cast<int>(plan.entry_leaf.size());
        entry_of[k] = e;
        plan.entry_leaf.push_back(leaf);
        plan.entry_prob.push_back(1.0);
        nodes_of.emplace_back();
      }
      plan.entry_prob[e] *= tree.prob[child];
      nodes_of[e].push_back({v, static_cast<unsigned char>(tree.left[v] == child)});
    }
    double q = 1.0;
    int z = 0;
    for (std::size_t e = first; e < plan.entry_leaf.size(); ++e) {
      if (plan.entry_prob[e] > 0.0) q *= plan.entry_prob[e]; else ++z;
    }
    plan.leaf_q0.push_back(q);
    plan.leaf_z0.push_back(z);
  }
  const std::size_t entries = plan.entry_leaf.size();
  for (const double prob : plan.entry_prob) plan.entry_inverse.push_back(prob > 0.0 ? 1.0 / prob : 0.0);
  plan.entry_node_at.assign(entries + 1, 0);
  for (std::size_t e = 0; e < entries; ++e) {
    plan.entry_node_at[e + 1] = plan.entry_node_at[e] + static_cast<int>(nodes_of[e].size());
    for (const auto& nd : nodes_of[e]) {
      plan.node.push_back(nd.first);
      plan.left.push_back(nd.second);
    }
  }
  // Entries grouped by player, in entry order.
  std::vector<int> player_of_entry(entries);
  plan.by_player_at.assign(static_cast<std::size_t>(F) + 1, 0);
  for (std::size_t e = 0; e < entries; ++e) {
    player_of_entry[e] = tree.local[plan.node[plan.entry_node_at[e]]];
    ++plan.by_player_at[player_of_entry[e] + 1];
  }
  for (int k = 0; k < F; ++k) plan.by_player_at[k + 1] += plan.by_player_at[k];
  plan.by_player.resize(entries);
  std::vector<int> fill(plan.by_player_at.begin(), plan.by_player_at.end() - 1);
  for (std::size_t e = 0; e < entries; ++e) plan.by_player[fill[player_of_entry[e]]++] = static_cast<int>(e);
  return plan;
}

std::uint64_t sample_key(std::uint64_t seed, std::int64_t row, int tree) {
  std::uint64_t h = mix(seed + 0x632be59bd9b4e019ULL);
  h = mix(h ^ static_cast<std::uint64_t>(row));
  return mix(h ^ (static_cast<std::uint64_t>(tree) * 0x9e3779b97f4a7c15ULL));
}

void sample_squares(const LeafPlan& plan, const unsigned* goes_left, int lane, double c, std::uint64_t key,
                    int pairs, double* t2, double* var, int stride, SampleScratch& s) {
  const int F = plan.players;
  if (F == 0) return;
  const std::size_t entries = plan.entry_leaf.size();
  s.agrees.resize(entries);
  for (std::size_t e = 0; e < entries; ++e) {
    unsigned char ok = 1;
    for (int a = plan.entry_node_at[e]; a < plan.entry_node_at[e + 1]; ++a) {
      ok &= static_cast<unsigned char>(((goes_left[plan.node[a]] >> lane) & 1U) == plan.left[a]);
    }
    s.agrees[e] = ok;
  }
  s.order.resize(static_cast<std::size_t>(F));
  for (int h = 0; h < 2; ++h) s.half[h].assign(static_cast<std::size_t>(F), 0.0);
  Stream rng{key};
  const double inv_pairs = 1.0 / pairs;
  for (int pair = 0; pair < pairs; ++pair) {
    for (int k = 0; k < F; ++k) s.order[k] = k;
    for (int k = F - 1; k > 0; --k) std::swap(s.order[k], s.order[rng.below(k + 1)]);
    for (int h = 0; h < 2; ++h) {
      // The permutation, then its reverse.
      s.q.assign(plan.leaf_q0.begin(), plan.leaf_q0.end());
      s.z.assign(plan.leaf_z0.begin(), plan.leaf_z0.end());
      double v = 0.0;
      for (std::size_t l = 0; l < s.q.size(); ++l) {
        if (s.z[l] == 0) v += plan.leaf_value[l] * s.q[l];
      }
      double* half = s.half[h].data();
      for (int step = 0; step < F; ++step) {
        const int k = s.order[h == 0 ? step : F - 1 - step];
        double dv = 0.0;
        for (int b = plan.by_player_at[k]; b < plan.by_player_at[k + 1]; ++b) {
          const int e = plan.by_player[b];
          const int l = plan.entry_leaf[e];
          const double before = s.z[l] == 0 ? s.q[l] : 0.0;
          // The entry's factor goes from its probability to 0 or 1.
          if (plan.entry_inverse[e] > 0.0) s.q[l] *= plan.entry_inverse[e]; else --s.z[l];
          if (!s.agrees[e]) ++s.z[l];
          const double after = s.z[l] == 0 ? s.q[l] : 0.0;
          dv += plan.leaf_value[l] * (after - before);
        }
        const double old_sq = (v - c) * (v - c);
        v += dv;
        half[k] = (v - c) * (v - c) - old_sq;
      }
    }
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
