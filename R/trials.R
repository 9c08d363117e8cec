# Reading trial-level data: the RT, correctness and condition columns of any
# data frame, observed or simulated. The same rule holds for every
# statistic, figure and fit: a row without a response (NA RT or NA
# correctness, or an RT that rounds to 0 ms, which no response can have) is
# left out of the RTs but counts as a trial of its condition, and a row
# without a condition is dropped; each is said once, in one message.

trial_data <- function(data, rt = "rt", correct = "correct",
                       condition = "condition", weights = NULL) {
  if (!is.data.frame(data)) {
    stop_arg("data", "a data frame of trials", data)
  }
  for (arg in c("rt", "correct", "condition")) {
    name <- get(arg)
    if (!is.character(name) || length(name) != 1L || is.na(name)) {
      stop_arg(arg, "a single column name", name)
    }
    if (!name %in% names(data)) {
      stop(sprintf("`data` has no column %s; set `%s =` to the name of its %s column%s",
                   dQuote(name, FALSE), arg, arg, column_hint(data, arg)), call. = FALSE)
    }
    check_unique_column(data, name)
  }
  rts <- data[[rt]]
  if (!is.numeric(rts)) {
    stop(sprintf("column %s must hold numeric response times in seconds, not %s values",
                 dQuote(rt, FALSE), class(rts)[1]), call. = FALSE)
  }
  # Rows are named as the caller's data name them, also within a group.
  check_seconds(rts, sprintf("column %s", dQuote(rt, FALSE)), labels = rownames(data))
  accuracy <- data[[correct]]
  if (is.numeric(accuracy) && all(accuracy %in% c(0, 1, NA))) {
    accuracy <- accuracy == 1
  }
  if (!is.logical(accuracy)) {
    valid <- if (is.numeric(accuracy)) accuracy %in% c(0, 1, NA) else is.na(accuracy)
    stop(sprintf("column %s must be logical (TRUE for a correct response) or 0/1, not %s%s",
                 dQuote(correct, FALSE),
                 offending_values(accuracy, !valid, labels = rownames(data)),
                 correct_hint(accuracy, correct)), call. = FALSE)
  }
  conditions <- data[[condition]]
  conditions <- factor(as.character(conditions), levels = condition_order(conditions, weights))
  labelled <- !is.na(conditions)
  message_dropped(sum(!labelled),
                  sprintf("without a condition (NA in column %s)", dQuote(condition, FALSE)))
  responded <- labelled & !is.na(rts) & !is.na(accuracy)
  # An RT that rounds to 0 ms is a recording fault or a time-out code.
  responded[responded] <- rt_steps(rts[responded]) > 0
  # A simulation's trials without a response are the model's own time-outs,
  # which its summary reports.
  if (!inherits(data, "spot_sim")) {
    message_dropped(sum(labelled & !responded), without_response)
  }
  new_trials(rts[responded], accuracy[responded], conditions[responded],
             table(conditions[labelled]), sum(labelled & !responded))
}

# The trials a fit or a statistic reads: each response's `rt` (s),
# whether it was `correct` and its `condition`, with the number of trials
# of each condition (`trials`, responses or not) and of those without a
# response (`unanswered`); a design's trials also carry their `cells` and
# the data's `condition_column`.
new_trials <- function(rt, correct, condition, trials, unanswered) {
  validate_trials(list(rt = rt, correct = correct, condition = condition, trials = trials,
                       unanswered = unanswered))
}

validate_trials <- function(x) {
  n <- length(x$rt)
  if (!is.numeric(x$rt) || !is.logical(x$correct) || length(x$correct) != n ||
      length(x$condition) != n || anyNA(x$rt) || anyNA(x$correct)) {
    stop("internal error: trials must have an RT, a correctness and a condition each",
         call. = FALSE)
  }
  x
}

# How to turn a column of labels into correctness, when one of its labels
# says a response was correct: "; make it TRUE for ..., such as ...".
correct_hint <- function(accuracy, correct) {
  if (!is.character(accuracy) && !is.factor(accuracy)) return("")
  labels <- unique(as.character(accuracy[!is.na(accuracy)]))
  right <- labels[tolower(labels) %in% c("correct", "true", "yes", "hit", "right", "1")]
  if (length(labels) > 2L || length(right) != 1L) return("")
  column <- if (make.names(correct) == correct) {
    sprintf("data$%s", correct)
  } else {
    sprintf("data[[%s]]", encodeString(correct, quote = "\""))
  }
  sprintf("; make it TRUE for %s, such as `%s <- %s == %s`", encodeString(right, quote = "\""),
          column, column, encodeString(right, quote = "\""))
}

without_response <- "without a response (a missing RT or correctness, or an RT of 0 ms)"

# The order of a condition column's labels, the same in every table and
# figure: by decreasing flanker weight when every label has one (from
# `weights`, else from the usual labels, see label_weights), else in the
# order of `weights`, else as the factor's levels, else as first seen.
condition_order <- function(conditions, weights = NULL) {
  present <- if (is.factor(conditions)) {
    levels(droplevels(conditions))
  } else {
    unique(as.character(conditions[!is.na(conditions)]))
  }
  known <- labelled_weights(present)
  if (!is.null(weights)) {
    given <- weights[intersect(present, names(weights))]
    known[names(given)[!is.na(given)]] <- given[!is.na(given)]
  }
  if (length(present) > 0L && !anyNA(known)) {
    return(present[order(-known, seq_along(present))])
  }
  if (!is.null(weights) && all(present %in% names(weights))) {
    return(intersect(names(weights), present))
  }
  present
}

