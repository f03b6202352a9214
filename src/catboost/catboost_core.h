// The shared core of the CatBoost routines: the symmetric tree record with its
// level splits and leaf index, the per-leaf T0/T2 terms and mask projection,
// the tree shape checks and the quantized routing plan of a forest. Plain
// C++: the reader of R lists lives in
// oblivious_tree_reader.h.
#pragma once

#include "catboost/leaf_terms.h"
#include "catboost/oblivious_tree.h"
#include "catboost/routing_plan.h"
#include "catboost/tree_checks.h"
