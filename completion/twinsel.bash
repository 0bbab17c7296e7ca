# Bash completion for twinsel. Installed as share/bash-completion/completions/twinsel;
# to try it without installing: source completion/twinsel.bash
#
# The command line of twinsel is a script of command words and their arguments. The
# completion reads the words before the cursor with the same rules as the program, to
# know whether a command word, a directory, a file, a keep policy or a free value comes
# next.

# Every command and setting word, in the order of the help text. "and" is not among them:
# it is offered only where a directory list can go on.
_twinsel_words="scan cleanup copynew scancleanup scancopynew copyallnew scancopyallnew
save load reset keep ask wait threads compare comparediff compareboth comparefileonly
compareseenonly include exclude onlybefore onlyafter noinclude noexclude dry nonstop
dostop cache"

# _twinsel_expect WORD...: prints what the word after the given ones must be:
#   command  a command or setting word
#   dir      a directory (the first of a list, or one after "and")
#   dirmore  "and" or a command word (after a directory of scan, cleanup, scancleanup)
#   source   a source directory of a copy command
#   target   "and" or the target directory (after a source of a copy command)
#   file     a state file or the files cache
#   keep     deep or shallow
#   value    a number, an expression or a time: nothing to offer
_twinsel_expect() {
  local expect=command word
  for word in "$@"; do
    case $expect in
      dirmore)
        if [[ $word == and ]]; then expect=dir; continue; fi
        expect=command ;;
      target)
        if [[ $word == and ]]; then expect=source; else expect=command; fi
        continue ;;
      dir) expect=dirmore; continue ;;
      source) expect=target; continue ;;
      file | keep | value) expect=command; continue ;;
    esac
    # A command word: what its first argument is.
    case $word in
      scan | cleanup | scancleanup) expect=dir ;;
      copynew | copyallnew | scancopynew | scancopyallnew) expect=source ;;
      save | load | compare | comparediff | compareboth | comparefileonly | compareseenonly | \
        cache)
        expect=file ;;
      keep) expect=keep ;;
      threads | include | exclude | onlybefore | onlyafter) expect=value ;;
      *) expect=command ;;
    esac
  done
  printf '%s\n' "$expect"
}

# _twinsel_unquote WORD: WORD as the shell will pass it, for a word being typed: without an
# opening quote, and with backslash escapes resolved.
_twinsel_unquote() {
  local word=$1 out="" i
  case $word in
    \'* | \"*) printf '%s' "${word:1}"; return ;;
  esac
  for ((i = 0; i < ${#word}; i++)); do
    if [[ ${word:i:1} == '\' ]] && ((i + 1 < ${#word})); then
      i=$((i + 1))
    fi
    out+=${word:i:1}
  done
  printf '%s' "$out"
}

# _twinsel_paths -d|-f PREFIX: directories (or files and directories) starting with PREFIX
# as typed, one per element of COMPREPLY, so that names with blanks stay whole.
_twinsel_paths() {
  local line
  while IFS= read -r line; do
    COMPREPLY+=("$line")
  done < <(compgen "$1" -- "$(_twinsel_unquote "$2")")
  # Quote the names and add "/" after directories; only possible inside a completion.
  compopt -o filenames 2>/dev/null
}

_twinsel() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local -a offer=()
  COMPREPLY=()
  case $(_twinsel_expect "${COMP_WORDS[@]:1:COMP_CWORD-1}") in
    command)
      offer=($_twinsel_words)
      ((COMP_CWORD == 1)) && offer+=(-h) ;;
    dirmore) offer=(and $_twinsel_words) ;;
    keep) offer=(deep shallow) ;;
    target)
      offer=(and)
      _twinsel_paths -d "$cur" ;;
    dir | source) _twinsel_paths -d "$cur" ;;
    file) _twinsel_paths -f "$cur" ;;
    value) ;;
  esac
  local word
  for word in "${offer[@]}"; do
    [[ $word == "$cur"* ]] && COMPREPLY+=("$word")
  done
  return 0
}

complete -F _twinsel twinsel
