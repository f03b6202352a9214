#' Per-feature shares of R-squared
#'
#' Decomposes the R-squared of a tree ensemble over its features with exact
#' Shapley values. Each tree's share of the change in every row's squared
#' error is split among the features, and the shares are summed over rows
#' and trees and divided by the total sum of squares of `y`. A boosted
#' ensemble's trees are added in the order they were fitted, each centred on
#' its expected output; a forest's trees, which are averaged, each get their
#' Shapley value over the trees. Either way the shares are properties of the
#' model: they do not change when the same model is written another way (a
#' constant moved between the base score and the trees, the trees of a
#' forest reordered), see `trees`.
#'
#' @param model A `mivra_model` from an adapter ([xgboost_model()],
#'   [lightgbm_model()], [gbm_model()], [catboost_model()], [ranger_model()],
#'   [randomforest_model()], [general_trees_model()] or
#'   [symmetric_trees_model()]), or a fit the verbs read with
#'   [as_mivra_model()]: a `ranger`, `randomForest`, `gbm`, `xgb.Booster` or
#'   `lgb.Booster` object, a caret `train` fit (see [caret_model()]), or a
#'   parsnip `model_fit` or trained `workflow` (see [tidymodels_model()]).
#' @param x Numeric matrix or data frame of features; a data frame may hold
#'   factor or character columns for the features a ranger or randomForest
#'   fit saw as factors, read as the fit read them (see [ranger_model()]).
#'   Its columns are matched
#'   to the model's features by name when the model has feature names (extra
#'   columns are ignored); an `x` without column names is taken by position
#'   and must have one column per feature. A model without feature names of
#'   its own (an XGBoost file without `feature_names`, a list model built
#'   without `feature_names`) refuses a named `x` unless `by_position = TRUE`
#'   or its columns are named as the model's features (`x1`, `x2`, ...) in
#'   that order. A feature whose name several columns of `x` carry is
#'   refused rather than one of them picked; with `by_position = TRUE` names
#'   are not looked at, so repeated names are accepted there.
#' @param y Numeric response, one value per row of `x` (required: a missing
#'   or `NULL` `y` is an error). For a model of a ranger probability forest
#'   or a randomForest classifier, the classes themselves (factor or
#'   character), read as the 0/1 indicator of the model's class, or that
#'   indicator as 0/1 numbers (other numbers, class codes say, are refused).
#'   For a binary classifier (logit link), 0/1 numbers, logical, or a
#'   two-level factor (its second level is class 1). A classifier whose
#'   pseudo-R-squared or Brier skill score on the rows is below zero (worse
#'   than predicting the class frequencies) gives a warning of class
#'   `mivra_warning` that says how `y` was read, since `y` coded the other
#'   way round is the usual cause. For a model of K >= 3 classes (a forest
#'   read for all its classes, see [ranger_model()]): the classes, a factor
#'   or character matched by label to the model's classes (the order of the
#'   factor's levels plays no part), or, for a model without labels, the
#'   codes 0..K-1; a label outside
#'   the classes, or a factor with more levels than the model has classes,
#'   is refused. For a multiclass booster (xgboost `multi:softprob` or
#'   `multi:softmax`, LightGBM `multiclass` or `multiclassova`, whose records
#'   carry no labels): the class codes 0..K-1 the booster was trained on, or
#'   a factor whose levels are the classes in order (level k is code k - 1);
#'   a gbm `"multinomial"` fit takes its classes by label.
#' @param ... For a fitted model, its adapter's options (see
#'   [as_mivra_model()]): `train_x` (required) for ranger and randomForest
#'   fits, the data the forest was trained on, which the covers of its
#'   branches are counted on; `class` for a ranger probability forest or a
#'   randomForest classifier, as in
#'   [ranger_model()] (for a model of K classes converted already, `class`
#'   takes that class's output alone, see [as_mivra_model()]); `n.trees` for
#'   gbm fits. A caret fit needs none (see
#'   [caret_model()]). Any other argument is an error.
#' @param groups A named list of feature sets, given by name or position,
#'   e.g. `list(colour = c("red", "green", "blue"))` for the dummies of one
#'   factor; each group is then one player, with its exact Shapley value (not
#'   the sum of its members' values), and features in no group stay players
#'   of their own. Results are named by the groups and the remaining
#'   features, in the order of their first feature. `"predictors"` groups
#'   the columns of a framework's fit by the user's variables it made them
#'   from (the dummy columns of a caret formula's factor or of a recipe's
#'   `step_dummy()`; see [caret_model()] and [tidymodels_model()]).
#' @param threads The number of threads; the default uses every core this
#'   process may use (as `parallelly::availableCores()` counts them when
#'   parallelly is installed, so one per future worker), and results are
#'   identical for any thread count.
#' @param by_position `TRUE` matches the columns of `x` to the model's
#'   features by position, ignoring their names (`x` must then have exactly
#'   one column per feature, in the order the model was trained on); default
#'   `FALSE`.
#' @param chunks The number of chunks of rows to send to the workers of the
#'   current [future::plan()]; the default is one chunk per worker (one
#'   without a plan). Chunks start at multiples of 1,024 rows and their
#'   results are put together in row order, so they equal a single-process
#'   run bit for bit; `threads` then applies within each worker.
#' @param trees The rule over trees, see Details. `"sequential"`, the
#'   default for boosted ensembles (XGBoost, LightGBM, gbm, CatBoost): each
#'   tree is judged where boosting fitted it, on the residual the trees
#'   before it leave, with every tree centred on its expected output.
#'   `"symmetric"`, the default for ensembles that average their trees
#'   (ranger, randomForest, LightGBM random forests), whose trees have no
#'   order: each tree gets its Shapley value over the trees. For the whole
#'   model at once, with no trees in the game at all, use `game = "model"`.
#' @param method How each tree's squared-prediction term is computed:
#'   `"exact"`; `"sampled"`, by antithetic pairs of feature permutations (see
#'   Details); or `"auto"` (default), exact unless the exact tables of a tree
#'   would cost several times as much as sampling it (deep trees over many
#'   features).
#' @param pairs Antithetic pairs of permutations per row and sampled tree
#'   (for the symmetric rule of a binary classifier, pairs of orders of the
#'   trees per row); by default a pilot run with one pair chooses enough pairs (up to 64) for
#'   the Monte Carlo error of every share to stay within a tenth of its
#'   standard error over rows. The second run then recomputes only the
#'   trees the pilot sampled, keeping the other trees' shares from the
#'   pilot, when those (one number per row and feature) fit in 1 GiB; the
#'   result is the same as a run given those pairs. The whole-model game
#'   and the symmetric rule of a binary classifier, which sample every tree,
#'   are run again whole.
#' @param seed With the row and the tree, it sets the permutations (default
#'   1), so results for one seed are identical on any number of threads or
#'   chunks.
#' @param game `"trees"` (default), each tree's game combined by the rule
#'   over trees; or `"model"`, the whole-model game (see Details), computed
#'   exactly for up to 16 players (features, or groups; up to 20 with
#'   `method = "exact"`) and sampled beyond, or with `method = "sampled"`.
#' @param interactions `TRUE` to add the pairwise interaction shares
#'   (`interactions`, `interactions_se`; see "Interaction shares" in Details).
#' @details
#' **The shares.** Every tree t (of weight \eqn{w_t}) enters the model as
#' its centred tree \eqn{g_t = w_t (f_t - E f_t)}, its deviation from its own
#' expected output \eqn{E f_t}; the levels (the base score and every
#' \eqn{w_t E f_t}) add up to the model's expected output \eqn{E F}, the
#' `baseline` of [mivra_shap()]. Row i's squared error moves, when tree t
#' is added, from \eqn{\rho^2} to \eqn{(\rho - g_t(x_i))^2}, with \eqn{\rho}
#' the residual the tree meets. That change is split among the features by
#' Shapley values of a game whose value for a set S of features is the
#' row's squared error when the centred tree outputs
#' \eqn{w_t (E[f_t | x_S] - E f_t)}, its expectation given the features in S
#' (the path-dependent expectation, branches weighed by their training
#' covers).
#'
#' **The rule over trees** (`trees`) sets the residual each tree meets.
#' `"sequential"`: the centred trees are added in the order they were fitted
#' by boosting, starting from the model's expected output; \eqn{\rho} is
#' \eqn{y - E F} minus the centred trees before t. `"symmetric"`: every
#' tree gets its Shapley value over the trees of the game whose value for a
#' set of trees is the row's squared error when those trees give their
#' outputs and the others their expectations; that is the same per-tree
#' change with \eqn{\rho = y - E F - \frac12 \sum_{s \ne t} g_s(x_i)}.
#' Both rules give shares that are properties of the model: they do not
#' change when a constant moves between the base score and the leaves of
#' any tree, or between trees, or between `y` and the model's level (a
#' model fitted to `y + c`), nor for the other class of a two-class
#' probability forest; the symmetric shares do not depend on the order of
#' the trees either. The sequential shares of a forest do (they follow the
#' order the trees happen to be listed in), which is why averaging
#' ensembles default to the symmetric rule, and boosted ensembles, whose
#' trees were fitted one on the residual of the others, to the sequential
#' rule. Which to use: the default of the model; `game = "model"` when the
#' question is about the model's function alone, whatever its trees.
#' Feature j's share is minus the sum of its parts over
#' rows and trees, divided by the total sum of squares
#' \eqn{SST = \sum_i (y_i - \bar y)^2}. A positive share is explained
#' variance the feature brings; a negative share means that, on these rows,
#' the feature's splits make the squared error larger than the trees'
#' expectations would (typically overfitting, or rows unlike the training
#' data).
#'
#' **The account.** The shares sum to the model's R-squared on these rows,
#' `model_rsq` \eqn{= 1 - \sum_i (y_i - \hat y_i)^2 / SST}, less the part
#' that no feature is responsible for, `unattributed`. Under every rule and
#' game the shares add up to the reduction in squared error from the
#' model's expected output \eqn{E F} (the `baseline` of [mivra_shap()]) to
#' its predictions, over SST, so `unattributed` is
#' \eqn{-n (\bar y - E F)^2 / SST}, the cost of the model's expected output
#' being off the mean of `y` (never positive), and
#' `sum(rsq) + unattributed == model_rsq`.
#'
#' **The whole-model game** (`game = "model"`) gives each row's squared error
#' \eqn{v(S) = (y - base - \sum_t w_t E[f_t | x_S])^2} with the same features
#' S known in every tree at once, and splits \eqn{v(all) - v(\emptyset)} by
#' its Shapley values. It belongs to the model's function, not to how the
#' trees are written (splitting a tree into two half-weight copies leaves it
#' unchanged, which the per-tree rules do not), and it serves as the
#' reference for the per-tree rules. Exact, its cost grows as \eqn{2^p} per
#' row; sampled, each antithetic pair of permutations of all the players is
#' walked through every tree (the same permutation in every tree, as the
#' game asks); the tangent of the loss at the midpoint of the model's
#' expected output and its prediction is split exactly (by the model's
#' TreeSHAP values) and only the rest is sampled, with the Monte Carlo error
#' reported as for sampled trees. Its account is that of the per-tree rules.
#'
#' **Sampled trees.** The squared-prediction term of a tree is estimated
#' without bias from antithetic pairs of feature permutations (one
#' permutation and its reverse), drawn afresh for every row and tree, with
#' the midpoint c of the tree's expectation and the row's prediction as a
#' control variate: \eqn{v(S)^2 = (v(S) - c)^2 + 2 c v(S) - c^2}, and the last
#' two terms are computed exactly. The sampled part adds up to zero over the
#' features for every permutation, so the account stays exact. `mc_se` is a
#' conservative estimate of each share's Monte Carlo standard error; it is
#' included in `se`. The print-out says how many trees were sampled, with
#' how many pairs.
#'
#' **The spread.** `se` is the standard error of each share as an estimate
#' over rows: with \eqn{l_{ij}} feature j's per-row share of the squared
#' error (see [mivra_loss()]), \eqn{\sqrt{n \, var_i(l_{ij})} / SST}.
#'
#' **Binary classifiers.** A model with the logit link (XGBoost
#' `binary:logistic`, gbm `"bernoulli"`, or [general_trees_model()] with
#' `link = "logit"`) outputs the margin \eqn{m = base + \sum_t w_t f_t(x)}, the
#' log-odds of class 1, and is judged by the log-loss of a 0/1 `y` (logical,
#' or a two-level factor whose second level is class 1):
#' \eqn{l(y, m) = \log(1 + e^m) - y m}. `model_rsq` is then McFadden's
#' pseudo-R-squared \eqn{1 - LL_{model} / LL_{null}}, with the null model
#' always predicting the mean of `y`, and the shares split it by the
#' sequential rule: the centred trees are added in order from the model's
#' expected margin \eqn{E F}, tree t meets the running margin \eqn{m_t}
#' (\eqn{E F} and the centred trees before it), and row i's change in
#' log-loss, \eqn{l(y_i, m_t + g_t(x_i)) - l(y_i, m_t)}, is split among the
#' features by the Shapley values of
#' \eqn{u(S) = l(y_i, m_t + w_t (E[f_t | x_S] - E f_t))}. Since the log-loss is not
#' quadratic, these come from each tree's table of \eqn{E[f_t | x_S]} over
#' all subsets S of its features (or `groups`), for trees over at most 12 of
#' them; `method = "exact"` refuses wider trees. With `method = "auto"` a
#' wider tree, or one whose table would cost several times as much as
#' sampling, is sampled, and `method = "sampled"` samples every tree: the
#' tangent of the log-loss at the midpoint of \eqn{E f_t} and \eqn{f_t(x_i)}
#' is split exactly (by TreeSHAP), and the rest by antithetic pairs of
#' permutations of the tree's features, whose steps add up to the row's
#' exact change, with `pairs`, `seed` and `mc_se` as for sampled squares.
#' The shares are minus the sums over rows and trees divided by the null
#' model's log-loss (`SST` holds it, and the result's `loss` is
#' `"log-loss"`); the account and `se` are as above, `unattributed` being the
#' log-loss of the model's expected margin against the null model's. The
#' shares do not change when a constant moves between the base score and
#' the trees, or between trees. The whole-model game (`game = "model"`) takes
#' \eqn{v(S) = l(y_i, base + \sum_t w_t E[f_t | x_S])}, exact or sampled as for
#' squared error. The symmetric rule (`trees = "symmetric"`, the default for
#' averaging ensembles) gives each tree its Shapley value over the trees of
#' the game whose value for a set of trees is the row's log-loss when those
#' trees give their outputs and the others their expectations: the mean,
#' over orders of the trees, of the tree's change at the margin it meets in
#' the order (from the model's expected margin), split among its features by
#' its own game at that margin. Having no closed form, it is estimated per
#' row from `pairs` antithetic pairs of orders (an order and its reverse,
#' keyed by `seed` and the row; with two trees one pair is every order),
#' with `mc_se` as for sampled trees. Under these two too,
#' `unattributed` is the log-loss of the model's expected margin against the
#' null model's. [mivra_shap()] gives TreeSHAP values on the margin (attribute
#' `scale`: `"margin (log-odds)"`), and `predict()` the probability (`type =
#' "link"` for the margin).
#'
#' **Forests of K classes.** A model of K >= 3 class probabilities (a forest
#' read for all its classes) is judged by the squared error summed over the
#' rows and the classes against the 0/1 indicators \eqn{y_{ik}} of the
#' classes, the pooled Brier score; `SST` is
#' \eqn{\sum_k \sum_i (y_{ik} - \bar y_k)^2} and `model_rsq` the pooled Brier
#' skill score. Class k's trees play their games against class k's
#' residual (under either rule over trees), and every feature's shares of
#' all the classes are added up, so that its share is the sum over classes
#' of its share of that class's Brier skill score weighted by
#' \eqn{SST_k / SST}. The account holds as above. The printed result and
#' `as.data.frame()` (column `decomposed`) name the score and its classes;
#' with `class =`, the shares are of that class's Brier skill score, named
#' likewise. The whole-model game (`game = "model"`) is refused for such
#' models.
#'
#' **Multiclass boosters.** A softmax model of K classes (xgboost
#' `multi:softprob` and `multi:softmax`, LightGBM `multiclass`, gbm
#' `"multinomial"`) has one margin per class, tree t adding to the margin of
#' its class; it is judged by the multinomial log-loss of the class codes
#' \eqn{y_i}, \eqn{l(y, m) = \log \sum_c e^{m_c} - m_y}, and `model_rsq` is
#' McFadden's pseudo-R-squared against the null model that predicts the
#' class frequencies of `y` (`SST` holds its log-loss). The trees fitted
#' together in one boosting round (K trees, times `num_parallel_tree` in
#' xgboost) are one step: the margins start at the model's expected margins
#' \eqn{E F} (per class, its base score and its trees' expectations), and
#' round r, meeting margins m, splits row i's change in loss among the
#' features by the Shapley values of
#' \eqn{u(S) = l(y_i, m + \sum_{t \in r} w_t (E[f_t | x_S] - E f_t) e_{c(t)})},
#' after which m moves by the round's centred outputs. The shares add up to
#' the loss from \eqn{E F} to the predictions (so `unattributed` is the
#' log-loss of the expected margins against the null model's), and they do
#' not depend on how a round's trees are listed. Exact from tables over the
#' round's features (or groups) for rounds over at most 12 of them
#' (`method = "exact"` refuses wider rounds); with `method = "auto"` a wider
#' round, or one whose tables would cost several times as much, is sampled,
#' and `method = "sampled"` samples every round: the tangent of the loss at
#' the midpoint of the round's margins is split exactly (by the trees'
#' TreeSHAP values times the loss's gradient) and the rest by antithetic
#' pairs of permutations of the round's features, walked for a row with a
#' probability that grows with the rest's curvature against the tangent
#' (at least 1/16; per `pair`), each other row giving every feature a fixed
#' part of the rest's exact total. Both are unbiased and keep each row's
#' total exact; `pairs`, `seed`, `mc_se` and the pilot are as for sampled
#' trees, and [mivra_plan()] shows each round's choice on its trees.
#' `trees = "symmetric"` and `game = "model"` are refused for softmax
#' models. [mivra_shap()] gives the n x p x K values on the margins.
#' LightGBM `multiclassova` models are K one-against-the-rest binary
#' classifiers: their shares are of the sum of the K binary log-losses of
#' `y == c`, each class's trees playing the binary classifiers' games (under
#' either rule) on that class's margin, against the sum of the K binary null
#' log-losses; their whole-model game is refused, as for every model of one
#' output per class (`class =` gives one class's binary classifier, which has
#' it). The printed result and
#' `as.data.frame()` (column `decomposed`) name the score, e.g. "McFadden
#' pseudo-R-squared (multinomial log-loss, 3 classes)".
#'
#' **Interaction shares.** With `interactions = TRUE` the result gains
#' `interactions`, a p x p symmetric matrix (p features, or groups), and
#' `interactions_se`, its standard errors over rows. They come from the very
#' games whose Shapley values are the shares: for every row and tree (or the
#' whole-model game), the Shapley interaction matrix of the game, with half
#' the Shapley interaction index of two players off the diagonal and each
#' player's main effect on it (its Shapley value less its half
#' interactions), summed over trees and rows and divided by -SST as the
#' shares are. The rows of `interactions` therefore sum to `rsq`, and all its
#' entries to `sum(rsq)`; twice an off-diagonal entry is the pair's whole
#' interaction share. `interactions_se` is made from the sums of squares of
#' each row's matrix as `se` is from `loss_sumsq`. Like the shares, the
#' interaction shares belong to their rule: under the per-tree rules
#' (sequential, symmetric over trees) two features that never meet in a tree
#' do not interact, whatever the products across trees; the whole-model game
#' (`game = "model"`) also counts products across trees. They are computed
#' exactly, `method = "auto"` then computing every tree (the whole-model
#' game, every round of a softmax booster) exactly; `method = "sampled"` and
#' the symmetric rule of a binary classifier are refused. For the squared
#' error each tree takes the cheaper of two exact routes: its table over the
#' subsets of its own features (trees over at most 12 features or groups),
#' or, for trees of any width, the integrals over t of the mixed second
#' derivatives of the multilinear extensions of \eqn{E[f_t | x_S]} and of its
#' square at (t, ..., t), along the tree's paths and pairs of paths (the game
#' is a quadratic in \eqn{E[f_t | x_S]}, and on a path only the features it splits
#' on interact); the main effects are the shares less the half interactions.
#' The log-loss games of binary classifiers (above) and the whole-model game
#' take the tables only: trees (or models) over more than 12 (whole-model
#' game: 20) features are refused there (`groups` reduce the players). For a
#' softmax booster they are each boosting round's multinomial game above,
#' from its table over the round's features (or groups), for rounds over at
#' most 12 of them (wider rounds are refused), so that two features interact
#' when they meet in a round, in one tree or in two trees of the round. For
#' a `multiclassova` booster they are its classes' binary log-loss games in
#' order, each row's matrices added over the classes (`trees = "symmetric"`
#' is refused). Memory: every block of rows holds one p x p matrix per row
#' (and, for trees whose pair programs are streamed, up to three more), and
#' the sums per 1,024 rows two more; the total is
#' checked before any work against the option `mivra.interactions_memory`
#' (bytes, default 2e9), and refused beyond it (use fewer rows, `groups`, or
#' raise the option).
#'
#' **0/1 responses.** For a 0/1 response (a ranger probability forest, or a
#' regression on a 0/1 variable) the squared error is the Brier score and
#' R-squared is the Brier skill score against always predicting the mean of
#' `y`; the shares are then a decomposition of the Brier skill score.
#' @return An object of class `mivra_rsq`: a list with `trees` (the rule over
#'   trees used), `mc_se` (Monte Carlo standard error of each share, 0 where
#'   nothing was sampled), `sampled_trees`, `n_trees` and `pairs` (how many
#'   trees were sampled, with how many pairs), `rsq` (named shares of
#'   R-squared), `se` (standard error of each share, see Details; `sd`, its
#'   former name, still reads it with a deprecation warning),
#'   `loss_sum` and `loss_sumsq` (sums over rows of each feature's per-row
#'   share of the squared error and of its square), `SST` (total sum of
#'   squares of `y`), `n` (rows), `model_rsq` (the model's R-squared on these
#'   rows) and `unattributed` (the part of `model_rsq` attributed to no
#'   feature). `as.data.frame()` gives one row per feature with columns
#'   `feature`, `share`, `se`, `lower` and `upper` (share -/+ 1.96 se), and
#'   for a classifier's classes `decomposed` (the score decomposed); a model
#'   of K classes adds `n_classes` and `class_names`, one class's reading
#'   `class`;
#'   `plot()` and `ggplot2::autoplot()` draw the shares. With `interactions =
#'   TRUE` also `interactions` and `interactions_se` (p x p, see Details);
#'   `as.data.frame(, what = "interactions")` lists them, one row per
#'   feature with its main effect (`feature_2` `NA`) and one per unordered
#'   pair with its whole interaction (twice the matrix entry), so that the
#'   column `share` sums to `sum(rsq)` (columns `feature_1`, `feature_2`,
#'   `share`, `se`, `lower`, `upper`); `print()` lists the strongest pairs;
#'   `plot()` and `autoplot()` with `what = "interactions"` draw the matrix
#'   as a heatmap.
#' @examples
#' model <- xgboost_model(system.file("extdata", "diabetes_xgb.json", package = "mivra"))
#' data <- read.csv(system.file("extdata", "diabetes_sample.csv", package = "mivra"))
#' x <- as.matrix(data[, setdiff(names(data), "y")])
#' shares <- mivra_rsq(model, x, data$y)
#' shares
#' as.data.frame(shares)
#' plot(shares)
#' if (requireNamespace("ggplot2", quietly = TRUE)) ggplot2::autoplot(shares, top = 5)
#'
#' shap <- mivra_shap(model, x)
#' range(rowSums(shap) + attr(shap, "baseline") - predict(model, x))
#' @export
mivra_rsq <- function(model, x, y, ..., groups = NULL, threads = NULL, by_position = FALSE,
                      chunks = NULL, trees = NULL, method = "auto", pairs = NULL, seed = 1,
                      game = "trees", interactions = FALSE) {
  require_response(if (!missing(y)) y, "mivra_rsq")
  check_flag(interactions, "interactions")
  model <- as_mivra_model(model, ...)
  refuse_softmax_shares(model, "mivra_rsq")
  job <- loss_job(model, x, y, groups, by_position, trees, method, pairs, seed, game)
  y <- job$y
  if (NROW(y) < 2L) {
    abort(sprintf("`x` has %d row(s); R-squared needs at least two.", NROW(y)),
          class = "mivra_data_error")
  }
  names <- player_names(model, job$players)
  if (interactions) check_interactions_memory(NROW(y), length(names))
  if (!is.null(multiclass_booster(model))) {
    return(booster_rsq(model, job, threads, chunks, interactions))
  }
  logit <- is_logit(model)
  k <- model_outputs(model)
  # For a logit model the account is in log-loss: the null model's log-loss
  # takes the place of the total sum of squares. A model of K class
  # probabilities is judged by the squared error summed over the classes
  # (the pooled Brier score), against predicting each class's frequency.
  sst <- if (logit) null_log_loss(y) else if (k > 1L) pooled_sum_of_squares(y) else
    total_sum_of_squares(y)
  res <- engine_rows(model, job$xm, y, threads = threads, players = job$players, chunks = chunks,
                     trees = job$rule, sampling = job$sampling, game = job$game,
                     interactions = interactions)
  out <- new_rsq_result(model, res$loss_sum, res$loss_sumsq, sst, NROW(y),
                        names = names,
                        model_rsq = if (logit) {
                          1 - sum(log_loss(y, res$prediction)) / sst
                        } else fitted_rsq(y, res$prediction, sst),
                        trees = if (job$game == "model") "model" else job$rule,
                        mc_var = res$mc_var)
  if (logit) out$loss <- "log-loss"
  # One class of a probability forest: the shares are of its Brier skill score.
  if (!logit && !is.null(model[["class"]])) out$class <- model[["class"]]
  if (k > 1L) {
    out$n_classes <- k
    out$class_names <- class_labels(model)
  }
  if ((logit || k > 1L || !is.null(model[["class"]])) && out$model_rsq < 0) {
    warn_worse_than_frequencies(out$model_rsq, logit, response_coding(model, job$y_given))
  }
  out$sampled_trees <- sum(sampled_trees(res$kernel))
  out$n_trees <- length(res$kernel)
  out$pairs <- if (out$sampled_trees > 0) res$pairs else 0L
  if (interactions) out <- add_interaction_shares(out, res, sst, NROW(y))
  out
}

