#!/usr/bin/env bash
# One source of truth: the help text, the interpreter's command table, the manual page,
# the bash completion and the README name the same command and setting words, and the
# manual page gives each command the arguments that the help text gives it.
# Usage: one_source.sh SOURCE_DIR
src="$1"
. "$src/tests/package/lib.sh"

mapfile -t help < <(help_words "$src")
mapfile -t table < <(table_words "$src")
(( ${#help[@]} > 20 )) || fail "only ${#help[@]} words read from the help text"
sorted() { printf '%s\n' "$@" | LC_ALL=C sort; }
[[ "$(sorted "${help[@]}")" == "$(sorted "${table[@]}")" ]] ||
  fail "help text and command table differ:"$'\n'"$(diff <(sorted "${help[@]}") <(sorted "${table[@]}"))"

# Manual page: the entries of COMMANDS and SETTINGS as formatted, "word arguments..." per
# entry, the optional "[and dir]..." left out. A short entry shares its line with its
# description, which begins with a capital letter.
entries="$(render_man "$src/doc/twinsel.1" |
  awk '/^COMMANDS/ {on = 1; next} /^PARALLELISM/ {on = 0}
       on && /^       [a-z]/ {
         line = $1
         for (i = 2; i <= NF && $i !~ /^[A-Z]/; i++) line = line " " $i
         print line
       }' |
  sed 's/ \[and dir\]\.\.\.//')"
# The help text's entries: "word arguments...", up to the description column.
help_entries="$(awk '/The available commands are:/ {on = 1; next} /The state is not kept/ {on = 0}
  on && /^    [a-z]/ {line = substr($0, 5, 29); sub(/ +$/, "", line); print line}' \
  "$src/script/help_text.cc")"
# arity ENTRIES WORD: the number of arguments of the first entry of WORD, or for keep its
# literal arguments.
arity() {
  awk -v w="$2" '$1 == w {if (w == "keep") print $2; else {print NF - 1; exit}}' <<<"$1" |
    LC_ALL=C sort | tr '\n' ' '

}
for w in "${help[@]}"; do
  [[ "$w" == and ]] && want="0 " || want="$(arity "$help_entries" "$w")"
  got="$(arity "$entries" "$w")"
  if [[ -z "$got" ]]; then
    fail "the manual page has no entry for $w"
  elif [[ "$got" != "$want" ]]; then
    fail "the manual page gives $w the argument(s) '$got', the help text '$want'"
  fi
done

# Completion: every word is offered where a command may stand, "and" after a directory.
offered() {
  bash -c '. "$1/completion/twinsel.bash"; shift
           COMP_WORDS=(twinsel "$@"); COMP_CWORD=$#; _twinsel
           printf "%s\n" "${COMPREPLY[@]}"' _ "$src" "$@"
}
first="$(offered "")"
after_dir="$(offered scan . "")"
for w in "${help[@]}"; do
  if [[ "$w" == and ]]; then
    grep -qx and <<<"$after_dir" || fail "the completion does not offer and after a directory"
  else
    grep -qx -- "$w" <<<"$first" || fail "the completion does not offer $w"
  fi
done

# The help text's licence notice names LICENSE, which the source tree holds.
grep -q "in the file LICENSE" "$src/script/help_text.cc" ||
  fail "the help text's licence notice does not name the file LICENSE"
[[ -s "$src/LICENSE" ]] || fail "the source tree has no LICENSE"

# README: every word in a code span, as in its table of commands.
for w in "${help[@]}"; do
  grep -q "\`$w[\` ]" "$src/README.md" || fail "README.md does not show \`$w\`"
done

finish
