#!/usr/bin/env bash
# The manual page: groff formats it without a single warning, it has every section a
# reader looks for, it fits 80 columns, and it explains enough to write an incremental
# backup without the help text.
# Usage: man_page.sh SOURCE_DIR
src="$1"
. "$src/tests/package/lib.sh"
page="$src/doc/twinsel.1"

# No control character but the line feed and the tab: a font escape written through a program that
# reads "\f" as a form feed shows as stray letters, and groff does not warn of it.
controls="$(LC_ALL=C grep -cP '[\x00-\x08\x0b-\x1f\x7f]' "$page" || true)"
[[ "$controls" == 0 ]] || fail "control characters on $controls lines of $page"
warnings="$(groff -man -Tutf8 -ww -z "$page" 2>&1)" || fail "groff failed on $page"
[[ -z "$warnings" ]] || fail "groff warns about $page:"$'\n'"$warnings"

# The sections, in this order.
want="NAME
SYNOPSIS
DESCRIPTION
COMMANDS
SETTINGS
REPORT FILE
PARALLELISM
THE DUPLICATES TREE
STATE FILES
THE BACKUP CATALOG
EXIT STATUS
SAFETY
CAVEATS
EXAMPLES
SEE ALSO"
got="$(sed -n 's/^\.SH "\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' "$page")"
[[ "$got" == "$want" ]] || fail "sections are"$'\n'"$got"$'\n'"instead of"$'\n'"$want"

text="$(render_man "$page")"
long="$(printf '%s\n' "$text" | awk 'length > 80')"
[[ -z "$long" ]] || fail "lines wider than 80 columns:"$'\n'"$long"

# Phrases a reader needs, as they appear in the formatted page, wherever its lines break.
flat="$(tr -s ' \n' '  ' <<<"$text")"
phrases=(
  "twinsel load a.tsd scancopynew ~ /mnt/backup save a.tsd"
  "twinsel scancopynew ~ /mnt/backup save a.tsd"
  "scancopynew dir [and dir]... target"
  "load file"
  "save file"
  "keep deep"
  "keep shallow"
  "-Twinsel-duplicates"
  ".twinsel-copy-XXXXXX"
  ".twinsel-save-XXXXXX"
  "Cannot create parent directory X: X is a symbolic link"
  "syncfs(2)"
  "is a symbolic link, which is not followed"
  "twinsel exclude ^\$HOME/Downloads/ scan ~ noexclude cleanup ~/Downloads"
  "twinsel exclude -Twinsel-duplicates/ scancleanup ~"
  "twinsel dry scancleanup Dir"
  "twinsel scancleanup ~/Pictures and ~/Documents"
  "twinsel load /mnt/home.tsd scancopynew ~ /mnt/home save /mnt/home.tsd"
  "catalog /mnt/backup/home.db"
  "restore dir target"
)
for p in "${phrases[@]}"; do
  [[ "$flat" == *"$p"* ]] || fail "the formatted page lacks: $p"
done

# Every exit status of the program is explained under EXIT STATUS.
statuses="$(printf '%s\n' "$text" | awk '/^EXIT STATUS/ {on = 1; next} /^[A-Z]/ {on = 0}
  on && /^       [0-9]+ / {print $1}' | tr '\n' ' ')"
[[ "$statuses" == "0 1 2 3 4 100 " ]] || fail "EXIT STATUS lists: $statuses"

finish