# The interaction shares of a result from the engine's sums: as the shares,
# minus the sums over rows over SST (rows summing to rsq), and their
# standard errors over the n rows.
add_interaction_shares <- function(out, res, sst, n) {
  names <- names(out$rsq)
  p <- length(names)
  out$interactions <- matrix(-res$interaction_sum / sst, p, p, dimnames = list(names, names))
  out$interactions_se <- matrix(share_se(res$interaction_sum, res$interaction_sumsq, n, sst),
                                p, p, dimnames = list(names, names))
  out
}

# Standard errors of shares from the sums over rows of the per-row shares
# and of their squares: sqrt(n var) / SST.
share_se <- function(sum, sumsq, n, sst) {
  if (n < 2) return(rep(NA_real_, length(sum)))
  v <- (sumsq - sum^2 / n) / (n - 1)
  v[!is.na(v) & v < 0] <- 0
  sqrt(v * n) / sst
}

# What the verbs that decompose a loss share: their options checked, x and y
# read as the model sees them (y may be NULL for a plan of TreeSHAP), and the
# players.
loss_job <- function(model, x, y, groups, by_position, trees, method, pairs, seed,
                     game = "trees") {
  check_softmax_options(model, trees, game)
  rule <- tree_rule(model, trees)
  sampling <- check_sampling(method, pairs, seed)
  game <- check_game(game)
  if (game == "model" && model_outputs(model) > 1L) {
    abort("The whole-model game (`game = \"model\"`) is not available for models of one ",
         "output per class; use the tree games (default), or `class =` for one class.",
         class = "mivra_unsupported_error")
  }
  xm <- model_matrix(model, x, by_position)
  y_given <- y
  if (!is.null(y)) y <- model_response(model, y, nrow(xm))
  list(rule = rule, sampling = sampling, game = game, xm = xm, y = y, y_given = y_given,
       players = feature_players(model, groups))
}

