#!/usr/bin/env bash
# Fails when a function or variable is defined (strongly) in more than one of
# the libraries given. Linked statically, as the release app is, such a twin
# is a "multiple definition" error; linked as shared libraries, as the test
# build is, the loader silently takes the first one. This check makes the
# test build fail where the release build would.
set -euo pipefail
twins=$(for lib in "$@"; do
          # T/D/B/R: strong definitions of text, data, bss and read-only data.
          # Weak (W/V) and unique (u) symbols are inline functions and
          # template instances, which every unit may define.
          nm --defined-only --extern-only "$lib" 2>/dev/null \
            | awk -v lib="$(basename "$lib")" '$2 ~ /^[TDBR]$/ { print $3 "\t" lib }'
        done | sort -u | awk -F'\t' '{ n[$1]++; libs[$1] = libs[$1] " " $2 } END { for (s in n) if (n[s] > 1) print s ":" libs[s] }')
if [ -n "$twins" ]; then
  echo "Defined in more than one library (the release link would fail):" >&2
  echo "$twins" | while IFS= read -r line; do
    printf '  %s\n' "$(echo "${line%%:*}" | c++filt):${line#*:}" >&2
  done
  exit 1
fi
