## ----setup, include = FALSE---------------------------------------------------
knitr::opts_chunk$set(collapse = TRUE, comment = "#>", fig.width = 7, fig.height = 3.5,
                      eval = FALSE)
library(quorvel)

## ----demo-figure, eval = TRUE, echo = FALSE, fig.alt = "Defective CDFs, conditional accuracy and delta plot"----
set.seed(2026)
plot(spot_simulate(20000))

## ----fit-figure, eval = TRUE, echo = FALSE, fig.alt = "Observed and predicted CDFs, CAF and delta plot of one participant"----
p01 <- flanker_example[flanker_example$participant == "p01", ]
plot(spot_fit(p01, fixed = list(step_limit = 2000)))

## ----traces-figure, eval = TRUE, echo = FALSE, fig.alt = "Three trials per condition: evidence paths, the spotlight and its drift"----
set.seed(3)
plot(spot_traces(3))

