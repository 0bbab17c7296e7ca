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
dostop cache catalog restore asof fromrun versions runs checkcopies checkcopiesquick
summary quiet report"

# _twinsel_expect WORD...: prints what the word after the given ones must be:
#   command  a command or setting word
#   dir      a directory (the first of a list, or one after "and")
#   dirmore  "and" or a command word (after a directory of scan, cleanup, scancleanup)
#   source   a source directory of a copy command
#   target   "and" or the target directory (after a source of a copy command)
#   file     a state file, the files cache, the catalog or the report file
#   path     a file or directory to restore or list (restore's first, versions)
#   into     the directory a restore puts its files in
#   keep     deep or shallow
#   value    a number, an expression or a time: nothing to offer
#   nothing  nothing may follow (after -h, --help or --version, which stand alone)
_twinsel_expect() {
  local expect=command word restoring=0
  for word in "$@"; do
    case $expect in
      nothing) continue ;;
      dirmore)
        if [[ $word == and ]]; then expect=dir; continue; fi
        expect=command ;;
      target)
        if [[ $word == and ]]; then expect=source; else expect=command; fi
        continue ;;
      dir) expect=dirmore; continue ;;
      source) expect=target; continue ;;
      file | keep | value | into) expect=command; continue ;;
      path)
        if [[ $restoring == 1 ]]; then expect=into; else expect=command; fi
        continue ;;
    esac
    # A command word: what its first argument is.
    case $word in
      scan | cleanup | scancleanup) expect=dir ;;
      copynew | copyallnew | scancopynew | scancopyallnew) expect=source ;;
      save | load | compare | comparediff | compareboth | comparefileonly | compareseenonly | \
        cache | catalog | report)
        expect=file ;;
      restore) expect=path; restoring=1 ;;
      versions) expect=path; restoring=0 ;;
      keep) expect=keep ;;
      threads | include | exclude | onlybefore | onlyafter | asof | fromrun) expect=value ;;
      -h | --help | --version) expect=nothing ;;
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

# _twinsel_ltrim_breaks WORD: bash replaces only the part of WORD after its last ":" or "="
# (word breaks, unless quoted), so the offers in COMPREPLY drop what comes before it.
# bash-completion's __ltrim_colon_completions does this for ":" alone.
_twinsel_ltrim_breaks() {
  local word=$1 head
  [[ $word == [\'\"]* ]] && return 0
  head=${word%"${word##*[:=]}"}
  [[ -n $head && $head != *\\[:=] && $COMP_WORDBREAKS == *"${head: -1}"* ]] || return 0
  local i
  for i in "${!COMPREPLY[@]}"; do
    COMPREPLY[i]=${COMPREPLY[i]#"$head"}
  done
}

_twinsel() {
  # With bash-completion, a word holding ":" or "=" (which bash splits off as word breaks)
  # is taken whole, as the program will get it; without it, the words are bash's.
  local cur cword
  local -a words
  if declare -F _get_comp_words_by_ref >/dev/null; then
    _get_comp_words_by_ref -n =: cur words cword
  else
    cur=${COMP_WORDS[COMP_CWORD]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  fi
  local -a offer=()
  COMPREPLY=()
  case $(_twinsel_expect "${words[@]:1:cword-1}") in
    command)
      offer=($_twinsel_words)
      ((cword == 1)) && offer+=(-h --help --version) ;;
    dirmore) offer=(and $_twinsel_words) ;;
    keep) offer=(deep shallow) ;;
    target)
      offer=(and)
      _twinsel_paths -d "$cur" ;;
    dir | source | into) _twinsel_paths -d "$cur" ;;
    file | path) _twinsel_paths -f "$cur" ;;
    value | nothing) ;;
  esac
  local word
  for word in "${offer[@]}"; do
    [[ $word == "$cur"* ]] && COMPREPLY+=("$word")
  done
  _twinsel_ltrim_breaks "$cur"
  return 0
}

complete -F _twinsel twinsel
