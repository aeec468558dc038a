#!/bin/sh
# Compiler launcher for sources that are only checked, never linked (the
# benchmarks in the test build): runs the compile command with -fsyntax-only,
# a third of a full compile's time, which the compiler cache still keeps, and
# leaves an empty object file where the build expects one.
out=""
prev=""
for arg in "$@"; do
  [ "$prev" = "-o" ] && out=$arg
  prev=$arg
done
"$@" -fsyntax-only || exit $?
[ -n "$out" ] && : > "$out"
exit 0
