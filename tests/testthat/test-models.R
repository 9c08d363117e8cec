# The model table: every list the package keeps is read from it, and each
# scale's pieces must agree with one another.

test_that("spot_models() lists each parameter with the defaults the functions take", {
  models <- spot_models()
  expect_s3_class(models, "spot_models")
  ssp <- models[models$model == "ssp", ]
  defaults <- formals(spot_simulate)
  for (name in intersect(ssp$parameter, names(defaults))) {
    expect_equal(ssp$default[ssp$parameter == name], eval(defaults[[name]]), info = name)
  }
  expect_setequal(ssp$parameter[ssp$free], eval(formals(spot_fit)$free))
  expect_equal(ssp$conventional[ssp$parameter == "boundary"], "a")
  expect_identical(unique(models$model), c("ssp", "ddm"))
  one <- spot_models("ddm")
  expect_identical(unique(one$model), "ddm")
  expect_identical(one$parameter, models$parameter[models$model == "ddm"])
  expect_false(any(c("spot_width", "shrink_rate") %in% one$parameter))
  out <- capture.output(print(models))
  expect_match(out[1], "Shrinking-spotlight", fixed = TRUE)
  expect_true(any(grepl("^Diffusion model", out)))
  expect_true(any(grepl("flanker_weight", out)))
  expect_error(spot_models("wiener"), "`model` must be one of \"ssp\", \"ddm\", not \"wiener\"",
               fixed = TRUE)
  expect_error(spot_models(2), "`model` must be one of", fixed = TRUE)
})

test_that("the fit's, the sampler's and the interval's lists all come from the table", {
  table <- spot_models("ssp")
  fittable <- quorvel:::fittable_parameters
  expect_setequal(fittable, setdiff(table$parameter, "step_limit"))
  expect_identical(quorvel:::default_free,
                   intersect(fittable, table$parameter[table$free]))
  expect_identical(names(quorvel:::default_priors), fittable)
  expect_setequal(names(quorvel:::package_ranges),
                  table$parameter[is.finite(table$lower) & table$parameter != "step_limit"])
  # Every conventional symbol of a parameter is one that spot_convert() gives.
  expect_true(all(stats::na.omit(table$conventional) %in% quorvel:::conventional_names))
})

# Points inside each scale's domain, on the value's scale.
scale_points <- list(identity = c(-2, 0, 0.3), log = c(1e-3, 0.3, 40),
                     width_share = c(0.5, 1.7, 9.5), boundary_share = c(0.01, 0.5, 0.99),
                     tanh = c(-0.9, 0, 0.7), root = c(0, 0.04, 2))

test_that("each sampler scale inverts itself and its Jacobian is its derivative", {
  scales <- quorvel:::model_scales
  for (name in names(scale_points)) {
    scale <- scales[[name]]
    if (is.null(scale$value)) next
    for (v in scale_points[[name]]) {
      x <- scale$coordinate(v)
      expect_equal(scale$value(x), v, tolerance = 1e-12, info = name)
      h <- 1e-6
      slope <- (scale$value(x + h) - scale$value(x - h)) / (2 * h)
      expect_equal(scale$log_jacobian(x), log(abs(slope)), tolerance = 1e-6, info = name)
    }
  }
})

test_that("each interval scale inverts itself inside the parameter's range", {
  scales <- quorvel:::model_scales
  for (name in names(scale_points)) {
    scale <- scales[[name]]
    if (is.null(scale$interval_value)) next
    for (v in scale_points[[name]]) {
      expect_equal(scale$interval_value(scale$interval_coordinate(v)), v, tolerance = 1e-12,
                   info = name)
    }
  }
})

