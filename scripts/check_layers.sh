#!/usr/bin/env bash
# Fails when a layer includes a header of a layer listed after it in CMakeLists.txt: dependencies
# point downward only. The test support folders (tests/support, tests/support/<name>) take their
# place in the same list: a layer's tests may include those listed before the layer, and a support
# folder may include only what is listed before it. Library code never includes test support.
# Unit tests and loopback fixtures may also include the simulated HSM (tests/sim).
#   scripts/check_layers.sh [source root]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

layers=$(sed -n 's#^add_subdirectory(\(src/[a-z_0-9]*\|tests/support[a-z_0-9/]*\)).*#\1#p' CMakeLists.txt |
  sed 's#^src/##; s#^tests/##' | tr '\n' ' ')
dirs=()
for l in $layers; do
  case $l in
    support*) [[ -d tests/$l ]] && dirs+=("tests/$l") ;;
    *) dirs+=("src/$l") ;;
  esac
done

grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^/"]+/' "${dirs[@]}" --include='*.hpp' --include='*.cpp' |
  sort -u |
  awk -v layers="$layers" '
    BEGIN { n = split(layers, l, " "); for (i = 1; i <= n; i++) rank[l[i]] = i; bad = 0 }
    # The support folder a path below tests/ or an include path names: the longest listed one.
    function support_of(path,   best, name) {
      best = ""
      for (name in rank) if (name ~ /^support/ && (path == name || index(path, name "/") == 1) && length(name) > length(best)) best = name
      return best
    }
    {
      split($0, parts, ":"); file = parts[1]; line = parts[2]
      if (file ~ /^tests\//) { from = support_of(substr(file, 7)); in_support = 1 }
      else { split(file, p, "/"); from = p[2]; in_support = 0 }
      match($0, /"[^"]+"/); path = substr($0, RSTART + 1, RLENGTH - 2)
      target = support_of(path)
      if (target == "") { split(path, q, "/"); target = q[1] }
      test = in_support || (file ~ /\/tests\//)
      if (test && target == "sim" && (!in_support || from != "support")) next
      if (target ~ /^support/ && !test) {
        printf "%s:%s: %s includes the test support \"%s\"\n", file, line, from, path > "/dev/stderr"; bad = 1; next
      }
      if (!(target in rank)) {
        if (test && !in_support) next
        printf "%s:%s includes \"%s/...\", which is not a layer\n", file, line, target > "/dev/stderr"; bad = 1; next
      }
      if (rank[target] > rank[from]) {
        printf "%s:%s: %s includes %s, a layer above it\n", file, line, from, target > "/dev/stderr"; bad = 1
      }
    }
    END { exit bad }'

# A layer built from ORDERED_SUBDIRS keeps the same rule among its folders, in the order listed.
# Their tests may include any folder of the layer.
for dir in "${dirs[@]}"; do
  [[ $dir == src/* && -f $dir/CMakeLists.txt ]] || continue
  grep -q 'ORDERED_SUBDIRS' "$dir/CMakeLists.txt" || continue
  layer=${dir#src/}
  folders=$(tr -s ' \n' ' ' < "$dir/CMakeLists.txt" | sed 's/.*ORDERED_SUBDIRS //; s/ [A-Z_][A-Z_]* .*//; s/).*//')
  # A folder of sources left out of the list would neither build nor be checked.
  while read -r sub; do
    [[ " $folders " == *" ${sub#"$dir"/} "* ]] && continue
    echo "$sub holds sources but is not in the ORDERED_SUBDIRS of $dir/CMakeLists.txt" >&2; exit 1
  done < <(find "$dir" -mindepth 2 \( -name '*.cpp' -o -name '*.hpp' \) -not -path '*/tests/*' -printf '%h\n' | sort -u)
  { grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"'"$layer"'/' "$dir" --include='*.hpp' --include='*.cpp' || true; } |
    grep -v '/tests/' |
    awk -v folders="$folders" -v layer="$layer" '
      BEGIN { n = split(folders, f, " "); for (i = 1; i <= n; i++) rank[f[i]] = i; bad = 0 }
      # The longest listed folder a path below the layer starts with.
      function folder_of(path,   best, name) {
        best = ""
        for (name in rank) if (index(path, name "/") == 1 && length(name) > length(best)) best = name
        return best
      }
      {
        split($0, parts, ":"); file = parts[1]; line = parts[2]
        from = folder_of(substr(file, length("src/" layer "/") + 1))
        match($0, /"[^"]+"/); path = substr($0, RSTART + length(layer) + 2, RLENGTH - length(layer) - 3)
        to = folder_of(path)
        if (from == "" || to == "") {
          printf "%s:%s: \"%s/%s\" is outside the folders of src/%s/CMakeLists.txt\n", file, line, layer, path, layer > "/dev/stderr"
          bad = 1; next
        }
        if (rank[to] > rank[from]) {
          printf "%s:%s: %s/%s includes %s/%s, a folder above it\n", file, line, layer, from, layer, to > "/dev/stderr"; bad = 1
        }
      }
      END { exit bad }'
done
