# Makes the README's figure from the README's own example:
#   Rscript data-raw/readme-figures.R   (from the root, with quorvel installed)
library(quorvel)
lines <- readLines("README.md")
code <- lines[(which(lines == "<!-- example -->") + 1L):(which(lines == "<!-- /example -->") - 1L)]
code <- code[!grepl("^```", code)]
grDevices::png(file.path("man", "figures", "README-group.png"), width = 1100, height = 550,
               res = 110)
invisible(suppressMessages(eval(parse(text = code), new.env())))
grDevices::dev.off()
