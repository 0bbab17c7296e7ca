#!/usr/bin/env bash
# The folders are the layers: every file of a folder includes only headers of its own folder
# and of the folders whose libraries its library links, directly or through others, as
# CMakeLists.txt declares them with twinsel_layer(NAME FOLDER DEPS ...). A unit test may also
# include tests/unit. So an include that points up, or sideways past the declared links,
# fails here, and the map in doc/architecture.md stays true.
# Usage: layers.sh SOURCE_DIR
src="$1"
. "$src/tests/package/lib.sh"

declare -A folder deps
# One declaration per line: NAME FOLDER DEP...
while read -r name dir rest; do
  folder[$name]="$dir"
  deps[$name]="$(tr ' ' '\n' <<<"$rest" | grep '^twinsel_' | tr '\n' ' ' || true)"
done < <(awk '/^twinsel_layer\(/ {on = 1; line = ""}
              on {line = line " " $0}
              on && /\)/ {on = 0; gsub(/twinsel_layer\(|\)|DEPS/, "", line); print line}' \
              "$src/CMakeLists.txt")
(( ${#folder[@]} > 10 )) || fail "only ${#folder[@]} layers read from CMakeLists.txt"

# below NAME: the libraries NAME links, directly or through others.
below() {
  local -A seen=()
  local todo=(${deps[$1]}) d
  while ((${#todo[@]} > 0)); do
    d="${todo[0]}"
    todo=("${todo[@]:1}")
    [[ -n "${seen[$d]:-}" ]] && continue
    seen[$d]=1
    todo+=(${deps[$d]:-})
  done
  printf '%s\n' "${!seen[@]}"
}

for name in "${!folder[@]}"; do
  dir="${folder[$name]}"
  allowed=" $dir "
  for d in $(below "$name"); do allowed+="${folder[$d]:-?} "; done
  for file in "$src/$dir"/*.h "$src/$dir"/*.cc; do
    [[ -e "$file" ]] || continue
    while read -r inc; do
      incDir="$(dirname "$inc")"
      [[ "$file" == *_test.cc && "$incDir" == tests/unit ]] && continue
      [[ "$allowed" == *" $incDir "* ]] ||
        fail "$dir/$(basename "$file") includes $inc, which $name does not link"
    done < <(sed -n 's/^#include "\(.*\)"$/\1/p' "$file")
  done
done
finish
