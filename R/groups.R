# Grouped features: the players of the Shapley game are the groups, each a
# set of the model's features, and every feature outside the groups plays on
# its own. A group acts as one feature that a path may split on several
# times, which gives exact group Shapley values (not sums of member values).

# NULL without groups; else list(player = 0-based player of each feature,
# n_players, names = the players' names). Players come in the order of their
# first feature in the model.
feature_players <- function(model, groups) {
  if (is.null(groups)) return(NULL)
  if (identical(groups, "predictors")) groups <- predictor_groups(model)
  nm <- model$feature_names
  p <- model$n_features
  labels <- names(groups)
  if (!is.list(groups) || !length(groups) || is.null(labels) || anyNA(labels) ||
      any(labels == "")) {
    abort("`groups` must be a named list of feature sets, for example ",
         "list(colour = c(\"red\", \"green\", \"blue\")).", class = "mivra_argument_error")
  }
  if (anyDuplicated(labels)) {
    abort("Group '", labels[anyDuplicated(labels)], "' is named twice in `groups`.",
          class = "mivra_argument_error")
  }
  member <- rep(NA_integer_, p)
  for (k in seq_along(groups)) {
    idx <- group_members(groups[[k]], labels[k], nm)
    again <- c(idx[duplicated(idx)], idx[!is.na(member[idx])])
    if (length(again)) {
      abort("Feature '", nm[again[1]], "' is in more than one group; each feature may be in ",
           "one group at most.", class = "mivra_argument_error")
    }
    member[idx] <- k
  }
  key <- ifelse(is.na(member), -seq_len(p), member)
  first <- !duplicated(key)
  names_out <- ifelse(is.na(member), nm, labels[member])[first]
  if (anyDuplicated(names_out)) {
    abort("Group '", names_out[anyDuplicated(names_out)], "' has the name of a feature ",
         "outside the groups; give it another name.", class = "mivra_argument_error")
  }
  list(player = match(key, key[first]) - 1L, n_players = length(names_out), names = names_out)
}

# 1-based positions of one group's features, given by name or position.
group_members <- function(g, label, nm) {
  p <- length(nm)
  idx <- if (is.character(g)) {
    match(g, nm)
  } else if (is.numeric(g) && all(is.finite(g)) && all(g == round(g))) {
    as.integer(g)
  } else {
    NULL
  }
  if (!length(idx) || anyNA(idx) || any(idx < 1L | idx > p)) {
    unknown <- if (is.character(g)) setdiff(g, nm) else character()
    abort("Group '", label, "' must list features of the model by name or by position (1 to ",
         p, ")", if (length(unknown)) paste0("; unknown: ", paste(unknown, collapse = ", ")),
         ".", class = "mivra_argument_error")
  }
  idx
}

# The players' names for results.
player_names <- function(model, players) {
  if (is.null(players)) model$feature_names else players$names
}

# groups = "predictors": the user's variables, from the record of a
# framework's fit (see caret_model()), each the group of its columns.
predictor_groups <- function(model) {
  record <- model$predictors
  if (is.null(record) || !is.null(record$why)) {
    abort("`groups = \"predictors\"` needs a fit that records which columns come from which ",
          "of its variables (a caret or tidymodels fit)",
          if (!is.null(record$why)) paste0("; this one does not: ", record$why) else
            paste0("; this ", model$source, " model does not"),
          ". Write the groups by hand: groups = list(name = c(\"column\", ...)).",
          class = "mivra_argument_error")
  }
  if (length(record$shared)) {
    col <- names(record$shared)[1L]
    abort("Column ", col, " of the model comes from several variables (",
          paste(record$shared[[1L]], collapse = ", "), "), so `groups = \"predictors\"` cannot ",
          "give it to one of them; write the groups by hand.", class = "mivra_argument_error")
  }
  record$groups
}
