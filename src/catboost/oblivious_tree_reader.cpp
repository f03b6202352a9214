/*
 * Copies trees from R lists into plain C++ records, so later steps need no R objects.
 */
#include "catboost/oblivious_tree_reader.h"

#include <vector>

ObliviousTree list_to_oblivious_tree(const Rcpp::List& tree_list) {
  // Fields are looked up by name, so their order in the list is free; a missing name or a value
  // that cannot be converted raises an Rcpp exception.
  ObliviousTree tree;
  tree.children_left = Rcpp::as<std::vector<int>>(tree_list["children_left"]);
  tree.children_right = Rcpp::as<std::vector<int>>(tree_list["children_right"]);
  tree.feature = Rcpp::as<std::vector<int>>(tree_list["feature"]);
  tree.threshold = Rcpp::as<std::vector<double>>(tree_list["threshold"]);
  tree.n_node_samples = Rcpp::as<std::vector<double>>(tree_list["n_node_samples"]);
  tree.value = Rcpp::as<std::vector<double>>(tree_list["value"]);
  tree.max_depth = Rcpp::as<int>(tree_list["max_depth"]);
  tree.node_count = Rcpp::as<int>(tree_list["node_count"]);
  return tree;
}

ObliviousTree oblivious_tree_of_model(const Rcpp::List& model, R_xlen_t t) {
  // t counts from 0, unlike R's own indexing.
  const Rcpp::List tree_list = model[t];
  return list_to_oblivious_tree(tree_list);
}