# A column read by name must be the only one of that name: data[[name]]
# would take the first without a word.
check_unique_column <- function(data, name) {
  count <- sum(names(data) == name)
  if (count > 1L) {
    stop(sprintf(paste("`data` has %d columns named %s, so which one to read is unclear;",
                       "rename or drop the others"), count, dQuote(name, FALSE)), call. = FALSE)
  }
  invisible()
}

# Says that `count` rows were left out and why; nothing when there were
# none. The message carries both, so that a statistic by groups can say it
# once for all of them.
message_dropped <- function(count, why) {
  if (count > 0L) {
    text <- sprintf("left out %d row%s %s\n", count, if (count == 1L) "" else "s", why)
    message(structure(class = c("quorvel_dropped", "message", "condition"),
                      list(message = text, call = NULL, count = count, why = why)))
  }
}

# The rows of `data` by the groups in column `by`, a named list of data
# frames in the groups' order (the factor's levels, otherwise sorted). Rows
# without a group are dropped with a message.
split_groups <- function(data, by) {
  if (!is.data.frame(data)) stop_arg("data", "a data frame of trials", data)
  if (!is.character(by) || length(by) != 1L || is.na(by) || !by %in% names(data)) {
    stop_arg("by", "the name of a column of `data`", by)
  }
  check_unique_column(data, by)
  groups <- data[[by]]
  unnamed <- is.na(groups)
  if (length(groups) > 0L && all(unnamed)) {
    stop(sprintf(paste("column %s, which `by` names, holds no group: every value is NA;",
                       "give `by` the column that holds the participants"),
                 dQuote(by, FALSE)), call. = FALSE)
  }
  message_dropped(sum(unnamed), sprintf("without a group (NA in column %s)", dQuote(by, FALSE)))
  split(data[!unnamed, , drop = FALSE], groups[!unnamed], drop = TRUE)
}

# Response times must be in seconds. A median above 20 s is taken to mean
# milliseconds, the most common mix-up. `what` names them in messages, such
# as 'column "rt"' or '`rt`'.
check_seconds <- function(rts, what, unit = "row", labels = NULL) {
  bad <- is.infinite(rts) | (!is.na(rts) & rts < 0)
  if (any(bad)) {
    stop(sprintf("%s must hold finite response times >= 0 (in seconds), not %s", what,
                 offending_values(rts, bad, unit, labels)), call. = FALSE)
  }
  typical <- stats::median(rts, na.rm = TRUE)
  if (!is.na(typical) && typical > 20) {
    stop(sprintf(paste("%s looks like milliseconds (median %s);",
                       "response times must be in seconds: divide them by 1000"),
                 what, format(typical)), call. = FALSE)
  }
  invisible(rts)
}

check_probs <- function(probs, arg = "probs") {
  rule <- "a non-empty vector of probabilities strictly between 0 and 1"
  if (!is.numeric(probs) || length(probs) == 0L || anyNA(probs) ||
      any(probs <= 0 | probs >= 1)) {
    stop_arg(arg, rule, probs)
  }
  if (anyDuplicated(probs)) {
    stop(sprintf("`%s` must not repeat a probability, but %s appears more than once", arg,
                 format(probs[anyDuplicated(probs)])), call. = FALSE)
  }
  as.double(probs)
}

# Column names that usually hold a participant's id.
participant_columns <- c("participant", "subject", "subj", "sub", "id", "pid", "ppn")

# Names that labs give the columns of trials, for a hint when a column
# asked for is missing.
column_patterns <- c(rt = "^(rts?|reaction[._ ]?times?|response[._ ]?times?|latency|rt[._ ]?ms)$",
                     correct = "^(acc|accuracy|correct|corr|cor|is[._]?correct|resp[._]?correct)$",
                     condition = "cond|congru|compat|flank")

# ", such as `rt = "RT"`" for a column of `data` whose name looks like the
# `arg` column's, or "".
column_hint <- function(data, arg) {
  found <- grep(column_patterns[[arg]], names(data), ignore.case = TRUE, value = TRUE)
  if (length(found) == 0L) return("")
  sprintf(", such as `%s = \"%s\"`", arg, found[1])
}

# Says, once a call, that the trials of several participants are pooled
# when `data` has a participant column with more than one value and no
# `by` was given: pooled statistics are rarely what is meant.
note_pooling <- function(data, by) {
  if (!is.null(by) || !is.data.frame(data)) return(invisible())
  column <- names(data)[tolower(names(data)) %in% participant_columns]
  if (length(column) == 0L) return(invisible())
  column <- column[1]
  count <- length(unique(data[[column]][!is.na(data[[column]])]))
  if (count > 1L) {
    message(sprintf(paste("pooling the trials of %d groups in column %s; give",
                          "`by = \"%s\"` for one block per group"),
                    count, dQuote(column, FALSE), column))
  }
  invisible()
}

# The first few distinct values of `x` where `bad` holds, and where the
# first of them is, for a message about a column of data (or the elements
# of a vector).
offending_values <- function(x, bad, unit = "row", labels = NULL) {
  rows <- which(bad)
  first <- if (is.null(labels)) rows[1] else labels[rows[1]]
  seen <- unique(x[rows])
  shown <- vapply(utils::head(seen, 3L), function(v) {
    if (is.character(v) || is.factor(v)) sprintf("\"%s\"", as.character(v)) else format(v)
  }, "")
  where <- if (length(rows) == 1L) {
    sprintf("%s %s", unit, first)
  } else {
    sprintf("%d %ss, from %s %s", length(rows), unit, unit, first)
  }
  sprintf("%s%s (%s)", paste(shown, collapse = ", "), if (length(seen) > 3L) ", ..." else "",
          where)
}
