#!/bin/sh
# Prints the make rules that tie each object of src/ to the headers it
# includes, as src/Makevars holds them below its marker line. R's own
# build rules do not track headers, so without them a tree that still has
# its objects would install stale code after a header changed.
#   sh tools/header-deps.sh        (from the root of the clone)
set -e
cd "$(dirname "$0")/../src"
include=$(Rscript -e 'cat(R.home("include"))')
for source in init.cpp */*.cpp; do
  ${CXX:-g++} -std=c++17 -MM -MT "${source%.cpp}.o" -I. -isystem "$include" "$source"
done
