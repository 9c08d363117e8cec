# Every computation is sized before anything is allocated, and refused when
# it would take more than a sensible share of the machine's memory: half
# of it where the system says how much there is, otherwise 4 GiB, or what
# options(quorvel.max_memory = bytes) allows.

memory_limit <- function() {
  given <- getOption("quorvel.max_memory")
  if (!is.null(given)) {
    if (!is.numeric(given) || length(given) != 1L || is.na(given) || !(given > 0)) {
      stop_arg("options(quorvel.max_memory)", "a single positive number of bytes", given)
    }
    return(as.double(given))
  }
  total <- machine_memory()
  if (is.na(total)) 4 * 2^30 else total / 2
}

# The machine's memory in bytes, where the system tells it; NA elsewhere.
# It is read once a session: every prediction and fit is sized against it,
# and reading the file took a sixth of a small prediction's time.
machine_memory <- function() {
  if (is.null(quorvel_state$machine_memory)) quorvel_state$machine_memory <- read_machine_memory()
  quorvel_state$machine_memory
}

read_machine_memory <- function() {
  if (!file.exists("/proc/meminfo")) return(NA_real_)
  lines <- tryCatch(readLines("/proc/meminfo", n = 1L, warn = FALSE), error = function(e) "")
  kib <- suppressWarnings(as.double(sub("^MemTotal:\\s*([0-9]+) kB.*$", "\\1", lines)))
  if (length(kib) == 1L && is.finite(kib)) kib * 1024 else NA_real_
}

format_bytes <- function(bytes) {
  units <- c("bytes", "KB", "MB", "GB", "TB")
  power <- max(0, min(length(units) - 1, floor(log(max(bytes, 1), 1000))))
  sprintf("%s %s", format(signif(bytes / 1000^power, 3)), units[power + 1])
}

# Refuses a computation of `doubles` doubles that would not fit; `what`
# says what asks for it and `remedy` what to change.
check_memory <- function(doubles, what, remedy) {
  bytes <- 8 * doubles
  limit <- memory_limit()
  if (!is.finite(bytes) || bytes > limit) {
    stop(sprintf(paste("%s would need %s of memory, more than the %s allowed (half the",
                       "machine's memory, or options(quorvel.max_memory =)); %s"),
                 what, format_bytes(bytes), format_bytes(limit), remedy), call. = FALSE)
  }
  invisible(doubles)
}
