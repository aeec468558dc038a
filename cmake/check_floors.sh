#!/usr/bin/env bash
# Fails when a file in src/ includes a folder on its own floor or above it.
# The floors, lowest first; folders on one floor do not include each other.
# A lower folder reaches a higher one only through a hook it declares itself.
# Files at the root of src/ (main.cpp) sit on top of everything.
set -euo pipefail
FLOORS="util | db net | shell | commands | workspace | providers | knowledge | retrieval
        | sources kb intel journal | trading | chat | analysis voice | app"
cd "${1:?usage: check_floors.sh <src folder>}"
grep -rHnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+/' --include='*.cpp' --include='*.hpp' . \
  | awk -F: -v floors="$FLOORS" '
    BEGIN { n = split(floors, f, "|"); for (i = 1; i <= n; i++) { m = split(f[i], d, " "); for (j = 1; j <= m; j++) floor[d[j]] = i } }
    {
      file = substr($1, 3); where = "src/" file ":" $2
      split(file, p, "/"); from = (file ~ /\//) ? p[1] : ""
      split($0, q, "\""); split(q[2], t, "/"); to = t[1]
      if (from != "" && !(from in floor)) { print where ": src/" from "/ is on no floor of cmake/check_floors.sh"; bad = 1; next }
      if (from == "" || to == from || !(to in floor)) next
      if (floor[to] >= floor[from]) { print where ": " from "/ includes \"" q[2] "\", " (floor[to] == floor[from] ? "a folder on its own floor" : "a floor above it"); bad = 1 }
    }
    END { exit bad }' >&2 \
  || { echo "Includes point downwards only; the floors, lowest first: $(echo $FLOORS)" >&2; exit 1; }