# One class's margin taken out of a softmax model has no loss of its own:
# the loss verbs refuse it.
refuse_softmax_shares <- function(model, verb) {
  if (!is.null(model$margin_of)) {
    abort(verb, "() of one class's margin of a softmax model (class \"", model$margin_of,
         "\") is not available: the margin alone has no loss; a softmax model's shares are of ",
         "the multinomial log-loss of all its classes, without `class`. mivra_shap() and ",
         "predict() take one class.", class = "mivra_unsupported_error")
  }
  invisible()
}

#' Per-sample TreeSHAP values of an ensemble
#'
#' @inheritParams mivra_rsq
#' @param interactions `TRUE` for SHAP interaction values instead: an
#'   n x p x p array (see "Interaction values").
#' @section Interaction values:
#' With `interactions = TRUE` the result is an n x p x p array (dimnames: the
#' rows, then the features twice; players with `groups`) of class
#' `mivra_shap_interactions`. For each tree, the game is the tree's
#' path-dependent expectation \eqn{v(S) = E[f(x) | x_S]}, as for TreeSHAP;
#' entry `[i, j, k]`, for \eqn{j \ne k}, is half the Shapley interaction
#' index of features j and k in row i,
#' \deqn{\frac{1}{2} \sum_{S \subseteq N \setminus \{j, k\}}
#'   \frac{|S|! (p - |S| - 2)!}{(p - 1)!}
#'   [v(S \cup \{j, k\}) - v(S \cup \{j\}) - v(S \cup \{k\}) + v(S)],}
#' summed over the trees (scaled as the model scales them), and `[i, j, j]`
#' is the main effect of j: its TreeSHAP value less its half interactions
#' with every other feature. So the array is symmetric in j and k, and
#' summing over k gives the TreeSHAP values (`apply(s, c(1, 2), sum)` equals
#' `mivra_shap(model, x)`), the convention of xgboost's `pred_interactions`.
#' Within a tree only features split on along one path interact; features
#' that never meet on a path of any tree have interaction 0. The values are
#' exact for every tree: leaf by leaf, the index is an integral of a
#' polynomial that a Gauss-Legendre rule evaluates exactly, at a cost per
#' row of about the squared number of features on each path. They are on the
#' scale of the TreeSHAP values (the margin of a binary classifier).
#'
#' The array takes n p^2 doubles; it is refused up front, with a
#' `mivra_resource_error`, when that exceeds the option
#' `mivra.interactions_memory` (bytes, 2e9 by default): pass fewer rows at a
#' time, group features (`groups`), or raise the option. A model of K >= 3
#' classes gives an n x p x p x K array, one n x p x p slice per class (K
#' times the memory), or one class's n x p x p array with `class = `.
#'
#' The result keeps the attributes `baseline` and `x` of the TreeSHAP values,
#' and `shapviz::shapviz()` takes it, passing the array as shapviz's
#' `S_inter`, so that `sv_interaction()` and `sv_dependence(color_var =
#' "auto")` use it.
#' @return An n x p matrix of TreeSHAP values named by feature, of class
#'   `mivra_shap` (it stays a numeric matrix for `rowSums()`, `[` and
#'   arithmetic), with attributes `baseline`: the model's expected output, so
#'   that row sums plus baseline equal the predictions (the margin, in
#'   log-odds, for a binary classifier, which also gets the attribute
#'   `scale`, `"margin (log-odds)"`); `x`: the features
#'   the values were computed on, in the model's order; and, where `x` was
#'   a data frame, `feature_values`: a data frame of the players' values as
#'   they were given (factors with their labels; the user's variables for
#'   `groups = "predictors"`), which the shapviz method shows. `as.data.frame()`
#'   gives it in long form (`row`, `feature`, `value`, `feature_value`), and
#'   `shapviz::shapviz()` takes it directly. For a model of K >= 3 classes,
#'   an n x p x K array (dimnames: rows, features, the classes named by the
#'   fit's labels, or "0".."K-1" without them), one slice per class, with
#'   `baseline` one value per class (named by class): forests on the
#'   probability scale, multinomial models on the margins (`scale`
#'   `"margin (softmax)"`). `class =` gives one class's n x p matrix;
#'   `as.data.frame()` adds a column `class`, and `shapviz::shapviz()` gives
#'   one shapviz object per class, combined with `shapviz::mshapviz()`.
#'   With `interactions = TRUE`, the n x p x p array described under
#'   "Interaction values" (n x p x p x K for K classes), with the same
#'   attributes.
#' @examples
#' model <- xgboost_model(system.file("extdata", "diabetes_xgb.json", package = "mivra"))
#' data <- read.csv(system.file("extdata", "diabetes_sample.csv", package = "mivra"))
#' x <- as.matrix(data[, setdiff(names(data), "y")])
#' shap <- mivra_shap(model, x)
#' head(shap, 3)
#' # Row sums plus the baseline give back the predictions.
#' all.equal(unname(rowSums(shap)) + attr(shap, "baseline"), predict(model, x))
#' # Interaction values: summed over the last index they give the values.
#' inter <- mivra_shap(model, x[1:20, ], interactions = TRUE)
#' all.equal(apply(inter, c(1, 2), sum), unclass(shap[1:20, ]), check.attributes = FALSE)
#' @export
mivra_shap <- function(model, x, ..., groups = NULL, threads = NULL, by_position = FALSE,
                       chunks = NULL, interactions = FALSE) {
  check_flag(interactions, "interactions")
  model <- as_mivra_model(model, ...)
  given <- prepared_input(model, x)
  xm <- model_matrix(model, given, by_position, prepare = FALSE)
  # The features the values are computed on, in the model's order, for plots
  # of values against features (shapviz); R shares the matrix rather than
  # copying it.
  features <- xm
  players <- feature_players(model, groups)
  names <- player_names(model, players)
  k <- model_outputs(model)
  # n x p x p doubles per output (one class with `class = `).
  if (interactions) check_shap_interactions_memory(nrow(xm), length(names), k)
  res <- engine_rows(model, xm, shap = TRUE, threads = threads, players = players,
                     chunks = chunks, interactions = interactions)
  # One slice per class for a model of K outputs, its baselines named by class.
  base <- if (k > 1L) stats::setNames(res$baselines, class_labels(model)) else res$baseline
  classes <- if (k > 1L) list(class_labels(model))
  if (interactions) {
    out <- take_result(res, "shap_interactions")
    dimnames(out) <- c(list(rownames(x), names, names), classes)
  } else {
    out <- take_result(res, "shap")
    dimnames(out) <- c(list(rownames(x), names), classes)
  }
  attr(out, "baseline") <- base
  attr(out, "x") <- features
  attr(out, "feature_values") <- given_feature_values(model, x, given, groups, colnames(out),
                                                      by_position)
  # A binary classifier's values add up to its margin, not its probability;
  # a softmax model's to each class's margin.
  if (is_logit(model)) attr(out, "scale") <- "margin (log-odds)"
  if (identical(model$link, "softmax") || !is.null(model$margin_of)) {
    attr(out, "scale") <- "margin (softmax)"
  }
  class(out) <- c(if (interactions) "mivra_shap_interactions" else "mivra_shap", class(out))
  out
}

