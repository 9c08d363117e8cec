# Argument checks shared by the exported functions. Each one stops with a
# message that names the argument, states the rule and shows what was given,
# and returns the value coerced to the type the compiled code wants. The
# rule is only put into words when the check fails: a fit runs them on
# each parameter list it builds, a sampler on each participant's.

describe_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.function(x)) return("a function")
  # An object of this package's, or of another, by its class; a classed
  # data frame or factor is described by what it holds.
  if (is.object(x) && !is.data.frame(x) && !is.factor(x)) {
    return(sprintf("an object of class %s", paste0("\"", class(x)[1], "\"")))
  }
  if (is.data.frame(x)) {
    return(sprintf("a data frame of %d rows and %d columns", nrow(x), ncol(x)))
  }
  if (is.list(x)) return(sprintf("a list of length %d", length(x)))
  # "a numeric", "an integer", "a character", ...
  type <- switch(typeof(x), double = "numeric", integer = "integer", typeof(x))
  typed <- paste(if (grepl("^[aeiou]", type)) "an" else "a", type)
  if (is.array(x)) {
    kind <- if (length(dim(x)) == 2L) "matrix" else "array"
    return(sprintf("%s %s of %s", typed, kind, paste(dim(x), collapse = " x ")))
  }
  if (length(x) == 0L) return(sprintf("an empty %s vector", typeof(x)))
  if (length(x) > 1L) return(sprintf("%s vector of length %d", typed, length(x)))
  if (is.character(x)) return(sprintf("\"%s\"", x))
  if (is.factor(x)) return(sprintf("a factor (\"%s\")", as.character(x)))
  if (is.numeric(x) || is.logical(x)) return(format(x, digits = 15))
  sprintf("an object of type %s", typeof(x))
}

stop_arg <- function(arg, rule, x) {
  stop(sprintf("`%s` must be %s, not %s", arg, rule, describe_value(x)),
       call. = FALSE)
}

is_single_number <- function(x) {
  is.numeric(x) && !is.object(x) && length(x) == 1L && is.finite(x)
}

# A single finite double. `min` bounds it from below, strictly when
# `min_open` is TRUE.
check_number <- function(x, arg, min = -Inf, min_open = FALSE) {
  if (is_single_number(x) && (if (min_open) x > min else x >= min)) {
    return(as.double(x))
  }
  rule <- if (min == -Inf) {
    "a single finite number"
  } else if (min == 0 && min_open) {
    "a single positive number"
  } else if (min == 0) {
    "a single number >= 0"
  } else {
    sprintf("a single number %s %s", if (min_open) ">" else ">=", format(min))
  }
  stop_arg(arg, rule, x)
}

# A single whole number in [min, max], returned as an integer.
check_whole <- function(x, arg, min = 0, max = .Machine$integer.max) {
  if (is_single_number(x) && x == trunc(x) && x >= min && x <= max) {
    return(as.integer(x))
  }
  stop_arg(arg, sprintf("a single whole number from %s to %s",
                        format(min, scientific = FALSE),
                        format(max, scientific = FALSE)), x)
}

# One of a function's documented choices, as match.arg() would take it
# (the first choice when the argument was left at its default), but with a
# message that names the argument.
check_choice <- function(x, choices, arg) {
  if (identical(x, choices)) return(choices[1])
  if (is.character(x) && length(x) == 1L && !is.na(x) && x %in% choices) return(x)
  stop_arg(arg, paste0("one of ", paste(dQuote(choices, FALSE), collapse = ", ")), x)
}

# A single TRUE or FALSE.
check_flag <- function(x, arg) {
  if (is.logical(x) && length(x) == 1L && !is.na(x)) return(x)
  stop_arg(arg, "TRUE or FALSE", x)
}
