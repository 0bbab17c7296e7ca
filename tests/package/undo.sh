#!/usr/bin/env bash
# The undo command of README.md: cleans trees with the real binary, runs exactly the
# command between the README's undo markers, and checks that every path, file content,
# file mode and time and directory mode is back, that nothing was replaced, and that the
# duplicates tree is gone.
# Usage: undo.sh SOURCE_DIR TWINSEL_BINARY
src="$1"
twinsel="$2"
. "$src/tests/package/lib.sh"

# The shell lines inside the fenced block between the two markers.
undo="$(awk '/<!-- undo-command-begin -->/ {on = 1; next}
             /<!-- undo-command-end -->/ {on = 0}
             on && !/^```/' "$src/README.md")"
[[ "$undo" == *"mv -n"* ]] || { fail "no undo command between the markers of README.md"; finish; }

# The manual page shows the same command.
flat() { tr -s ' \n' '  ' | sed 's/^ //; s/ $//'; }
man_text="$(render_man "$src/doc/twinsel.1" | flat)"
[[ "$man_text" == *"$(flat <<<"$undo")"* ]] || fail "the manual page shows another undo command"

# snapshot DIR: every entry below DIR with its type and mode, and for files their size,
# modification time and SHA-256; directory times are left out, since moving files back
# into a directory changes its time.
snapshot() {
  (cd "$1" && find . -mindepth 1 \( -type f -printf '%y %m %s %T@ %p\0' \) -o -printf '%y %m %p\0' |
    LC_ALL=C sort -z | tr '\0' '\n'
    find . -type f -print0 | LC_ALL=C sort -z | xargs -0r sha256sum)
}

# make_tree DIR: a tree with duplicates at several depths, a chain of directories that the
# cleanup empties, a read-only directory, and names with blanks, a leading dash and a line
# feed.
make_tree() {
  local r="$1"
  mkdir -p "$r/2023/trip" "$r/2024" "$r/old" "$r/deep/er/chain" "$r/ro" "$r/line
feed"
  printf beach >"$r/2023/beach.jpg"
  printf beach >"$r/2023/trip/beach.jpg"
  printf beach >"$r/deep/er/chain/keep me.jpg"
  printf cat >"$r/2024/cat.jpg"
  printf cat >"$r/cat-copy.jpg"
  printf cat >"$r/old/cat.jpg"
  printf dog >"$r/2024/dog.jpg"
  printf cat >"$r/ro/-n odd  name"
  printf unique >"$r/ro/unique"
  printf dog >"$r/line
feed/a
b"
  chmod 0640 "$r/2023/beach.jpg"
  chmod 0751 "$r/old"
  chmod 0555 "$r/ro"
  touch -d '2001-02-03 04:05:06.5' "$r/old/cat.jpg" "$r/2023/trip/beach.jpg"
}

# clean_tree PARENT NAME: the real binary deduplicates PARENT/NAME.
clean_tree() {
  local out status=0
  out="$(cd "$1" && "$twinsel" threads 1 scancleanup "$2")" || status=$?
  [[ $status == 0 ]] || fail "twinsel ended with status $status:"$'\n'"$out"
  [[ -d "$1/$2-Twinsel-duplicates" ]] || fail "the cleanup made no duplicates tree"
  [[ ! -e "$1/$2/old" ]] || fail "the cleanup left the emptied directory old"
}

# run_undo SHELL PARENT D: runs the README's command with SHELL in PARENT, with d=D.
run_undo() {
  (cd "$2" && d="$3" "$1" -c "$undo")
}

# The command restores the tree, with a relative and with an absolute d, in bash and in sh.
for shell in bash sh; do
  for form in relative absolute; do
    work="$(make_temp_dir)"
    make_tree "$work/Photos"
    before="$(snapshot "$work/Photos")"
    clean_tree "$work" Photos
    [[ "$(snapshot "$work/Photos")" != "$before" ]] || fail "the cleanup moved nothing"
    d=Photos
    [[ $form == absolute ]] && d="$work/Photos"
    status=0
    out="$(run_undo "$shell" "$work" "$d" 2>&1)" || status=$?
    [[ $status == 0 ]] || fail "$shell, $form d: the undo ended with status $status: $out"
    after="$(snapshot "$work/Photos")"
    [[ "$after" == "$before" ]] ||
      fail "$shell, $form d: the tree differs after the undo:"$'\n'"$(diff <(echo "$before") <(echo "$after"))"
    [[ ! -e "$work/Photos-Twinsel-duplicates" ]] ||
      fail "$shell, $form d: the duplicates tree is still there"
  done
done

# A file that has come back under a moved file's name is never replaced: the duplicate
# stays in the duplicates tree, everything else goes back, and the command says so.
work="$(make_temp_dir)"
make_tree "$work/Photos"
clean_tree "$work" Photos
printf 'new cat' >"$work/Photos/cat-copy.jpg"
mkdir "$work/Photos/old"
printf 'other' >"$work/Photos/old/cat.jpg"
status=0
out="$(run_undo bash "$work" Photos 2>&1)" || status=$?
[[ $status != 0 ]] || fail "an undo that left files behind ended with status 0"
[[ "$(cat "$work/Photos/cat-copy.jpg")" == "new cat" ]] || fail "the undo replaced cat-copy.jpg"
[[ "$(cat "$work/Photos/old/cat.jpg")" == other ]] || fail "the undo replaced old/cat.jpg"
[[ "$(cat "$work/Photos-Twinsel-duplicates/cat-copy.jpg" 2>/dev/null)" == cat ]] ||
  fail "the duplicate cat-copy.jpg did not stay in the duplicates tree"
[[ "$(cat "$work/Photos-Twinsel-duplicates/old/cat.jpg" 2>/dev/null)" == cat ]] ||
  fail "the duplicate old/cat.jpg did not stay in the duplicates tree"
[[ "$(cat "$work/Photos/2023/beach.jpg" 2>/dev/null)" == beach ]] ||
  fail "the undo with a conflict did not move the other files back"
left="$(cd "$work/Photos-Twinsel-duplicates" && find . -type f | LC_ALL=C sort | tr '\n' ' ')"
[[ "$left" == "./cat-copy.jpg ./old/cat.jpg " ]] || fail "left in the duplicates tree: $left"

finish