# Refuses interaction values of n rows over p players and k outputs whose
# n x p x p x k doubles exceed interactions_memory_limit().
check_shap_interactions_memory <- function(n, p, k = 1L) {
  bytes <- as.double(n) * p * p * k * 8
  limit <- interactions_memory_limit()
  if (bytes > limit) {
    abort(sprintf(paste0("The interaction values of %d rows over %d features%s take %s, more ",
                         "than the %s of option `mivra.interactions_memory`. Pass fewer rows at ",
                         "a time, group features (`groups`)%s, or raise the option."),
                  n, p, if (k > 1L) sprintf(" and %d classes", k) else "", format_bytes(bytes),
                  format_bytes(limit), if (k > 1L) ", take one class (`class = `)" else ""),
          class = "mivra_resource_error")
  }
  invisible(bytes)
}

#' Per-sample shares of the squared error
#'
#' Entry (i, f) is feature f's Shapley share, summed over the trees, of the
#' change in row i's squared error as the trees are added (under the rule
#' over trees of [mivra_rsq()], option `trees`); column sums give
#' `loss_sum` of [mivra_rsq()]. For a binary classifier (logit link) the
#' shares are of the log-loss (see "Binary classifiers" in [mivra_rsq()]),
#' and the result has the attribute `loss`, `"log-loss"`.
#'
#' @inheritParams mivra_rsq
#' @return An n x p matrix named by feature, of class `mivra_loss` (it stays
#'   a numeric matrix); `as.data.frame()` gives it in long form (`row`,
#'   `feature`, `value`). For a model of K classes, each row's shares are
#'   summed over the classes (the pooled Brier score, see [mivra_rsq()]); for
#'   a multiclass booster they are of the multinomial log-loss, round by
#'   round, or of the sum of the one-against-the-rest log-losses (attribute
#'   `loss`: `"multinomial log-loss"` or `"one-vs-rest log-loss"`; see
#'   "Multiclass boosters" in [mivra_rsq()]).
#' @examples
#' model <- xgboost_model(system.file("extdata", "diabetes_xgb.json", package = "mivra"))
#' data <- read.csv(system.file("extdata", "diabetes_sample.csv", package = "mivra"))
#' x <- as.matrix(data[, setdiff(names(data), "y")])
#' loss <- mivra_loss(model, x, data$y)
#' head(loss, 3)
#' # Column sums are the loss_sum of mivra_rsq(): minus the shares times SST.
#' shares <- mivra_rsq(model, x, data$y)
#' all.equal(colSums(loss), shares$loss_sum)
#' all.equal(-colSums(loss) / shares$SST, shares$rsq)
#' @export
mivra_loss <- function(model, x, y, ..., groups = NULL, threads = NULL, by_position = FALSE,
                       chunks = NULL, trees = NULL, method = "auto", pairs = NULL, seed = 1,
                       game = "trees") {
  require_response(if (!missing(y)) y, "mivra_loss")
  model <- as_mivra_model(model, ...)
  refuse_softmax_shares(model, "mivra_loss")
  job <- loss_job(model, x, y, groups, by_position, trees, method, pairs, seed, game)
  booster <- multiclass_booster(model)
  out <- take_result(if (!is.null(booster)) booster_rows(model, job, TRUE, threads, chunks) else
                       engine_rows(model, job$xm, job$y, row_loss = TRUE, threads = threads,
                                   players = job$players, chunks = chunks, trees = job$rule,
                                   sampling = job$sampling, game = job$game), "row_loss")
  dimnames(out) <- list(rownames(x), player_names(model, job$players))
  if (is_logit(model)) attr(out, "loss") <- "log-loss"
  if (identical(booster, "softmax")) attr(out, "loss") <- "multinomial log-loss"
  if (identical(booster, "one_vs_rest")) attr(out, "loss") <- "one-vs-rest log-loss"
  class(out) <- c("mivra_loss", class(out))
  out
}