test_that("the compiled map takes each fit coordinate back to its value", {
  # For every parameter the fit searches on a scale of its own, the
  # coordinate R packs is the one the compiled unpack() maps back.
  base <- list(boundary = 12.25, nondecision = 0.3, drift_mean = 0.4, spot_width = 1.7,
               shrink_rate = 0.02, nondecision_range = 0.05, start_range = 3,
               drift_sd = 0.1, step_limit = 3000L)
  continuous <- setdiff(quorvel:::fittable_parameters, "boundary")
  for (free in list(continuous, setdiff(continuous, "spot_width"))) {
    map <- quorvel:::coordinate_map(base, free, search_boundary = FALSE)
    x <- map$pack(base)
    back <- map$unpack(x, NULL)
    for (name in free) expect_equal(back[[name]], base[[name]], tolerance = 1e-12, info = name)
  }
})

test_that("ranges read from the table give each layer's limits", {
  range <- quorvel:::layer_range
  expect_equal(range("shrink_rate", "sampler"), c(0, Inf))   # log scale: above 0
  expect_equal(range("spot_width", "fit"), c(0, 10))
  expect_equal(range("flanker_weight.neutral", "fit"), c(-1, 1))
  expect_equal(range("drift_mean.easy", "sampler"), c(-Inf, Inf))
  expect_equal(quorvel:::parameter_support("start_range"), c(0, 1))  # share of boundary
  expect_equal(quorvel:::estimate_range("narrowing"), c(0, Inf))
  expect_equal(quorvel:::estimate_range("not_a_parameter"), c(-Inf, Inf))
})

test_that("each layer reads the scales and the hyperprior of its own model's table", {
  # A variant of the diffusion model's table whose non-decision time is on
  # the identity scale in every layer, with a group SD of its own: a layer
  # that read the spotlight's table instead would give the log scale.
  custom <- quorvel:::model_of("ddm")
  at <- match("nondecision", vapply(custom$parameters, `[[`, "", "name"))
  custom$parameters[[at]] <- utils::modifyList(custom$parameters[[at]], list(
    fit = "identity", sampler = "identity", interval = "identity", group_sd = 0.07))
  # Its drift spread is fitted on the identity scale too, which has no end
  # of its range at 0 (the root scale's).
  spread <- match("drift_sd", vapply(custom$parameters, `[[`, "", "name"))
  custom$parameters[[spread]]$fit <- "identity"
  layers <- list(
    fit = function(model) quorvel:::fit_coordinates("nondecision", model)$nondecision$kind,
    sampler = function(model) quorvel:::sampler_coordinate("nondecision", model)$from(0.3),
    interval = function(model) quorvel:::interval_scale("nondecision", model = model)$to(0.3),
    support = function(model) quorvel:::parameter_support("nondecision", model),
    at_end = function(model) quorvel:::at_range_end("drift_sd", list(drift_sd = 0), model))
  expected <- list(fit = c("exp", "identity"), sampler = c(log(0.3), 0.3),
                   interval = c(log(0.3), 0.3), support = list(c(0, Inf), c(0, Inf)),
                   at_end = c(TRUE, FALSE))
  for (layer in names(layers)) {
    got <- list(layers[[layer]]("ddm"), layers[[layer]](custom))
    want <- expected[[layer]]
    expect_equal(got[[1]], if (is.list(want)) want[[1]] else want[1], info = layer)
    expect_equal(got[[2]], if (is.list(want)) want[[2]] else want[2], info = layer)
  }
  # The group's hyperprior: a group SD from the row where it gives one, and
  # otherwise the model's share of the group mean's prior SD.
  names <- c("boundary", "nondecision")
  prior <- spot_prior(model = "ddm")
  adapter <- list(setup = list(model = custom), names = names, narrowing = FALSE,
                  priors = lapply(names, function(n) prior[[n]]),
                  coordinates = lapply(names, quorvel:::sampler_coordinate, model = custom),
                  support = matrix(c(-Inf, Inf), 2, 2,
                                   dimnames = list(c("lower", "upper"), names)))
  hyper <- quorvel:::group_hyperpriors(adapter, prior)
  boundary_sd <- quorvel:::coordinate_normal(prior$boundary, adapter$coordinates[[1]])[["sd"]]
  expect_equal(unname(hyper$scale), c((boundary_sd * custom$hyperprior$typical_share)^2, 0.07^2))
  expect_identical(hyper$shape, custom$hyperprior$variance_shape)
})
