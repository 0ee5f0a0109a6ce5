#!/usr/bin/env bash
# Fails when a layer includes a header of a layer listed after it in CMakeLists.txt: dependencies
# point downward only. Unit tests may also include the shared test support (tests/sim).
#   scripts/check_layers.sh [source root]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

layers=$(sed -n 's|^add_subdirectory(src/\([a-z_0-9]*\)).*|\1|p' CMakeLists.txt | tr '\n' ' ')
dirs=()
for l in $layers; do dirs+=("src/$l"); done

grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^/"]+/' "${dirs[@]}" --include='*.hpp' --include='*.cpp' |
  awk -v layers="$layers" '
    BEGIN { n = split(layers, l, " "); for (i = 1; i <= n; i++) rank[l[i]] = i; bad = 0 }
    {
      split($0, parts, ":"); file = parts[1]; line = parts[2]
      split(file, p, "/"); from = p[2]
      match($0, /"[^\/"]+\//); target = substr($0, RSTART + 1, RLENGTH - 2)
      test = (file ~ /\/tests\//)
      if (test && target == "sim") next
      if (!(target in rank)) {
        if (test) next
        printf "%s:%s includes \"%s/...\", which is not a layer\n", file, line, target > "/dev/stderr"; bad = 1; next
      }
      if (rank[target] > rank[from]) {
        printf "%s:%s: %s includes %s, a layer above it\n", file, line, from, target > "/dev/stderr"; bad = 1
      }
    }
    END { exit bad }'