# The rule over trees: "symmetric" for averaging ensembles and "sequential"
# for boosting, unless `trees` names one.
tree_rule <- function(model, trees) {
  if (is.null(trees)) return(if (isTRUE(model$averaging)) "symmetric" else "sequential")
  if (!is.character(trees) || length(trees) != 1L || !trees %in% c("sequential", "symmetric")) {
    abort("`trees` must be \"sequential\" or \"symmetric\".", class = "mivra_argument_error")
  }
  trees
}

# The model's own R-squared on the rows, from its predictions.
fitted_rsq <- function(y, prediction, sst) 1 - sum((y - prediction)^2) / sst

# Log-loss of 0/1 outcomes y at margins z (log-odds), log(1 + exp(z)) - y z,
# without overflow for large |z|.
log_loss <- function(y, z) pmax(z, 0) + log1p(exp(-abs(z))) - y * z

# Log-loss of always predicting the mean of y: the denominator of McFadden's
# pseudo-R-squared (minus the null model's log-likelihood).
null_log_loss <- function(y) {
  p <- mean(y)
  if (!(p > 0 && p < 1)) {
    abort("`y` holds one class only: the pseudo-R-squared of a classifier is undefined.",
          class = "mivra_data_error")
  }
  -length(y) * (p * log(p) + (1 - p) * log1p(-p))
}

