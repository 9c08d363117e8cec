# The package's defaults that more than one function takes, read from
# the spotlight model's table. R reads this file before every file that
# sets its functions' defaults from it, but attention.R.
#' @include models.R
NULL

# The model's default values, which spot_simulate(), spot_predict(),
# spot_traces() and spot_attention() take as their arguments' defaults and
# a fit takes for the parameters it neither frees nor is given.
model_defaults <- defaults_of("ssp")

# `f` with the model's defaults for those of its arguments that are
# model parameters. A default that is not a single unnamed number goes in
# as the call that makes it, as it would have been typed, so that the help
# page's usage matches the function's.
with_model_defaults <- function(f) {
  taken <- intersect(names(formals(f)), names(model_defaults))
  formals(f)[taken] <- lapply(model_defaults[taken], as_typed)
  f
}

# A value as the expression that makes it (a number stays a number).
as_typed <- function(value) {
  if (length(value) == 1L && is.null(names(value))) return(value)
  str2lang(paste(deparse(value), collapse = " "))
}

# spot_attention() is defined in attention.R, which is read before this file.
spot_attention <- with_model_defaults(spot_attention)

# The parameters that a fit frees by default (the default of spot_fit()'s
# and spot_mcmc()'s `free`); a fit that frees more starts from this one's
# optimum as well.
default_free <- free_by_default("ssp")
