#!/usr/bin/env bash
# The bash completion: sources bash-completion and completion/twinsel.bash, sets COMP_WORDS,
# COMP_CWORD, COMP_LINE and COMP_POINT as bash does for a table of command lines, and
# checks COMPREPLY. Without bash-completion, whose word splitting the completion uses, the
# check is skipped (status 77).
# Usage: completion.sh SOURCE_DIR
src="$1"
. "$src/tests/package/lib.sh"
bash_completion=/usr/share/bash-completion/bash_completion
if [[ ! -f "$bash_completion" ]]; then
  echo "skipped: $bash_completion is missing (package bash-completion)"
  exit 77
fi
. "$bash_completion"
. "$src/completion/twinsel.bash"

complete -p twinsel | grep -q -- '-F _twinsel' || fail "twinsel is not bound to _twinsel"

# Folders and files to complete, with a blank in one name.
work="$(make_temp_dir)"
mkdir "$work/alpha" "$work/beta" "$work/b c"
# Names holding the word breaks ":" and "=", one level down.
mkdir -p "$work/odd/a:b/c" "$work/odd/x=y"
: >"$work/a.tsd"
: >"$work/notes.txt"
cd "$work"

mapfile -t words < <(help_words "$src")
commands=()
for w in "${words[@]}"; do [[ "$w" == and ]] || commands+=("$w"); done
(( ${#commands[@]} > 20 )) || fail "too few command words read from the help text"
dirs=(alpha "b c" beta odd)
files=(a.tsd alpha "b c" beta notes.txt odd)

# complete WORD...: COMPREPLY, sorted, one per line, for the command line WORD... with the
# cursor at the end of the last word. As bash does, COMP_WORDS splits each word at ":" and
# "=": a run of them is a word of its own.
complete_line() {
  COMP_WORDS=(twinsel)
  local word
  for word in "$@"; do
    [[ -z "$word" ]] && COMP_WORDS+=("")
    while [[ -n "$word" ]]; do
      if [[ "$word" =~ ^[:=]+ ]] || [[ "$word" =~ ^[^:=]+ ]]; then
        COMP_WORDS+=("${BASH_REMATCH[0]}")
        word=${word:${#BASH_REMATCH[0]}}
      fi
    done
  done
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="twinsel $*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _twinsel twinsel "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
}

# expect "DESCRIPTION" WANT... -- WORD...: the completion of WORD... offers exactly WANT.
expect() {
  local what="$1"
  shift
  local -a want=()
  while [[ "$1" != -- ]]; do want+=("$1"); shift; done
  shift
  local got wanted
  got="$(complete_line "$@")"
  wanted="$( ((${#want[@]} == 0)) || printf '%s\n' "${want[@]}" | LC_ALL=C sort)"
  [[ "$got" == "$wanted" ]] ||
    fail "$what: 'twinsel $*' offers [${got//$'\n'/|}] instead of [${wanted//$'\n'/|}]"
}

expect "first word" "${commands[@]}" -h --help --version -- ""
expect "dash" -h --help --version -- "-"
expect "two dashes" --help --version -- "--"
for w in -h --help --version; do
  expect "after $w, which stands alone" -- "$w" ""
  expect "after $w, a prefix" -- "$w" sc
done
expect "prefix" scan scancleanup scancopyallnew scancopynew -- "sc"
expect "prefix of compare" compare compareboth comparediff comparefileonly compareseenonly \
  -- "compare"
expect "a full word" wait -- "wait"
expect "directory of scan" "${dirs[@]}" -- scan ""
expect "directory prefix" alpha -- cleanup al
expect "directory with a blank" "b c" beta -- scancleanup b
expect "escaped blank" "b c" -- scan 'b\ '
expect "opening quote" "b c" -- scan '"b '
expect "opening single quote" "b c" beta -- load "'b"
expect "after a directory" and "${commands[@]}" -- scan alpha ""
expect "after a directory, prefix" and ask asof -- scancleanup alpha a
expect "after and" "${dirs[@]}" -- scan alpha and ""
expect "after a list" and "${commands[@]}" -- scan alpha and beta ""
expect "after a list, prefix" save -- cleanup alpha and beta sa
expect "copy source" "${dirs[@]}" -- copynew ""
expect "after a copy source" and "${dirs[@]}" -- scancopynew alpha ""
expect "after a copy source, prefix" and alpha -- copyallnew beta a
expect "after and in a copy" "${dirs[@]}" -- scancopyallnew alpha and ""
expect "after a copy target" "${commands[@]}" -- copynew alpha beta ""
expect "after a joined copy" and "${dirs[@]}" -- copynew alpha and beta ""
expect "after a joined copy target" "${commands[@]}" -- copynew alpha and beta alpha ""
expect "save" "${files[@]}" -- save ""
expect "load prefix" a.tsd alpha -- load a
expect "compare file" notes.txt -- comparefileonly n
expect "cache file" "${files[@]}" -- cache ""
expect "catalog file" "${files[@]}" -- catalog ""
expect "what to restore" "${files[@]}" -- catalog a.tsd restore ""
expect "where to restore to" "${dirs[@]}" -- catalog a.tsd restore notes.txt ""
expect "after a restore" "${commands[@]}" -- restore alpha beta ""
expect "what to list" "${files[@]}" -- versions ""
expect "after versions" "${commands[@]}" -- versions alpha ""
expect "a time for asof" -- asof ""
expect "after the cache file" "${commands[@]}" -- cache a.tsd ""
for c in compare comparediff compareboth compareseenonly; do
  expect "$c file" "${files[@]}" -- "$c" ""
done
expect "keep" deep shallow -- keep ""
expect "keep prefix" shallow -- keep s
for c in threads include exclude onlybefore onlyafter; do
  expect "$c value" -- "$c" ""
  expect "$c value with a prefix" -- "$c" 1
  expect "after $c" "${commands[@]}" -- "$c" 2 ""
done
expect "a command word as a value" "${commands[@]}" -- include scan ""
expect "a command word as a file" "${commands[@]}" -- save scan ""
expect "settings without arguments" "${commands[@]}" -- dry nonstop dostop noinclude ""
expect "after keep" "${dirs[@]}" -- keep deep ask scancleanup ""
expect "a long script" "${dirs[@]}" -- load a.tsd scan alpha and beta wait copynew ""

# Paths holding ":" or "=". bash replaces only the part of the word after its last ":" or
# "=", so that is all an offer holds there.
expect "a name with a colon" odd/a:b -- scan odd/a
expect "after a colon" b -- scancleanup odd/a:
expect "below a name with a colon" b/c -- cleanup odd/a:b/
expect "a name with an equals sign" odd/x=y -- scan odd/x
expect "after an equals sign" y -- scan odd/x=
expect "a copy source with a colon" b -- copynew odd/a:
expect "a copy target with an equals sign" y -- copynew alpha odd/x=
expect "a state file with a colon" b -- save odd/a:
expect "after a directory with a colon" and "${commands[@]}" -- scan odd/a:b/c ""
expect "after a directory with a colon, prefix" and ask asof -- scan odd/a:b/c a
expect "after and after a colon" "${dirs[@]}" -- scan odd/a:b/c and ""
expect "after a directory with an equals sign" and "${commands[@]}" -- cleanup odd/x=y ""
expect "after a copy source with a colon" and "${dirs[@]}" -- copynew odd/a:b ""
expect "after a copy with both" "${commands[@]}" -- copynew odd/a:b odd/x=y ""
expect "after a state file with an equals sign" "${commands[@]}" -- load odd/x=y.tsd ""
expect "after an expression with both" "${commands[@]}" -- include "a=b:c" ""
expect "after a word that is only a colon" and "${commands[@]}" -- scan : ""

finish
