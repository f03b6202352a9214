// Core-level timing of the fast R-squared replay against the leaf-cached one
// on 100,000 rows x 500 trees of depth 6 over 50 features, without R: the
// plan, the replay and the with_sd variant separately (best of 3).
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include <Eigen/Dense>

#include "catboost/catboost_core.h"
#include "catboost/fast_r2.h"
#include "catboost/leaf_cache.h"
#include "catboost/r2_leaf_cached.h"
#include "random_symmetric_tree.h"

namespace {

// Keeps the smallest of three wall times, the one least disturbed by other load on the machine.
// The callable runs three times, so whatever it adds to outer variables is added three times.
template <class F>
double best_of_3(F&& run) {
  double best = 1e300;
  for (int rep = 0; rep < 3; ++rep) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (s < best) best = s;
  }
  return best;
}

}  // namespace

int main() {
  const int n = 100000, p = 50, n_trees = 500, depth = 6;
  std::mt19937 rng(1);
  std::normal_distribution<double> normal(0.0, 1.0);
  Eigen::MatrixXd x(n, p);
  // Fills x in storage order, column after column. With the fixed seed, the order of the draws
  // decides the data, so moving this loop past another use of rng changes every input.
  for (Eigen::Index j = 0; j < x.size(); ++j) x.data()[j] = normal(rng);
  std::vector<double> y(n);
  for (int i = 0; i < n; ++i) y[i] = x(i, 0) - 0.5 * x(i, 1) + normal(rng);
  std::vector<ObliviousTree> trees;
  for (int t = 0; t < n_trees; ++t) trees.push_back(random_tree(rng, depth, p, 0.7));

  // Each timed body adds a result here and the total is printed, so the compiler cannot drop the
  // work as unused.
  double sink = 0.0;
  const double t_plan = best_of_3([&] {
    std::vector<mivra_catboost_core::TreeRouteSpec> specs;
    // Turning trees into specs is timed too, because fast_r2_sums does the same before it builds
    // its plan.
    for (const ObliviousTree& t : trees) specs.push_back(route_spec_of_tree(t));
    const auto plan = mivra_catboost_core::build_quantized_routing_plan(
        x.data(), n, p, true, specs, std::vector<int>(p, 0));
    sink += plan.tree_routes.size();
  });
  const double t_fast = best_of_3([&] {
    sink += fast_r2_sums(x.data(), y.data(), n, p, trees, 0.0, false).loss_sum[0];
  });
  const double t_sd = best_of_3([&] {
    sink += fast_r2_sums(x.data(), y.data(), n, p, trees, 0.0, true).loss_sum[0];
  });
  const double t_cached = best_of_3([&] {
    // Fresh vectors in each repetition make every replay start from prediction 0, matching the
    // base value 0.0 given to fast_r2_sums.
    std::vector<double> pred(n, 0.0), loss_sum(p, 0.0);
    std::vector<int> leaf_of_row;
    LeafCache cache;
    for (const ObliviousTree& t : trees) {
      add_tree_r2_leaf_cached(t, x, y.data(), pred, loss_sum, leaf_of_row, cache);
    }
    sink += loss_sum[0];
  });
  std::printf("rows %d, trees %d, depth %d, features %d (core only, no R)\n", n, n_trees, depth, p);
  std::printf("routing plan alone:      %.3f s\n", t_plan);
  std::printf("fast (plan + replay):    %.3f s\n", t_fast);
  std::printf("fast with per-row shares: %.3f s\n", t_sd);
  std::printf("leaf-cached replay:      %.3f s\n", t_cached);
  // A ratio above 1 means the fast replay took less time than the leaf-cached one.
  std::printf("leaf-cached / fast:      %.2f   (checksum %.6g)\n", t_cached / t_fast, sink);
  return 0;
}