#' Predictions of a mivra model
#'
#' @param object A `mivra_model`.
#' @param newdata Numeric matrix or data frame of features, as `x` of
#'   [mivra_rsq()].
#' @param ... Nothing else is accepted; an unknown argument is an error.
#' @param by_position As in [mivra_rsq()]: `TRUE` matches the columns of
#'   `newdata` to the model's features by position.
#' @param type For a binary classifier (logit link): `"response"` (default),
#'   the probability of class 1; `"link"`, the margin (log-odds). Both are the
#'   model's output for other models.
#' @return Numeric vector of predictions; for a model of K >= 3 classes, the
#'   n x K matrix of the class probabilities (columns named by class; for a
#'   multinomial model `type = "link"` gives the margins and `"response"`
#'   their softmax).
#' @examples
#' model <- xgboost_model(system.file("extdata", "diabetes_xgb.json", package = "mivra"))
#' data <- read.csv(system.file("extdata", "diabetes_sample.csv", package = "mivra"))
#' x <- as.matrix(data[, setdiff(names(data), "y")])
#' head(predict(model, x))
#' @export
predict.mivra_model <- function(object, newdata, ..., by_position = FALSE,
                                type = c("response", "link")) {
  check_dots_empty(..., .options = "predict() takes only `by_position` and `type`.")
  type <- match_choice(type, c("response", "link"), "type")
  xm <- model_matrix(object, newdata, by_position)
  out <- engine_rows(object, xm)$prediction
  if (model_outputs(object) > 1L) {
    dimnames(out) <- list(rownames(newdata), class_labels(object))
    # Softmax models give margins; their probabilities are the softmax.
    if (identical(object$link, "softmax") && type == "response") out <- softmax_rows(out)
    if (identical(object$link, "logit") && type == "response") out[] <- stats::plogis(out)
    return(out)
  }
  if (is_logit(object) && type == "response") stats::plogis(out) else out
}

