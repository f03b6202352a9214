// Shape checks of a symmetric tree against a data matrix of n_features
// columns. Each failure raises mivra::Error with the message of the first
// failing check.
#pragma once

#include "catboost/oblivious_tree.h"

// node_count == 2^(max_depth + 1) - 1, evaluated without overflow for any depth.
bool node_count_matches_depth(const ObliviousTree& tree);

// What a routine needs so that routing rows and computing leaf terms never
// reads outside an array or outside x, in this order: the node count (failing
// with the caller's own message); depth within 0..29; every array at least
// node_count long; for each level, its feature a column of x, then every node
// of the level with children 2l + 1 and 2l + 2.
void check_oblivious_tree_reads(const ObliviousTree& tree, int n_features,
                                const char* node_count_message);

// Every invariant of a valid tree, in this order: depth within 0..29; node
// count and every array exactly 2^(D+1) - 1 long; for each level its feature a
// column of x and its threshold finite, then every node of the level with
// heap children and the level's feature and threshold; leaves with negative
// child entries; covers finite and positive, outputs finite.
void check_oblivious_tree_fully(const ObliviousTree& tree, int n_features);
