# Shared by the checks in tests/package: failure reporting, temporary folders, and the
# command words as the help text lists them.
set -euo pipefail

failures=0
# fail MESSAGE: records a failed check; the script ends non-zero at the end.
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# finish: ends the script with the outcome of its checks.
finish() {
  if ((failures > 0)); then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}

# make_temp_dir: prints a fresh folder that is removed when the script ends, unless
# KEEP_TEST_TMP=1.
temp_dirs=()
cleanup_temp_dirs() {
  [[ "${KEEP_TEST_TMP:-0}" == 1 ]] && return 0
  local d
  for d in "${temp_dirs[@]}"; do
    chmod -R u+rwx "$d" 2>/dev/null || true
    rm -rf "$d"
  done
}
trap cleanup_temp_dirs EXIT
make_temp_dir() {
  local d
  d="$(mktemp -d "${TMPDIR:-/tmp}/twinsel-package.XXXXXX")"
  temp_dirs+=("$d")
  printf '%s\n' "$d"
}

# help_words SOURCE_DIR: every command and setting word of the help text, once each, in
# the order of the help text. They are the first words of the lines indented by four
# spaces in the list of commands.
help_words() {
  awk '/The available commands are:/ {on = 1; next}
       /The state is not kept/ {on = 0}
       on && /^    [a-z]/ {print $1}' "$1/script/help_text.cc" | awk '!seen[$0]++'
}

# table_words SOURCE_DIR: every word of the interpreter's command table.
table_words() {
  grep -o '[a-zA-Z]*ommand("[a-z]*"' "$1/script/command_table.cc" | sed 's/.*("\(.*\)"/\1/'
}

# render_man PAGE: the manual page as plain text, 80 columns wide.
render_man() {
  groff -man -Tutf8 -rLL=78n -P-cbou "$1" 2>/dev/null
}