# Row-wise softmax of a matrix of margins, shifted by each row's largest
# margin so that no exponential overflows.
softmax_rows <- function(m) {
  e <- exp(m - apply(m, 1L, max))
  e / rowSums(e)
}

new_rsq_result <- function(model, loss_sum, loss_sumsq, sst, n, names = model$feature_names,
                           model_rsq = NA_real_, trees = "sequential", mc_var = 0) {
  nm <- names
  rsq <- -loss_sum / sst
  mc_se <- rep_len(sqrt(pmax(mc_var, 0)) / sst, length(nm))
  se <- if (n < 2) rep(NA_real_, length(nm)) else {
    row_se <- share_se(loss_sum, loss_sumsq, n, sst)
    # With sampled trees, their Monte Carlo error adds to the rows' spread.
    if (any(mc_se > 0)) sqrt(row_se^2 + mc_se^2) else row_se
  }
  structure(list(rsq = stats::setNames(rsq, nm), se = stats::setNames(se, nm),
                 mc_se = stats::setNames(mc_se, nm),
                 loss_sum = stats::setNames(loss_sum, nm),
                 loss_sumsq = stats::setNames(loss_sumsq, nm), SST = sst, n = as.integer(n),
                 model_rsq = model_rsq, unattributed = model_rsq - sum(rsq), trees = trees),
            class = "mivra_rsq")
}
