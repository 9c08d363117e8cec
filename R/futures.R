# Work spread over the future framework's workers. An interrupt or an
# error in the calling session leaves the futures it launched computing,
# and the next call waits until they are done (minutes, for a bootstrap).
# So every worker notes its process in a file of the session's own
# temporary directory when it takes up a piece of the work, and when the
# call ends early the workers still at it are stopped and the plan's
# workers started afresh. Only workers the future framework starts and
# owns on this machine (plan(multisession), plan(multicore)) are stopped;
# a cluster the user made and handed to plan() is left alone.

# `run(note)` launches the futures; each piece of work calls note() first.
run_futures <- function(run) {
  hint_no_delay()
  log <- tempfile("quorvel-workers-")
  file.create(log)
  note <- worker_note(log, Sys.getpid(), Sys.info()[["nodename"]])
  finished <- FALSE
  on.exit({
    if (!finished) stop_leftover_workers(log)
    unlink(log)
  }, add = TRUE)
  value <- run(note)
  finished <- TRUE
  value
}

# A note-taker that carries only the file, the calling process and its
# machine to the workers, not the frame of the call that launched them.
# The file lives as long as the call: a worker on the same machine that
# finds it gone was handed its piece just as the call ended, and stops
# there instead of computing for no one.
worker_note <- function(log, main, host) {
  force(log)
  force(main)
  force(host)
  function() {
    # The work is spread over the workers already: each walks its fits'
    # drift nodes on one thread.
    if (Sys.getpid() != main) options(quorvel.threads = 1L)
    # A worker on another machine cannot see the file: it needs no note.
    if (Sys.getpid() != main && identical(Sys.info()[["nodename"]], host)) {
      if (!file.exists(log)) stop("the call that handed out this work has ended", call. = FALSE)
      try(cat(Sys.getpid(), "\n", file = log, append = TRUE, sep = ""), silent = TRUE)
    }
    invisible()
  }
}

# Said once a session, on a plan whose workers are reached over sockets
# made without no-delay: each future's call reaches its worker in several
# writes, and Nagle's algorithm holds the last one for the worker's
# delayed acknowledgement, about 40 ms a future (16 fits on 4 workers
# went from 1.6 to 3.4 times faster than sequential with it).
hint_no_delay <- function() {
  if (isTRUE(quorvel_state$no_delay_hint_given) || !has_package("future")) return(invisible())
  if (!inherits(future::plan(), c("multisession", "cluster"))) return(invisible())
  if (any(grepl("no-delay", getOption("socketOptions", ""), fixed = TRUE))) return(invisible())
  quorvel_state$no_delay_hint_given <- TRUE
  message("the future workers are reached over sockets, which hold each piece of work up ",
          "to 40 ms unless options(socketOptions = \"no-delay\") is set before future::plan()")
  invisible()
}

stop_leftover_workers <- function(log) {
  if (!has_package("future")) return(invisible())
  strategy <- future::plan()
  if (!inherits(strategy, c("multisession", "multicore"))) return(invisible())
  workers <- if (file.exists(log)) suppressWarnings(as.integer(readLines(log, warn = FALSE)))
  workers <- setdiff(unique(workers[!is.na(workers)]), Sys.getpid())
  if (length(workers) > 0L) tools::pskill(workers, tools::SIGTERM)
  # Setting the plan again makes the future framework let go of the
  # stopped workers and start new ones. That is done even when no worker
  # had noted itself: a call that ends while it hands out the work can
  # leave a worker holding half a message, and the next call would read
  # that worker's channel out of step.
  current <- future::plan("list")
  future::plan(future::sequential)
  future::plan(current)
  message(if (length(workers) > 0L) {
    sprintf(paste("stopped %d future worker%s that the unfinished call left computing;",
                  "the plan's workers were started afresh"),
            length(workers), if (length(workers) == 1L) "" else "s")
  } else {
    "the call ended while it handed out its work; the plan's future workers were started afresh"
  })
  invisible()
}

# A progress bar over `iter` iterations, which lives as long as the caller:
# made for this function's own frame, it would finish as this returns.
progress_bar <- function(iter, envir = parent.frame()) {
  if (!has_package("progressr")) return(function(...) invisible())
  progressr::progressor(steps = iter, envir = envir)
}

# The package's function `name` as the workers should get it: a small
# function that finds it by name in their own copy of the package. Handed
# the function itself, the future framework inspects and ships it with the
# globals it finds for every future, and workers took up their share about
# a fifth of a second apart.
by_name <- function(name) {
  f <- function(...) utils::getFromNamespace(name, "quorvel")(...)
  environment(f) <- list2env(list(name = name), parent = baseenv())
  f
}
